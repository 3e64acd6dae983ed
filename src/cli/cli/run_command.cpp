
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include <chrono>
#include <tuple>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "cli/cli/cli.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/guardian_cmd.h"
#include "cli/cli/migration.h"
#include "core/dataplane/dataplane.h"
#include "core/supervisor/run.h"
#include "core/supervisor/signals.h"
#include "core/supervisor/startfailure.h"
#include "core/winplat/winplat.h"
#include "diag/corestartfailure/corestartfailure.h"
#include "install/install/install.h"
#include "model/config/config.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

// Reads and parses the configuration; a parse failure is the parser's own error, tagged.
base::Result<config::Config> loadConfig(const std::string& path) {
  auto data = supervisor::ReadConfigFile(path);
  if (!data.ok()) return data.error();
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return supervisor::TaggedStartFailure(cfg.error(), supervisor::ErrConfigUnusable);
  return std::move(cfg).value();
}

// While the service manager runs `run` directly, the process logger writes to service.log.
void useServiceLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path = LocalPath(install::kServiceLog);
    if (base::LogToFile(path)) return;
    (void)secdir::RestrictToAdministrators(path);
  });
}

// This process's own arguments, argv[0] included, as the service manager gave them.
std::vector<std::string> ownArguments() {
  auto raw = base::ReadFile("/proc/self/cmdline");
  std::vector<std::string> out;
  if (!raw.ok()) return out;
  std::string cur;
  for (char c : *raw) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// An older service definition starts `run` directly: the start is handed to the Guardian
// when the definition can be taken over. Returns only when this process goes on as a Core.
void handLegacyServiceStartToGuardian(const base::Context& ctx) {
  if (!IsWindowsService()) return;
  useServiceLog();
  std::string started = platform::StartedExecutable();
  if (started.empty()) return;
  std::string exe = platform::WindowsPathOf(started);
  auto [args, err] = install::TakeOverLegacyServiceStart(
      ctx, ownArguments(), exe, install::kDefaultConfigPath, GuardianMigrationSteps());
  if (err) {
    base::Logf("legacy_service_takeover_skipped: staying a plain core for this start: %v", err);
    return;
  }
  if (args.empty()) return;
  base::Logf("legacy_service_takeover: the qv service now runs the Guardian; handing this start to it");
  int code = Execute(std::vector<std::string>(args.begin() + 1, args.end()));
  if (code != 0) {
    base::Logf("legacy_service_takeover: the Guardian exited: %v", base::Errorf("exit status %d", code));
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

base::Error runAction(Invocation& inv) {
  handLegacyServiceStartToGuardian(inv.Ctx());
  supervisor::Options opts;
  opts.TunName = inv.String("tun");
  opts.TunAddr = inv.String("tun-addr");
  opts.MTU = static_cast<uint32_t>(inv.Uint("mtu"));
  opts.BrookBin = inv.String("brook");
  opts.ChinaDomainPath = inv.String("china-domain");
  opts.ChinaCIDRPath = inv.String("china-cidr");
  opts.Probe = inv.String("probe");
  opts.HealthTimeout = inv.Dur("health-timeout");
  opts.Deadman = inv.Dur("test-timeout");
  opts.Global = inv.Bool("global");
  opts.DNSListen = inv.String("listen-dns");
  opts.NoHijack = inv.Bool("no-hijack");
  opts.PFReset = inv.String("pf-reset");
  opts.ConfigPath = LocalPath(ResolveConfigPath(inv.String("config")));

  std::string record = inv.String("start-failure-file");
  if (!record.empty()) {
    record = LocalPath(record);
    (void)corestartfailure::Discard(record);
  }

  base::Error err;
  auto cfg = loadConfig(opts.ConfigPath);
  if (!cfg.ok()) {
    err = cfg.error();
  } else if (IsWindowsService()) {
    // The service host reports the Core's own end; its result is the dispatcher's.
    useServiceLog();
    auto config = *cfg;
    err = ServeWindowsService(
        [config, opts](const base::Context& ctx) { return supervisor::Run(ctx, config, opts); });
  } else {
    err = supervisor::Run(inv.Ctx(), *cfg, opts);
  }
  if (err && !record.empty()) {
    std::string code = supervisor::StartFailureCode(err);
    if (auto werr = corestartfailure::Write(record, 1, static_cast<int>(::getpid()),
                                            std::chrono::system_clock::now(), code))
      base::Logf("core_start_failure_record_write_failed code=%s err=%v", code, werr);
  }
  return err;
}

// The adapter alone, until a signal or the test timeout ends it.
base::Error debugTunAction(Invocation& inv) {
  supervisor::SignalSubscription signals(inv.Ctx());
  base::Context ctx = signals.Context();
  base::CancelFunc cancel = [](base::Error) {};
  if (auto d = inv.Dur("test-timeout"); d > base::Duration::zero())
    std::tie(ctx, cancel) = base::WithTimeout(signals.Context(), d);
  auto err = dataplane::DebugTUN(ctx, inv.String("tun"), inv.String("tun-addr"),
                                 static_cast<uint32_t>(inv.Uint("mtu")), winplat::OpenTUN);
  cancel({});
  return err;
}

}  // namespace qv::cli
