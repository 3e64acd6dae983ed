#pragma once
// The server's own record on a VPS (/etc/qv/server.yaml and one per share), its protocol
// names, a new server chosen from the install flags with its sing-box file, the public
// address for the links, the client links and setup line, and the firewall rules and
// hints of a record. Files holding credentials are 0600 in 0755 directories, replaced whole.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::srvconf {

inline constexpr const char* kServerConfigPath = "/etc/qv/server.yaml";
inline constexpr const char* kSharesDir = "/etc/qv/shares";
inline constexpr const char* kDataDir = "/var/lib/qv";
inline constexpr const char* kSingboxServerFile = "/var/lib/qv/sbserver.json";
inline constexpr const char* kServerUnit = "qv-server.service";
inline constexpr const char* kServerUnitPath = "/etc/systemd/system/qv-server.service";

struct ServerConfig {
  std::string Type;      // reality, hysteria2 or brook; "" reads as brook
  std::string Listen;    // brook
  std::string Password;  // brook
  std::string SNI;
  int64_t Port = 0;  // 0 or less: 443
  std::string Link;
  std::string UDPLink;
  bool operator==(const ServerConfig&) const = default;
};

// The port a record shows and opens: 443 for 0 or less.
int64_t EffectivePort(const ServerConfig& c);

// Exact names: "" and "brook" give brook; "reality", "hysteria2"; anything else refused.
base::Result<std::string> NormalizeServerProtocol(const std::string& name);
base::Error ServerConfigComplete(const ServerConfig& c);
// The decoded record and the first failure (reading, parsing, completeness); a record that
// parsed is returned also when it is incomplete.
std::pair<ServerConfig, base::Error> ReadServerConfig(const std::string& path);
// Unless force, an existing file stops it. The record must be complete.
base::Error WriteServerConfig(const std::string& path, bool force, const ServerConfig& c);
// The YAML text: keys in field order, empty ones left out.
std::string EncodeServerConfig(const ServerConfig& c);

struct Generated {
  std::string Singbox;  // "" for brook
  ServerConfig Record;
};
base::Result<Generated> GenerateServerConfig(const std::string& protocol, const std::string& host,
                                             const std::string& sni, const std::string& listen, int64_t port,
                                             const std::string& password, bool udpLane);

struct InstallFlags {
  std::string Config = kServerConfigPath;
  std::string Protocol = "reality";
  std::string SNI;
  int64_t Port = 0;
  bool TCPOnly = false;
  std::string Listen = ":9999";
  std::string Password;
  std::string Host;
  std::string PreferHost;
  bool Force = false;
  bool OpenUFW = false;
};
// Picks the host, generates, writes the sing-box file (not server.yaml); notes go to err.
base::Result<ServerConfig> BuildServerConfig(const InstallFlags& f, std::ostream& err);
base::Error WriteServerSingbox(const std::string& bytes, bool force);

// Replaceable: the public address detector and the host-name lookup.
extern std::function<std::string()> DetectPublicAddress;
extern std::function<std::vector<std::string>(const std::string&)> LookupHostAddresses;
// The two HTTPS echo services asked in order (the second at /ip).
extern std::vector<std::string> PublicIPEchoURLs;
// The IPv4 address the echo services see, "" when neither answers with one.
std::string DetectPublicIP();
struct HostChoice {
  std::string Host, Note;
};
HostChoice ChooseServerHost(const std::string& preferred, const std::string& detected,
                            const std::vector<std::string>& addresses);

// 24 secure random bytes, URL-safe Base64 without padding.
base::Result<std::string> RandomPassword();
std::string ListenPort(const std::string& listen);
base::Result<std::string> QvServerLink(const std::string& host, const ServerConfig& c);
std::string UUIDFromVlessLink(const std::string& link);
std::string SwapVlessUUID(const std::string& link, const std::string& uuid);
std::pair<std::string, std::string> EncodedClientLinks(const ServerConfig& c);
std::string SetupCommand(const std::string& link, const std::string& udp);
std::string SetupCommandLine(const std::string& link, const std::string& udp);
void PrintClientSetup(const ServerConfig& c, std::ostream& out);

// ---- firewall ----

std::vector<std::string> ServerUFWRules(const ServerConfig& c);
// `ufw allow <rule>` for each in order, output on the terminal; the first failure stops.
base::Error OpenUFWRules(const std::vector<std::string>& rules);
base::Error OpenUFW(const std::string& listen);
std::string ServerFirewallHint(const std::string& listen);
std::string ServerFirewallHintFor(const ServerConfig& c);

// Runs an outside program with its output on this process's terminal; "exit status N" or
// why it could not start.
base::Error RunOnTerminal(const std::vector<std::string>& argv);

}  // namespace qv::srvconf
