#pragma once
// The rest of a run's transports: the live holder of each slot, the main transport's start
// and health wait, and the small helpers the run's parts use on links.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/slots/slots.h"
#include "core/supervisor/auxproxy_internal.h"
#include "core/supervisor/options.h"
#include "core/supervisor/transport.h"
#include "model/config/config.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::supervisor {

class TeardownLedger;

// The kind of a transport link by its scheme prefix, "brook" when none matches.
std::string transportKind(const std::string& link);

// dataDir joined with the kind's sing-box file name, the slot (non-alphanumerics other
// than - and _ turned into _) inserted before ".json".
std::string transportConfigPath(const std::string& dataDir, const std::string& kind, const std::string& slot);

// The programs put in place; errors tagged provision_failed.
base::Result<std::string> ensureSingboxBinary(const config::Config& cfg);
base::Result<std::string> ensureBrookBinary(const config::Config& cfg, const Options& opts);

// The current Tunnel of a slot; readers see whichever tunnel it names at the call. Only
// the slot's swapper replaces it.
class liveTunnel : public slots::TunnelHolder {
 public:
  explicit liveTunnel(std::shared_ptr<tunnel::Tunnel> t) : cur_(std::move(t)) {}
  std::shared_ptr<tunnel::Tunnel> Current() const override { return cur_.load(); }
  void Store(std::shared_ptr<tunnel::Tunnel> t) override { cur_.store(std::move(t)); }
  bool Healthy() const {
    auto t = cur_.load();
    return t && t->Healthy();
  }
  std::string SocksAddr() const {
    auto t = cur_.load();
    return t ? t->SocksAddr() : "";
  }
  tunnel::Stats Stats() const {
    auto t = cur_.load();
    return t ? t->Stats() : tunnel::Stats{};
  }

 private:
  std::atomic<std::shared_ptr<tunnel::Tunnel>> cur_;
};

// What the teardown must stop: the UDP slot first, then the main one; through the
// transport set once the run has one, so a swap in progress finishes first.
struct runTransportLifetime {
  std::shared_ptr<liveTunnel> main;
  std::shared_ptr<liveTunnel> udp;
  std::shared_ptr<slots::LiveTransportSet> set;
  void stop();
};

struct runMainTransport {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::shared_ptr<liveTunnel> live;
  std::shared_ptr<auxiliaryProxy> auxiliary;
  base::Duration healthTimeout{0};
  std::shared_ptr<RunTunnelBuilder> build;
};

// Builds the configuration's server link as "active-main", starts it and records it in
// the lifetime. "building the tunnel: %w" on failure.
base::Result<runMainTransport> startRunMainTransport(const config::Config& cfg, const Options& opts,
                                                     std::shared_ptr<RunTunnelBuilder> build,
                                                     runTransportLifetime& lifetime);

// A diagnosis of a transport that never became healthy: (ctx, health error, link) -> verdict.
using tunnelDiagnosis =
    std::function<base::Error(const base::Context&, const base::Error&, const std::string&)>;

// Logs the SOCKS address, waits for health (diagnosing a timeout when a diagnosis is
// given), logs the latency, and starts the auxiliary proxy when http_proxy is set.
base::Error prepareRunMainTransport(const base::Context& ctx, const config::Config& cfg, runMainTransport& mt,
                                    TeardownLedger& ledger, const Options& opts,
                                    const tunnelDiagnosis& diagnose);

// The last five stderr lines appended as "%w\n  %s" (lines joined by "\n  ").
base::Error withTunnelStderr(const std::vector<std::string>& stderrLines, const base::Error& err);

// "<kind>@<server host>"
std::string transportLabel(const std::string& link);
std::string udpNote(const std::string& mode);
base::Result<std::string> serverHostFromLink(const std::string& link);
std::vector<std::string> hostToAddrs(const std::string& host);
std::vector<std::string> addrsToCIDRs(const std::vector<std::string>& addrs);

}  // namespace qv::supervisor
