/*
 * Examines a server host and reports its config, file permissions, ports, systemd units and
 * shares, either as text lines or as a structured report. Both forms follow the same path: read
 * the config, branch on the protocol, then check the service and the shares, which happens even
 * when the config can't be read. They are written out separately, so a check changed in one
 * usually needs the same change in the other. Findings travel as status words such as ok, warn and
 * fail, not as returned errors. The text form also checks the sing-box file's mode and, for
 * reality, the TCP port and the SNI.
 */
#include "cli/cli/server_doctor_cmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>

#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/doctor_cmd.h"
#include "cli/cli/version.h"
#include "install/install/install.h"
#include "server/srvgen/srvgen.h"
#include "server/srvops/srvops.h"

namespace qv::cli {

namespace {

namespace fs = std::filesystem;

// Tries a TCP connection without blocking and gives up after 300 ms, so a silent port can't stall
// the report. The descriptor is closed on every return by its owner.
bool connects(const sockaddr* sa, socklen_t len, int family) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), sa, len) == 0) return true;
  // On a non-blocking socket EINPROGRESS means the attempt is under way; any other error settles
  // it at once.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  // A timeout gives 0 and an error gives -1, and both count as no connection.
  if (::poll(&p, 1, 300) != 1) return false;
  int soErr = 0;
  socklen_t n = sizeof soErr;
  // A socket also becomes writable when its connection attempt fails, so SO_ERROR has to be read
  // to tell a refusal from success.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &n) == 0 && soErr == 0;
}

// An unrecognised type gives an empty string, which sends the callers down their plain
// listen-address branch.
std::string protocolOf(const srvconf::ServerConfig& c) {
  auto p = srvconf::NormalizeServerProtocol(c.Type);
  return p.ok() ? *p : "";
}

std::string shareUnit(const std::string& name) {
  return "qv-share-" + name + ".service";
}

// Zero is handled apart because the leading 0 of the format would print it as "00"; mode 0600
// prints as "0600".
std::string modeText(unsigned m) {
  return m == 0 ? "0" : base::Sprintf("0%o", static_cast<int64_t>(m));
}

// The "config permissions" line of the text mode.
void checkFileMode(std::ostream& out, const std::string& path, unsigned want) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    DoctorLine(out, "warn", "config permissions", base::ErrnoError(errno, "stat", path).Message());
    return;
  }
  // Keeps the permission bits and drops the file type: a regular file with st_mode 0100600
  // compares as 0600.
  const unsigned m = st.st_mode & 0777;
  // The match is exact, so a stricter mode such as 0400 gets a warning too.
  if (m == want)
    DoctorLine(out, "ok", "config permissions", modeText(m));
  else
    DoctorLine(out, "warn", "config permissions", modeText(m) + ", want " + modeText(want));
}

// An empty result means the path exists; otherwise it is the message to show. Callers use it both
// as a test and as the detail text.
std::string statError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return "";
  return base::ErrnoError(errno, "stat", path).Message();
}

// Text form of the share checks; shareChecks below builds the same findings for the report. An
// unreadable directory is a warning and an empty one is plain information.
void doctorShares(std::ostream& out, const std::string& dir) {
  auto shares = ReadShares(dir);
  if (!shares.ok()) {
    DoctorLine(out, "warn", "shares", shares.error().Message());
    return;
  }
  if (shares->empty()) {
    DoctorLine(out, "info", "shares", "none");
    return;
  }
  for (const auto& s : *shares) {
    const std::string key = "share " + s.Name;
    // A reality share is a user inside the main server and has no unit or port of its own, so the
    // checks below don't apply to it.
    if (s.Config.Type == "reality") {
      DoctorLine(out, "ok", key, "reality (one user inside the main server)");
      continue;
    }
    const std::string port = srvconf::ListenPort(s.Config.Listen);
    if (port.empty()) {
      DoctorLine(out, "fail", key, "bad listen " + s.Config.Listen);
      continue;
    }
    const std::string state = ServerUnitState("is-active", shareUnit(s.Name));
    const bool listening = IsListening(port);
    // Both signs are needed for ok: an active unit whose port does not answer is a warning, and so
    // is an answering port whose unit is inactive.
    DoctorLine(out, state == "active" && listening ? "ok" : "warn", key,
               base::Sprintf("%s, tcp/%s %s", state, port, listening ? "listening" : "not-listening"));
  }
}

std::vector<doctor::Check> shareChecks(const std::string& dir) {
  std::vector<doctor::Check> out;
  auto add = [&](std::string name, std::string status, std::string detail, std::string hint = "") {
    doctor::Check c;
    c.Name = std::move(name);
    c.Status = std::move(status);
    c.Detail = std::move(detail);
    // The hint is dropped for passing checks, so callers can hand one over without looking at the
    // status first.
    if (c.Status != "ok") c.Hint = std::move(hint);
    out.push_back(std::move(c));
  };
  auto shares = ReadShares(dir);
  if (!shares.ok()) {
    add("shares", "warn", shares.error().Message());
    return out;
  }
  if (shares->empty()) {
    add("shares", "info", "none");
    return out;
  }
  for (const auto& s : *shares) {
    const std::string name = "share." + s.Name;
    if (s.Config.Type == "reality") {
      add(name, "ok", "reality user in main server");
      continue;
    }
    const std::string port = srvconf::ListenPort(s.Config.Listen);
    if (port.empty()) {
      add(name, "fail", "bad listen " + s.Config.Listen);
      continue;
    }
    const std::string state = ServerUnitState("is-active", shareUnit(s.Name));
    const bool listening = IsListening(port);
    // The firewall hint goes along in either case, and add keeps it just when the share is not ok.
    add(name, state == "active" && listening ? "ok" : "warn",
        base::Sprintf("%s, tcp/%s %s", state, port, listening ? "listening" : "not-listening"),
        srvconf::ServerFirewallHint(s.Config.Listen));
  }
  return out;
}

}  // namespace

// Returns the shares sorted by name, or an error. It is all or nothing: one config that can't be
// read fails the whole call, and the callers then show a single warning in place of the list.
base::Result<std::vector<ShareInfo>> ReadShares(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // No directory means no shares were set up, which is a normal state; other failures to open it
  // are errors.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<ShareInfo>{};
  if (ec) return base::ErrnoError(ec.value(), "open", dir);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::ErrnoError(ec.value(), "readdirent", dir);
    const std::string file = it->path().filename().string();
    if (!base::HasSuffix(file, ".yaml")) continue;
    // A separate error code keeps a failed look at one entry from being taken for a failed
    // directory read; that entry is skipped.
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    names.push_back(file);
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs. Without this test a half-read directory would pass for the full list.
  if (ec) return base::ErrnoError(ec.value(), "readdirent", dir);
  // Directory order is unspecified, so sorting keeps the output the same from run to run.
  std::sort(names.begin(), names.end());
  std::vector<ShareInfo> out;
  for (const auto& file : names) {
    auto [cfg, err] = srvconf::ReadServerConfig((fs::path(dir) / file).string());
    if (err) return err;
    // Cuts the five characters of ".yaml": "guest.yaml" becomes share "guest", whose unit is then
    // qv-share-guest.service.
    out.push_back({file.substr(0, file.size() - 5), cfg});
  }
  return out;
}

// Tells whether something accepts TCP connections on the port over loopback, trying IPv4 first and
// then IPv6. With two tries of at most 300 ms of waiting, a silent port costs about 600 ms.
bool IsListening(const std::string& port) {
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // Text after the number is refused, so "443x" is no port, and so are 0 and 65536. A number too
  // big for long is clamped by strtol and fails the range test as well.
  if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return false;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(p));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connects(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(p));
  v6.sin6_addr = in6addr_loopback;
  return connects(reinterpret_cast<sockaddr*>(&v6), sizeof v6, AF_INET6);
}

// Reduces systemd's many states to two words per verb: "failed" and "activating" both come back as
// "inactive". "unknown" is kept apart so that ServiceStatusOf can warn instead of reporting a
// failure.
std::string ServerUnitState(const std::string& verb, const std::string& unit) {
  const std::string word = install::UnitState(verb, unit);
  if (word == "unknown") return word;
  if (verb == "is-active") return word == "active" ? "active" : "inactive";
  if (verb == "is-enabled") return word == "enabled" ? "enabled" : "disabled";
  return "unknown";
}

// Just the wanted word for the verb is ok: "active" for is-active, "enabled" for is-enabled. An
// unknown state is a warning, because it does not show that the service is down.
std::string ServiceStatusOf(const std::string& verb, const std::string& state) {
  if ((verb == "is-active" && state == "active") || (verb == "is-enabled" && state == "enabled")) return "ok";
  if (state == "unknown") return "warn";
  return "fail";
}

// False covers both a wrong mode and a file that can't be examined, so the report's "not 0600"
// stands for either.
bool ModeCheck(const std::string& path, unsigned mode) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == mode;
}

void ServerDoctorText(std::ostream& out, const std::string& configPath, const std::string& sharesDir,
                      const ServerDoctorPaths& paths) {
  out << "qv server doctor\n";
  DoctorLine(out, "ok", "version", VersionText());
  DoctorLine(out, "info", "config", configPath);
  auto [cfg, err] = srvconf::ReadServerConfig(configPath);
  if (err) {
    DoctorLine(out, "fail", "config parse", err.Message());
    DoctorLine(out, "hint", "install", "sudo qv server install --host <VPS_IP_or_domain>");
  } else {
    DoctorLine(out, "ok", "config parse", "yes");
    checkFileMode(out, configPath, 0600);
    const std::string proto = protocolOf(cfg);
    DoctorLine(out, "ok", "protocol", proto);
    // These two protocols are checked through the sing-box config file; any other, the empty name
    // included, is checked through its listen address.
    if (proto == "reality" || proto == "hysteria2") {
      if (std::string e = statError(paths.Singbox); !e.empty()) {
        DoctorLine(out, "fail", "singbox config", e);
      } else {
        DoctorLine(out, "ok", "singbox config", paths.Singbox);
        checkFileMode(out, paths.Singbox, 0600);
        auto h = srvops::ServerHardenCheck(paths.Singbox);
        // An empty status means the check has nothing to say, so no line is printed.
        if (!h.Status.empty()) {
          DoctorLine(out, h.Status, "hardened", h.Detail);
          if (!h.Hint.empty()) DoctorLine(out, "hint", "harden", h.Hint);
        }
      }
      const std::string port = std::to_string(srvconf::EffectivePort(cfg));
      // Hysteria2 runs over UDP, where a TCP connection attempt proves nothing, so the port is
      // probed for reality alone.
      if (proto == "reality") {
        if (IsListening(port))
          DoctorLine(out, "ok", "port listening", "tcp/" + port);
        else
          DoctorLine(out, "warn", "port listening",
                     "tcp/" + port + " not listening (did the server not start? qv server start)");
        for (const auto& line : srvgen::CheckRealitySNI(cfg.SNI))
          DoctorLine(out, "warn", "reality sni", line);
      }
      // Outside the reality branch on purpose, since a closed firewall affects hysteria2 as well.
      if (std::string hint = srvconf::ServerFirewallHintFor(cfg); !hint.empty())
        DoctorLine(out, "hint", "firewall", hint);
    } else {
      const std::string port = srvconf::ListenPort(cfg.Listen);
      if (!port.empty()) {
        DoctorLine(out, "ok", "listen", cfg.Listen);
        if (IsListening(port))
          DoctorLine(out, "ok", "port listening", "tcp/" + port);
        else
          DoctorLine(out, "warn", "port listening", "tcp/" + port + " not detected");
        if (std::string hint = srvconf::ServerFirewallHint(cfg.Listen); !hint.empty())
          DoctorLine(out, "hint", "firewall", hint);
      } else {
        DoctorLine(out, "fail", "listen", cfg.Listen);
      }
    }
  }
  // From here on nothing depends on the parsed config, so these lines appear even when reading it
  // failed.
  DoctorLine(out, statError(paths.Unit).empty() ? "ok" : "fail", "service installed", srvconf::kServerUnit);
  const std::string active = ServerUnitState("is-active", srvconf::kServerUnit);
  DoctorLine(out, ServiceStatusOf("is-active", active), "service active", active);
  const std::string enabled = ServerUnitState("is-enabled", srvconf::kServerUnit);
  DoctorLine(out, ServiceStatusOf("is-enabled", enabled), "service enabled", enabled);
  doctorShares(out, sharesDir);
}

// Builds the structured form of the same examination, with stable check names and a suggested
// command where one helps.
doctor::Report CollectServerDoctor(const std::string& configPath, const std::string& sharesDir,
                                   const ServerDoctorPaths& paths) {
  doctor::Report r;
  r.Kind = "server";
  r.Version = VersionText();
  r.SecretsRedacted = true;
  r.RequiresRoot = true;
  auto [cfg, err] = srvconf::ReadServerConfig(configPath);
  if (err) {
    r.AddCheck("config_parse", "fail", err.Message(), "sudo qv server install --host <host>");
  } else {
    r.AddCheck("config_parse", "ok", "yes");
    if (ModeCheck(configPath, 0600))
      r.AddCheck("config_permissions", "ok", "0600");
    else
      r.AddCheck("config_permissions", "warn", "not 0600", "chmod 600 " + configPath);
    const std::string proto = protocolOf(cfg);
    r.AddCheck("protocol", "ok", proto);
    if (proto == "reality" || proto == "hysteria2") {
      if (std::string e = statError(paths.Singbox); !e.empty()) {
        r.AddCheck("singbox_config", "fail", e,
                   "sudo qv server install --protocol " + proto + " --host <host>");
      } else {
        // The firewall advice rides on this check because this branch does no port check that
        // could carry it.
        r.AddCheck("singbox_config", "ok", paths.Singbox, srvconf::ServerFirewallHintFor(cfg));
        auto h = srvops::ServerHardenCheck(paths.Singbox);
        if (!h.Status.empty()) {
          doctor::Check c;
          // The check's own name is used when it has one, with "hardened" as the fallback.
          c.Name = h.Name.empty() ? "hardened" : h.Name;
          c.Status = h.Status;
          c.Detail = h.Detail;
          c.Hint = h.Hint;
          r.AddReport(std::move(c));
        }
      }
    } else {
      const std::string port = srvconf::ListenPort(cfg.Listen);
      if (!port.empty()) {
        r.AddCheck("listen", "ok", cfg.Listen);
        if (IsListening(port))
          r.AddCheck("port_listening", "ok", "tcp/" + port);
        else
          r.AddCheck("port_listening", "warn", "tcp/" + port + " not detected",
                     srvconf::ServerFirewallHint(cfg.Listen));
      } else {
        r.AddCheck("listen", "fail", cfg.Listen);
      }
    }
  }
  // The unit file's presence is tested apart from its state, so a service that was never installed
  // can be told from one that is stopped.
  r.AddCheck("service_installed", statError(paths.Unit).empty() ? "ok" : "fail", srvconf::kServerUnit,
             "sudo qv server install --host <host>");
  const std::string active = ServerUnitState("is-active", srvconf::kServerUnit);
  r.AddCheck("service_active", ServiceStatusOf("is-active", active), active, "sudo qv server start");
  const std::string enabled = ServerUnitState("is-enabled", srvconf::kServerUnit);
  r.AddCheck("service_enabled", ServiceStatusOf("is-enabled", enabled), enabled, "sudo qv server start");
  for (auto& c : shareChecks(sharesDir)) r.AddReport(std::move(c));
  // Comes last, after the share checks have been added to the report.
  r.Finish();
  return r;
}

// Text mode returns no error whatever it found, so a failed check shows in its line and not in the
// command's result. In JSON mode the result is that of writing the report.
base::Error serverDoctorAction(Invocation& inv) {
  const std::string config = inv.String("config");
  const std::string dir = inv.String("dir");
  if (inv.Bool("json")) return WriteJSON(inv.Out(), base::Json(CollectServerDoctor(config, dir)));
  ServerDoctorText(inv.Out(), config, dir);
  return {};
}

}  // namespace qv::cli
