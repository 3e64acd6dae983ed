// setup: the probe, the first write of the configuration (or new transports for an
// existing one), the owner, the executable in place, the service and start at boot.
#include <sys/stat.h>

#include <ostream>
#include <regex>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/first_run.h"
#include "cli/cli/links.h"
#include "cli/cli/migration.h"
#include "core/setup/probe.h"
#include "core/setup/store.h"
#include "core/setup/transports.h"
#include "install/elevate/elevate.h"
#include "install/install/install.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::cli {

namespace {

constexpr const char* kDataDir = "C:\\ProgramData\\qv";

base::Error checkSetupArgs(const std::vector<std::string>& args) {
  if (args.size() <= 1) return {};
  for (size_t i = 1; i < args.size(); ++i) {
    if (!base::HasPrefix(args[i], "-")) continue;
    // Moving a flag setup does not have before the link would only meet another refusal:
    // name it instead (by its name alone, since what follows "=" may be a secret).
    std::string_view bare = base::TrimPrefix(base::TrimPrefix(args[i], "-"), "-");
    std::string_view name = std::get<0>(base::Cut(bare, "="));
    bool known = false;
    for (const auto& f : SetupFlagsFor("windows"))
      if (!name.empty() && (f.Name == name || f.Alias == name)) known = true;
    if (!known)
      return base::Errorf("unknown flag %s\nusage: qv setup [flags] qv://...",
                          args[i].substr(0, args[i].size() - bare.size()) + std::string(name));
    return base::Errorf(
        "%s was written after the link, so it would be silently ignored (flags must come before the "
        "link).\nWrite "
        "it like this: qv setup %s '<link>'",
        args[i], args[i]);
  }
  return base::Errorf(
      "qv setup takes exactly one link, but %d extra argument(s) were given; flags, if any, must come before "
      "the link",
      args.size() - 1);
}

base::Result<std::string> windowsOwnerSID(const Invocation& inv) {
  std::string sid(base::TrimSpace(inv.String("owner-sid")));
  if (sid.empty()) sid = elevate::CurrentUserSID();
  if (sid.empty()) return sid;
  static const std::regex pattern(R"(^S-1-[0-9]+(-[0-9]+){1,14}$)");
  if (!std::regex_match(sid, pattern))
    return base::Errorf("--%s %q is not a Windows account SID", "owner-sid", sid);
  return sid;
}

// The config's path names the file itself: a folder (one that exists, or a path that ends in a
// separator) would only fail once the probe is over, after a lock and folders were made for it.
base::Error checkConfigFile(const std::string& given, const std::string& local) {
  struct stat st {};
  if (base::HasSuffix(given, "\\") || base::HasSuffix(given, "/") ||
      (stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return base::Errorf(
        "--config %q names a folder; give the config file's path (for example "
        "C:\\ProgramData\\qv\\config.yaml)",
        given);
  return {};
}

// The service "qv": an older one that runs the Core is switched to the Guardian first; when
// there was nothing to switch (or it is not one qv wrote), the Guardian's definition is written.
base::Error writeClientService(const base::Context& ctx, const std::string& executable,
                               const std::string& configPath) {
  auto [verdict, err] = MigrateServiceToGuardian(ctx, executable, configPath);
  if (verdict == "running" || verdict == "at_next_start") {
    PrintServiceMigrationReport(verdict, err);
    return {};
  }
  if (verdict == "rolled_back" || verdict == "preflight_failed") {
    PrintServiceMigrationReport(verdict, err);
    return base::Errorf("the qv service could not be switched to the Guardian: %w",
                        err ? err : base::New(verdict));
  }
  return install::WriteUnit(install::WindowsGuardianCommandLine(executable, configPath));
}

base::Error postSetupAutostart(const Invocation& inv) {
  if (auto e = install::SetServiceAutostart(true)) return e;
  if (inv.Bool("service-autostart-only")) return {};
  return install::SetTrayLoginAutostart(true);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Error setupAction(Invocation& inv) {
  auto& out = inv.Out();
  if (inv.Args().empty()) return base::New("usage: qv setup <client-link>");
  const std::string given = inv.Arg(0);
  if (auto e = checkSetupArgs(inv.Args())) return e;
  // Every argument and flag is checked before anything shows, is probed (slowly) or is
  // written: a service whose command line a quote in the path would break is refused while
  // the old one still works.
  auto links = ResolveConfigLinks(given);
  if (!links.ok()) return links.error();
  std::string udpLink;
  if (std::string udp(base::TrimSpace(inv.String("udp"))); !udp.empty()) {
    auto u = ResolveConfigLinks(udp);
    if (!u.ok()) return base::Errorf("the --udp link is not valid: %w", u.error());
    udpLink = u->Config.front();
  }
  if (auto e = CheckTarget(inv.String("target"))) return e;
  auto owner = windowsOwnerSID(inv);
  if (!owner.ok()) return owner.error();
  // The service's command line names the config by an absolute Windows path, checked as the user
  // wrote it, so that a refusal quotes what they typed.
  const std::string configPath = inv.String("config");
  const std::string local = LocalPath(configPath);
  if (auto e = install::GuardianServiceDefinition{std::string(install::kInstalledExe), configPath, "", true}
                   .Validate())
    return e;
  if (auto e = checkConfigFile(configPath, local)) return e;

  PrintLinkWarnings(inv.Err(), given, links->FirstPlain);
  if (links->Config.size() > 1)
    out << base::Sprintf("🔀 Multiple transports: %d, with automatic failover (the main one comes first)\n",
                         links->Config.size());
  if (!udpLink.empty())
    out << base::Sprintf("⚡ Split by kind: UDP uses a dedicated transport (%s)\n", RedactLink(udpLink));
  out << "⏳ Checking connectivity…\n";
  out.flush();
  // Through the programs the config that stays names: the transport the Core will run.
  auto ms = setup::ProbeServer(LocalPath(kDataDir), links->FirstPlain, inv.String("target"),
                               std::chrono::seconds(15), inv.Bool("force") ? setup::ProbePrograms{} : setup::ConfiguredProbePrograms(local));
  if (!ms.ok()) {
    if (inv.Bool("strict")) return base::Errorf("connectivity check failed: %w", ms.error());
    out << base::Sprintf(
        "⚠️  Connectivity check did not pass (the config is written anyway, so you can look into it "
        "later): %v\n",
        ms.error());
  } else {
    out << base::Sprintf("✅ Server reachable, latency %dms\n", *ms);
  }

  if (auto e = secdir::Ensure(kDataDir, 0, 0755)) return e;

  if (exists(local) && !inv.Bool("force")) {
    auto [old, err] = setup::UpdateTransports(local, links->Config, udpLink);
    if (err) return err;
    TransportChange change{old.Server, old.Transports, old.UDP, udpLink, links->Config};
    for (const auto& line : TransportChangeLines(change)) out << line << "\n";
    if (!owner->empty())
      if (auto e = setup::SetOwnerSID(local, *owner)) return e;
  } else if (auto e = setup::WriteConfig(local, links->Config, udpLink, inv.Bool("force"), *owner)) {
    return e;
  }

  auto exe = install::SelfInstall();
  if (!exe.ok()) return base::Errorf("installing qv onto PATH: %w", exe.error());
  if (auto e = writeClientService(inv.Ctx(), *exe, configPath)) return e;
  if (auto e = postSetupAutostart(inv)) return base::Errorf("setting the default start-at-boot: %w", e);

  out << base::Sprintf("✅ qv installed at %s, config written to %s, service installed. Next: qv up\n",
                       std::string(install::kInstalledExe), configPath);
  out << "Problem reports: when qv fails, it sends a redacted report to the qv maintainer (through the "
         "tunnel only). "
         "Copies stay in "
      << kReportsDir << " (qv reports); turn it off with reports: off in the config.\n";
  return {};
}

}  // namespace qv::cli
