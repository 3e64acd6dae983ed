#pragma once
// The machine half of explain: from what the host says about one destination (name
// resolution, the kernel's route choice, the physical NIC) and, while the Core runs, its
// runtime state, where an ordinary program's packets to it go and whether they enter qv's
// TUN. A pure function: no I/O, no clock, no locks.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/netaddr.h"
#include "model/tristate/tristate.h"

namespace qv::pathview {

using tristate::Tristate;

// One route answer.
struct RouteFact {
  bool Asked = false;  // false: the platform could not be asked at all
  std::string Interface;
  std::string Gateway;
  bool Blocked = false;  // a reject or unreachable route
  bool NoRoute = false;  // the table has no route for the address
  std::string Err;       // why the lookup failed
};

using AddrTest = std::function<bool(const base::IPAddr&)>;
using NameTest = std::function<bool(std::string_view)>;

struct PathFacts {
  std::string Target;
  bool IsIP = false;
  std::vector<base::IPAddr> Addrs;  // in the resolver's order; IPv4-mapped ones stored as IPv4
  std::string ResolveErr;
  std::optional<base::IPPrefix> FakeIPPrefix;  // none: no fake-IP range is known
  RouteFact Route;
  RouteFact Bound;  // what a socket bound to the physical NIC would get
  std::string PhysicalNIC;
  std::string TUNName;
  bool HasTUN = false;
  bool CoreUp = false;
  std::vector<base::IPPrefix> ServerBypass;
  AddrTest InChina;  // absent: no China classification
  // Whether an interface name looks like a tunnel's (the leak check's test is the one the
  // command passes); absent: no name does.
  NameTest IsTunnel;
};

struct Line {
  std::string Label;
  std::string Text;
};

struct View {
  std::string Conclusion;
  std::string Kind;
  std::vector<Line> Lines;
  Tristate EntersQv;
};

View Judge(const PathFacts& f);

// Membership in the ranges of a list (blank, "#" and unparsable lines skipped); none when
// no set results.
AddrTest ChinaSetFromList(const std::vector<std::string>& lines);

// {"conclusion", "kind", "lines": [{"label","text"}], "enters_qv"} in this order.
base::Json ViewJSON(const View& v);

}  // namespace qv::pathview
