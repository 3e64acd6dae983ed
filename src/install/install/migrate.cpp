// Moving an older service, which ran the Core directly ("qv.exe run ..."), to the Guardian.
#include "base/format.h"
#include "install/install/install.h"
#include "platform/scm/scm.h"

namespace qv::install {

namespace {

constexpr const char* kDepsMissing = "guardian migration dependencies unavailable";

bool isFlag(const std::string& name) {
  static const char* const kFlags[] = {"-c",
                                       "-config",
                                       "--config",
                                       "-listen-dns",
                                       "--listen-dns",
                                       "-start-failure-file",
                                       "--start-failure-file"};
  for (const char* f : kFlags)
    if (name == f) return true;
  return false;
}

}  // namespace

std::optional<GuardianServiceDefinition> LegacyRunSpecFor(bool windows, const std::string& commandLine,
                                                    const std::string& executable,
                                                    const std::string& defaultConfigPath) {
  auto f = CommandLineFields(commandLine);
  if (f.size() < 2 || f[1] != "run") return std::nullopt;
  GuardianServiceDefinition def{executable, defaultConfigPath, "", windows};
  for (size_t i = 2; i < f.size(); ++i) {
    std::string name = f[i], value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      if (!isFlag(name)) return std::nullopt;
    } else {
      if (!isFlag(name) || i + 1 >= f.size()) return std::nullopt;
      value = f[++i];
    }
    std::string bare = name.substr(name.find_first_not_of('-'));
    if (bare == "c" || bare == "config") def.ConfigPath = value;
    if (bare == "listen-dns") def.ListenDNS = value;
  }
  if (def.Validate()) return std::nullopt;
  return def;
}

base::Error WriteGuardianServiceForUp(const std::string& configPath) {
  auto d = ReadService();
  if (!d.ok()) return d.error();
  GuardianServiceDefinition def{GuardianServiceExecutable(), configPath, "", true};
  if (d->Subcommand == "run") {
    auto legacy = LegacyRunSpecFor(true, d->Command, def.Executable, configPath);
    if (!legacy)
      return base::New(
          "the qv service carries settings the Guardian cannot take over; re-run qv setup <client-link> in "
          "an "
          "administrator PowerShell to rewrite it");
    def = *legacy;
  }
  return WriteWindowsGuardianService(def);
}

std::pair<std::string, base::Error> MigrateToGuardian(const base::Context& ctx, ServiceOps& ops,
                                                      const std::string& executable,
                                                      const std::string& defaultConfigPath,
                                                      const MigrationSteps& steps) {
  if (!steps.RecordIntent || !steps.WaitReady) return {"not_needed", base::New(kDepsMissing)};
  auto old = ops.Read(ctx);
  if (!old.ok()) return {"not_needed", old.error()};
  if (old->Subcommand.empty() || old->Subcommand == "guardian") return {"not_needed", {}};
  if (old->Subcommand != "run") return {"unrecognized", {}};
  auto def = LegacyRunSpecFor(old->Windows, old->Command, executable, defaultConfigPath);
  if (!def) return {"unrecognized", {}};
  if (steps.Preflight)
    if (auto e = steps.Preflight(def->ConfigPath)) return {"preflight_failed", e};
  bool on = !old->StateKnown || old->Enabled || old->Active;
  if (auto e = steps.RecordIntent(on))
    return {"not_needed", base::Errorf("recording the protection intent for Guardian: %w", e)};
  if (auto e = ops.WriteGuardian(*def))
    return {"not_needed",
            base::Join(base::Errorf("writing the Guardian service: %w", e), ops.Restore(ctx, *old))};
  if (auto e = ops.Enable(ctx))
    return {"rolled_back",
            base::Join(base::Errorf("enabling the Guardian service: %w", e), ops.Restore(ctx, *old))};
  // The legacy process runs on (or may): the Guardian takes over at the service's next start.
  if (old->Active || !old->StateKnown) return {"at_next_start", {}};
  base::Error started = ops.Start(ctx);
  if (!started && steps.WaitReady(ctx)) return {"running", {}};
  (void)ops.Stop(ctx);
  base::Error why = started ? started : base::New("Guardian did not answer on its socket in time");
  return {"rolled_back", base::Join(why, ops.Restore(ctx, *old))};
}

std::pair<std::vector<std::string>, base::Error> TakeOverLegacyServiceStartWith(
    const base::Context& ctx, ServiceOps& ops, const std::vector<std::string>& ownArgs,
    const std::string& executable, const std::string& defaultConfigPath, const MigrationSteps& steps) {
  if (!steps.RecordIntent) return {{}, base::New(kDepsMissing)};
  auto old = ops.Read(ctx);
  if (!old.ok()) return {{}, old.error()};
  if (old->Subcommand != "run" || CommandLineFields(old->Command) != ownArgs) return {{}, {}};
  auto def = LegacyRunSpecFor(old->Windows, old->Command, executable, defaultConfigPath);
  if (!def) return {{}, {}};
  if (steps.Preflight)
    if (auto e = steps.Preflight(def->ConfigPath))
      return {{}, base::Errorf("the Guardian would not start with %s: %w", def->ConfigPath, e)};
  if (auto e = steps.RecordIntent(true))
    return {{}, base::Errorf("recording the protection intent for Guardian: %w", e)};
  if (auto e = ops.WriteGuardian(*def))
    return {{}, base::Join(base::Errorf("writing the Guardian service: %w", e), ops.Restore(ctx, *old))};
  if (auto e = ops.Enable(ctx))
    return {{}, base::Join(base::Errorf("enabling the Guardian service: %w", e), ops.Restore(ctx, *old))};
  if (auto e = ops.Reload(ctx))
    return {{},
            base::Errorf(
                "the init system did not take the new service definition; the Guardian takes over at the "
                "next start: %w",
                e)};
  return {def->Args(), {}};
}

std::pair<std::vector<std::string>, base::Error> TakeOverLegacyServiceStart(
    const base::Context& ctx, const std::vector<std::string>& ownArgs, const std::string& executable,
    const std::string& defaultConfigPath, const MigrationSteps& steps) {
  if (platform::scm::StartedServiceName().empty()) return {{}, {}};
  WindowsServiceExecOps ops;
  return TakeOverLegacyServiceStartWith(ctx, ops, ownArgs, executable, defaultConfigPath, steps);
}

}  // namespace qv::install
