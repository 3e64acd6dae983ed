// Rule review reads the user's hand-written rules and, in other programs' answers, the JSON
// of a review. Input starting with '{' or '[' is such a JSON text: it reads or is refused, and
// what reads writes back to JSON that reads the same. Any other input is rules, one a line:
// "d <rule>" direct, "p <rule>" proxy, "b <entry>" the built-in list, "h <rule>" a matched
// rule in the history, "g" global mode. Every finding names a rule as written, of its kind,
// and each count is the number of findings of its class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/rulereview/rulereview.h"

namespace rr = qv::rulereview;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(std::string_view text) {
  auto j = qv::base::ParseJson(text);
  if (!j.ok()) return;
  auto r = rr::ReportFromJSON(*j);
  if (!r.ok()) return;
  qv::base::Json once = *r;
  auto again = rr::ReportFromJSON(once);
  Check(again.ok());
  qv::base::Json twice = *again;
  Check(once == twice);
  (void)qv::base::DumpHTMLSafe(once);
}

bool Has(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& x : list)
    if (x == s) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty() && (in[0] == '{' || in[0] == '[')) {
    RoundTrip(in);
    return 0;
  }
  rr::Input input;
  std::vector<std::string> builtin;
  std::map<rr::RuleKey, rr::RuleCounts> history;
  for (size_t at = 0; at < in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view line = in.substr(at, nl - at);
    at = nl + 1;
    if (line == "g") input.GlobalMode = true;
    if (line.size() < 2 || line[1] != ' ') continue;
    std::string text(line.substr(2));
    switch (line[0]) {
      case 'd':
        input.DirectRules.push_back(text);
        break;
      case 'p':
        input.ProxyRules.push_back(text);
        break;
      case 'b':
        builtin.push_back(text);
        break;
      case 'h':
        history[{"user_direct", text}].Attempts++;
        history[{"user_proxy", text}].Attempts++;
        break;
    }
  }
  if (!builtin.empty())
    input.BuiltinList = std::make_shared<qv::route::DomainSet>(qv::route::NewDomainSet(builtin));
  if (!history.empty()) {
    input.History = std::move(history);
    input.Uptime = std::chrono::hours(24 * 30);
    input.Decisions = 100000;
  }
  auto rep = rr::Review(input);
  int counts[5] = {};
  for (const auto& f : rep.Findings) {
    Check(f.Kind == "direct" ? Has(input.DirectRules, f.Rule)
                             : f.Kind == "proxy" && Has(input.ProxyRules, f.Rule));
    Check(!f.Summary.empty());
    counts[static_cast<int>(f.Class)]++;
  }
  Check(counts[0] == rep.RiskyCount && counts[1] == rep.ShadowedByUserCount &&
        counts[2] == rep.OverriddenCount && counts[3] == rep.ShadowedByBuiltinCount &&
        counts[4] == rep.DeadCount);
  qv::base::Json j = rep;
  RoundTrip(qv::base::DumpHTMLSafe(j));
  auto back = rr::ReportFromJSON(j);
  Check(back.ok() && back->Findings.size() == rep.Findings.size());
  return 0;
}
