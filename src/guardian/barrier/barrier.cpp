/*
 * Turns a barrier context into a list of permitted address ranges and has winfw install or remove
 * the matching filters. Installing goes through barrierPermits, which skips entries it cannot
 * parse, while CheckBarrierPlan goes through validateBarrierContext, which stops at the first bad
 * entry. The two paths are separate, so a caller that wants bad input reported has to ask for the
 * check.
 */
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/barrier_internal.h"

#include "base/format.h"
#include "base/netaddr.h"
#include "guardian/guardianapi/wire.h"
#include "host/hostnet/hostnet.h"
#include "host/winfw/winfw.h"

namespace qv::barrier {

using base::Error;
using base::Errorf;

namespace {

// Holds no state of its own, so each instance acts on the same filters. Of the context only
// ServerBypass is read, and the keep list of Release has no effect: the floor goes as a whole.
class WindowsBarrier : public Barrier {
 public:
  Error Install(const base::Context&, const BarrierContext& bc) override { return installFloor(bc); }
  Error ReassertBypass(const base::Context&, const BarrierContext& bc) override { return installFloor(bc); }
  Error Release(const base::Context&, const BarrierContext&, const std::vector<std::string>&) override {
    return winfw::RemoveBarrier();
  }
  Error Remove(const base::Context&, const BarrierContext&) override { return winfw::RemoveBarrier(); }

 private:
  static Error installFloor(const BarrierContext& bc) {
    std::vector<base::IPPrefix> prefixes;
    // The dereference relies on barrierPermits returning only its fixed ranges and text printed
    // from parsed prefixes.
    for (const auto& p : barrierPermits(bc.ServerBypass)) prefixes.push_back(*base::IPPrefix::Parse(p));
    return winfw::InstallBarrier(prefixes);
  }
};

}  // namespace

std::shared_ptr<Barrier> NewBarrier() {
  return std::make_shared<WindowsBarrier>();
}

std::vector<std::string> barrierPermits(const std::vector<std::string>& bypass) {
  std::vector<std::string> out = {
      "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10",      "127.0.0.0/8",
      "::1/128",    "fe80::/10",     "fc00::/7",       "ff00::/8",       "255.255.255.255/32", "224.0.0.0/4"};
  for (const auto& entry : bypass) {
    std::string text;
    if (auto p = base::IPPrefix::Parse(entry)) {
      text = p->Masked().String();
    } else if (auto a = base::IPAddr::Parse(entry)) {
      text = base::IPPrefix(*a, a->BitLen()).String();
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

base::Result<std::string> DiscoverDefaultGateway(const base::Context&) {
  auto r = hostnet::PhysicalDefaultRouteLUID();
  if (!r.ok()) return Errorf("discover default gateway: %w", r.error());
  return r->Gateway.String();
}

base::Error CheckBarrierPlan(const BarrierContext& bc) {
  auto v = validateBarrierContext(bc);
  return v.ok() ? base::Error{} : v.error();
}

base::Result<ValidBarrierContext> validateBarrierContext(const BarrierContext& bc) {
  if (bc.ServerBypass.empty()) {
    // The gateway is not looked at here, and the result stays empty. Once there is a bypass,
    // BlockOnly no longer matters.
    if (bc.BlockOnly) return ValidBarrierContext{};
    return base::New("server bypass required");
  }
  auto gw = guardianapi::ParseUsableIPv4(bc.Gateway);
  if (!gw.ok()) return Errorf("invalid barrier gateway: %w", gw.error());
  ValidBarrierContext out;
  out.Gateway = gw->String();
  for (const auto& entry : bc.ServerBypass) {
    auto p = base::IPPrefix::Parse(entry);
    if (!p || !p->Addr().Is4() || p->Bits() != 32) return Errorf("invalid IPv4 /32 server bypass %q", entry);
    std::string text = p->String();
    if (std::find(out.Bypass.begin(), out.Bypass.end(), text) == out.Bypass.end()) out.Bypass.push_back(text);
  }
  return out;
}

}  // namespace qv::barrier
