// server install, up, start, stop, status, uninstall and harden on the VPS itself.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "install/install/install.h"
#include "server/srvops/srvops.h"

namespace qv::srvops {

using srvconf::ServerConfig;

std::string SystemdExecWord(const std::string& path) {
  if (path.find_first_of(" \t\n\"'\\%$;") == std::string::npos && !path.empty()) return path;
  // systemd reads "%" as a specifier and "$" as a variable even inside quotes: both doubled.
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string ServerUnitText(const std::string& executable, const std::string& configPath) {
  return "[Unit]\n"
         "Description=qv server\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         SystemdExecWord(executable) + " serve -c " + SystemdExecWord(configPath) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "LimitNOFILE=1048576\n"
         "UMask=0077\n"
         "NoNewPrivileges=true\n"
         "PrivateTmp=true\n"
         "ProtectSystem=strict\n"
         "ProtectHome=true\n"
         "ReadOnlyPaths=/etc/qv\n"
         "ReadWritePaths=/var/lib/qv\n"
         "# AF_NETLINK:reality/hysteria2 用的内嵌 sing-box 要订阅路由/接口更新,缺它启动即\n"
         "# FATAL(\"subscribe route updates: address family not supported\")。brook 用不到但无害。\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
         "# CAP_NET_BIND_SERVICE:reality 默认监听 443(特权端口),空 CapabilityBoundingSet 会把它\n"
         "# 从 root 也剥掉,导致 bind 443 permission denied。给最小绑定特权(高端口的 brook 用不到但无害)。\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "LockPersonality=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

base::Result<std::string> absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::ErrnoError(errno, "getwd", "");
  return std::string(buf) + "/" + p;
}

}  // namespace

base::Error ServerInstall(const srvconf::InstallFlags& f, std::ostream& out, std::ostream& err) {
  auto proto = srvconf::NormalizeServerProtocol(f.Protocol);
  bool sb = proto.ok() && (*proto == "reality" || *proto == "hysteria2");
  if (sb && f.Force && exists(srvconf::kSingboxServerFile))
    err << "⚠ Reinstalling (--force) regenerates the keys and UUIDs — every client link already handed out "
           "stops "
           "working;\n   after installing, hand out new ones with qv server link (or qv server share).\n";
  if (sb && base::TrimSpace(f.Host).empty()) {
    std::string ip = srvconf::DetectPublicIP();
    if (!ip.empty())
      err << base::Sprintf("Hint: this machine's public IP may be %s; if that is right, use --host %s\n", ip,
                           ip);
  }
  auto rec = srvconf::BuildServerConfig(f, err);
  if (!rec.ok()) return rec.error();
  if (rec->Type == "reality")
    for (const auto& advice : srvgen::CheckRealitySNI(rec->SNI)) err << advice << "\n";
  if (auto e = srvconf::WriteServerConfig(f.Config, f.Force, *rec)) return e;
  auto exe = install::SelfInstallServer();
  if (!exe.ok()) return base::Errorf("installing qv onto PATH: %w", exe.error());
  auto cfg = absolute(f.Config);
  if (!cfg.ok()) return cfg.error();
  if (auto e = install::WriteUnitFile(srvconf::kServerUnitPath, ServerUnitText(*exe, *cfg))) return e;
  out << base::Sprintf("✅ qv server installed (protocol %s). Next: sudo qv server start\n", rec->Type);
  if (std::string hint = srvconf::ServerFirewallHintFor(*rec); !hint.empty()) out << hint << "\n";
  if (f.OpenUFW) {
    auto rules = srvconf::ServerUFWRules(*rec);
    if (auto e = srvconf::OpenUFWRules(rules)) return e;
    out << "✅ ufw now allows: " << base::Join(rules, ", ") << "\n";
  }
  if (rec->Type == "reality" || rec->Type == "hysteria2") {
    srvconf::PrintClientSetup(*rec, out);
  } else if (!base::TrimSpace(f.Host).empty()) {
    auto link = srvconf::QvServerLink(f.Host, *rec);
    if (!link.ok()) return link.error();
    out << *link << "\n";
  } else {
    out << "when you need a client link, run: sudo qv server link --host <VPS_IP_or_domain>\n";
  }
  return {};
}

base::Error ServerUp(const srvconf::InstallFlags& f, std::ostream& out, std::ostream& err) {
  std::vector<std::string> opened;
  if (!exists(srvconf::kServerUnitPath)) {
    if (auto e = ServerInstall(f, out, err)) return e;
  } else {
    out << "qv server is already installed, so it is just started (to change protocol or regenerate keys: "
           "sudo qv "
           "server install --force).\n";
    if (f.OpenUFW) {
      auto [rec, e] = srvconf::ReadServerConfig(f.Config);
      if (e) return base::Errorf("reading the server config so --open-ufw can be applied: %w", e);
      opened = srvconf::ServerUFWRules(rec);
      if (auto ue = srvconf::OpenUFWRules(opened)) return ue;
    }
  }
  out << std::flush;
  if (auto e = install::RunSystemctl({"enable", "--now", srvconf::kServerUnit})) return e;
  if (!opened.empty()) out << "✅ ufw now allows: " << base::Join(opened, ", ") << "\n";
  out << "✅ qv server started, with start-at-boot on. To see its state: qv server status; to stop it: sudo "
         "qv server "
         "down\n";
  return {};
}

base::Error ServerStart(std::ostream& out) {
  if (!exists(srvconf::kServerUnitPath))
    return base::New("qv server is not installed yet. First run: sudo qv server install");
  if (auto e = install::RunSystemctl({"enable", "--now", srvconf::kServerUnit})) return e;
  out << "✅ qv server started, and start-at-boot is on.\n";
  return {};
}

base::Error ServerStop(std::ostream& out) {
  if (auto e = install::RunSystemctl({"disable", "--now", srvconf::kServerUnit})) return e;
  out << "✅ qv server stopped, and start-at-boot is off.\n";
  return {};
}

std::string ServerStatusSummary(int shares, const ServerConfig& c) {
  auto t = srvconf::NormalizeServerProtocol(c.Type);
  std::string s;
  if (t.ok() && (*t == "reality" || *t == "hysteria2")) {
    s = "Protocol: " + *t;
    if (!c.UDPLink.empty()) s += " + hysteria2 (UDP fast lane, split by kind)";
    s += base::Sprintf("\nPort: %d  borrowed SNI: %s", srvconf::EffectivePort(c), c.SNI);
  } else {
    s = "Protocol: brook  listen: " + c.Listen;
  }
  if (shares > 0) s += base::Sprintf("\nUsers/shares: %d", shares);
  return s;
}

std::vector<std::string> ShareFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!base::HasSuffix(n, ".yaml")) continue;
    struct stat st {};
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

base::Error ServerStatus(std::ostream& out) {
  out << base::Sprintf("qv server: %s, boot: %s\n", install::UnitState("is-active", srvconf::kServerUnit),
                       install::UnitState("is-enabled", srvconf::kServerUnit));
  auto [rec, e] = srvconf::ReadServerConfig(srvconf::kServerConfigPath);
  if (e) return {};
  int shares = 0;
  for (const auto& n : ShareFiles(srvconf::kSharesDir))
    if (!srvconf::ReadServerConfig(std::string(srvconf::kSharesDir) + "/" + n).second) shares++;
  out << ServerStatusSummary(shares, rec) << "\n";
  return {};
}

base::Error ServerUninstall(std::ostream& out, std::ostream& err) {
  if (auto e = install::UninstallServer()) return e;
  auto remove = [&](const std::string& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      err << base::Sprintf("warning: could not delete %s: %s\n", p,
                           base::ErrnoError(errno, "remove", p).Message());
  };
  remove(srvconf::kSingboxServerFile);
  remove(srvconf::kServerConfigPath);
  for (const auto& n : ShareFiles(srvconf::kSharesDir)) {
    std::string path = std::string(srvconf::kSharesDir) + "/" + n;
    std::string name = n.substr(0, n.size() - 5);
    // A brook share runs its own server: it stops before its file goes, or it would keep
    // taking the password.
    auto [rec, e] = srvconf::ReadServerConfig(path);
    auto t = srvconf::NormalizeServerProtocol(rec.Type);
    bool ownUnit = e || !t.ok() || *t == "brook";
    if (ownUnit && exists(std::string(install::kUnitDir) + "/qv-share-" + name + ".service")) {
      if (auto ue = install::UninstallShare(name))
        err << base::Sprintf("warning: could not remove qv-share-%s.service: %s\n", name, ue.Message());
    }
    remove(path);
  }
  out << "the qv server service has been uninstalled (its config and secrets are gone)\n";
  return {};
}

base::Error ServerHarden(std::ostream& out) {
  auto [note, e] = HardenServerConfig(srvconf::kSingboxServerFile, *LiveServerHost);
  if (!note.empty()) out << note << "\n";
  return e;
}

}  // namespace qv::srvops
