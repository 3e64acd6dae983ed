// Whether this path reaches the AI services: the targets, the reading of one probe's answer,
// and one report row per target.
#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"
#include "leakcheck/leakcheck/settings.h"

namespace qv::leakcheck {

// The order of this list is the order of the rows in both Outline and judgeReach. The id becomes
// part of the row's id and is what a probe's TargetID is matched against.
std::vector<ReachTarget> ReachTargets() {
  return {
      {"anthropic_api", "Anthropic API", std::string(kAnthropicAPIURL),
       "405 + 服务 JSON(invalid_request_error / Method Not Allowed),2026-09-13 实测", false},
      {"claude_web", std::string(kClaudeWebTitle), std::string(kClaudeWebURL),
       "200 + favicon 二进制;首页是 403 CF 挑战,favicon 路径不挂防护,2026-09-13 实测", false},
      {"openai_api", "OpenAI API", std::string(kOpenAIAPIURL),
       "401 + 服务 JSON(Missing bearer authentication),2026-09-13 实测", false},
      {"google_ai_api", "Google AI API", std::string(kGoogleAIAPIURL),
       "403 + 服务 JSON(Method doesn't allow unregistered callers),2026-09-13 实测", false},
  };
}

// A text test and not a parse, so it also works on a body that was cut in the middle. The first
// character after white space must be "{", and a quoted error or type must follow: an HTML page or
// a top-level array does not pass.
bool looksLikeServiceJSON(std::string_view body) {
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') return false;
  const std::string_view rest = body.substr(start);
  return base::Contains(rest, "\"error\"") || base::Contains(rest, "\"type\"");
}

// The order of the tests decides the result. Refusal texts come before the JSON test because a
// service may wrap its refusal in a JSON error, which would otherwise read as reachable. The
// status matters late: a 401 with the service's JSON is reachable, since the service itself
// answered.
ReachState JudgeReach(int status, std::string_view body, const base::Error& err) {
  if (!err.ok()) return ReachState::kUnreachable;
  // Markers beyond the first 4096 bytes are not seen. A shorter body is taken whole.
  body = body.substr(0, 4096);
  for (std::string_view m : {"not available in your region", "unsupported_country", "country_not_supported"})
    if (base::Contains(body, m)) return ReachState::kRefused;
  // Comes before the status test, so a challenge page sent with status 200 is not mistaken for an
  // answer of the service.
  for (std::string_view m : {kChallengeMarkerHost, std::string_view("Just a moment")})
    if (base::Contains(body, m)) return ReachState::kChallenged;
  if (looksLikeServiceJSON(body)) return ReachState::kReachable;
  if (status >= 200 && status <= 299) return ReachState::kReachable;
  // A 404 with a blank body counts as an answer from the service, while a 404 with some other
  // text, such as an HTML page, stays undetermined.
  if (status == 404 && body.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
    return ReachState::kReachable;
  return ReachState::kUndetermined;
}

std::string reachHost(std::string_view url) {
  if (size_t p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// Compares just the three definite states. If either side is challenged or undetermined the result
// is empty, because nothing can be concluded about the tunnel's part. Refused and unreachable both
// count as not getting there.
std::string reachComparison(ReachState current, ReachState bypass) {
  auto compared = [](ReachState s) {
    return s == ReachState::kReachable || s == ReachState::kRefused || s == ReachState::kUnreachable;
  };
  if (!compared(current) || !compared(bypass)) return "";
  const bool here = current == ReachState::kReachable, direct = bypass == ReachState::kReachable;
  if (here && direct) return "It is reachable directly too.";
  if (here)
    return "It is reachable through your current path but not directly — the tunnel is what gets you there.";
  if (direct)
    return "qv can reach it directly, without the tunnel — so what fails is this path (most likely your "
           "tunnel's "
           "exit), not your own network.";
  return "qv could not reach it directly either.";
}

// The verdict rests on the "current" probe alone; the "bypass" probe adds evidence and a comparing
// sentence. If several probes share a target and path, the first one counts.
Finding judgeReachTarget(const ReachTarget& t, const std::vector<ReachProbe>& probes) {
  Finding row;
  row.ID = "reach_" + t.ID;
  row.Title = t.Title;
  row.Section = Section::kReach;
  const std::string host = reachHost(t.URL);
  // Tests whether a value is present, not whether it is true: a present false still gives an
  // evidence line, ending in "false".
  if (t.OnChinaDirectList)
    row.Evidence.push_back(host +
                           " on built-in china direct list: " + (*t.OnChinaDirectList ? "true" : "false"));
  const ReachProbe *current = nullptr, *bypass = nullptr;
  for (const ReachProbe& p : probes) {
    if (p.TargetID != t.ID) continue;
    if (p.Path == "current" && !current) current = &p;
    if (p.Path == "bypass" && !bypass) bypass = &p;
  }
  auto stateText = [](const ReachProbe& p) {
    std::string s(String(p.State));
    if (!p.Detail.empty()) s += " (" + p.Detail + ")";
    return s;
  };
  // Recorded before the early return below, so a bypass result stays visible even when the current
  // path was not probed.
  if (bypass) row.Evidence.push_back("bypass path: " + stateText(*bypass));
  if (!current) {
    row.Say("Reachability to %s was not checked in this run.", {host});
    return row;
  }
  row.Reach = current->State;
  row.Evidence.push_back("current path: " + stateText(*current));
  switch (current->State) {
    case ReachState::kReachable:
      row.Verdict = Verdict::kOK;
      row.Say("qv can reach %s.", {host});
      break;
    case ReachState::kRefused:
      row.Verdict = Verdict::kBad;
      row.Say("%s has refused connections from the region this exit is in.", {host});
      break;
    case ReachState::kUnreachable:
      row.Verdict = Verdict::kBad;
      row.Say("This path could not reach %s.", {host});
      break;
    // Sets no verdict, as does the default case: a bot check tells nothing definite about the
    // exit, so the row is marked neither good nor bad.
    case ReachState::kChallenged:
      row.Say(
          "This looks like Cloudflare's bot-verification challenge, not a problem with your exit — a browser "
          "can "
          "get through this even though the command line cannot.");
      break;
    default:
      row.Say(
          "qv could not determine whether %s is reachable — this path returned something that wasn't "
          "recognized "
          "as either reachable or blocked.",
          {host});
      break;
  }
  // An empty comparison must not reach Also, which would append an empty sentence to the summary.
  if (bypass)
    if (std::string c = reachComparison(current->State, bypass->State); !c.empty()) row.Also(c);
  return row;
}

// A target without probes still gets its row, saying it was not checked, so the number of rows
// does not depend on what was probed.
std::vector<Finding> judgeReach(const LocalFacts& f) {
  std::vector<Finding> rows;
  for (const ReachTarget& t : ReachTargets()) rows.push_back(judgeReachTarget(t, f.ReachProbes));
  return rows;
}

}  // namespace qv::leakcheck
