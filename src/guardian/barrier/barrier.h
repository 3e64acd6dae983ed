#pragma once
// The Guardian's own firewall floor. It blocks the host while no healthy Core protects it
// (a Core being replaced, a Core that died or failed to start while protection is wanted)
// and lets through only what bringing a Core up needs: loopback, this program, local and
// private ranges, and the exact addresses of the proxy servers (the server bypass). The
// floor is persistent: it stays when the Guardian dies. It is handed over to the Core once
// the Core has proven itself; the Manager records what it holds (proof and credential).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::barrier {

struct BarrierContext {
  std::string Gateway;                    // IPv4 next hop of the physical default route
  std::vector<std::string> ServerBypass;  // exact IPv4 /32 prefixes
  bool BlockIPv6 = false;
  bool RouterMode = false;
  bool BlockOnly = false;  // lets no server through (no bypass or no gateway known)
  std::vector<std::string> OnLinkIPv6;
  std::string UplinkDev;
};

class Barrier {
 public:
  virtual ~Barrier() = default;
  virtual base::Error Install(const base::Context& ctx, const BarrierContext& bc) = 0;
  virtual base::Error ReassertBypass(const base::Context& ctx, const BarrierContext& bc) = 0;
  // keep: the bypass the Core holds open itself.
  virtual base::Error Release(const base::Context& ctx, const BarrierContext& bc,
                              const std::vector<std::string>& keep) = 0;
  virtual base::Error Remove(const base::Context& ctx, const BarrierContext& bc) = 0;
};

// The floor under the barrier's keys ("qv guardian barrier"). Install and ReassertBypass
// replace its filters whole; Release and Remove take it away (already gone is no error).
std::shared_ptr<Barrier> NewBarrier();

// Whether a context forms a barrier Install accepts: with a server bypass, a usable IPv4
// gateway and exact IPv4 /32 entries; without one, only a block-only context.
base::Error CheckBarrierPlan(const BarrierContext& bc);

// The next hop of the physical default route; "discover default gateway: %w".
base::Result<std::string> DiscoverDefaultGateway(const base::Context& ctx);

// What the Manager holds.
enum class BarrierProof : uint8_t {
  None = 0,           // never installed here, released to the Core, or removed
  Attempted = 1,      // install attempted (the floor may be partly there)
  Proven = 2,         // the last install or re-assertion succeeded: the host is blocked
  ReleaseFailed = 3,  // still in place; the release may be tried again
  RemovalFailed = 4,  // the state of the floor is unknown
};

}  // namespace qv::barrier
