/*
 * Passes calls straight through to the Manager it is built on, so a test can drive one internal
 * step without the transition around it. Most hooks forward to a Manager method and hand back its
 * result, while a few setters overwrite a field directly and run no Manager method. These wrappers
 * take no lock or slot themselves.
 */
#pragma once
// Test hooks of the Manager: the steps behind its transitions, reached one at a time, and
// the state a test puts in place before one.
#include <cstdint>
#include <string>
#include <utility>

#include "guardian/manager/manager.h"

namespace qv::manager {

class ManagerTesting {
 public:
  explicit ManagerTesting(Manager& m) : m_(m) {}

  void SetStatus(guardianapi::Status s) { m_.setStatus(std::move(s)); }
  void NeedsAttention(const std::string& desired, const std::string& code) {
    m_.needsAttention(desired, code);
  }

  base::Error InstallBarrier(const base::Context& ctx, const barrier::BarrierContext& bc) {
    return m_.installBarrier(ctx, bc);
  }
  base::Error RemoveBarrier(const base::Context& ctx) { return m_.removeBarrier(ctx); }
  base::Error ReleaseBarrierToCore(const base::Context& ctx) { return m_.releaseBarrierToCore(ctx); }
  void ReopenBlockOnlyBarrierToServers(const base::Context& ctx) { m_.reopenBlockOnlyBarrierToServers(ctx); }
  void HoldBarrierAfterFailedStart(const base::Context& ctx, const coreapi::RuntimeState& rt) {
    m_.holdBarrierAfterFailedStart(ctx, rt);
  }
  bool AdoptedCoreRunsStaleLinks(const coreapi::RuntimeState& s) const {
    return m_.adoptedCoreRunsStaleLinks(s);
  }
  // The return type needs its namespace because the method has the same name and would otherwise
  // hide the type inside this class.
  manager::BarrierOwnership BarrierOwnership() const { return m_.barrierOwnership(); }
  void SetBarrierGeneration(uint64_t g) { m_.barrierGeneration_ = g; }
  void SetRuntime(const coreapi::RuntimeState& rt) { m_.runtime_ = rt; }

  Manager::Admission AdmitRecovery() { return m_.admitRecovery(); }
  void SetRecoveryBlocked(bool b) { m_.setRecoveryBlocked(b); }

  Proof ConfirmCoreStopped() { return m_.confirmCoreStopped(); }
  Proof ConfirmNoCoreForRelease() { return m_.confirmNoCoreForRelease(); }
  base::Error RecheckOwnershipUncertain(const std::string& step) {
    return m_.recheckOwnershipUncertain(step);
  }
  // Sets the latch without starting the tasks that wait for proof, so it stays until something
  // else clears it; RetainUncertain starts them.
  procid::Process LatchUncertain(const base::Error& err, procid::Process p) {
    return m_.latchUncertain(err, std::move(p));
  }
  void RetainUncertain(const base::Error& err, procid::Process p) { m_.retainUncertain(err, std::move(p)); }
  // Pass the number UncertainSeq gave for the latch to be cleared; if another latch was set since,
  // the numbers differ and nothing happens.
  void ClearOwnershipLatch(uint64_t seq, const procid::Process& noted) { m_.clearOwnershipLatch(seq, noted); }
  uint64_t UncertainSeq() const { return m_.uncertainSeq(); }

  base::Error FailDNSActivation(const base::Context& ctx, const std::string& code, const base::Error& err,
                                const coreapi::RuntimeState& rt) {
    return m_.failDNSActivation(ctx, code, err, rt);
  }
  void NeedsAttentionUnlessDNSActivationFailure(const std::string& code) {
    m_.needsAttentionUnlessDNSActivationFailure(code);
  }
  base::Error CheckDNSAllowsProtected() const { return m_.checkDNSAllowsProtected(); }

  base::Duration CleanupTimeout() const { return m_.cleanupTimeout(); }
  base::Duration UpdateHandoverTimeout() const { return m_.updateHandoverTimeout(); }
  int GuardianProtocol() const { return m_.guardianProtocol(); }
  base::Result<std::string> DefaultGateway(const base::Context& ctx) { return m_.defaultGateway(ctx); }
  // The update package's protection test: this platform's own can never pass.
  void SetUpdateProtectionCheck(UpdateProtectionCheck check) { m_.updateProtection_ = std::move(check); }
  std::string ExpectedCoreVersion() const { return m_.coreVersion_; }
  // The cancel function goes to the test along with the context; nothing here calls it.
  std::pair<base::Context, base::CancelFunc> ReserveRollback(const base::Context& ctx) {
    return m_.reserveRollback(ctx);
  }

 private:
  // Not owned: the Manager must outlive this object.
  Manager& m_;
};

}  // namespace qv::manager
