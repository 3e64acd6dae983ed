#pragma once
// The live changes of a running Core behind its control API: a new transport link, a move
// to another server (main link and optional UDP link), a re-capture of the routes, and a
// reconnect on the same link. The first three are prepared here as an apply and an undo
// that the control server arms under the dead-man window; what an undo does is exactly
// what a rollback or the end of the window restores:
//   transport change: the main slot back on the link it ran on when the change was
//                     prepared, if it runs on another one now;
//   server change:    the main slot and the UDP slot back on their previous links;
//   re-capture:       the routes marked not installed, so that the routes-ready repair
//                     installs them again once no change is armed.
// The refreshed server bypass and the TUN handle are never restored.
//
// Every swap goes through a transport slot, which builds a fresh transport, waits until it
// is healthy, puts it into the data plane and stops the previous one, or fails and leaves
// the previous one serving; the slots serialise swaps among themselves.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/capture/capture.h"
#include "core/control/control.h"

namespace qv::bypass {
class BypassStore;
}

namespace qv::livechange {

// One transport slot as a live change needs it.
class LinkSwapper {
 public:
  virtual ~LinkSwapper() = default;
  // The link the slot runs on now.
  virtual std::string CurrentLink() const = 0;
  // A fresh transport for link (also when it is the current one), healthy and in the data
  // plane before the previous one stops; on error the previous one keeps serving.
  virtual base::Error SwapTo(const std::string& link) = 0;
};

// The route-readiness mark: whether the capture routes are installed.
struct RoutesMark {
  std::function<bool()> Get;
  std::function<void(bool)> Set;
};

struct Options {
  std::shared_ptr<const capture::Rehijacker> Plat;  // absent: the run captures nothing (--no-hijack)
  std::shared_ptr<LinkSwapper> Swap;                // the main slot
  std::shared_ptr<LinkSwapper> UDPSwap;             // absent without a separate UDP transport
  capture::TUNHandle Tun;
  std::vector<std::string> ServerBypass;             // known at start; used only without a store
  std::shared_ptr<const bypass::BypassStore> Store;  // the current server bypass when present
  std::vector<std::string> UserBypass;
  RoutesMark Routes;
  // "<kind>@<host>" of a link, for the messages.
  std::function<std::string(const std::string& link)> Label;
};

class LiveMutator final : public control::Mutator {
 public:
  explicit LiveMutator(Options o);

  // A fresh transport on the main slot's current link.
  base::Error Reconnect(const base::Context& ctx) override;
  // apply: routes marked not installed, RehijackRoutes with the current server bypass, then
  // marked installed; a failure that touched no route puts the mark back, any other leaves
  // it clear for the repair. undo: the mark cleared.
  base::Result<control::Change> Rehijack(const base::Context& ctx) override;
  // apply: main slot to link ("swapping the main transport: %w"), then the UDP slot to udp
  // (link when udp is empty), falling back to link with a log line when udp does not come
  // up, else putting the main slot back.
  base::Result<control::Change> SetServer(const base::Context& ctx, const std::string& link,
                                          const std::string& udp) override;
  base::Result<control::Change> SetTransport(const base::Context& ctx, const std::string& link) override;

 private:
  std::vector<std::string> currentServerBypass() const;
  base::Error applyServer(const std::string& link, const std::string& udpLink, const std::string& prevMain);
  base::Error undoServer(const std::string& prevMain, const std::string& prevUDP);

  Options o_;
  mutable std::mutex mu_;  // guards o_.ServerBypass
};

}  // namespace qv::livechange
