/*
 * Turns a Core start-failure code into a headline, bullets and, where it may help, a hint to
 * switch servers. AnnotateCoreStartFailure drives it: it takes the code from the Guardian's HTTP
 * error, has ReadStartFailureServers look up the servers in the config, and passes both to
 * CoreStartFailureAdvice. An empty string from there means no advice, and the error goes back
 * unchanged. Server details are optional throughout, so each text that names the server also has a
 * wording without it.
 */
#include "cli/cli/corestartadvice.h"

#include <array>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "core/setup/servers.h"
#include "diag/corestartfailure/corestartfailure.h"
#include "guardian/guardianapi/client.h"
#include "model/config/config.h"

namespace qv::cli {

namespace {

constexpr const char* kLogCommand =
    "Get-Content -Tail 50 C:\\ProgramData\\qv\\qv.log (in an administrator PowerShell)";

// Commands such as nc and ping take an IPv6 address without brackets, so "[2001:db8::1]" becomes
// "2001:db8::1" here. Text() keeps the host as it is stored.
std::string hostOf(const ServerAddress& s) {
  return std::string(base::Trim(s.Host, "[]"));
}

// A check with nc needs both a host and a port; callers leave the command out or word the bullet
// differently when either is missing.
bool ncCheckable(const ServerAddress& s) {
  return !hostOf(s).empty() && s.Port > 0;
}

std::string ncCommand(const ServerAddress& s) {
  return "nc -z " + hostOf(s) + " " + (s.Port > 0 ? std::to_string(s.Port) : std::string());
}

std::string selfCheckSuffix(const ServerAddress& s) {
  return ncCheckable(s) ? ". Check for yourself: " + ncCommand(s) : std::string();
}

}  // namespace

std::string ServerAddress::Text() const {
  if (Host.empty()) return "";
  if (Port > 0) return base::Sprintf("%s:%d", Host, Port);
  return Host;
}

std::string ShellQuoteForAdvice(const std::string& name) {
  // An empty name does not count as plain: unquoted it would vanish from the command line, so it
  // comes out as ''.
  bool plain = !name.empty();
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '-' &&
        c != '.' && c != '_' && c != ':')
      plain = false;
  if (plain) return name;
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: bob's becomes 'bob'\''s'.
  for (char c : name) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string OtherServersLabel(const std::vector<OtherServer>& servers) {
  std::vector<std::string> parts;
  for (const auto& s : servers) {
    std::string name(base::TrimSpace(s.Name)), host(base::TrimSpace(s.Host));
    // The host is left out when it is empty or repeats the name in any letter case, so "x.example"
    // with host "X.EXAMPLE" is shown once.
    parts.push_back(!host.empty() && !base::EqualFold(host, name) ? name + " (" + host + ")" : name);
  }
  return base::Join(parts, ", ");
}

std::string CoreStartFailureAdvice(const std::string& code, const ServerAddress& server,
                                   const std::vector<OtherServer>& others) {
  // Two tests decide whether there is advice at all: the prefix, then the code after its five
  // characters. "tunnel_unreachable" without the prefix gets none, and neither does "core_" alone.
  if (!base::HasPrefix(code, "core_")) return "";
  std::string rest = code.substr(5);
  if (!corestartfailure::IsKnownCode(rest)) return "";
  const std::string S = server.Text();
  const bool given = !S.empty();
  const std::string fullReason = std::string("Full reason: ") + kLogCommand;
  std::string headline;
  std::vector<std::string> bullets;
  // Set by the branches where another server could change the outcome. A local route problem or an
  // unusable config would stay the same after a switch, so those leave it false.
  bool offerOthers = false;
  if (rest == "tunnel_unreachable") {
    headline = "qv could not start: " +
               (given ? "qv cannot reach server " + S : std::string("qv cannot reach your server")) +
               " — no TCP connection came up to that address. ";
    bullets = {
        "That machine may be down or may have changed IP, or this machine's own network may be broken" +
            selfCheckSuffix(server),
        fullReason};
    offerOthers = true;
  } else if (rest == "tunnel_handshake_failed") {
    headline = "qv could not start: " +
               (given ? "server " + S + " answers on its TCP port" : std::string("your server answers")) +
               ", but the tunnel did not come up inside the start window. ";
    bullets = {
        "That machine is alive — what to check is this link, the credentials, the SNI, or interference on "
        "the "
        "path, not whether that machine has stopped",
        fullReason};
    offerOthers = true;
  } else if (rest == "tunnel_local_route") {
    headline =
        "qv could not start: " + (given ? "server " + S + " answers" : std::string("your server answers")) +
        " when qv dials it straight out of the network interface, but not along the route the tunnel takes "
        "on "
        "this machine. ";
    bullets = {
        "Something on this machine sends traffic for that server elsewhere — another VPN that is connected, "
        "or "
        "a route an earlier run left behind. Turn the other VPN off, then qv up",
        !hostOf(server).empty() ? "To see where that traffic goes, look up the route to " + hostOf(server)
                                : std::string("To see where that traffic goes, look up the route to your "
                                              "server's address"),
        fullReason};
  } else if (rest == "tunnel_unhealthy_undetermined_udp_transport") {
    headline =
        "qv could not start: the tunnel did not come up, and qv could not tell whether that server is still "
        "there — it runs a UDP transport (hysteria2/QUIC), which a single TCP dial cannot observe. ";
    // A TCP check such as nc says nothing about a UDP transport, so this branch points to ping or
    // ssh and needs no port.
    bullets = {given ? "To confirm that machine is alive, try ping or ssh: " + hostOf(server)
                     : std::string("To confirm that machine is alive, try ping or ssh"),
               fullReason};
    offerOthers = true;
  } else if (rest == "tunnel_unhealthy_undetermined_local_dial") {
    headline = "qv could not start: the tunnel did not come up, and qv " +
               (given ? "could not tell whether server " + S + " is still there"
                      : std::string("could not tell whether that server is still there")) +
               " — that diagnostic dial failed on this machine. ";
    bullets = {
        "First check qv's own direct egress: route -n get -ifscope <your NIC> 1.1.1.1; if the reply is not "
        "in "
        "table, what is broken is qv's direct dialer on this machine, and switching servers will not help",
        "if it does answer with a route, this machine most likely cannot resolve that server's hostname — "
        "and "
        "for that one, switching servers really does help",
        fullReason};
    offerOthers = true;
  } else if (rest == "tunnel_unhealthy_undetermined") {
    headline =
        "qv could not start: the tunnel did not come up, and qv could not tell whether that server is still "
        "there (the diagnostic itself did not complete). ";
    bullets = {ncCheckable(server) ? "To check that server yourself: " + ncCommand(server)
                                   : std::string("start by checking the server link in your config"),
               fullReason};
    offerOthers = true;
  } else {
    // These codes need one sentence and the log hint. The lookup below uses at(), which throws on
    // a missing key, so each code that IsKnownCode accepts needs either a branch above or an entry
    // here.
    static const std::map<std::string, std::string> plain = {
        {"hijack_failed", "the TUN came up, but hijacking the default route failed. "},
        {"config_unusable",
         "qv cannot use what is in the config (one of the rules, CIDRs, hosts entries, or the server link is "
         "bad). "
         "After fixing it, qv down && qv up. "},
        {"tun_open_failed", "could not open the TUN device (permissions, or the device is in use). "},
        {"provision_failed",
         "could not unpack the embedded transport binary into data_dir (most likely the disk is full or that "
         "directory is not writable). "},
        {"config_unreadable",
         "qv could not read its config file — most likely qv has not been set up on this machine yet, or the "
         "file is "
         "not readable. To set it up: qv setup <your link>. "},
        {"other", "Core reported a start failure this version of qv has no specific wording for. "},
    };
    headline = "qv could not start: " + plain.at(rest);
    bullets = {fullReason};
  }
  if (offerOthers && !others.empty()) {
    // With one other server the command can be complete, its name quoted for pasting into a shell.
    // With several, the reader has to choose, so a placeholder stands in.
    std::string use = others.size() == 1 ? "qv server use " + ShellQuoteForAdvice(others[0].Name)
                                         : std::string("qv server use <name>");
    bullets.push_back(
        base::Sprintf("You have another server configured: %s — %s", OtherServersLabel(others), use));
  }
  std::string out = headline;
  for (const auto& b : bullets) out += "\n  · " + b;
  return out;
}

// Makes two independent reads of the same config: the server link for the failed address, then the
// server list for the alternatives. Either may fail without spoiling the other, and failures are
// not reported because advice can do without both.
std::pair<ServerAddress, std::vector<OtherServer>> ReadStartFailureServers(const std::string& configPath) {
  ServerAddress addr;
  std::vector<OtherServer> others;
  if (auto bytes = base::ReadFileAtMost(configPath, yamldoc::kMaxBytes); bytes.ok()) {
    if (auto c = config::Parse(*bytes); c.ok()) {
      if (auto host = setup::FindLinkHost(c->Server); host && !host->empty()) {
        addr.Host = *host;
        // A negative port is raised to 0, the value that stands for no port in ServerAddress.
        addr.Port = std::max(0, setup::LinkPort(c->Server));
      }
    }
  }
  if (auto list = setup::ListServers(configPath); list.ok()) {
    for (const auto& s : list->Servers) {
      // The current server is the one that failed, so it is not offered as an alternative.
      if (setup::SameServerName(s.Name, list->Current)) continue;
      others.push_back({s.Name, setup::LinkHost(s.Link)});
    }
  }
  return {addr, others};
}

base::Error AnnotateCoreStartFailure(const base::Error& err, const std::string& configPath) {
  if (!err) return err;
  auto* http = base::As<guardianapi::HTTPError>(err);
  // An error that is not an HTTPError leaves the code empty, which yields no advice and returns
  // the error as it came.
  std::string code = http ? http->Code : "";
  auto [addr, others] = ReadStartFailureServers(configPath);
  std::string advice = CoreStartFailureAdvice(code, addr, others);
  if (advice.empty()) return err;
  // Wrapping with %w keeps the original error reachable for callers that test its type or
  // identity.
  return base::Errorf("%s\n%w", advice, err);
}

}  // namespace qv::cli
