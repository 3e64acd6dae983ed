/*
 * Checks the observe and apps logic with made-up samples and answers in place of a running Core.
 * Sample and Answer build the inputs, and Checks flattens a report's checks into text, so one
 * comparison covers their order, status, detail and hint. Window verdicts and the two-fetch rule
 * run from tables of cases; the collection test uses short real windows, so it asserts relations
 * and lower bounds where timing can vary. The last parts compare the JSON and text forms exactly,
 * which means a changed wording or key order has to be changed here too.
 */
#include "cli/cli/observe_cmd.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"

namespace qv::cli {
namespace {

using namespace std::chrono_literals;

// The latency is fixed at 42 so the tunnel detail can be compared as text. BytesDown is not set,
// which is why the expected texts say "down +0 B".
status::Report Sample(bool healthy, int64_t proxy, int64_t direct, int64_t blocked = 0,
                      int64_t udpBlocked = 0, int64_t up = 0) {
  status::Report r;
  r.TunnelHealthy = healthy;
  r.LatencyMS = 42;
  r.Counters.Proxy = proxy;
  r.Counters.Direct = direct;
  r.Counters.Blocked = blocked;
  r.Counters.UDPBlocked = udpBlocked;
  r.Counters.BytesUp = up;
  return r;
}

// One line per check, as name=status:detail, with "|" and the hint added only when there is one. A
// hint left on an "ok" check would therefore show up as a difference.
std::string Checks(const ObserveReport& r) {
  std::string out;
  for (const auto& c : r.Checks)
    out += c.Name + "=" + c.Status + ":" + c.Detail + (c.Hint.empty() ? "" : "|" + c.Hint) + "\n";
  return out;
}

TEST(Observe, WindowsAreJudgedInTheirFixedOrder) {
  // The cases differ in their deltas, not their totals. "all proxy, video" goes from 3 direct to 3
  // direct, so direct is 0 and the 12 new proxy ones count as all. "mixed" has 9 of 10, with one
  // direct, and so is plain "ok". In "blocks, counters going back" proxy, direct and bytes fall
  // and count as 0, which leaves only the 2 blocked as connections. In "tunnel down" the tunnel
  // check alone makes the risk high.
  struct Case {
    const char* name;
    std::vector<status::Report> samples;
    const char* scenario;
    const char* risk;
    std::string checks;
    std::vector<std::string> advice;
  } cases[] = {
      {"idle",
       {Sample(true, 5, 5), Sample(true, 5, 5)},
       "general",
       "medium",
       "tunnel=ok:healthy latency 42ms\n"
       "activity=warn:no new connections or traffic observed|reproduce the app issue while observe is "
       "running\n"
       "udp_blocks=ok:0 new UDP blocks\nblocked=ok:0 new blocked connections\n"
       "split_shape=info:no routed proxy/direct decisions observed\n",
       {"Start the video/app action first, then run qv observe for 30 seconds during the failure."}},
      {"all proxy, video",
       {Sample(true, 0, 3), Sample(true, 12, 3, 0, 0, 1536)},
       " Video ",
       "low",
       "tunnel=ok:healthy latency 42ms\nactivity=ok:connections +12, traffic up +1.5 KB down +0 B\n"
       "udp_blocks=ok:0 new UDP blocks\nblocked=ok:0 new blocked connections\n"
       "split_shape=info:all observed routed connections went through proxy\n",
       {"For China app/CDN video, all-proxy traffic often means the CDN may be exiting overseas; verify "
        "whether "
        "those domains should be direct in router/client rules."}},
      {"mixed",
       {Sample(true, 0, 0), Sample(true, 9, 1)},
       "general",
       "low",
       "tunnel=ok:healthy latency 42ms\nactivity=ok:connections +10, traffic up +0 B down +0 B\n"
       "udp_blocks=ok:0 new UDP blocks\nblocked=ok:0 new blocked connections\nsplit_shape=ok:proxy 9 direct "
       "1\n",
       {}},
      {"blocks, counters going back",
       {Sample(true, 9, 9, 0, 0, 500), Sample(true, 3, 3, 2, 4, 100)},
       "realtime",
       "medium",
       "tunnel=ok:healthy latency 42ms\nactivity=ok:connections +2, traffic up +0 B down +0 B\n"
       "udp_blocks=warn:4 UDP packets/connections blocked|qv realtime status; qv logs --json\n"
       "blocked=warn:2 new blocked connections|qv logs --json\n"
       "split_shape=info:no routed proxy/direct decisions observed\n",
       {"If video or meeting media is affected, check UDP relay health and qv logs before changing split "
        "rules.",
        "Blocked connections during reproduction usually mean fail-closed protection or an unsupported path; "
        "inspect logs."}},
      {"tunnel down",
       {Sample(true, 0, 0), Sample(false, 9, 1)},
       "general",
       "high",
       "tunnel=fail:tunnel unhealthy|qv logs --json\nactivity=ok:connections +10, traffic up +0 B down +0 B\n"
       "udp_blocks=ok:0 new UDP blocks\nblocked=ok:0 new blocked connections\nsplit_shape=ok:proxy 9 direct "
       "1\n",
       {"Inspect qv logs before changing routing or app rules."}},
  };
  for (const auto& c : cases) {
    ObserveReport r = AssessObserveWindow(c.samples, 30s, c.scenario);
    EXPECT_EQ(r.Risk, c.risk) << c.name;
    EXPECT_EQ(r.OK, std::string(c.risk) == "low") << c.name;
    EXPECT_EQ(Checks(r), c.checks) << c.name;
    EXPECT_EQ(r.Recommendations, c.advice) << c.name;
    EXPECT_EQ(r.Samples, 2) << c.name;
  }
  // Looks at the clamped delta itself: 9 to 3 and 500 to 0 must both give 0. The unknown scenario
  // "x" also has to turn into "general".
  ObserveReport back = AssessObserveWindow({Sample(true, 9, 9, 0, 0, 500), Sample(true, 3, 3)}, 30s, "x");
  EXPECT_EQ(back.Delta.Proxy, 0);
  EXPECT_EQ(back.Delta.BytesUp, 0);
  EXPECT_EQ(back.Scenario, "general");

  // With no samples the "samples" check stands alone; the usual five are not run.
  ObserveReport none = AssessObserveWindow({}, 30s, "general");
  EXPECT_EQ(Checks(none), "samples=fail:no status samples|qv up\n");
  EXPECT_EQ(none.Risk, "high");
  EXPECT_FALSE(none.OK);
}

TEST(Observe, BytesTimingAndSteps) {
  struct Case {
    int64_t n;
    // Values on both sides of the unit steps: 1023 is still bytes, 1048576 moves on to MB rather
    // than showing 1024.0 KB, and 1125899906842624 passes the last named unit of the loop. A
    // negative count stays in bytes.
    const char* want;
  } cases[] = {{-5, "-5 B"},        {1023, "1023 B"},          {1536, "1.5 KB"},
               {1048576, "1.0 MB"}, {1099511627776, "1.0 TB"}, {1125899906842624, "1.0 PB"}};
  for (const auto& c : cases) EXPECT_EQ(ObserveBytes(c.n), c.want) << c.n;

  EXPECT_EQ(ObserveTiming(0s, 0s), std::make_pair(base::Duration(30s), base::Duration(2s)));
  // The interval is longer than the window, so the period is cut down to the window.
  EXPECT_EQ(ObserveTiming(3s, 10s), std::make_pair(base::Duration(3s), base::Duration(3s)));
  EXPECT_EQ(ObserveTestSteps("video", 0s)[1],
            "Within the next 30 seconds, open the affected app and try to play the problematic video.");
  EXPECT_EQ(ObserveTestSteps("realtime", 45s)[1],
            "Within the next 45 seconds, speak or send realtime media so UDP/QUIC paths are exercised.");
  EXPECT_EQ(ObserveTestSteps("general", 5s).size(), 3u);
}

TEST(Observe, CollectionSkipsFailedSamplesAndReportsAnUnreachableCore) {
  // The counter gives each read its number: reads 0, 2, 4 and so on succeed and the odd ones fail.
  // Read 0 has to succeed, or collection would end at once.
  std::atomic<int> calls{0};
  auto flaky = [&]() -> base::Result<status::Report> {
    int n = calls++;
    if (n % 2 == 1) return base::New("busy");
    return Sample(true, n, 0);
  };
  ObserveReport r = CollectObserve(base::Context::Background(), 200ms, 40ms, "general", flaky);
  // Six reads are planned (at 0, 40, 80, 120, 160 and 200 ms), but a slow machine may skip ticks,
  // so the test asks for five.
  EXPECT_GE(calls.load(), 5);
  // Half of the reads, rounded up, succeed: 6 calls leave 3 samples and 5 calls also leave 3. The
  // number is derived from the real count of calls, so it holds whatever the timing.
  EXPECT_EQ(r.Samples, (calls.load() + 1) / 2);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.DurationMS, 200);

  // The durations of zero become a 30 s window, yet the test does not wait for it, because the
  // failed first read returns at once. The defaults must still show in DurationMS and in the
  // steps.
  ObserveReport down = CollectObserve(base::Context::Background(), 0s, 0s, "Video", [] {
    return base::Result<status::Report>(base::New("could not reach qv"));
  });
  EXPECT_EQ(down.Risk, "high");
  EXPECT_EQ(down.DurationMS, 30000);
  EXPECT_EQ(down.Scenario, "video");
  EXPECT_EQ(Checks(down), "status_socket=fail:could not reach qv|qv up\n");
  EXPECT_EQ(down.Hint, "qv up; qv logs --json");
  EXPECT_EQ(down.TestSteps[1],
            "Within the next 30 seconds, open the affected app and try to play the problematic video.");

  // The context ends after 100 ms, long before the first tick at 1 s, so the report rests on the
  // first sample alone. Start and end are then the same and the delta is zero.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  ObserveReport cut = CollectObserve(ctx, 30s, 1s, "general",
                                     [] { return base::Result<status::Report>(Sample(true, 1, 1)); });
  cancel({});
  EXPECT_FALSE(cut.Error.empty());
  EXPECT_EQ(cut.Hint, "retry qv observe with a shorter duration");
  EXPECT_EQ(cut.Risk, "medium");
  EXPECT_FALSE(cut.OK);
}

TEST(Observe, JSONAndText) {
  status::Report first = Sample(true, 0, 0);
  // Set so that the check on "start" below proves the digest is removed and not merely absent from
  // the input.
  first.TransportDigest = "d1f3";
  ObserveReport r = AssessObserveWindow({first, Sample(true, 9, 1)}, 30s, "general");
  base::Json j = ObserveReportJSON(r);
  EXPECT_FALSE(j["start"].contains("transport_digest"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The exact list checks both order and omission: this run has no advice, error or hint, so those
  // keys must not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "kind", "version", "secrets_redacted", "changes_system",
                                            "changes_network", "requires_root", "risk", "scenario",
                                            "duration_ms", "samples", "start", "end", "delta", "checks",
                                            "test_steps", "evidence"}));
  EXPECT_EQ(j["evidence"][0], "delta proxy=9 direct=1 blocked=0 udp_blocked=0");
  // An "ok" check has no hint, and the key must be missing rather than empty.
  EXPECT_EQ(j["checks"][0].dump(), R"({"name":"tunnel","status":"ok","detail":"healthy latency 42ms"})");
  EXPECT_EQ(RenderObserve(r),
            "qv observe\n  Risk    low\n[OK] tunnel: healthy latency 42ms\n"
            "[OK] activity: connections +10, traffic up +0 B down +0 B\n[OK] udp_blocks: 0 new UDP blocks\n"
            "[OK] blocked: 0 new blocked connections\n[OK] split_shape: proxy 9 direct 1\n");
}

coreapi::AppTrafficResponse Answer(bool subscribed, std::string err = "") {
  coreapi::AppTrafficResponse a;
  a.Subscribed = subscribed;
  a.Error = std::move(err);
  return a;
}

TEST(Apps, SamplingNeedsTwoSubscribedAnswers) {
  // Each case holds as many answers as the code may fetch: one when the first is refused, two when
  // the second is. Pairs with and without an error text cover the reported reason and the default
  // wording.
  struct Case {
    std::vector<coreapi::AppTrafficResponse> answers;
    std::string err;
  } cases[] = {
      {{Answer(false, "busy")}, "per-app collection never started: busy"},
      {{Answer(false)},
       "per-app collection never started: Core did not accept the subscription, and gave no reason"},
      {{Answer(true), Answer(false, "gone")}, "per-app collection was interrupted: gone"},
      {{Answer(true), Answer(false)},
       "per-app collection was interrupted: the subscription expired inside the sampling window, with no "
       "reason "
       "given"},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    int waits = 0;
    // Indexes without a bound, so a fetch beyond the listed answers would read past the vector.
    auto got = SampleAppTraffic([&] { return base::Result<coreapi::AppTrafficResponse>(c.answers[i++]); },
                                [&] { ++waits; });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    // The wait runs once between two fetches and not at all after a refused first answer.
    EXPECT_EQ(waits, c.answers.size() == 2 ? 1 : 0);
  }
  // A failed fetch passes its message on unchanged, without the "never started" prefix. The empty
  // wait function is also covered here and below.
  auto failed = SampleAppTraffic(
      [] {
        return base::Result<coreapi::AppTrafficResponse>(
            base::New("the control plane /v0/apps returned 403"));
      },
      {});
  EXPECT_EQ(failed.error().Message(), "the control plane /v0/apps returned 403");

  // This platform's answer: subscribed, no groups, an error that is not used.
  auto bare = SampleAppTraffic(
      [] {
        return base::Result<coreapi::AppTrafficResponse>(
            Answer(true, "app attribution is only available on macOS"));
      },
      {});
  ASSERT_TRUE(bare.ok());
  // Success without a value: it becomes null groups in the JSON and only the title and the caveat
  // in the text.
  EXPECT_FALSE(bare->has_value());
  EXPECT_EQ(AppsReportJSON(*bare).dump(),
            std::string(R"({"groups":null,"bytes_caveat":")") + kAppsBytesCaveat + "\"}");
  EXPECT_EQ(RenderApps(*bare, 6s), std::string("qv apps (last 6s)\n  ") + kAppsBytesCaveat + "\n");

  coreapi::AppTrafficResponse full = Answer(true);
  appattr::AppRow row;
  row.App = "";
  row.Conns = 3;
  row.BytesUp = 1536;
  row.BytesDown = 1023;
  row.Rules = {"a.test", "b.test"};
  row.ExecPath = "/not/carried";
  // One group with a row and one without: the text must leave out "blocked", while the JSON keeps
  // it. The same answer serves both fetches. The row's ExecPath must not reach the output.
  full.Report.Groups = {{"tunnel", {row}}, {"blocked", {}}};
  auto groups = SampleAppTraffic([&] { return base::Result<coreapi::AppTrafficResponse>(full); }, {});
  ASSERT_TRUE(groups.ok() && groups->has_value());
  // The empty app name is printed as "unknown app", padded to 28 columns; the JSON below keeps it
  // empty.
  EXPECT_EQ(RenderApps(*groups, 90s),
            "qv apps (last 1m30s)\n  TUNNEL\n    unknown app                  conns 3    \u2191 "
            "1.5 KB    \u2193 1023 B  rules a.test,b.test\n  " +
                std::string(kAppsBytesCaveat) + "\n");
  base::Json j = AppsReportJSON(*groups);
  EXPECT_EQ(j["groups"][0]["rows"][0].dump(),
            R"({"app":"","conns":3,"bytes_up":1536,"bytes_down":1023,"rules":["a.test","b.test"]})");
  EXPECT_EQ(j["groups"][1]["path"], "blocked");
}

}  // namespace
}  // namespace qv::cli
