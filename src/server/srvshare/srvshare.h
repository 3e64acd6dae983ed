#pragma once
// Per-person links on a VPS (shares): one more VLESS user inside a reality server's own
// sing-box file, or a brook server of its own under qv-share-<name>.service; their listing,
// invites for a computer or a phone (a QR code drawn in the terminal), revocation, the move of
// every link to a new address, the brook password's rotation, and the loopback sync store's
// unit with the fleet's hook onto it, and the fleet's member credentials in the sing-box file.
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/srvconf/srvconf.h"
#include "server/srvops/srvops.h"

namespace qv::srvshare {

using srvconf::ServerConfig;

inline constexpr int kShareNameMax = 48;
inline constexpr int kSharePortFirst = 10000;
inline constexpr int kSharePortLast = 10999;
inline constexpr const char* kSyncStoreUnit = "qv-sync-store.service";
inline constexpr const char* kSyncStoreUnitPath = "/etc/systemd/system/qv-sync-store.service";
inline constexpr const char* kSyncStoreAddr = "127.0.0.1:51781";

struct ShareInfo {
  std::string Name;
  ServerConfig Config;
};

// ---- names, records and views ----

base::Result<std::string> CleanShareName(const std::string& text);
// Sorted by name; a missing directory is an empty list; the first bad file fails it all.
base::Result<std::vector<ShareInfo>> ReadShares(const std::string& dir);
// The record reader's error as it is.
base::Result<ShareInfo> ReadShare(const std::string& dir, const std::string& name);
std::string ShareUnit(const std::string& name);  // qv-share-<name>.service
// "active" for a share inside the main server; a brook share's unit state otherwise.
std::string ShareStatus(const ShareInfo& s);
base::Json UserView(const ShareInfo& s);
base::Json UsersReport(const std::vector<ShareInfo>& shares);
base::Json UserReport(const ShareInfo& s);
base::Json ShareView(const ShareInfo& s);
base::Json SharesReport(const std::vector<ShareInfo>& shares);

// A TCP connection to 127.0.0.1 and then [::1] on the port succeeds (300 ms each).
bool IsListening(int port);
// ":<port>", the lowest of 10000-10999 that no record takes and nothing on loopback holds.
base::Result<std::string> NextShareListen(const std::string& dir);

// ---- creation and revocation ----

// Creation and revocation hold this from the name check to the end, so two commands at once
// cannot take one name or port twice (the sing-box rewrite runs under it).
class ShareLock {
 public:
  static base::Result<ShareLock> Acquire();
  ShareLock(ShareLock&&) noexcept;
  ~ShareLock();

 private:
  explicit ShareLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The record to invite with (an existing share shown again, or a new one made). Hold the lock.
base::Result<ServerConfig> InviteShareConfig(const std::string& name, const std::string& configPath,
                                             const std::string& dir, const std::string& host,
                                             const std::string& listen, const std::string& password);
// A new user inside the reality server (and its own hysteria2 user when the server has the
// UDP lane), installed through the safe rewrite; an existing share file refuses. Hold the lock.
base::Result<ServerConfig> RealityShare(const std::string& name, const std::string& dir,
                                        const ServerConfig& main);
struct CreatedShare {
  std::string Link;  // "" without a host
  std::string Listen;
};
// A brook share with its unit, enabled and started. Hold the lock.
base::Result<CreatedShare> CreateShare(const std::string& name, const std::string& host,
                                       const std::string& dir, const std::string& listen,
                                       const std::string& password);
// Either kind; a name without a share succeeds. Hold the lock.
base::Error RevokeShare(const std::string& name, const std::string& dir);

std::string InviteText(const std::string& name, const std::string& link, const std::string& udp);
std::string MustDecodeQVLink(const std::string& text);

// ---- the phone form ----

struct QRCode {
  int Size = 0;
  std::vector<unsigned char> Dark;  // Size*Size, row by row
  bool At(int x, int y) const { return Dark[static_cast<size_t>(y) * Size + x] != 0; }
};
using QREncoder = std::function<base::Result<QRCode>(const std::string&)>;
// Level L, the lowest error correction.
base::Result<QRCode> QREncode(const std::string& text);
// Two module rows a line with U+2588/U+2580/U+2584/space, a quiet zone of four modules
// (five below for odd sizes); invert draws the light modules for a dark terminal.
std::string QRHalfBlocks(int size, const std::function<bool(int, int)>& dark, bool invert);
base::Result<std::string> RenderPhoneShare(const std::string& link, const std::string& udp, bool qr,
                                           bool invert, const QREncoder& enc);
struct PhoneFlags {
  bool QR = false;
  bool Invert = false;
  std::string Format;
  bool JSON = false;
  std::string Name;  // the first argument (server shares)
};
struct PhoneText {
  std::string Text;
  bool Handled = false;
  base::Error Err;
};
PhoneText PhoneShareFor(const PhoneFlags& f, const std::string& link, const std::string& udp);
PhoneText ReplayShare(const PhoneFlags& f, const std::vector<ShareInfo>& shares);

// ---- the commands over them ----

struct InviteFlags {
  std::string Name;  // trimmed first argument; "" for the main server
  std::string Config = srvconf::kServerConfigPath;
  std::string Dir = srvconf::kSharesDir;
  std::string Host, Listen, Password;
  bool OpenUFW = false;
  PhoneFlags Phone;
};
base::Error Invite(const InviteFlags& f, std::ostream& out);
base::Error UserList(const std::string& dir, bool json, std::ostream& out);
base::Error UserShow(const std::string& name, const std::string& dir, bool json, std::ostream& out);
// "user" or "share" names the thing in the closing line.
base::Error Revoke(const std::string& name, const std::string& dir, const std::string& word,
                   std::ostream& out);
base::Error ServerShares(const std::string& dir, const PhoneFlags& f, std::ostream& out);

// ---- rotation and relocation ----

base::Result<ServerConfig> RotateServerConfig(const std::string& path, const std::string& password);
std::string LinkURLHost(const std::string& link);
std::string LinkHostDriftNote(const std::string& linkHost, const std::string& detected);
base::Result<std::string> RelocateLink(const std::string& link, const std::string& host);
base::Result<ServerConfig> RelocateServerConfig(const std::string& host, const ServerConfig& c);
base::Error RelocateShares(const std::string& dir, const std::string& host, const ServerConfig& main);

struct RotateFlags {
  std::string Config = srvconf::kServerConfigPath;
  std::string Host, Password;
  bool NoRestart = false;
};
base::Error ServerRotate(const RotateFlags& f, std::ostream& out);
struct LinkFlags {
  std::string Config = srvconf::kServerConfigPath;
  std::string Host;
  std::string Dir = srvconf::kSharesDir;
  bool KeepDomain = false;
};
base::Error ServerLink(const LinkFlags& f, std::ostream& out, std::ostream& err);

// ---- the sync store ----

// The unit of the loopback store for this executable.
std::string SyncStoreUnitText(const std::string& executable);
using HardenStep = std::function<std::pair<std::string, base::Error>()>;
using StoreStep = std::function<base::Error()>;
std::pair<std::string, base::Error> EnableSync(const HardenStep& harden, const StoreStep& store);
std::pair<std::string, base::Error> EnableSyncLive();
// Run by the fleet-member command before it adds credentials: an active store unit is
// trusted; otherwise the store is turned on as enable-sync does. Replaceable.
extern std::function<std::pair<std::string, base::Error>()> FleetStoreHook;

// ---- the fleet's member credentials (`server fleet-member add|rm --stdin`) ----
// Credentials come only on standard input, every element is checked before anything changes,
// the store is turned on before a credential is added (never for rm), and the sing-box file is
// rewritten and the server restarted only when something changed, under the file's lock from
// the read to the confirmed restart.

// The most standard input the command takes; longer input is refused whole.
inline constexpr size_t kFleetMemberInputMax = 65536;

struct FleetMemberCred {
  std::string UUID;      // trimmed
  std::string Password;  // as given; empty: no hysteria2 part
};

// What the command reads: one object, or (first non-blank "[") a non-empty array of them.
struct FleetMemberInput {
  bool Batch = false;
  std::vector<FleetMemberCred> Creds;
};
base::Result<FleetMemberInput> ParseFleetMemberInput(std::string_view input);

// One credential added to or taken from a sing-box server document.
base::Result<std::string> FleetMemberTransform(const std::string& text, const std::string& uuid,
                                               const std::string& password, bool add);

struct FleetMemberEnv {
  std::string File;  // the live sing-box file
  srvops::ServerHost* Host = nullptr;
  std::function<std::pair<std::string, base::Error>()> StoreHook;
};

// The whole command over input already read (overCap: more than the cap was offered).
base::Error RunFleetMember(std::string_view input, bool overCap, bool add, const FleetMemberEnv& env,
                           std::ostream& out);


}  // namespace qv::srvshare
