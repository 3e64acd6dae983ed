/*
 * Keeps barrier_, the Manager's record of the maintenance barrier, in step with what it asks of
 * opts_.Barrier. An install is recorded as Attempted before the call and becomes Proven after it
 * succeeds; a failed removal or release keeps the recorded context so that the same barrier can be
 * tried again. Success clears the record. The helpers further down choose the context: with a
 * gateway and servers let through where these are known, block-only otherwise.
 */
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using barrier::BarrierContext;
using barrier::BarrierProof;
using base::Error;
using base::Errorf;

namespace {

// Keeps the order of first appearance: {a, b} with {b, c} added gives {a, b, c}.
void AppendUnique(std::vector<std::string>* out, const std::vector<std::string>& more) {
  for (const auto& s : more)
    if (std::find(out->begin(), out->end(), s) == out->end()) out->push_back(s);
}

// Needs no gateway lookup, since no server is let through; that makes it the fallback when servers
// or gateway cannot be found.
BarrierContext BlockOnly(BarrierContext base) {
  base.ServerBypass.clear();
  base.BlockIPv6 = true;
  base.BlockOnly = true;
  return base;
}

// A context that keeps running when ctx is cancelled, within budget.
std::pair<base::Context, base::CancelFunc> Detached(base::Duration budget) {
  return base::WithTimeout(base::Context::Background(), budget);
}

}  // namespace

// Merges the new context into the recorded one while a barrier may still be in place, so that a
// later removal covers what both installs may have set up. The servers are joined, IPv6 stays
// blocked if either asked for it, and the gateway is replaced only by a non-empty one.
void Manager::recordBarrierAttempt(const BarrierContext& c) {
  BarrierContext recorded;
  if (barrier_.Proof != BarrierProof::None) {
    recorded = barrier_.Context;
    if (!c.Gateway.empty()) recorded.Gateway = c.Gateway;
    recorded.BlockIPv6 = recorded.BlockIPv6 || c.BlockIPv6;
    recorded.BlockOnly = recorded.BlockOnly && c.BlockOnly;
    AppendUnique(&recorded.ServerBypass, c.ServerBypass);
    // Block-only and a list of servers exclude each other: two block-only contexts stay so only if
    // the joined list is empty.
    if (!recorded.ServerBypass.empty()) recorded.BlockOnly = false;
  } else {
    recorded = c;
  }
  ++barrierGeneration_;
  // Zero is skipped when the counter wraps, here and wherever the generation is raised.
  if (barrierGeneration_ == 0) barrierGeneration_ = 1;
  barrier_ = BarrierOwnership{BarrierProof::Attempted, barrierGeneration_, recorded};
}

Error Manager::installBarrier(const base::Context& ctx, const BarrierContext& bc) {
  // Recorded before the call, because a failed install may have left part of the barrier behind
  // and removeBarrier must then still have something to remove.
  recordBarrierAttempt(bc);
  if (Error e = opts_.Barrier->Install(ctx, bc)) return e;
  barrier_.Proof = BarrierProof::Proven;
  return {};
}

// Does nothing when no barrier is recorded, so it can be called again after a success.
Error Manager::removeBarrier(const base::Context& ctx) {
  if (barrier_.Proof == BarrierProof::None) return {};
  if (Error e = opts_.Barrier->Remove(ctx, barrier_.Context)) {
    barrier_.Proof = BarrierProof::RemovalFailed;
    return Errorf("remove maintenance barrier: %w", e);
  }
  if (++barrierGeneration_ == 0) barrierGeneration_ = 1;
  barrier_ = BarrierOwnership{};
  return {};
}

Error Manager::ClearOrphanBarrier(const base::Context& ctx) {
  // With nothing recorded, the removal is still sent, using the block-only form of the configured
  // context, since a barrier may exist that this Manager did not install.
  BarrierContext bc = barrier_.Proof != BarrierProof::None ? barrier_.Context : BlockOnly(barrierContext_);
  if (Error e = opts_.Barrier->Remove(ctx, bc)) {
    if (barrier_.Proof != BarrierProof::None) barrier_.Proof = BarrierProof::RemovalFailed;
    return Errorf("clear orphan barrier: %w", e);
  }
  if (++barrierGeneration_ == 0) barrierGeneration_ = 1;
  barrier_ = BarrierOwnership{};
  return {};
}

// Hands over to the running Core, passing runtime_.ServerBypass, so runtime_ must already describe
// that Core. Only a proven barrier or one whose release failed before may be released; Attempted
// and RemovalFailed are refused.
Error Manager::releaseBarrierToCore(const base::Context& ctx) {
  switch (barrier_.Proof) {
    case BarrierProof::None:
      return {};
    case BarrierProof::Proven:
    case BarrierProof::ReleaseFailed:
      if (Error e = opts_.Barrier->Release(ctx, barrier_.Context, runtime_.ServerBypass)) {
        barrier_.Proof = BarrierProof::ReleaseFailed;
        return Errorf("release maintenance barrier to Core: %w", e);
      }
      if (++barrierGeneration_ == 0) barrierGeneration_ = 1;
      barrier_ = BarrierOwnership{};
      return {};
    default:
      return base::New("release maintenance barrier before installation was proven");
  }
}

base::Result<BarrierContext> Manager::barrierContextForRuntime(const base::Context& ctx,
                                                               const coreapi::RuntimeState& rt) {
  BarrierContext bc = barrierContext_;
  // Servers reported by the runtime replace the configured ones; they are not joined.
  if (!rt.ServerBypass.empty()) bc.ServerBypass = rt.ServerBypass;
  // The gateway is looked up only when there are servers to let through and none is configured, so
  // a context without servers cannot fail here.
  if (bc.Gateway.empty() && !bc.ServerBypass.empty()) {
    auto gw = gatewayProvider_(ctx);
    if (!gw.ok()) return Errorf("resolve default gateway for barrier: %w", gw.error());
    bc.Gateway = *gw;
  }
  return bc;
}

Error Manager::installBarrierForRecovery(const base::Context& ctx, const coreapi::RuntimeState& rt) {
  auto bc = barrierContextForRuntime(ctx, rt);
  // A failed gateway lookup must not leave the host without a barrier, so it falls back to
  // blocking everything.
  return installBarrier(ctx, bc.ok() ? *bc : BlockOnly(barrierContext_));
}

// The caller's context is ignored on purpose of the signature: the install runs on its own
// cleanupTimeout_ and goes ahead even if the caller was cancelled.
Error Manager::retainMigrationBarrier(const base::Context&, const BarrierContext& bc) {
  auto [ctx, cancel] = Detached(cleanupTimeout_);
  Error e = installBarrier(ctx, bc);
  cancel({});
  if (e) return Errorf("restore migration barrier after legacy cleanup failure: %w", e);
  return {};
}

std::vector<std::string> Manager::withConfiguredServerBypass(const base::Context& ctx,
                                                             const std::vector<std::string>& list) {
  std::vector<std::string> out;
  AppendUnique(&out, list);
  if (opts_.ConfiguredServerBypass) {
    auto [configured, ok] = opts_.ConfiguredServerBypass(ctx);
    // When the configured servers cannot be had, the given list stands alone.
    if (ok) AppendUnique(&out, configured);
  }
  return out;
}

// Lets servers through a proven barrier again before a Core start. A recorded gateway is refreshed
// only if the current one differs; without one, a full context is built from the runtime and
// configured servers. Any gap in what is known leaves the barrier as it is.
void Manager::reopenBlockOnlyBarrierToServers(const base::Context& ctx) {
  if (barrier_.Proof != BarrierProof::Proven) return;
  const BarrierContext recorded = barrier_.Context;
  if (!recorded.Gateway.empty()) {
    auto gw = gatewayProvider_(ctx);
    if (!gw.ok() || gw->empty() || *gw == recorded.Gateway) return;
    std::vector<std::string> bypass = recorded.ServerBypass;
    AppendUnique(&bypass, runtime_.ServerBypass);
    bypass = withConfiguredServerBypass(ctx, bypass);
    if (bypass.empty()) return;
    BarrierContext next = recorded;
    next.Gateway = *gw;
    next.ServerBypass = bypass;
    next.BlockOnly = false;
    if (Error e = opts_.Barrier->ReassertBypass(ctx, next)) {
      base::Logf("guardian_barrier_gateway_refresh_failed old_gateway=%s gateway=%s err=%v", recorded.Gateway,
                 *gw, e);
      return;
    }
    // Recorded only after the reassert succeeded, so a failure keeps the old record. Recording
    // sets the proof to Attempted, hence the return to Proven on the next line.
    recordBarrierAttempt(next);
    barrier_.Proof = BarrierProof::Proven;
    base::Logf("guardian_barrier_gateway_refreshed old_gateway=%s gateway=%s servers=%d", recorded.Gateway,
               *gw, static_cast<int>(bypass.size()));
    return;
  }
  coreapi::RuntimeState rt = runtime_;
  rt.ServerBypass = withConfiguredServerBypass(ctx, rt.ServerBypass);
  auto bc = barrierContextForRuntime(ctx, rt);
  if (!bc.ok() || bc->Gateway.empty() || bc->ServerBypass.empty()) return;
  BarrierContext next = *bc;
  next.BlockOnly = false;
  next.BlockIPv6 = bc->BlockIPv6 || recorded.BlockIPv6;
  if (Error e = opts_.Barrier->ReassertBypass(ctx, next)) {
    base::Logf("guardian_barrier_reopen_failed gateway=%s err=%v", next.Gateway, e);
    return;
  }
  recordBarrierAttempt(next);
  barrier_.Proof = BarrierProof::Proven;
  base::Logf("guardian_barrier_reopened_to_servers gateway=%s servers=%d", next.Gateway,
             static_cast<int>(next.ServerBypass.size()));
}

// Leaves a proven barrier alone. Otherwise it installs one that lets the known servers through, or
// a block-only one. A failed install is logged and not returned, because the caller already
// reports the failed start.
void Manager::holdBarrierAfterFailedStart(const base::Context& ctx, const coreapi::RuntimeState& state) {
  if (barrier_.Proof == BarrierProof::Proven) return;
  coreapi::RuntimeState rt = state;
  rt.ServerBypass = withConfiguredServerBypass(ctx, rt.ServerBypass);
  auto bc = barrierContextForRuntime(ctx, rt);
  BarrierContext chosen = (bc.ok() && !bc->ServerBypass.empty()) ? *bc : BlockOnly(barrierContext_);
  Error e = installBarrier(ctx, chosen);
  base::Logf("guardian_barrier_after_failed_start servers=%d block_only=%v err=%v",
             static_cast<int>(chosen.ServerBypass.size()), chosen.BlockOnly,
             e ? e.Message() : std::string("<nil>"));
}

}  // namespace qv::manager
