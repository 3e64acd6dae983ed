// The verdict words, the sentence machinery of a row, the report's counts, the page's
// skeleton and the JSON forms of them all.
#include <cstdio>
#include <ctime>

#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"

namespace qv::leakcheck {

// The default case covers kNotChecked and also a value outside the enum, so a cast of 7 reads "not
// checked". An enumerator added without its own case here would silently read the same way.
std::string_view String(Verdict v) {
  switch (v) {
    case Verdict::kOK:
      return "ok";
    case Verdict::kBad:
      return "bad";
    case Verdict::kInfo:
      return "info";
    default:
      return "not checked";
  }
}

// Falls back to "path" for kPath and for an out-of-range value such as 9, so the text stays one of
// the four known words.
std::string_view String(Section s) {
  switch (s) {
    case Section::kIdentity:
      return "identity";
    case Section::kSurface:
      return "surface";
    case Section::kReach:
      return "reach";
    default:
      return "path";
  }
}

std::string_view String(ReachState r) {
  switch (r) {
    case ReachState::kReachable:
      return "reachable";
    case ReachState::kRefused:
      return "refused";
    case ReachState::kUnreachable:
      return "unreachable";
    case ReachState::kChallenged:
      return "challenged";
    default:
      return "undetermined";
  }
}

// The quotes are added without escaping, which works because the words from String hold just
// letters and blanks. A word with a quote or backslash in it would break this form.
std::string MarshalJSON(Verdict v) {
  return "\"" + std::string(String(v)) + "\"";
}
std::string MarshalJSON(Section s) {
  return "\"" + std::string(String(s)) + "\"";
}
std::string MarshalJSON(ReachState r) {
  return "\"" + std::string(String(r)) + "\"";
}
// Argument-dependent lookup finds these overloads when an enum is put into a Json value, so a
// row's verdict, section and reach are written as words and not as numbers.
void to_json(base::Json& j, Verdict v) {
  j = std::string(String(v));
}
void to_json(base::Json& j, Section s) {
  j = std::string(String(s));
}
void to_json(base::Json& j, ReachState r) {
  j = std::string(String(r));
}

// Drops the earlier sentences, so a judge can call it again to change its mind. The key and its
// arguments are kept apart from the English Summary, which lets renderSentences produce another
// language later from the same row.
void Finding::Say(std::string key, std::vector<std::string> args) {
  Sentences.clear();
  Sentences.push_back({std::move(key), std::move(args)});
  Summary = renderSentences(Sentences, std::string(kLangEnglish));
}

// Summary is rebuilt from the whole list and not extended, so text written straight into Summary
// is lost at the next call.
void Finding::Also(std::string key, std::vector<std::string> args) {
  Sentences.push_back({std::move(key), std::move(args)});
  Summary = renderSentences(Sentences, std::string(kLangEnglish));
}

// Takes the offset in force at t, not the one in force now, so daylight saving follows the moment
// itself. If localtime_r fails, OffsetSeconds is not assigned here and keeps its initial value.
ZonedTime ZonedTime::Local(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ZonedTime z;
  z.At = t;
  if (localtime_r(&secs, &tm) != nullptr) z.OffsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return z;
}

// The instant is shifted by the offset and printed as if it were UTC, then the suffix is
// corrected. 03:04:05.5Z with -19800 seconds becomes 21:34:05.5 on the day before, followed by
// "-05:30".
std::string ZonedTime::String() const {
  std::string s = base::FormatRFC3339Nano(At + std::chrono::seconds(OffsetSeconds));
  if (OffsetSeconds == 0) return s;
  // The formatter's "Z" would claim UTC for a shifted clock reading, so it has to go before the
  // numeric offset is added.
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  // The sign is removed before dividing and printed on its own: -19800 gives 330 minutes, hence 05
  // and 30. Seconds beyond a full minute are dropped.
  const int minutes = (OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", OffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return s + buf;
}

Report NewReport(ZonedTime generatedAt, std::vector<Finding> findings, std::vector<std::string> evidence,
                 std::string echoV4, std::string echoV6, std::string stun, std::string trace) {
  Report r;
  r.GeneratedAt = generatedAt;
  // The fields are filled by position, so this order must follow the member order of
  // EndpointDisclosure. Four strings in the wrong order would still compile.
  r.Endpoints = {std::move(echoV4), std::move(echoV6), std::move(stun), std::move(trace)};
  r.Findings = std::move(findings);
  r.Evidence = std::move(evidence);
  // The counts are taken once from the rows given here. Changing Findings afterwards leaves them
  // as they are.
  for (const Finding& f : r.Findings) {
    if (f.Section == Section::kReach) {
      switch (f.Reach) {
        case ReachState::kReachable:
          ++r.Reach.Reachable;
          break;
        case ReachState::kRefused:
          ++r.Reach.Refused;
          break;
        case ReachState::kUnreachable:
          ++r.Reach.Unreachable;
          break;
        case ReachState::kChallenged:
          ++r.Reach.Challenged;
          break;
        default:
          ++r.Reach.Undetermined;
          break;
      }
      // A reach row is counted by its state alone. Without this step a refused service, whose
      // verdict is bad, would also count as an anomaly of the path.
      continue;
    }
    if (f.Verdict != Verdict::kBad) continue;
    if (f.Section == Section::kIdentity)
      ++r.IdentityCount;
    else
      ++r.AnomalyCount;
  }
  return r;
}

// The ids, titles, sections and order here have to match the rows Judge produces, since the tests
// compare the two lists index by index.
std::vector<CheckOutline> Outline() {
  std::vector<CheckOutline> rows = {
      {"traffic_carrier", "Who carries your traffic", Section::kPath, {}},
      {"webrtc_srflx", "WebRTC vs HTTP exit", Section::kPath, {"srflx", "exit_v4"}},
      {"ipv6_leak", "IPv6 exposure", Section::kPath, {"exit_v6"}},
      {"dns_path", "DNS path", Section::kPath, {}},
      {"route_escape", "Routes around the tunnel", Section::kPath, {}},
      {"local_addresses", "Local network addresses", Section::kIdentity, {"srflx"}},
      {"timezone_vs_exit", "Clock vs exit location", Section::kIdentity, {"trace"}},
      {"language_vs_exit", "Language vs exit location", Section::kIdentity, {"trace"}},
      {"fingerprint_defence", "Fingerprint defences", Section::kIdentity, {"surface"}},
      {"browser_surface", "What sites can read", Section::kSurface, {"surface"}},
  };
  // Reach rows are derived from the target list, so a target added there appears here with the
  // same "reach_" prefix that judgeReachTarget uses.
  for (const ReachTarget& t : ReachTargets()) rows.push_back({"reach_" + t.ID, t.Title, Section::kReach, {}});
  return rows;
}

void to_json(base::Json& j, const Finding& f) {
  j = base::Json::object();
  j["id"] = f.ID;
  j["title"] = f.Title;
  j["section"] = f.Section;
  j["verdict"] = f.Verdict;
  j["summary"] = f.Summary;
  j["reach"] = f.Reach;
  if (!f.Evidence.empty()) j["evidence"] = f.Evidence;
}

void to_json(base::Json& j, const EndpointDisclosure& e) {
  j = base::Json::object();
  j["echo_v4"] = e.EchoV4;
  j["echo_v6"] = e.EchoV6;
  j["stun"] = e.STUN;
  j["trace"] = e.Trace;
}

void to_json(base::Json& j, const ReachSummary& r) {
  j = base::Json::object();
  j["reachable"] = r.Reachable;
  j["refused"] = r.Refused;
  j["undetermined"] = r.Undetermined;
  j["unreachable"] = r.Unreachable;
  j["challenged"] = r.Challenged;
}

void to_json(base::Json& j, const Report& r) {
  j = base::Json::object();
  j["generated_at"] = r.GeneratedAt.String();
  j["endpoints"] = r.Endpoints;
  // Starting from an explicit array makes a report without rows print [] and not null.
  base::Json rows = base::Json::array();
  for (const Finding& f : r.Findings) rows.push_back(f);
  j["findings"] = std::move(rows);
  if (!r.Evidence.empty()) j["evidence"] = r.Evidence;
  j["anomaly_count"] = r.AnomalyCount;
  j["identity_count"] = r.IdentityCount;
  j["reach"] = r.Reach;
}

void to_json(base::Json& j, const CheckOutline& c) {
  j = base::Json::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["section"] = c.Section;
  // A check without browser inputs is written as null and not as an empty array; the outline test
  // fixes this form.
  j["inputs"] = c.Inputs.empty() ? base::Json(nullptr) : base::Json(c.Inputs);
}

}  // namespace qv::leakcheck
