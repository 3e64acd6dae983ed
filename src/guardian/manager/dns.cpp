/*
 * Takes over, verifies and restores the host's DNS for the Manager. Each step stores the outcome
 * in dnsStatus_ before it looks at the error, so a failed call replaces the earlier status too.
 * Activation failures go through failDNSActivation, which wants a barrier in place, while a
 * reconcile just returns its error. checkDNSAllowsProtected reads the stored state later, so it
 * judges the last call made.
 */
#include "base/format.h"
#include "guardian/manager/manager.h"

namespace qv::manager {

using base::Error;
using base::Errorf;

// A state outside the four known words is kept as unknown, which checkDNSAllowsProtected refuses.
void Manager::recordDNS(const hooks::DNSStatus& st) {
  dnsStatus_.State =
      (st.State == "managed" || st.State == "unmanaged" || st.State == "not_needed" || st.State == "unknown")
          ? st.State
          : "unknown";
  dnsStatus_.Service = st.Service;
  dnsStatus_.Servers = st.Servers;
}

namespace {
// The state as the DNS manager gave it, also for a failed call.
struct Answer {
  hooks::DNSStatus status;
  Error err;
};
Answer Call(base::Result<hooks::DNSStatus> r) {
  if (r.ok()) return {*r, {}};
  return {{}, r.error()};
}
}  // namespace

Error Manager::EnsureDNSManaged(const base::Context& ctx, const coreapi::RuntimeState& rt) {
  auto took = Call(opts_.DNS->EnsureManaged(ctx));
  recordDNS(took.status);
  if (took.err)
    return failDNSActivation(ctx, "dns_takeover_failed", Errorf("take over DNS: %w", took.err), rt);
  auto seen = Call(opts_.DNS->Inspect(ctx));
  recordDNS(seen.status);
  if (seen.err)
    return failDNSActivation(ctx, "dns_verification_failed", Errorf("verify managed DNS: %w", seen.err), rt);
  // The fresh Inspect decides here, not what EnsureManaged reported: a successful call that finds
  // unmanaged still fails activation.
  if (seen.status.State != "managed" && seen.status.State != "not_needed")
    return failDNSActivation(ctx, "dns_verification_failed",
                             Errorf("verify managed DNS: state is %q", seen.status.State), rt);
  return {};
}

Error Manager::ReconcileManageDNS(const base::Context& ctx) {
  auto took = Call(opts_.DNS->EnsureManaged(ctx));
  recordDNS(took.status);
  if (took.err) return Errorf("take over DNS: %w", took.err);
  auto seen = Call(opts_.DNS->Inspect(ctx));
  recordDNS(seen.status);
  if (seen.err) return Errorf("verify managed DNS: %w", seen.err);
  if (seen.status.State != "managed" && seen.status.State != "not_needed")
    return Errorf("verify managed DNS: state is %q", seen.status.State);
  return {};
}

Error Manager::RestoreDNS(const base::Context& ctx) {
  auto r = Call(opts_.DNS->Restore(ctx));
  recordDNS(r.status);
  if (r.err) return r.err;
  if (r.status.State != "unmanaged" && r.status.State != "not_needed")
    return Errorf("DNS restore left state %q", r.status.State);
  return {};
}

Error Manager::failDNSActivation(const base::Context&, const std::string& code, const Error& err,
                                 const coreapi::RuntimeState& rt) {
  Error barrierErr;
  if (barrier_.Proof != barrier::BarrierProof::Proven) {
    // The barrier gets its own time limit on a background context, so it is still tried when the
    // caller's context has expired or been cancelled. A barrier already proven is left alone.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), cleanupTimeout_);
    barrierErr = installBarrierForRecovery(ctx, rt);
    cancel({});
  }
  needsAttention("on", code);
  return base::Join(err, barrierErr);
}

void Manager::needsAttentionUnlessDNSActivationFailure(const std::string& code) {
  // A DNS code already recorded names the cause more closely, so the caller's code doesn't
  // overwrite it.
  std::string last = Status().LastError;
  if (last == "dns_takeover_failed" || last == "dns_verification_failed") return;
  needsAttention("on", code);
}

Error Manager::checkDNSAllowsProtected() const {
  if (dnsStatus_.State == "managed" || dnsStatus_.State == "not_needed") return {};
  return Errorf("cannot publish protected status with DNS state %q", dnsStatus_.State);
}

}  // namespace qv::manager
