#include "core/setup/probe.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/setup/setup_internal.h"
#include "model/linkkind/linkkind.h"
#include "outbound/embedded/embedded.h"
#include "outbound/provision/provision.h"
#include "outbound/tunnel/kinds.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::setup {

base::Result<ProbeTunnel> buildProbeTunnel(const std::string& dataDir, const std::string& link,
                                           const std::string& target, const ProbePrograms& programs) {
  std::string kind = linkkind::Kind(link);
  if (kind == linkkind::kBrook) {
    auto prog = provision::EnsureBrook(dataDir, programs.BrookBin, embedded::BrookImage(),
                                       std::string(base::TrimSpace(embedded::BrookVersion())), "", "");
    if (!prog.ok()) return prog.error();
    auto t = tunnel::NewBrook(*prog, link, target, "");
    if (!t.ok()) return t.error();
    return ProbeTunnel{*t, [] {}};
  }
  auto prog =
      provision::EnsureSingbox(dataDir, programs.SingboxBin, embedded::Singbox(), embedded::SingboxVersion(), "", "");
  if (!prog.ok()) return prog.error();
  std::string cfg = dataDir + "/sing-box-probe.json";
  base::Result<std::shared_ptr<tunnel::Tunnel>> t = base::Errorf("setup cannot probe this transport engine: %s", kind);
  if (kind == linkkind::kVmess) t = tunnel::NewVmess(*prog, link, target, cfg, "");
  else if (kind == linkkind::kTrojan) t = tunnel::NewTrojan(*prog, link, target, cfg, "");
  else if (kind == linkkind::kReality) t = tunnel::NewReality(*prog, link, target, cfg, "");
  else if (kind == linkkind::kHysteria2) t = tunnel::NewHysteria2(*prog, link, target, cfg, "");
  else if (kind == linkkind::kShadowsocks) t = tunnel::NewShadowsocks(*prog, link, target, cfg, "");
  if (!t.ok()) return t.error();
  return ProbeTunnel{*t, [cfg] { unlink(cfg.c_str()); }};
}

ProbePrograms ConfiguredProbePrograms(const std::string& path) {
  auto loaded = readConfigRootOrEmpty(path);
  if (!loaded.ok()) return {};
  return {scalarText(loaded->Root, "singbox_bin"), scalarText(loaded->Root, "brook")};
}

base::Result<int64_t> ProbeServer(const std::string& dataDir, const std::string& link, const std::string& target,
                                  base::Duration limit, const ProbePrograms& programs) {
  auto built = buildProbeTunnel(dataDir, link, target, programs);
  if (!built.ok()) return built.error();
  auto& tun = built->Tunnel;
  tun->Start();
  auto finish = [&] {
    // A supervision that overruns ends in the background; the probe's answer stands.
    if (auto err = tun->Stop(std::chrono::steady_clock::now() + tunnel::Tunnel::kStopGrace))
      base::Logf("%v", err);
    built->Cleanup();
  };
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  constexpr auto kTick = std::chrono::milliseconds(300);
  auto nextTick = clock::now() + kTick;
  for (;;) {
    if (nextTick >= deadline) {
      std::this_thread::sleep_until(deadline);
      break;
    }
    std::this_thread::sleep_until(nextTick);
    nextTick += kTick;
    if (tun->Healthy()) {
      int64_t ms = tun->Stats().LatencyMS;
      finish();
      return ms;
    }
  }
  auto stats = tun->Stats();
  finish();
  std::string limitText = base::FormatDuration(limit);
  if (!stats.LastError.empty())
    return base::Errorf("no connection within %s (most recent error: %s)", limitText, stats.LastError);
  return base::Errorf("no connection within %s (check the server, the password, and your network)", limitText);
}

}  // namespace qv::setup
