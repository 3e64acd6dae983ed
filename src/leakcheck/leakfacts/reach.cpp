#include <cctype>
#include <cstdlib>

#include "base/strings.h"
#include "host/hostnet/hostnet.h"
#include "leakcheck/leakfacts/leakfacts.h"

namespace qv::leakfacts {
namespace {

struct reachPath {
  DialFunc dial;
  std::string name;
};

// $QV_LEAKCHECK_REACH_<ID in upper case>, for tests that point a target at a server of their own.
std::string overrideKey(const std::string& id) {
  std::string k = "QV_LEAKCHECK_REACH_";
  for (char c : id)
    k += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
  return k;
}

leakcheck::ReachProbe probeOne(const base::Context& parent, const DialFunc& dial, const std::string& path,
                               const leakcheck::ReachTarget& t) {
  leakcheck::ReachProbe p;
  p.TargetID = t.ID;
  p.Path = path;
  auto [ctx, cancel] = base::WithTimeout(parent, kReachProbeLimit);
  auto ans = HTTPGet(ctx, dial, t.URL, kReachBodyLimit);
  cancel({});
  if (!ans.ok()) {
    if (ans.error().Code() == "bad_url") {
      p.State = leakcheck::ReachState::kUnreachable;
      p.Detail = "this target URL could not be parsed";
      return p;
    }
    if (path == "bypass" && hostnet::DialFailedBeforeLeavingThisMachine(ans.error())) {
      p.State = leakcheck::ReachState::kUndetermined;
      p.Detail = "qv could not send from the physical network interface";
      return p;
    }
    p.State = leakcheck::JudgeReach(0, "", ans.error());
    p.Detail = "this path could not be reached";
    return p;
  }
  p.State = leakcheck::JudgeReach(ans->Status, std::string_view(ans->Body).substr(0, 4096), {});
  p.Detail = "HTTP " + std::to_string(ans->Status);
  return p;
}

}  // namespace

std::vector<leakcheck::ReachTarget> ReachTargetsInForce() {
  auto ts = leakcheck::ReachTargets();
  for (auto& t : ts)
    if (const char* v = std::getenv(overrideKey(t.ID).c_str()); v && *v) t.URL = v;
  return ts;
}

std::chrono::nanoseconds ReachBudgetFor(const DialFunc& current, const DialFunc& bypass) {
  int paths = (current ? 1 : 0) + (bypass ? 1 : 0);
  return std::chrono::nanoseconds(kReachProbeLimit) * static_cast<int64_t>(leakcheck::ReachTargets().size()) *
             paths +
         std::chrono::seconds(5);
}

std::vector<leakcheck::ReachProbe> ProbeReach(const base::Context& ctx, const DialFunc& dial,
                                              const std::string& path) {
  std::vector<leakcheck::ReachProbe> out;
  for (const auto& t : ReachTargetsInForce()) out.push_back(probeOne(ctx, dial, path, t));
  return out;
}

std::vector<leakcheck::ReachProbe> CollectReach(const base::Context& parent, const DialFunc& current,
                                                const DialFunc& bypass) {
  std::vector<reachPath> paths;
  if (current) paths.push_back({current, "current"});
  if (bypass) paths.push_back({bypass, "bypass"});
  if (paths.empty()) return {};
  auto [ctx, cancel] = base::WithTimeout(parent, ReachBudgetFor(current, bypass));
  std::vector<leakcheck::ReachProbe> out;
  for (const auto& p : paths) {
    auto got = ProbeReach(ctx, p.dial, p.name);
    out.insert(out.end(), got.begin(), got.end());
  }
  cancel({});
  return out;
}

base::Error WithBypass(const base::Context&, DialFunc&, DialFunc&) {
  return base::New("probing directly from the physical network interface is only available on macOS");
}

}  // namespace qv::leakfacts
