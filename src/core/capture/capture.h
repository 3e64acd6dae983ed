#pragma once
// Taking over the host's default route, and giving it back.
//
// Hijack assigns the TUN its addresses, installs the route plan (private ranges and the
// proxy servers around the TUN first, then the two half-default routes into it), enables
// the DNS-leak block, installs the persistent crash floor with the Core-alive lifeline
// and points the TUN's DNS at a fixed resolver. Each route it adds is first written to a
// record of Core routes (under the state folder), so that a Core that dies without its
// undo leaves its routes named; a route that already existed and that no record names is
// someone else's and is never recorded. The undo removes what this capture added and
// whatever else the record names (a killed Core's routes that this one found in place).
// Only the addresses and the routes can fail a capture; the protective extras are logged
// when they fail and the capture goes on.
//
// RehijackRoutes adds the routes that a change of the bypass lists needs (a moved server,
// a new range), recorded in the same way; it removes nothing itself.
//
// Every host change goes through the IP Helper and the firewall layer (platform/iphlp,
// host/winfw), so the Guardian, the Core and the command line see one machine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "host/gateway/gateway.h"

namespace qv::capture {

// The opened adapter as the rest of the Core sees it, passed by value.
struct TUNHandle {
  std::string Name;  // as the TUN layer reported it
  std::string Addr;  // IPv4 address with prefix length as asked for ("198.51.100.1/30"); Hijack assigns it
  uint32_t MTU = 0;
  uint64_t LUID = 0;  // 0: unknown, and then Hijack and RehijackRoutes refuse to act
  // Router mode; never filled on this platform, and ignored by Hijack and RehijackRoutes.
  bool RouterMode = false;
  std::vector<std::string> LANCIDRs;
  std::vector<gateway::ServerEndpoint> RouterServers;
};

// "rehijack left the installed routes unchanged": wrapped by every RehijackRoutes error
// that touched no route, so that a caller may simply try again.
extern const base::Error ErrRehijackLeftRoutesUnchanged;

// Built-in private ranges routed around the TUN.
inline constexpr const char* kPrivateRanges[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
inline constexpr const char* kTunIPv6Addr = "fd0b:a78e:9c1d::1/128";
inline constexpr const char* kTunDNS = "1.1.1.1";

using UndoFunc = std::function<void()>;

// Deletes the routes that the route record names (those a Core added and had not taken out
// again, a killed one's included) and the record with them; a route the record does not
// name is never touched. The capture's undo calls it; so does the clean-up after a
// proven Core stop.
void RemoveRecordedRoutes();

// The capture. Errors: "qv: the wintun adapter LUID is missing (OpenTUN never filled it
// in)", "parsing the TUN address %q: %w", "configuring the wintun v4 address: %w",
// "probing the physical default route: %w", and a route install error ("parsing the route
// prefix %q: %w", "adding the route %s via %s: %w") after the routes added so far were
// taken out again. The undo takes no argument and reports nothing.
base::Result<UndoFunc> Hijack(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                              const std::vector<std::string>& userBypass);

// The re-capture: errors that touched no route wrap ErrRehijackLeftRoutesUnchanged; an
// install error is returned as it is (some routes may have been added).
base::Error RehijackRoutes(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                           const std::vector<std::string>& userBypass);

// What the live mutator holds: the re-capture alone.
class Rehijacker {
 public:
  virtual ~Rehijacker() = default;
  virtual base::Error RehijackRoutes(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                                     const std::vector<std::string>& userBypass) const = 0;
};

// The capture step's view of the platform.
class Hijacker : public Rehijacker {
 public:
  virtual base::Result<UndoFunc> Hijack(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                                        const std::vector<std::string>& userBypass) const = 0;
};

// Hijack and RehijackRoutes above, on this machine.
class WindowsHijacker final : public Hijacker {
 public:
  base::Result<UndoFunc> Hijack(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                                const std::vector<std::string>& userBypass) const override {
    return capture::Hijack(tun, serverBypass, userBypass);
  }
  base::Error RehijackRoutes(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                             const std::vector<std::string>& userBypass) const override {
    return capture::RehijackRoutes(tun, serverBypass, userBypass);
  }
};

// The prefixes the crash floor leaves open: the private prefixes of both families,
// "255.255.255.255/32" and "224.0.0.0/4", then the server and the user bypass. A bare
// address is taken as a host prefix here (unlike the route plan); text that is neither an
// address nor a prefix is skipped. The Guardian's barrier permits the same list.
std::vector<base::IPPrefix> CrashFloorPermit(const std::vector<std::string>& serverBypass,
                                             const std::vector<std::string>& userBypass);

// The unique prefixes of the three lists in order of first appearance: each text
// trimmed, a bare address made a host prefix (/32, /128, zone dropped), every prefix
// masked to its network, anything else skipped.
std::vector<base::IPPrefix> RoutedAround(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                         const std::vector<std::string>& c);

}  // namespace qv::capture
