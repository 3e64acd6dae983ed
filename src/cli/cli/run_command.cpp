
#include <unistd.h>

#include <chrono>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "core/dataplane/dataplane.h"
#include "core/supervisor/run.h"
#include "core/supervisor/signals.h"
#include "core/supervisor/startfailure.h"
#include "core/winplat/winplat.h"
#include "diag/corestartfailure/corestartfailure.h"
#include "model/config/config.h"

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

}  // namespace

base::Error runAction(Invocation& inv) {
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
