/*
 * Turns facts that were already collected into the doctor's result lines, each with a check name,
 * a status, a detail and often a hint. The code here probes nothing; it orders its tests so that
 * the first matching cause decides the wording. For the tunnel and traffic, an absent fact or a
 * failed query gives "not checked" instead of a failure, whereas an absent fleet fact gives no
 * line. Texts are built as phrases, a template with arguments, and nested phrases carry lists.
 * trafficChecks draws the most together, adding the worker and slow-tunnel lines from the same
 * status report.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "base/strings.h"
#include "diag/doctor/doctor_internal.h"

namespace qv::doctor {

Phrase setupHint() {
  return Say("{0}qv setup <client-link>", "");
}

// Only the kind of link survives; nothing after the scheme is copied. An unknown scheme falls to
// the last line, so its text is withheld too.
std::string RedactedLink(std::string_view link) {
  if (base::HasPrefix(link, "qv://")) return "qv://<redacted>";
  if (base::HasPrefix(link, "qvlink://")) return "qvlink://<legacy-redacted>";
  if (base::HasPrefix(link, "brook://")) return "internal-link:<redacted>";
  return "<redacted>";
}

// ---- UDP policy ----

UDPPolicyLine UDPPolicyPhrases(std::string_view mode) {
  if (mode == "proxy") return {std::string(kOK), Say("non-DNS UDP relayed through qv tunnel"), {}};
  if (mode == "direct-realtime")
    return {std::string(kWarn),
            Say("non-DNS UDP (calls, games) goes out directly, so the other side sees your real IP"),
            Say("qv realtime on relays it through qv; qv realtime off blocks it")};
  // Any mode other than the two above ends here, an empty or unknown one included, and is
  // described as blocked.
  return {std::string(kWarn),
          Say("non-DNS UDP blocked; calls (Google Meet, WebRTC) may stutter but do not leak"),
          Say("qv realtime on")};
}

UDPPolicyText UDPPolicy(std::string_view mode) {
  auto l = UDPPolicyPhrases(mode);
  return {l.Status, l.Detail.String(), l.Hint.Empty() ? "" : l.Hint.String()};
}

// ---- tunnel ----

Check TunnelCheck(const std::optional<TunnelFact>& fact, bool protectionOff, Tristate directEgress) {
  auto line = [](std::string_view status, const Phrase& detail, const Phrase& hint = {}) {
    return Line("tunnel", std::string(status), detail, hint);
  };
  // Tested before the missing fact, so with protection off the answer is OK even if nobody looked
  // at the tunnel.
  if (protectionOff) return line(kOK, Say("protection is off, so there is no tunnel to check"));
  if (!fact) return line(kNotChecked, Say("this check did not look at the tunnel"));
  const TunnelFact& t = *fact;
  // With an error the query itself failed, so the other fields of the fact are not consulted.
  if (!t.Err.empty())
    return line(kNotChecked,
                Say("qv is not answering, so it cannot say whether the tunnel or the server is at fault: {0}",
                    t.Err));
  if (t.Healthy) return line(kOK, Say("the tunnel to your server is working"));
  // Comes before the tests that point at the server: on a network with no way out, an answer such
  // as "no_answer" says nothing about the server. Only a definite False counts; an unknown direct
  // egress goes on to the next tests.
  if (directEgress == Tristate::False() || t.Answer == "local")
    return line(
        kFail,
        Say("the tunnel is down, and connections from this Mac that do not use the tunnel fail too: this "
            "network is not getting out, or qv's own direct route is broken. The server is not the first "
            "place to look"),
        Say("check whether other devices on this network can get online; if they can, turn protection off "
            "and on again"));
  // Placed ahead of the Answer cases, so for a UDP-only server a "dns" or "no_answer" result is
  // not used to blame the server.
  if (t.UDPOnly)
    return line(
        kFail,
        Say("the tunnel is down. Your server is reached over UDP (hysteria2), so qv cannot check from here "
            "whether it is up: the server may be down, or this network may be blocking UDP"),
        Say("add a reality link as a fallback under transports: in the config, or check the server in your "
            "provider's console"));
  if (t.Answer == "dns")
    return line(kFail, Say("the tunnel is down because the server's name in {0} does not resolve", t.Server),
                Say("check the domain's DNS record, or use a link with the server's IP address"));
  if (t.Answer == "answered")
    return line(
        kFail,
        Say("{0} answers, but the tunnel cannot be established: the link or its keys may have changed (was "
            "the server reinstalled?), or something on the path interferes",
            t.Server),
        Say("get a fresh link from the server (sudo qv user invite <name>) and add it again"));
  if (t.Answer == "no_answer")
    return line(
        kFail,
        Say("the tunnel is down because {0} does not answer from this Mac: the server is down, or this "
            "network blocks it. This is not a fault in qv",
            t.Server),
        Say("check the server in your provider's console; if its IP got blocked, give it a new IP (see "
            "docs/guide/server-ip-blocked.md), or switch to another server"));
  // No known answer matched, so the cause is open and the status is a warning, not a failure. The
  // probe's own error is shown if there is one.
  if (!t.AnswerErr.empty())
    return line(
        kWarn, Say("the tunnel is down, and qv could not tell whether the server is reachable this time: {0}",
                   t.AnswerErr));
  return line(kWarn,
              Say("the tunnel is down, and qv could not tell whether the server is reachable this time"));
}

// Warns when a tunnel that counts as healthy performs badly: at least 20% of the recent checks
// failed, or the median round trip is 1500 ms or more. It gives nothing for an unhealthy tunnel,
// which TunnelCheck reports, or when there are too few samples to judge.
std::optional<Check> slowTunnelCheck(const status::Report& r) {
  if (!r.TunnelHealthy) return std::nullopt;
  const auto& samples = r.LatencyRecentMS;
  int64_t n = static_cast<int64_t>(samples.size());
  int64_t span = r.LatencyRecentSpanS;
  // Without a reported span each sample is taken as 5 s, so the minimum of 24 samples stands for
  // 120 s. That is the same two minutes the other branch demands, where 5 samples are enough
  // because the span is known.
  if (span <= 0) {
    if (n < 24) return std::nullopt;
    span = n * 5;
  } else if (n < 5 || span < 120) {
    return std::nullopt;
  }
  int64_t failures = 0;
  std::vector<int64_t> ok;
  for (int64_t s : samples) {
    // A negative sample marks a failed check. It is counted but kept out of the median, which it
    // would otherwise pull down.
    if (s < 0)
      ++failures;
    else
      ok.push_back(s);
  }
  std::sort(ok.begin(), ok.end());
  // For an even count this takes the upper middle value: 100, 200, 1600, 1700 gives 1600. If every
  // check failed the median is 0 and the failure share alone triggers the warning.
  int64_t median = ok.empty() ? 0 : ok[ok.size() / 2];
  // Whole-number form of the 20% test: 5 failures of 25 give 500 >= 500 and warn, 4 of 25 give 400
  // and do not.
  if (!(failures * 100 >= n * 20 || median >= 1500)) return std::nullopt;
  // Minutes are rounded up, so 125 s reads as 184 / 60 = 3 minutes.
  Phrase sub = Say("and {0} of {1} checks failed, over the last {2} minutes", failures, n, (span + 59) / 60);
  Phrase detail;
  if (!ok.empty()) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(median) / 1000.0);
    detail = Say("the tunnel is up but slow: a typical round trip to the server takes {0} s, {1}", secs, sub);
  } else {
    detail = Say("the tunnel is up but slow: its health checks keep failing, {0}", sub);
  }
  return Line(
      "tunnel_speed", std::string(kWarn), detail,
      Say("this is the server or the network between you and it, not this device; if it lasts, switch to "
          "another server or check the server's own network"));
}

// ---- service ----

Phrase serviceStateWord(const std::string& word) {
  static const char* const kWords[] = {"active",  "inactive", "failed", "activating", "deactivating",
                                       "enabled", "disabled", "masked", "static"};
  // An empty word gives an empty phrase. A word outside the list, such as "unknown", is kept
  // verbatim through Raw.
  if (word.empty()) return {};
  for (const char* w : kWords)
    if (word == w) return Say(word);
  return Raw(word);
}

Phrase serviceActiveHint(const std::string& word) {
  return word == "active" ? Say("qv up") : Say("qv up; qv logs");
}

std::vector<Check> DarwinServiceChecks(bool installed, bool running) {
  std::vector<Check> out;
  out.push_back(Line("service_installed", std::string(installed ? kOK : kFail), Raw("com.holvik.qv.guard"),
                     installed ? Phrase{} : setupHint()));
  // The boolean is mapped to the same words InitServiceChecks receives, so both share
  // serviceActiveHint.
  std::string word = running ? "active" : "inactive";
  out.push_back(
      Line("service_active", std::string(running ? kOK : kFail), Say(word), serviceActiveHint(word)));
  // Enabled is derived from installed here, so those two lines always carry the same status.
  out.push_back(Line("service_enabled", std::string(installed ? kOK : kFail),
                     Say(installed ? "enabled" : "disabled"), Say("qv up")));
  return out;
}

std::vector<Check> InitServiceChecks(bool installed, const std::string& name, const std::string& active,
                                     const std::string& enabled) {
  // Only the exact good word is OK. "unknown" means the state could not be told and warns;
  // everything else fails, including passing states such as "activating".
  auto statusOf = [](const std::string& w, const char* good) {
    return std::string(w == good ? kOK : w == "unknown" ? kWarn : kFail);
  };
  std::vector<Check> out;
  out.push_back(Line("service_installed", std::string(installed ? kOK : kFail), Raw(name), setupHint()));
  out.push_back(Line("service_active", statusOf(active, "active"), serviceStateWord(active),
                     serviceActiveHint(active)));
  out.push_back(
      Line("service_enabled", statusOf(enabled, "enabled"), serviceStateWord(enabled), Say("qv up")));
  return out;
}

// ---- traffic ----

namespace {

// Built on first use and then shared. The map is ordered by id, which gives WorkerIDs its sorted
// result, and the transparent comparator lets WorkerEffect search with a string_view without
// making a string.
const std::map<std::string, std::string, std::less<>>& workerEffects() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"mutation-engine", "switching servers does not work"},
      {"tailscale-bypass", "the Tailscale bypass stays on its fallback table"},
      {"transport-failover",
       "qv no longer moves to the backup transport (traffic is still blocked, not leaked, when the tunnel is "
       "down)"},
      {"direct-egress-repair", "the direct route is no longer repaired"},
      {"rule-history", "rule usage is no longer counted"},
      {"server-bypass-refollow", "qv no longer follows the server to a new IP address"},
      {"server-bypass-route-repair",
       "the route to the server is no longer repaired after sleep or a network change"},
      {"china-list-refresh", "the China list is no longer refreshed"},
      {"routes-ready-repair", "routes left half-installed are no longer repaired"},
      {"router-server-list", "changes to the router's server list no longer update LAN forwarding"},
  };
  return table;
}

// Used both by failingRuleHint and by the direct_egress line, so a dead direct route gets the same
// advice in either place.
constexpr const char* kDirectDeadHint =
    "Not your rules: qv's own direct dialer cannot get out, so every direct rule will fail. Reinstall the "
    "routes: "
    "qv down && qv up";
// BackgroundWorkerPhrases compares this with the hint in the report character by character; after
// a change of wording here, a report with the old text is shown raw.
constexpr const char* kWorkerHint =
    "turn protection off and on again to restart it (qv down, then qv up); the error and its stack are in "
    "the qv log";

}  // namespace

// An unknown id gives an empty phrase, which BackgroundWorkerPhrases takes as a sign to show the
// bare id.
Phrase WorkerEffect(std::string_view id) {
  auto it = workerEffects().find(id);
  return it == workerEffects().end() ? Phrase{} : Say(it->second);
}

std::vector<std::string> WorkerIDs() {
  std::vector<std::string> out;
  for (const auto& [id, _] : workerEffects()) out.push_back(id);
  return out;
}

// Rebuilds a warning's finished text as structured phrases. A rebuilt phrase is used only if it
// renders to exactly the text that was reported; otherwise that text stands as it came, so no
// wording of the report is lost.
std::pair<Phrase, Phrase> BackgroundWorkerPhrases(const status::Warning& w) {
  Phrase detail = Raw(w.Detail);
  Phrase hint = Raw(w.Hint);
  if (!w.Workers.empty()) {
    PhraseArg list;
    for (size_t i = 0; i < w.Workers.size(); ++i) {
      const std::string& id = w.Workers[i];
      Phrase effect = WorkerEffect(id);
      PhraseArg item = effect.Empty() ? SayArg::Of(id) : SayArg::Of(Say("{0} ({1})", id, effect));
      // Nests to the left: for three workers the argument is "{0}; {1}" holding the first two
      // joined and then the third. A known id reads like "rule-history (rule usage is no longer
      // counted)".
      list = i == 0 ? item : SayArg::Of(Phrase{"{0}; {1}", {list, item}});
    }
    Phrase candidate{"a background task stopped after an internal error: {0}", {list}};
    if (candidate.String() == w.Detail) detail = candidate;
  }
  // The hint is matched separately, so it can be structured while the detail stays raw, or the
  // other way round.
  Phrase candidateHint = Say(kWorkerHint);
  if (candidateHint.String() == w.Hint) hint = candidateHint;
  return {detail, hint};
}

// A failing rule outranks a UDP notice. The plain failure totals are not looked at here, so a few
// failed connections alone do not change the status.
std::string outcomeStatus(const status::Report& r) {
  if (!r.Counters.FailingRules().empty()) return std::string(kFail);
  if (!r.Counters.UDPNotice().empty()) return std::string(kWarn);
  return std::string(kOK);
}

// With direct egress known to be down the advice turns to the routes, as editing rules would not
// help. An unknown state still points at the rules.
Phrase failingRuleHint(const std::string& configPath, Tristate directEgress) {
  if (directEgress == Tristate::False()) return Say(kDirectDeadHint);
  if (!configPath.empty())
    return Say("That path is dead; edit the rules in {0}, then qv down && qv up", configPath);
  return Say("That path is dead; edit the rules in the config file, then qv down && qv up");
}

// Without a fact, or with a query error, the result is one "not checked" line. Otherwise the
// totals come first and each further line is added only if there is something to report.
std::vector<Check> trafficChecks(const std::optional<TrafficFact>& fact) {
  std::vector<Check> out;
  if (!fact) {
    out.push_back(
        Line("traffic_outcomes", std::string(kNotChecked),
             Say("This path did not collect traffic outcomes, so nothing below says anything about rule "
                 "failures")));
    return out;
  }
  if (!fact->Err.empty()) {
    out.push_back(Line("traffic_outcomes", std::string(kNotChecked),
                       Say("Could not ask qv (is it running?): {0}", fact->Err), Say("qv up")));
    return out;
  }
  const status::Report& r = fact->Report;
  const stats::Snapshot& s = r.Counters;
  out.push_back(Line("traffic_outcomes", outcomeStatus(r),
                     Say("direct {0} ({1} failed) \u00b7 proxy {2} ({3} failed)", s.Direct, s.DirectFailed,
                         s.Proxy, s.ProxyFailed)));
  auto failing = s.FailingRules();
  if (!failing.empty()) {
    Phrase joined;
    for (size_t i = 0; i < failing.size(); ++i) {
      const auto& f = failing[i];
      char pct[32];
      std::snprintf(pct, sizeof pct, "%.0f",
                    static_cast<double>(f.Failures) / static_cast<double>(f.Attempts) * 100.0);
      Phrase one = Say("{0}: {1} of {2} failed ({3}%)", f.Rule, f.Failures, f.Attempts, pct);
      // Each round wraps the phrase so far as the first argument of the next, giving "a; b; c". A
      // rule with 2 failures in 3 attempts shows 67%.
      joined = i == 0 ? one : Say("{0}; {1}", joined, one);
    }
    out.push_back(Line("traffic_failing_rules", std::string(kFail),
                       Say("these rules are failing: {0}", joined),
                       failingRuleHint(r.ConfigPath, fact->DirectEgress)));
  }
  if (fact->DirectEgress == Tristate::False())
    out.push_back(Line("direct_egress", std::string(kFail),
                       Say("qv cannot reach the internet directly (its direct route is gone)"),
                       Say(kDirectDeadHint)));
  // The key is itself the phrase template and takes the two numbers; an empty key means there is
  // no notice.
  auto [key, nums] = s.UDPNoticeTemplate();
  if (!key.empty()) out.push_back(Line("udp_traffic", std::string(kWarn), Say(key, nums.first, nums.second)));
  for (const auto& w : r.Warnings) {
    if (w.Name != "background_worker_stopped") continue;
    auto [detail, hint] = BackgroundWorkerPhrases(w);
    out.push_back(Line("background_workers", std::string(kWarn), detail, hint));
    // Only the first matching warning is shown, so there is at most one background_workers line.
    break;
  }
  if (auto slow = slowTunnelCheck(r)) out.push_back(std::move(*slow));
  return out;
}

// ---- fleet ----

std::pair<Phrase, Phrase> FleetPendingReason(const std::string& name, const std::string& ssh,
                                             const std::string& code) {
  // An empty code means no failure was recorded, so there is neither a reason nor a hint.
  if (code.empty()) return {};
  if (code == "fleet_push_core_busy")
    return {Say("qv was busy with another change"), Say("it retries in about 30 seconds")};
  if (code == "fleet_push_unreachable") {
    Phrase reason = Say("its store does not answer through the tunnel (usually it is not turned on)");
    // With a known ssh target the hint becomes a command with name and target filled in; without
    // one only the step on the server itself remains.
    if (!ssh.empty())
      return {reason,
              Say("qv fleet server add {0} --ssh {1} (turns it on over ssh), or on that server: sudo qv "
                  "server enable-sync",
                  name, ssh)};
    return {reason, Say("on that server: sudo qv server enable-sync")};
  }
  if (code == "fleet_push_core_too_old")
    return {Say("this machine's qv core is too old to push through it"),
            Say("restart qv (qv down && qv up) or update it")};
  if (code == "fleet_push_store_refused")
    return {Say("its store refused the update"), Say("update qv on that server (qv update)")};
  if (code == "fleet_push_server_not_in_config")
    return {Say("it is no longer in your server list"), Say("add it back to your server list")};
  // An unrecognised code is shown as it is, without advice, so a new one still becomes visible.
  return {Say("last attempt: {0}", code), {}};
}

std::optional<Check> FleetCheck(const std::optional<FleetFact>& fact) {
  if (!fact) return std::nullopt;
  const FleetFact& f = *fact;
  if (!f.Err.empty())
    return Line("fleet", std::string(kNotChecked),
                Say("could not ask whether this machine shares qv with others: {0}", f.Err));
  // Tested before the plain member line, and regardless of Admin, because an unusable update would
  // otherwise be hidden by an OK.
  if (!f.MemberOf.empty() && !f.LastCode.empty())
    return Line("fleet", std::string(kWarn),
                Say("the last update from {0}'s qv could not be used ({1}); qv keeps using the one before",
                    f.MemberOf, f.LastCode),
                Say("fetch again: qv fleet status --refresh; if it keeps happening, tell {0}", f.MemberOf));
  // A member that is also an admin goes on, since it has servers of its own to report on below.
  if (!f.MemberOf.empty() && !f.Admin)
    return Line("fleet", std::string(kOK),
                Say("this device is in {0}'s qv and uses its latest update", f.MemberOf));
  std::vector<const PendingServer*> onTheWay, failed;
  // No code yet, or a busy core, counts as still on the way because a retry follows without the
  // user's help; any other code counts as failed. The lists point into the fact's own Pending
  // entries, so they must not outlive it.
  for (const auto& p : f.Pending)
    (p.Code.empty() || p.Code == "fleet_push_core_busy" ? onTheWay : failed).push_back(&p);
  auto names = [](const std::vector<const PendingServer*>& list) {
    std::vector<std::string> n;
    for (const auto* p : list) n.push_back(p->Name);
    return base::Join(n, ", ");
  };
  // Failures hide servers that are merely on the way. All failed names are listed, but reason and
  // hint belong to the first one, which is why its name is repeated in brackets.
  if (!failed.empty()) {
    const PendingServer& first = *failed.front();
    auto [reason, hint] = FleetPendingReason(first.Name, first.SSH, first.Code);
    return Line("fleet", std::string(kWarn),
                Say("the latest servers and rules have not reached {0}: {1} ({2})", names(failed), reason,
                    first.Name),
                hint);
  }
  if (!onTheWay.empty())
    return Line("fleet", std::string(kOK),
                Say("the latest servers and rules are on their way to {0}; qv retries every 10 minutes",
                    names(onTheWay)));
  return Line("fleet", std::string(kOK),
              Say("all {0} of your shared servers have the latest servers and rules", f.Servers));
}

}  // namespace qv::doctor
