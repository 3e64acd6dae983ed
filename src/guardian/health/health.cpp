/*
 * Polls a Core until one attempt passes in full or the time runs out. Wait drives it: an attempt
 * fetches the runtime state, hands it to validateRuntimeState and, only if that passes, opens a
 * connection through the SOCKS address the state named. The check and the default probe both go
 * through loopbackSOCKSAddr, so probeSOCKSTransport dials only a loopback proxy. Hooks and
 * settings left empty on HealthChecker are replaced by the real functions and defaults at the
 * start of Wait.
 */
#include "guardian/health/health.h"
#include "guardian/health/health_internal.h"

#include <sys/statvfs.h>

#include <boost/asio/io_context.hpp>

#include "base/format.h"
#include "base/netaddr.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/run_sync.h"
#include "outbound/socks5/socks5.h"
#include "platform/paths/paths.h"

namespace qv::health {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {
// Tells an attempt cut short by a context's end from one that found something wrong; Wait
// remembers only the second kind.
bool IsContextError(const Error& e) {
  return base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded);
}

std::optional<uint64_t> VolumeFreeBytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 256 blocks of 4096 give 1048576, which just escapes
  // the full-volume limit.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Below this a Core cannot write its state and transport files.
constexpr uint64_t kFullVolumeBytes = 1u << 20;
}  // namespace

base::Result<RuntimeState> fetchRuntimeState(const base::Context& ctx, const std::string& socketPath) {
  // The read keeps its own bounds (1 s connect, 3 s whole) and gives up within a poll
  // slice of the context's end, so a gate that stops waiting leaves nothing behind.
  return coreapi::FetchRuntimeStateContext(ctx, socketPath);
}

base::Error validateRuntimeBypass(const std::vector<std::string>& bypass) {
  if (bypass.empty()) return base::New("core server bypass is missing");
  for (const auto& entry : bypass) {
    auto p = base::IPPrefix::Parse(entry);
    if (!p || !p->Addr().Is4() || p->Bits() != 32)
      return Errorf("core server bypass %q is not an exact IPv4 /32", entry);
  }
  return {};
}

base::Result<std::string> loopbackSOCKSAddr(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok() || hp->second.empty()) return Errorf("core SOCKS address %q is invalid", addr);
  auto ip = base::IPAddr::Parse(hp->first);
  // A name such as localhost does not parse as an address, so it is refused here without a lookup.
  if (!ip || !ip->IsLoopback()) return Errorf("core SOCKS address %q is not loopback", addr);
  std::string text = ip->String();
  // An IPv6 address needs its brackets back, or ::1 and port 1080 would run together as ::1:1080.
  if (text.find(':') != std::string::npos) return "[" + text + "]:" + hp->second;
  return text + ":" + hp->second;
}

// The first failed check supplies the message, so the order decides what the user reads.
// AnyVersion waives the version alone; the PID must still match.
base::Error validateRuntimeState(const HealthTarget& target, bool dnsInsideTUN, const RuntimeState& s) {
  if (!target.AnyVersion && s.Version != target.Version)
    return Errorf("core version %q does not match expected %q", s.Version, target.Version);
  if (s.PID != target.PID) return Errorf("core PID %d does not match expected %d", s.PID, target.PID);
  if (!s.TunnelHealthy) return base::New("core tunnel is not healthy");
  if (!s.DNSListening && !dnsInsideTUN) return base::New("core DNS listener is not ready");
  if (s.TunName.empty()) return base::New("core TUN name is missing");
  if (!s.RoutesInstalled) return base::New("core routes are not installed");
  if (s.UDPRequired && !s.UDPReady) return base::New("required UDP transport is not ready");
  if (Error e = validateRuntimeBypass(s.ServerBypass)) return e;
  if (auto a = loopbackSOCKSAddr(s.SocksAddr); !a.ok()) return a.error();
  return {};
}

base::Error probeSOCKSTransport(const base::Context& ctx, const std::string& socksAddr,
                                const std::string& probeAddr) {
  // Checked again because the probe is handed the raw address from the state, not the form
  // loopbackSOCKSAddr returned earlier.
  auto addr = loopbackSOCKSAddr(socksAddr);
  if (!addr.ok()) return addr.error();
  auto dialer = socks5::NewDialer(*addr, std::make_shared<netconn::NetDialer>(1s));
  if (!dialer.ok()) return Errorf("build loopback SOCKS probe: %w", dialer.error());
  // Declared before conn, so it is destroyed after the connection that runs on it.
  boost::asio::io_context io;
  auto conn = netconn::RunSync(io, (*dialer)->DialContext(ctx, "tcp", probeAddr));
  if (!conn.ok()) return Errorf("probe Core transport through loopback SOCKS: %w", conn.error());
  // A completed CONNECT is the whole proof and no payload is sent, but an error from Close still
  // fails the probe.
  return (*conn)->Close();
}

WaitResult HealthChecker::Wait(const base::Context& ctx, const HealthTarget& target) {
  auto clock = Clock ? Clock : timing::SystemClock();
  base::Duration budget = target.Timeout > base::Duration::zero() ? target.Timeout : base::Duration(20s);
  base::Duration interval = PollInterval > base::Duration::zero() ? PollInterval : base::Duration(100ms);
  std::string sock = SockPath.empty() ? coreapi::DefaultSocketPath() : SockPath;
  std::string probeAddr = ProbeAddr.empty() ? "1.1.1.1:443" : ProbeAddr;
  auto fetch = FetchRuntime ? FetchRuntime : fetchRuntimeState;
  auto doProbe = Probe ? Probe : probeSOCKSTransport;
  auto [child, cancel] = base::WithTimeout(ctx, budget);
  // The deadline is also kept on clock, so an injected clock can use up the budget by itself.
  auto end = clock->Now() + budget;

  WaitResult out;
  Error lastFailure;
  for (;;) {
    auto attemptStart = clock->Now();
    Error err;
    auto state = fetch(child, sock);
    if (!state.ok()) {
      err = state.error();
    } else {
      // Stored before validation, so a Core that fails the checks still has its state returned; a
      // later failed fetch leaves it in place.
      out.State = *state;
      err = validateRuntimeState(target, DNSInsideTUN, *state);
      if (!err) err = doProbe(child, state->SocksAddr, probeAddr);
      if (!err) {
        cancel({});
        return out;
      }
    }
    // When the budget cuts an attempt off, the earlier failure survives to explain the timeout.
    if (err && !IsContextError(err)) lastFailure = err;
    // The next attempt one interval after this one began (at once after a slow one).
    bool budgetLeft = true;
    // With a 100 ms interval, an attempt that took 30 ms is followed by a 70 ms sleep, one that
    // took 130 ms by none.
    auto next = attemptStart + interval;
    auto now = clock->Now();
    if (now >= end) budgetLeft = false;
    if (budgetLeft && next > now) {
      auto sleep = std::min<base::Duration>(next - now, end - now);
      if (!clock->Sleep(child, sleep) && ctx.Done()) break;
      if (clock->Now() >= end) budgetLeft = false;
    }
    // The caller's end is tested before the budget, so a cancelled caller gets its own context
    // error and no timeout text.
    if (ctx.Done()) break;
    if (!budgetLeft || child.Done()) {
      cancel({});
      if (lastFailure)
        out.Err =
            Errorf("core health check timed out after %s: %w", base::FormatDuration(budget), lastFailure);
      else
        out.Err = base::ErrDeadlineExceeded;
      // A full disk is the likeliest reason of all and the one the Core cannot report itself.
      std::string dir = DataDir.empty() ? platform::ProgramDataDir() : DataDir;
      auto free = FreeBytes ? FreeBytes(dir) : VolumeFreeBytes(dir);
      // An unknown figure leaves the timeout error as it is.
      if (free && *free < kFullVolumeBytes)
        out.Err =
            base::WrapAs(out.Err, base::Sprintf("the qv Core could not get ready because the disk holding %s "
                                                "is full; free some space on it, then run qv up again",
                                                dir));
      return out;
    }
  }
  cancel({});
  out.Err = ctx.Err();
  return out;
}

}  // namespace qv::health
