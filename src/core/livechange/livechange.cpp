/*
 * Prepares live changes as pairs of closures: the preparing call records the links in use, apply
 * moves the slots or the routes, and undo goes back to what was recorded. Preparing moves nothing;
 * Reconnect is the exception and swaps at once. The closures keep a plain pointer to the mutator,
 * so it must outlive every change it has handed out.
 */
#include "core/livechange/livechange.h"

#include "base/format.h"
#include "base/log.h"
#include "core/bypass/bypass.h"

namespace qv::livechange {

using base::Error;

// Fills in missing callbacks, because calling an empty std::function throws; the code below calls
// them without a check.
LiveMutator::LiveMutator(Options o) : o_(std::move(o)) {
  if (!o_.Label) o_.Label = [](const std::string& l) { return l; };
  if (!o_.Routes.Get) o_.Routes.Get = [] { return false; };
  if (!o_.Routes.Set) o_.Routes.Set = [](bool) {};
}

std::vector<std::string> LiveMutator::currentServerBypass() const {
  if (o_.Store) return o_.Store->CIDRs();
  std::lock_guard lk(mu_);
  return o_.ServerBypass;
}

Error LiveMutator::Reconnect(const base::Context&) {
  return o_.Swap->SwapTo(o_.Swap->CurrentLink());
}

base::Result<control::Change> LiveMutator::Rehijack(const base::Context&) {
  // Set when the apply failed before touching any route: the engine's rollback that follows
  // must not clear a mark that is still true.
  auto untouched = std::make_shared<std::atomic<bool>>(false);
  control::Change c;
  c.Apply = [this, untouched]() -> Error {
    // A run that captures nothing (--no-hijack) has no routes to re-apply.
    if (!o_.Plat) return {};
    const bool was = o_.Routes.Get();
    // Cleared before the routes are touched, so a failure halfway leaves the mark false. The
    // bypass list is read now and not when the change was prepared, so the addresses are current.
    o_.Routes.Set(false);
    Error err = o_.Plat->RehijackRoutes(o_.Tun, currentServerBypass(), o_.UserBypass);
    if (err) {
      // Routes that were never touched are as installed as before; anything else is left to
      // the routes-ready repair.
      if (base::Is(err, capture::ErrRehijackLeftRoutesUnchanged)) {
        o_.Routes.Set(was);
        untouched->store(true);
      }
      return err;
    }
    o_.Routes.Set(true);
    return {};
  };
  // The routes themselves stay: with the mark cleared the repair installs them again.
  c.Undo = [this, untouched]() -> Error {
    if (o_.Plat && !untouched->load()) o_.Routes.Set(false);
    return {};
  };
  return c;
}

base::Result<control::Change> LiveMutator::SetTransport(const base::Context&, const std::string& link) {
  const std::string prev = o_.Swap->CurrentLink();
  control::Change c;
  c.Apply = [this, link]() -> Error { return o_.Swap->SwapTo(link); };
  c.Undo = [this, prev]() -> Error {
    // After a failed apply the slot still runs on prev, and swapping to it again would needlessly
    // rebuild a working transport.
    if (o_.Swap->CurrentLink() == prev) return {};
    return o_.Swap->SwapTo(prev);
  };
  return c;
}

base::Result<control::Change> LiveMutator::SetServer(const base::Context&, const std::string& link,
                                                     const std::string& udp) {
  const std::string prevMain = o_.Swap->CurrentLink();
  const std::string prevUDP = o_.UDPSwap ? o_.UDPSwap->CurrentLink() : "";
  const std::string udpLink = udp.empty() ? link : udp;
  control::Change c;
  c.Apply = [this, link, udpLink, prevMain]() -> Error { return applyServer(link, udpLink, prevMain); };
  c.Undo = [this, prevMain, prevUDP]() -> Error { return undoServer(prevMain, prevUDP); };
  return c;
}

Error LiveMutator::applyServer(const std::string& link, const std::string& udpLink, const std::string& prevMain) {
  if (Error e = o_.Swap->SwapTo(link)) return base::Errorf("swapping the main transport: %w", e);
  if (!o_.UDPSwap) return {};
  Error udpErr = o_.UDPSwap->SwapTo(udpLink);
  if (!udpErr) return {};
  // Tried only when the links differ, since otherwise it would repeat the swap that just failed.
  // SwapTo returns an error, so the negation means the fallback came up.
  if (udpLink != link && !o_.UDPSwap->SwapTo(link)) {
    base::Logf("the new server's UDP transport did not come up (%v); UDP goes through its main transport for now",
               udpErr);
    return {};
  }
  if (Error back = o_.Swap->SwapTo(prevMain))
    return base::Errorf(
        "swapping the UDP transport failed (%w), and putting the main transport back failed too (%v) — the two "
        "slots may now disagree",
        udpErr, back);
  return base::Errorf("swapping the UDP transport: %w (the main transport was put back to %s)", udpErr,
                      o_.Label(prevMain));
}

Error LiveMutator::undoServer(const std::string& prevMain, const std::string& prevUDP) {
  // Both slots are tried even when the first fails, and Join reports both errors.
  Error mainErr, udpErr;
  if (o_.Swap->CurrentLink() != prevMain) mainErr = o_.Swap->SwapTo(prevMain);
  if (o_.UDPSwap && !prevUDP.empty() && o_.UDPSwap->CurrentLink() != prevUDP)
    udpErr = o_.UDPSwap->SwapTo(prevUDP);
  return base::Join(mainErr, udpErr);
}

}  // namespace qv::livechange
