/*
 * Turns one ordered list of route steps into two lists of command text. Each step carries its add
 * and its delete arguments together, so the apply lines follow the list and the cleanup lines walk
 * it backwards. The interface's own ifconfig line comes first, because the routes name that
 * interface, and it has no cleanup line.
 */
#include "core/supervisor/darwin_plan.h"

#include "base/strings.h"

namespace qv::supervisor {

namespace {

std::string words(const std::string& first, const std::vector<std::string>& rest) {
  std::string out = first;
  for (const auto& w : rest) out += " " + w;
  return out;
}

struct darwinRouteSpec {
  std::vector<std::string> add, adopt, del;
  bool optional = false, replace = false, keepExisting = false;
};

std::vector<darwinRouteSpec> darwinRouteSpecsWithHandoff(
    const std::string& tunName, const std::string& gateway, const std::string& physIface,
    const std::vector<std::string>& privatePrefixes, const std::vector<std::string>& serverBypass,
    const std::vector<std::string>& userBypass, bool blockIPv6, const std::vector<std::string>& handoff) {
  (void)handoff;  // only the other platform's installer hands prefixes over
  std::vector<darwinRouteSpec> out;
  std::string iface(base::TrimSpace(physIface)), gw(base::TrimSpace(gateway));
  // The scoped default needs both an interface and a gateway after trimming; if either is blank
  // the step is left out.
  if (!iface.empty() && !gw.empty())
    out.push_back({{"-n", "add", "-ifscope", iface, "default", gw},
                   {},
                   {"-n", "delete", "-ifscope", iface, "default"}});
  for (const auto* list : {&privatePrefixes, &serverBypass, &userBypass})
    for (const auto& p : *list)
      out.push_back({{"-n", "add", "-net", p, gateway}, {}, {"-n", "delete", "-net", p}});
  // Two halves cover all of IPv4 and are more specific than the default route, which can therefore
  // stay in place.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
    out.push_back({{"-n", "add", "-net", half, "-interface", tunName}, {}, {"-n", "delete", "-net", half}});
  if (blockIPv6)
    for (const char* half : {"::/1", "8000::/1"})
      out.push_back({{"-n", "add", "-inet6", "-net", half, "::1", "-reject"},
                     {},
                     {"-n", "delete", "-inet6", "-net", half}});
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> DarwinRoutePlan(
    const std::string& tunName, const std::string& tunAddr, const std::string& gateway,
    const std::string& physIface, const std::vector<std::string>& serverBypass,
    const std::vector<std::string>& userBypass, bool blockIPv6) {
  auto specs = darwinRouteSpecsWithHandoff(tunName, gateway, physIface,
                                           {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}, serverBypass,
                                           userBypass, blockIPv6, {});
  std::string addr = tunAddr.substr(0, tunAddr.find('/'));
  std::vector<std::string> apply = {words("ifconfig", {tunName, "inet", addr, addr, "up"})};
  std::vector<std::string> cleanup;
  for (const auto& s : specs) apply.push_back(words("route", s.add));
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) cleanup.push_back(words("route", it->del));
  return {apply, cleanup};
}

}  // namespace qv::supervisor
