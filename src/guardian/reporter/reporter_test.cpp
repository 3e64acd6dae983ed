/*
 * Drives the reporter and the incident watch against real files in a temporary folder and a local
 * HTTPS collector. The fixture hands out options with a canned doctor, log window and state, so a
 * test overrides just the parts it is about, and stored reports are read back from disk through a
 * second Store. Tests that need the background task run it in a thread, then cancel and join it
 * before the assertions on its outcome. Time is either injected through Now, or real with short
 * delays and bounded waits.
 */
#include "guardian/reporter/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "support/https_collector.h"
#include "support/rig.h"
#include "support/run_program.h"

namespace qv::reporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh folder and deletes it with everything in it on destruction. Declare it before the
// Reporter that writes there, so that the Reporter is destroyed first.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qv-reporter-XXXXXX";
    // mkdtemp replaces the X's in its argument, hence the writable array instead of a string
    // literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Takes well-formed timestamps only: the parse result is dereferenced unchecked.
base::Time utc(const char* s) {
  return *base::ParseRFC3339(s);
}

// The callables built by options() capture this fixture, so it has to stay in place and outlive
// each Reporter made from them.
struct Fixture {
  TempDir tmp;
  // Atomic because Run's thread may ask Protected at the same time as the test's thread uses it.
  std::atomic<bool> protectedNow{true};
  std::string state = "needs_attention";
  // Guards state, which the background task reads through State while a test may be changing it.
  std::mutex stateMu;

  ReporterOptions options(const std::string& endpoint = "", const std::string& ca = "") {
    ReporterOptions o;
    o.Enabled = true;
    o.Endpoint = endpoint;
    o.CAFile = ca;
    o.Dir = tmp.path + "/reports";
    o.InstallID = std::string(32, 'a');
    o.Version = "v0.5.22";
    o.Protected = [this] { return protectedNow.load(); };
    o.Doctor = [](const base::Context&) {
      doctor::Report r;
      // The address here and the address and token in the log lines are planted so that a test can
      // check that they are redacted in the stored report.
      r.AddCheck("tunnel", "fail", "server 192.0.2.10:443 does not answer", "check 192.0.2.10");
      return r;
    };
    o.LogWindow = [](base::Time, base::Time) {
      return std::vector<std::string>{"[guardian] dial 192.0.2.10:443 refused", "[core] token=abc"};
    };
    o.State = [this] {
      std::lock_guard lock(stateMu);
      return std::pair<bool, std::string>{true, state};
    };
    // A negative delay means no after picture, so a stored report is not held and Flush can send
    // it at once; tests about the picture set their own delay.
    o.AfterDelay = -1ns;
    return o;
  }
  std::vector<report::Entry> list() { return *report::Store(tmp.path + "/reports").List(); }
};

// Run starts only after the stored file has been examined, so the report's first form can be
// checked without racing the after picture or the upload.
TEST(Reporter, RecordStoresARedactedReportAndTheAfterPictureBeforeSending) {
  Fixture f;
  TempDir caDir;
  auto ca = testing::MakeTestCA(caDir.path);
  if (ca.CAFile.empty()) QV_RIG_UNAVAILABLE("openssl unavailable");
  testing::HTTPSCollector collector(ca);
  ASSERT_TRUE(collector.Ok());
  auto o = f.options(collector.URL(), ca.CAFile);
  o.AfterDelay = 300ms;
  Reporter r(o);
  r.Transition("starting", "");
  r.Transition("needs_attention", "tunnel_unreachable");
  r.Record("corestart:tunnel_unreachable", {"tunnel_unreachable", "", ""});
  auto entries = f.list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].State, "pending");
  // The colon of the signature becomes an underscore in the file name.
  EXPECT_TRUE(base::HasSuffix(entries[0].Name, "-corestart_tunnel_unreachable.json"));
  struct stat st {};
  ASSERT_EQ(stat(entries[0].Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = testing::Slurp(entries[0].Path);
  EXPECT_EQ(first.find("192.0.2.10"), std::string::npos) << first;
  // The JSON text escapes angle brackets, so the placeholder <ip-1> has to be looked for in its
  // escaped form; the port stays readable.
  EXPECT_NE(first.find("server \\u003cip-1\\u003e:443"), std::string::npos) << first;
  EXPECT_NE(first.find("token=\\u003credacted\\u003e"), std::string::npos);
  EXPECT_EQ(first.find("protection_after"), std::string::npos);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { r.Run(c); });
  {
    // Recorded as needs_attention, the report can name protected only if State is asked again when
    // the after picture is taken.
    std::lock_guard lock(f.stateMu);
    f.state = "protected";
  }
  bool sent = testing::WaitUntil([&] { return !f.list().empty() && f.list()[0].State == "sent"; }, 10000ms);
  // The thread is stopped before the first fatal assertion: ASSERT_TRUE returns from the test on
  // failure, and destroying a thread that is still joinable ends the process.
  cancel({});
  run.join();
  ASSERT_TRUE(sent);
  std::string final = testing::Slurp(f.list()[0].Path);
  EXPECT_NE(final.find("\"protection_after\": \"protected\""), std::string::npos) << final;
  EXPECT_NE(final.find("\"doctor_after\""), std::string::npos);
  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 1u) << "held until its after picture, then sent once";
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/v1/reports");
  EXPECT_EQ(reqs[0].Headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].Headers["user-agent"], "qv-guardian/v0.5.22");
  // The upload is the stored file byte for byte, so the redaction checked on disk holds for what
  // left as well.
  EXPECT_EQ(reqs[0].Body, final);
}

// Reports recorded while the background task waits get their after pictures on their own
// delay: with the watch tick and the upload timer an hour away, nothing else would wake it.
TEST(Reporter, AnAfterPictureRecordedWhileRunWaitsComesOnItsDelay) {
  Fixture f;
  f.protectedNow = false;  // nothing to send: each round is only the wait
  auto o = f.options();
  o.AfterDelay = 300ms;
  o.WatchEvery = 1h;
  o.SendEvery = 1h;
  // Counted on the background task and read here, hence atomic.
  std::atomic<int> pictures{0};
  o.BeforeAfterPicture = [&] { ++pictures; };
  Reporter r(o);
  auto pictured = [&](const std::string& suffix) {
    for (const auto& e : f.list())
      if (base::HasSuffix(e.Name, suffix))
        return testing::Slurp(e.Path).find("\"protection_after\"") != std::string::npos;
    return false;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { r.Run(c); });
  // The first one may come before Run's first wait; once its picture is written, Run is back
  // in a wait that no after picture bounds, and the second comes only through its arrival.
  r.Record("corestart:first", {"first", "", ""});
  // The 60 s limit is far below the one hour timers, so a picture seen in time cannot have come
  // from a watch tick or an upload round.
  bool first = testing::WaitUntil([&] { return pictured("-corestart_first.json"); }, 60000ms);
  r.Record("corestart:second", {"second", "", ""});
  bool second = testing::WaitUntil([&] { return pictured("-corestart_second.json"); }, 60000ms);
  cancel({});
  run.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(pictures.load(), 2);
}

// A failure handed over is recorded on the background task: the hand-over returns while the
// doctor still runs, and the report holds what recording it at once would have given it (its
// time, its log window and the transitions up to the hand-over), with the doctor's verdict.
TEST(Reporter, AHandedOverFailureIsRecordedOnTheBackgroundTask) {
  Fixture f;
  f.protectedNow = false;
  auto o = f.options();
  o.WatchEvery = 1h;
  o.SendEvery = 1h;
  // Guards now, which the test moves on while the background task may be reading the clock.
  std::mutex clockMu;
  base::Time now = utc("2026-12-09T10:00:00Z");
  o.Now = [&] {
    std::lock_guard lock(clockMu);
    return now;
  };
  // Holds the doctor back until the test has looked at the folder. The future is shared because
  // std::function needs a copyable callable.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto inner = o.Doctor;
  o.Doctor = [inner, released](const base::Context& ctx) {
    // Bounded, so that the join still returns if the promise is never fulfilled.
    released.wait_for(30s);
    return inner(ctx);
  };
  Reporter r(o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { r.Run(c); });
  r.Transition("needs_attention", "desired_state_read_failed");
  r.RecordLater("attention:desired_state_read_failed", {"desired_state_read_failed", "", ""});
  r.Transition("off", "");
  {
    std::lock_guard lock(clockMu);
    // Moved on after the hand-over: a report that read the clock when it was gathered could say
    // 11:00, while the one expected below says 10:00 for both the failure and the end of its log
    // window.
    now += 1h;
  }
  // The folder may not exist yet, so its presence is tested before it is listed.
  EXPECT_FALSE(fs::exists(f.tmp.path + "/reports") && !f.list().empty())
      << "stored before the doctor answered";
  release.set_value();
  bool stored =
      testing::WaitUntil([&] { return fs::exists(f.tmp.path + "/reports") && !f.list().empty(); }, 30000ms);
  cancel({});
  run.join();
  ASSERT_TRUE(stored);
  auto l = f.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(l[0].Name, "-attention_desired_state_read_failed.json")) << l[0].Name;
  std::string text = testing::Slurp(l[0].Path);
  EXPECT_NE(text.find("\"occurred_at\": \"2026-12-09T10:00:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"to\": \"2026-12-09T10:00:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"code\": \"desired_state_read_failed\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"state\": \"off\""), std::string::npos) << "a transition after the hand-over:\n"
                                                                << text;
  EXPECT_NE(text.find("\"name\": \"tunnel\""), std::string::npos) << text;
}

// Among these answers only 202 marks a report sent. A 400 is final too: the report becomes
// rejected and the flush counts as fine, since trying again would not help. The others, 200
// included, leave it pending and make the flush fail, which lengthens the back-off.
TEST(Reporter, CollectorAnswersDecideTheReportsState) {
  Fixture f;
  TempDir caDir;
  auto ca = testing::MakeTestCA(caDir.path);
  if (ca.CAFile.empty()) QV_RIG_UNAVAILABLE("openssl unavailable");
  testing::HTTPSCollector collector(ca);
  Reporter r(f.options(collector.URL(), ca.CAFile));
  struct Case {
    int status;
    const char* state;
    bool flushOK;
  } cases[] = {{202, "sent", true},     {200, "pending", false}, {400, "rejected", true},
               {429, "pending", false}, {408, "pending", false}, {503, "pending", false}};
  auto ctx = base::Context::Background();
  int n = 0;
  for (const auto& c : cases) {
    // Each round starts without reports, so one left pending by the previous answer is neither
    // sent again nor counted.
    fs::remove_all(f.tmp.path + "/reports");
    // A new signature each round keeps the limit on repeated signatures from dropping the report.
    r.Record("sig" + std::to_string(n++), {"x", "", ""});
    collector.Answer({c.status});
    EXPECT_EQ(r.Flush(ctx), c.flushOK) << c.status;
    auto l = f.list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].State, c.state) << c.status;
  }
  // Unprotected: nothing leaves, and the flush counts as fine so the back-off stays.
  size_t before = collector.Requests().size();
  f.protectedNow = false;
  fs::remove_all(f.tmp.path + "/reports");
  r.Record("offline", {"x", "", ""});
  EXPECT_TRUE(r.Flush(ctx));
  EXPECT_EQ(collector.Requests().size(), before);
  // A collector whose certificate no trusted authority signed is a transport failure.
  f.protectedNow = true;
  // Shares the folder in which the offline report is still pending, so this flush has something to
  // attempt. With an empty CAFile the system's authorities decide, and they do not know the test's
  // own.
  Reporter untrusted(f.options(collector.URL(), ""));
  EXPECT_FALSE(untrusted.Flush(ctx));
  // The attempt fails in the TLS handshake, before a request can reach the collector.
  EXPECT_EQ(collector.Requests().size(), before);
}

TEST(Reporter, OffAndRateLimits) {
  Fixture f;
  auto o = f.options();
  o.Enabled = false;
  Reporter off(o);
  off.Record("corestart:other", {"other", "", ""});
  // A disabled reporter does not even create its folder.
  EXPECT_FALSE(fs::exists(f.tmp.path + "/reports"));

  base::Time now = utc("2026-12-09T10:00:00Z");
  o = f.options();
  o.Now = [&] { return now; };
  Reporter r(o);
  r.Record("a", {"x", "", ""});
  // Now 15:00 on the same UTC day, 5 h after the first report and thus inside the 6 h limit.
  now += 5h;
  r.Record("a", {"x", "", ""});
  EXPECT_EQ(f.list().size(), 1u) << "the same signature within 6 h";
  // The first report and s0 to s8 make ten, and the last three are refused. The repeated "a" took
  // no place in the day's count, or only nine would be stored.
  for (int i = 0; i < 12; ++i) r.Record("s" + std::to_string(i), {"x", "", ""});
  EXPECT_EQ(f.list().size(), 10u) << "ten a UTC day";
}

// The times are passed in, so nothing waits, and each block has its own watch so that no spell or
// toggle carries over.
TEST(IncidentWatch, StuckAndTogglingCases) {
  base::Time t0 = utc("2026-12-09T12:00:00Z");
  {
    IncidentWatch w;
    int stuck = 0;
    // Steps of 10 s stay below the 30 s SleepGap, so the spell runs unbroken from 0 and is
    // reported at 300; the later rounds up to 900 show that it is reported once.
    for (int s = 0; s <= 900; s += 10)
      for (auto& i : w.Observe(t0 + std::chrono::seconds(s), true, "starting")) {
        EXPECT_EQ(i.Signature, "stuck:starting");
        EXPECT_EQ(i.Failure.Code, "not_recovered");
        EXPECT_EQ(i.Failure.Stage, "starting");
        EXPECT_EQ(s, 300);
        ++stuck;
      }
    EXPECT_EQ(stuck, 1);
    EXPECT_TRUE(w.Observe(t0 + 910s, true, "protected").empty());
    bool again = false;
    // The new spell begins at 920 and is due at 1220, just inside the loop.
    for (int s = 920; s <= 1230; s += 10)
      again |= !w.Observe(t0 + std::chrono::seconds(s), true, "starting").empty();
    EXPECT_TRUE(again) << "a new spell after a good state";
  }
  {
    IncidentWatch w;
    // needs_attention never counts as stuck here, even after four times StuckAfter.
    for (int s = 0; s <= 1200; s += 10)
      EXPECT_TRUE(w.Observe(t0 + std::chrono::seconds(s), true, "needs_attention").empty());
  }
  {
    // A 40 s gap restarts the spell: the report comes 300 s after the gap.
    IncidentWatch w;
    std::vector<int> at;
    auto obs = [&](int s) {
      if (!w.Observe(t0 + std::chrono::seconds(s), true, "blocked").empty()) at.push_back(s);
    };
    for (int s = 0; s <= 200; s += 10) obs(s);
    // The jump from 200 to 240 exceeds SleepGap, so the count starts anew: 240 + 300 = 540, where
    // an unbroken spell would have fired at 300.
    for (int s = 240; s <= 700; s += 10) obs(s);
    EXPECT_EQ(at, std::vector<int>{540});
  }
  {
    IncidentWatch w;
    // 30 s in a bad state is more than UnhealthyFor (20 s). The recovery at 40 does not cancel it,
    // as the toggles that follow fall within the 600 s window.
    for (int s = 0; s <= 30; s += 10) w.Observe(t0 + std::chrono::seconds(s), true, "starting");
    w.Observe(t0 + 40s, true, "protected");
    w.Toggled(t0 + 50s);
    w.Toggled(t0 + 60s);
    // Two toggles are one short of TogglesNeeded.
    EXPECT_TRUE(w.Observe(t0 + 60s, true, "protected").empty());
    w.Toggled(t0 + 65s);
    auto got = w.Observe(t0 + 70s, true, "protected");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Signature, "user_toggling");
    EXPECT_EQ(got[0].Failure.Code, "user_toggling");
    EXPECT_TRUE(w.Observe(t0 + 80s, true, "protected").empty()) << "the toggles were cleared";
  }
  {
    IncidentWatch w;
    for (int s = 0; s < 3; ++s) w.Toggled(t0 + std::chrono::seconds(s));
    EXPECT_TRUE(w.Observe(t0 + 10s, true, "protected").empty()) << "healthy throughout";
  }
}

TEST(Reporter, BackoffAndInstallID) {
  std::vector<long> seq;
  base::Duration b = 300s;
  for (int i = 0; i < 6; ++i) {
    b = NextBackoff(b, false);
    seq.push_back(std::chrono::duration_cast<std::chrono::seconds>(b).count());
  }
  // Doubling goes on while the value is below 3600 s: 2400 still becomes 4800, which then stays,
  // so the longest wait is above an hour.
  EXPECT_EQ(seq, (std::vector<long>{600, 1200, 2400, 4800, 4800, 4800}));
  EXPECT_EQ(NextBackoff(4800s, true), 300s);

  TempDir t;
  // The state folder does not exist yet, so this also covers its creation.
  std::string path = t.path + "/state/install-id";
  std::string made = LoadOrCreateInstallID(path);
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file ends in a newline that the returned id does not have.
  EXPECT_EQ(testing::Slurp(path), made + "\n");
  EXPECT_EQ(LoadOrCreateInstallID(path), made);
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next call reads it.
  std::ofstream(path, std::ios::trunc) << "short\n";
  std::string replaced = LoadOrCreateInstallID(path);
  EXPECT_NE(replaced, "short");
  // An id of the wrong length is replaced both in the result and in the file.
  EXPECT_EQ(testing::Slurp(path), replaced + "\n");
}

}  // namespace
}  // namespace qv::reporter
