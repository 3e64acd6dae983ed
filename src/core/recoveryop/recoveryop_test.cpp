/*
 * Checks the recovery operation directly and through the control server's HTTP route. A scripted
 * recoverer stands in for the platform: it publishes one progress step, records the request, can
 * be held, and then returns the snapshot and error it was given. The held form lets the
 * concurrency test look at a recovery while it is running. The route test shares one recoverer
 * with a live server on a Unix socket and changes its error between requests.
 */
#include "core/recoveryop/recoveryop.h"
#include "core/recoveryop/recoveryop_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/format.h"
#include "core/coreapi/unix_http.h"

namespace qv::recoveryop {
namespace {

using namespace std::chrono_literals;

// Answers with the snapshot and error it is given, after publishing one progress step;
// optionally holds until released.
class scriptedRecoverer final : public PathRecoverer {
 public:
  // Set before Recover is called and returned unchanged, so whatever differs in the result was
  // done by the operation.
  Snapshot final;
  base::Error err;
  bool hold = false;
  // Guards released, entered and seenReasons, which the test thread and the recovery threads
  // share.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, entered = false;
  std::vector<std::string> seenReasons;

  std::pair<Snapshot, base::Error> RecoverPath(const base::Context&, const coreapi::PathRecoveryRequest& req,
                                               const PublishFunc& publish) override {
    // Published before entered is set, so a test that has waited for entered is sure to find this
    // step in Current(). ID and Reason are left empty for the operation to fill in.
    Snapshot progress;
    progress.State = "recovering";
    progress.Stage = "rebind_underlay";
    progress.Detail = "secret detail";
    publish(progress);
    std::unique_lock lk(mu);
    seenReasons.push_back(req.Reason + "/" + req.Generation);
    entered = true;
    cv.notify_all();
    // The wait gives up mu while it sleeps, which lets the test read seenReasons and set released
    // during a held recovery.
    if (hold) cv.wait(lk, [&] { return released; });
    return {final, err};
  }
};

// The blocked snapshot is a copy of the starting one, so Stage stays "observe" and Attempt stays
// 1. A blocked recovery still uses up a number, and the second becomes "recovery-2".
TEST(PathRecoveryOperation, WithoutRecovererEveryRecoveryIsBlockedAndNumbered) {
  PathRecoveryOperation op(nullptr);
  EXPECT_EQ(op.Current().State, "idle");
  EXPECT_EQ(op.Current().ID, "");
  for (int i = 1; i <= 2; ++i) {
    auto [s, err] = op.Recover({}, "network_changed", "gen-7");
    EXPECT_EQ(s.ID, "recovery-" + std::to_string(i));
    EXPECT_EQ(s.State, "blocked");
    EXPECT_EQ(s.Stage, "observe");
    EXPECT_EQ(s.ErrorCode, "recovery_unavailable");
    EXPECT_EQ(s.Attempt, 1);
    EXPECT_EQ(s.Generation, "gen-7");
    EXPECT_EQ(pathRecoveryErrorCode(err), "recovery_unavailable");
    // What the caller gets back and what readers see are the same recovery.
    EXPECT_EQ(op.Current().ID, s.ID);
  }
}

TEST(PathRecoveryOperation, FinalSnapshotsAreNormalised) {
  struct Case {
    const char* name;
    Snapshot final;
    base::Error err;
    std::string state, stage, code;
  };
  // Each snapshot carries a Detail, so each case also proves that it is removed.
  auto snap = [](std::string state, std::string stage, std::string code) {
    Snapshot s;
    s.State = std::move(state);
    s.Stage = std::move(stage);
    s.ErrorCode = std::move(code);
    s.Detail = "never shown";
    return s;
  };
  // In the first case the stage says succeeded, so the state follows it and capture_missing is
  // cleared. With an error the state becomes "blocked" whatever was reported, the stage is kept
  // and the code comes from the error: a plain "boom" gives recovery_failed, while the wrapped
  // capture_missing is found inside its chain.
  const Case cases[] = {
      {"succeeded stage wins",
       snap("recovering", "succeeded", "capture_missing"),
       {},
       "succeeded",
       "succeeded",
       ""},
      {"empty state and stage", snap("", "", ""), {}, "succeeded", "succeeded", ""},
      {"needs attention keeps its code",
       snap("needs_attention", "transport_health", "transport_unavailable"),
       {},
       "needs_attention",
       "transport_health",
       "transport_unavailable"},
      {"unknown code dropped",
       snap("needs_attention", "verify", "made_up"),
       {},
       "needs_attention",
       "verify",
       ""},
      {"plain error", snap("recovering", "verify", ""), base::New("boom"), "blocked", "verify",
       "recovery_failed"},
      {"coded error", snap("recovering", "validate_capture", ""),
       base::Errorf("validating: %w", base::MakeError<coreapi::PathRecoveryError>("capture_missing", "gone")),
       "blocked", "validate_capture", "capture_missing"},
      {"unknown coded error", snap("", "observe", ""),
       base::MakeError<coreapi::PathRecoveryError>("made_up", "x"), "blocked", "observe", "recovery_failed"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<scriptedRecoverer>();
    rec->final = c.final;
    rec->err = c.err;
    // Each case gets its own operation, so the numbering starts afresh and the ID is "recovery-1"
    // each time.
    PathRecoveryOperation op(rec);
    auto [s, err] = op.Recover({}, "manual", "");
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.Stage, c.stage) << c.name;
    EXPECT_EQ(s.ErrorCode, c.code) << c.name;
    EXPECT_EQ(s.Detail, "") << c.name;
    EXPECT_EQ(s.ID, "recovery-1") << c.name;
    EXPECT_EQ(s.Reason, "manual") << c.name;
    EXPECT_FALSE(base::IsZero(s.StartedAt)) << c.name;
    // The caller still receives the error itself; the snapshot holds only its code.
    EXPECT_EQ(bool(err), bool(c.err)) << c.name;
  }
}

TEST(PathRecoveryOperation, OneAtATimeWithProgressVisible) {
  auto rec = std::make_shared<scriptedRecoverer>();
  rec->hold = true;
  PathRecoveryOperation op(rec);
  // The async policy forces a thread of its own. A deferred call would not start until get(), and
  // the wait below would time out.
  auto first = std::async(std::launch::async, [&] { return op.Recover({}, "first", "g1"); });
  {
    std::unique_lock lk(rec->mu);
    // The predicate covers a recoverer that signalled before this wait began.
    ASSERT_TRUE(rec->cv.wait_for(lk, 5s, [&] { return rec->entered; }));
  }
  // The published progress, normalised against the recovery's base, is what a reader sees.
  auto now = op.Current();
  // The progress step had no ID or reason of its own; both come from the starting snapshot.
  // Current() returns here although Recover still holds the operation's mutex.
  EXPECT_EQ(now.ID, "recovery-1");
  EXPECT_EQ(now.Stage, "rebind_underlay");
  EXPECT_EQ(now.Reason, "first");
  EXPECT_EQ(now.Detail, "");
  auto second = std::async(std::launch::async, [&] { return op.Recover({}, "second", ""); });
  // The second call is stuck on that mutex. The single entry in seenReasons below confirms that it
  // hasn't reached the recoverer.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->seenReasons, std::vector<std::string>{"first/g1"});
    // released stays true, so the second recovery passes the hold without waiting.
    rec->released = true;
  }
  rec->cv.notify_all();
  EXPECT_EQ(first.get().first.ID, "recovery-1");
  EXPECT_EQ(second.get().first.ID, "recovery-2");
}

TEST(PathRecoveryRoute, AnswersFromTheOperation) {
  char tmpl[] = "/tmp/qv-recovery-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto rec = std::make_shared<scriptedRecoverer>();
  control::Options o;
  o.SocketPath = dir + "/qv.sock";
  o.OwnerUID = geteuid();  // root passes anyway; another user is the owner here
  o.PathRecovery = std::make_shared<PathRecoveryOperation>(rec);
  auto srv = control::Server::Serve({}, o);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  // The content type is sent only with a body. If the request itself fails, an empty response is
  // returned, so the later checks fail without reading a missing result.
  auto ask = [&](const std::string& method, const std::string& body) {
    auto r = coreapi::internal::UnixHttp({}, o.SocketPath, method, "/v0/path-recovery",
                                         body.empty() ? "" : "application/json", body, 1s, 5s);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : coreapi::internal::HttpResponse{};
  };
  auto idle = ask("GET", "");
  EXPECT_EQ(idle.Status, 200);
  // Unset times are written as year 1, and neither a generation nor an error code appears in the
  // idle answer.
  EXPECT_EQ(idle.Body, R"({"recovery_id":"","state":"idle","stage":"","reason":"","attempt":0,)"
                       R"("started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"
                       "\n");
  // The cases are no body, a missing reason, an empty one, one of the wrong type and text that
  // isn't JSON. All get the same answer.
  for (const char* bad : {"", "{}", R"({"reason":""})", R"({"reason":7})", "not json"}) {
    auto a = ask("POST", bad);
    EXPECT_EQ(a.Status, 400) << bad;
    EXPECT_EQ(a.Body, R"({"status":"error","error":"reason is required"})"
                      "\n")
        << bad;
  }
  // Rejected requests never start a recovery, which is also why the first accepted one below is
  // still numbered 1.
  EXPECT_TRUE(rec->seenReasons.empty());
  auto ok = ask("POST", R"({"reason":"network_changed","generation":"g"})");
  EXPECT_EQ(ok.Status, 200);
  // The recoverer's final snapshot is empty here, so both state and stage take the default
  // "succeeded".
  EXPECT_NE(ok.Body.find(R"("recovery_id":"recovery-1","state":"succeeded","stage":"succeeded")"),
            std::string::npos)
      << ok.Body;
  // The next request picks up this error. Its body has no generation, which is accepted, since
  // only the reason is required.
  rec->err = base::New("nope");
  auto failed = ask("POST", R"({"reason":"again"})");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_NE(failed.Body.find(R"("recovery_id":"recovery-2","state":"blocked")"), std::string::npos);
  EXPECT_NE(failed.Body.find(R"("last_error_code":"recovery_failed")"), std::string::npos);
  EXPECT_EQ(ask("PUT", "").Status, 405);
  (*srv)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::recoveryop
