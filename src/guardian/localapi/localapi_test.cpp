// The route table served directly (no socket): check order, callers, bodies, failure
// bodies, the gate, the long poll and the status composition.
#include "guardian/localapi/localapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/fake_manager_test.h"

namespace qv::localapi {
namespace {

namespace api = guardianapi;
using namespace std::chrono_literals;

// The four callers the tests use. kRoot, kOwner and kOther are identified and differ only in their
// uid; kUnread carries uid 0 with its identified flag off, so a check that looked at the uid alone
// would take it for root.
const PeerCredentials kRoot{kRootUID, true, 0};
const PeerCredentials kOwner{kOwnerUID, true, 0};
const PeerCredentials kOther{kOtherUID, true, 0};
const PeerCredentials kUnread{0, false, 0};  // uid 0 but not identified

// Builds a request as if it had come in over the socket. ParseTarget runs last because it works on
// the Target set just above; a test that needs another context sets Ctx on the result.
Request Req(std::string method, std::string target, std::optional<PeerCredentials> peer = kRoot,
            std::string body = "") {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.Body = std::move(body);
  r.Peer = peer;
  ParseTarget(r);
  return r;
}

// A fake Manager with the options and the API built over them. The API is created at the first Do
// or API call, so a test changes opt before that call. The default UpdateCheck hook captures this,
// so a Fixture must stay where it was constructed.
struct Fixture {
  testing::FakeManager m;
  LocalAPIOptions opt;
  std::unique_ptr<LocalAPI> api;
  std::atomic<int> checks{0};

  explicit Fixture(bool wire_everything = true) {
    opt.OwnerUID = kOwnerUID;
    opt.GuardianVersion = "v0.5.22";
    if (wire_everything) {
      opt.ConfigPath = "/nonexistent/config.yaml";
      opt.UpdateCheck = [this](const base::Context&) -> base::Result<api::UpdateAvailability> {
        ++checks;
        return api::UpdateAvailability{"v0.5.22", "v0.5.23", true, true};
      };
    }
  }
  // Builds on first use and without a lock. Tests that serve from several threads therefore make
  // one call on the main thread before starting them.
  LocalAPI& API() {
    if (!api) api = std::make_unique<LocalAPI>(ControllersOf(m), opt);
    return *api;
  }
  // Takes the request by value so that a test can pass a temporary while Serve still gets a named
  // object to work on.
  Response Do(Request r) { return API().Serve(r); }
};

// Sends 18 routes × 3 methods × 3 callers, 162 requests, and works out each expected status from
// the route's own check order. A route whose checks are reordered fails here even if every single
// check still works.
TEST(RouteTable, CheckOrderOverRoutesMethodsAndCallers) {
  struct Route {
    const char* path;
    std::vector<std::string> methods;
    // The order shows when two checks fail at once. PUT by a stranger gets 405 from /v1/up,
    // ordered "MC", but 403 from /v1/rules, ordered "CWM".
    const char* order;  // M method, C caller, W wired
    bool root_only;
    bool wired;
    int pass;           // the status once every check passed (no body sent)
    // Zero means POST passes with the same status as the other methods. The rules route needs the
    // second number: GET gets as far as reading the missing file and answers 500, while POST stops
    // at its empty body with 400.
    int pass_post = 0;  // when POST passes differently
  };
  const std::vector<Route> routes = {
      {"/v1/status", {"GET"}, "M", false, true, 200},
      {"/v1/up", {"POST"}, "MC", false, true, 200},
      {"/v1/down", {"POST"}, "MC", false, true, 200},
      {"/v1/migrate", {"POST"}, "MCW", true, true, 400},
      {"/v1/update", {"POST"}, "MCW", true, true, 400},
      {"/v1/update-check", {"GET"}, "MCW", false, true, 200},
      {"/v1/recoveries", {"POST"}, "MCW", false, true, 400},
      {"/v1/recoveries/current", {"GET"}, "MCW", false, true, 200},
      {"/v1/rules", {"GET", "POST"}, "CWM", false, true, 500, 400},     // no such file; no body
      {"/v1/settings", {"GET", "POST"}, "CWM", false, true, 500, 400},  // no such file; no body
      {"/v1/fleet", {"POST"}, "CMW", false, true, 501},
      {"/v1/servers", {"GET", "POST"}, "CWM", false, true, 500, 400},  // no such file; no body
      {"/v1/apps", {"GET"}, "CWM", false, true, 503},          // no Core
      {"/v1/apps/sockets", {"GET"}, "CM", false, true, 501},   // no socket table here
      {"/v1/explain", {"GET"}, "CM", false, true, 400},        // no target
      {"/v1/logs", {"GET"}, "CWM", false, false, 501},         // no log sources
      {"/v1/router/pair", {"POST"}, "MCW", true, false, 501},
      {"/v1/doctor", {"GET"}, "CWM", false, false, 501},
  };
  // One fixture serves the whole table, so the Manager is switched up and down along the way. The
  // expected statuses depend on the route, method and caller alone, not on that state.
  Fixture f;
  for (const auto& rt : routes) {
    for (const std::string method : {"GET", "POST", "PUT"}) {
      for (const auto& [name, peer] : std::vector<std::pair<std::string, PeerCredentials>>{
               {"root", kRoot}, {"owner", kOwner}, {"other", kOther}}) {
        // Root passes everywhere and the owner everywhere but on root-only routes. For /v1/status
        // the result goes unused, since its order has no C.
        bool caller_ok = peer.UID == kRootUID || (!rt.root_only && peer.UID == kOwnerUID);
        bool method_ok = std::find(rt.methods.begin(), rt.methods.end(), method) != rt.methods.end();
        int want = method == "POST" && rt.pass_post ? rt.pass_post : rt.pass;
        // Starts from the passing status and lets the first failing check replace it. For
        // /v1/router/pair, ordered "MCW", GET as owner gives 405, POST as owner 403, and POST as
        // root 501 because the hook is not wired.
        for (const char* c = rt.order; *c; ++c) {
          if (*c == 'M' && !method_ok) {
            want = 405;
            break;
          }
          if (*c == 'C' && !caller_ok) {
            want = 403;
            break;
          }
          if (*c == 'W' && !rt.wired) {
            want = 501;
            break;
          }
        }
        Response resp = f.Do(Req(method, rt.path, peer));
        EXPECT_EQ(resp.Status, want) << method << " " << rt.path << " as " << name << ": " << resp.Body;
        EXPECT_EQ(resp.ContentType, "application/json") << rt.path;
      }
    }
  }
  // The bodies show which check spoke when several would refuse. A stranger's GET on /v1/up fails
  // on method and caller, and the method answers; a stranger's PUT on /v1/rules fails on both too,
  // and the caller check answers.
  EXPECT_EQ(f.Do(Req("GET", "/v1/up", kOther)).Body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(f.Do(Req("PUT", "/v1/rules", kOther)).Body, "{\"error\":\"rules require owner or root peer\"}\n");
  EXPECT_EQ(f.Do(Req("POST", "/v1/router/pair", kOwner)).Body, "{\"code\":\"router_pair_requires_root\"}\n");
  EXPECT_EQ(f.Do(Req("POST", "/v1/router/pair", kRoot)).Body, "{\"code\":\"router_pair_unavailable\"}\n");
  // With a configuration but no fleet handler, the fleet route names what is missing.
  EXPECT_EQ(f.Do(Req("POST", "/v1/fleet", kRoot)).Body, "{\"error\":\"fleet unavailable: no fleet handler\"}\n");
  // Paths match exactly: a trailing slash, a bare prefix or one more segment finds no route. This
  // 404 is plain text, unlike the JSON of the refusals above.
  for (const char* path : {"/v1/status/", "/v1/unknown", "/v1", "/v1/apps/sockets/x"}) {
    Response r = f.Do(Req("GET", path));
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.Body, "404 page not found\n");
  }
}

// The API gets only the Manager as controller, and options with neither a config path nor an
// update check. All requests come from root, so the caller check cannot hide the wiring answer.
TEST(RouteTable, UnwiredRoutesSayWhatIsMissing) {
  Fixture f(false);
  LocalAPI bare(Controllers{&f.m}, f.opt);
  auto body = [&](const char* method, const char* path) {
    Request r = Req(method, path, kRoot);
    return bare.Serve(r).Body;
  };
  EXPECT_EQ(body("POST", "/v1/migrate"), "{\"error\":\"migration unavailable\"}\n");
  EXPECT_EQ(body("GET", "/v1/update-check"), "{\"error\":\"update check unavailable\"}\n");
  EXPECT_EQ(body("POST", "/v1/recoveries"), "{\"error\":\"recovery unavailable\"}\n");
  EXPECT_EQ(body("GET", "/v1/recoveries/current"), "{\"error\":\"recovery unavailable\"}\n");
  EXPECT_EQ(body("GET", "/v1/rules"), "{\"error\":\"rules unavailable: no config path\"}\n");
  EXPECT_EQ(body("GET", "/v1/fleet"), "{\"error\":\"method not allowed\"}\n");  // method before wiring
  EXPECT_EQ(body("POST", "/v1/fleet"), "{\"error\":\"fleet unavailable: no config path\"}\n");
  EXPECT_EQ(body("GET", "/v1/doctor"), "{\"error\":\"doctor unavailable: not wired\"}\n");
}

// On the update route the caller is checked first, then the body, and the wiring last. A bad body
// thus gets 400 even though no updater is wired, and 501 is proof that the body was read and
// accepted.
TEST(RouteTable, UnwiredUpdateReadsAndBoundsItsBodyFirst) {
  Fixture f(false);
  LocalAPI bare(Controllers{&f.m}, f.opt);
  const std::string valid = api::Marshal(
      api::UpdateRequest{"tx-1", "v0.5.21", "v0.5.22", std::string(64, 'a'), "C:\\qv\\pkg.zip", "", 0, 0});
  // Valid JSON padded with spaces to 65537 bytes, one more than 64 KiB. The content stays
  // acceptable, so size is the only ground for refusing it.
  std::string over = valid + std::string(64 * 1024 + 1 - valid.size(), ' ');
  struct Case {
    const char* what;
    PeerCredentials peer;
    std::string body;
    int status;
    const char* answer;
  };
  // The extra field case cuts the closing brace off the valid request and appends one unknown key,
  // so everything else in it stays correct. The owner sends a fully valid body, which shows that
  // 403 comes from the caller check.
  for (const Case& c : std::vector<Case>{
           {"a valid request", kRoot, valid, 501, "{\"error\":\"update unavailable\"}\n"},
           {"no body", kRoot, "", 400, "{\"error\":\"invalid update metadata\"}\n"},
           {"a field too many", kRoot, valid.substr(0, valid.size() - 1) + ",\"x\":1}", 400,
            "{\"error\":\"invalid update metadata\"}\n"},
           {"one byte over 64 KiB", kRoot, over, 400, "{\"error\":\"invalid update metadata\"}\n"},
           {"the owner", kOwner, valid, 403, "{\"error\":\"mutation requires root peer\"}\n"},
       }) {
    Request r = Req("POST", "/v1/update", c.peer, c.body);
    Response resp = bare.Serve(r);
    EXPECT_EQ(resp.Status, c.status) << c.what;
    EXPECT_EQ(resp.Body, c.answer) << c.what;
  }
  over.pop_back();  // exactly the limit is read
  Request r = Req("POST", "/v1/update", kRoot, over);
  EXPECT_EQ(bare.Serve(r).Status, 501);
}

// Each route is asked with a method it accepts. On routes that check the method first, a wrong one
// would answer 405 and the caller check would not be reached.
TEST(Callers, UnidentifiedCallerPassesNothingButStatus) {
  Fixture f;
  const std::vector<std::pair<const char*, const char*>> routes = {{"POST", "/v1/up"},
                                                                   {"POST", "/v1/down"},
                                                                   {"POST", "/v1/migrate"},
                                                                   {"POST", "/v1/update"},
                                                                   {"GET", "/v1/update-check"},
                                                                   {"POST", "/v1/recoveries"},
                                                                   {"GET", "/v1/recoveries/current"},
                                                                   {"GET", "/v1/rules"},
                                                                   {"POST", "/v1/fleet"},
                                                                   {"GET", "/v1/servers"},
                                                                   {"GET", "/v1/apps"},
                                                                   {"GET", "/v1/logs"},
                                                                   {"POST", "/v1/router/pair"},
                                                                   {"GET", "/v1/doctor"},
                                                                   {"GET", "/v1/explain"}};
  // Two ways of being unidentified: credentials that are present but not marked as identified, and
  // no credentials at all. Both must be treated alike.
  for (const auto& peer : std::vector<std::optional<PeerCredentials>>{kUnread, std::nullopt}) {
    for (const auto& [method, path] : routes) EXPECT_EQ(f.Do(Req(method, path, peer)).Status, 403) << path;
    EXPECT_EQ(f.Do(Req("GET", "/v1/status", peer)).Status, 200);
  }
  // Counts calls that reached the Manager, so a route that acted first and refused afterwards
  // would be caught here.
  EXPECT_EQ(f.m.Ups + f.m.Downs, 0);
}

// An OwnerUID of 0 stands for no recorded owner. The uid that passes as owner in the other tests
// is then refused like a stranger's, and root still gets through.
TEST(Callers, WithoutRecordedOwnerOnlyRootPasses) {
  Fixture f;
  f.opt.OwnerUID = 0;
  EXPECT_EQ(f.Do(Req("POST", "/v1/up", kOwner)).Body,
            "{\"error\":\"mutation requires root or owner peer\"}\n");
  EXPECT_EQ(f.Do(Req("POST", "/v1/up", kRoot)).Status, 200);
}

TEST(Mutations, FailureBodies) {
  Fixture f;
  // A failure that records a new last_error names it.
  f.m.UpErr = base::New("start Core: exit status 1");
  // The answer carries a code and a fixed sentence. The error's own text, "start Core: exit status
  // 1", must not appear in it.
  f.m.UpRecordsLastError = true;
  Response r = f.Do(Req("POST", "/v1/up", kOwner));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "{\"code\":\"core_start_failed\",\"error\":\"guardian operation failed\"}\n");
  // The same last_error again is not news.
  f.m.UpRecordsLastError = false;
  // Up still fails with the same error, but last_error did not change during this call. Naming the
  // old code would blame an earlier failure, so the code is left out.
  EXPECT_EQ(f.Do(Req("POST", "/v1/up", kOwner)).Body, "{\"error\":\"guardian operation failed\"}\n");
  // The Manager's own refusals, also wrapped.
  f.m.UpErr = ErrStartupRecoveryIncomplete;
  EXPECT_EQ(f.Do(Req("POST", "/v1/up", kOwner)).Body,
            "{\"code\":\"recovery_incomplete\",\"error\":\"guardian operation failed\"}\n");
  // The error wraps two others, and the busy refusal has to be found although the deadline error
  // sits beside it.
  f.m.UpErr = base::Errorf("%w: %w", ErrGuardianBusy, base::ErrDeadlineExceeded);
  EXPECT_EQ(f.Do(Req("POST", "/v1/up", kOwner)).Body,
            "{\"code\":\"guardian_busy\",\"error\":\"guardian operation failed\"}\n");
  // In this edition every valid update fails with update_unavailable.
  api::UpdateRequest u{"tx-1", "v0.5.21", "v0.5.22", std::string(64, 'a'), "C:\\qv\\pkg.zip", "", 0, 0};
  EXPECT_EQ(f.Do(Req("POST", "/v1/update", kRoot, api::Marshal(u))).Body,
            "{\"code\":\"update_unavailable\",\"error\":\"guardian operation failed\"}\n");
  // A Core start failure during the update is reported in its own field. The main code stays
  // update_unavailable, so a reader of code alone sees no difference.
  f.m.UpdateStartFailure = "tun_open_failed";
  EXPECT_EQ(
      f.Do(Req("POST", "/v1/update", kRoot, api::Marshal(u))).Body,
      "{\"code\":\"update_unavailable\",\"core_start_failure\":\"tun_open_failed\",\"error\":\"guardian "
      "operation failed\"}\n");
}

// A down with reason=upgrade is a maintenance stop: the Manager is told so and Desired stays "on".
// Any other down turns Desired "off".
TEST(Mutations, DownReasonAndDesiredActor) {
  Fixture f;
  // The time has a fraction of 0.75 s so that the published value shows how it is cut: 10:04:05.75
  // becomes 10:04:05, not 10:04:06.
  base::Time at = base::ParseRFC3339("2026-12-09T10:04:05.75Z").value();
  f.opt.Now = [&] { return at; };
  EXPECT_EQ(f.Do(Req("POST", "/v1/up", kRoot)).Status, 200);
  Response r = f.Do(Req("POST", "/v1/down?reason=upgrade", kOwner));
  ASSERT_EQ(r.Status, 200);
  EXPECT_TRUE(f.m.LastDown.MaintenanceStop);
  EXPECT_EQ(f.m.Status().Desired, "on");
  auto st = api::UnmarshalValue<api::Status>(r.Body);
  ASSERT_TRUE(st.ok());
  // Root switched on and the owner asked for the maintenance stop. The later caller is named,
  // although Desired itself did not change.
  EXPECT_EQ(st->DesiredChangedBy, "owner");
  EXPECT_EQ(st->DesiredChangedAt, "2026-12-09T10:04:05Z");
  // The reason is compared with case: "Upgrade" is no maintenance stop but an ordinary down.
  EXPECT_EQ(f.Do(Req("POST", "/v1/down?reason=Upgrade", kOwner)).Status, 200);
  EXPECT_FALSE(f.m.LastDown.MaintenanceStop);
  EXPECT_EQ(f.m.Status().Desired, "off");
  // A fresh API (a Guardian restart) names no actor.
  LocalAPI again(ControllersOf(f.m), f.opt);
  Request s = Req("GET", "/v1/status");
  EXPECT_EQ(again.Serve(s).Body.find("desired_changed"), std::string::npos);
}

TEST(Bodies, StrictDecodingRefusesWhatLenientWouldTake) {
  Fixture f;
  const std::string migrate = R"({"gateway":"192.168.1.1","server_bypass":["203.0.113.7/32"]})";
  EXPECT_EQ(f.Do(Req("POST", "/v1/migrate", kRoot, migrate)).Status, 200);
  EXPECT_EQ(f.m.Migrated.ServerBypass, std::vector<std::string>{"203.0.113.7/32"});
  for (const std::string& bad : std::vector<std::string>{
           migrate + migrate, migrate + " x", R"({"gateway":"192.168.1.1","x":1})",
           R"({"gateway":"0.0.0.0","server_bypass":["203.0.113.7/32"]})", std::string("{")})
    EXPECT_EQ(f.Do(Req("POST", "/v1/migrate", kRoot, bad)).Body,
              "{\"error\":\"invalid migration metadata\"}\n")
        << bad;
  // Whitespace after the value is the one thing allowed to follow it.
  EXPECT_EQ(f.Do(Req("POST", "/v1/migrate", kRoot, migrate + "\n\t ")).Status, 200);

  std::string big = R"({"transaction_id":"tx-1","from_version":"a","to_version":"b","asset_sha256":")" +
                    std::string(64, 'a') + R"(","package_path":"C:\\p"})";
  // Pads a valid request to 65537 bytes. After the pop_back below it is 65536 bytes long and
  // decodes; the 500 then comes from the update itself, where a decoding failure would have given
  // 400.
  big += std::string(64 * 1024 + 1 - big.size(), ' ');
  EXPECT_EQ(f.Do(Req("POST", "/v1/update", kRoot, big)).Body, "{\"error\":\"invalid update metadata\"}\n");
  big.pop_back();  // exactly the limit decodes
  EXPECT_EQ(f.Do(Req("POST", "/v1/update", kRoot, big)).Status, 500);

  EXPECT_EQ(f.Do(Req("POST", "/v1/recoveries", kOwner, R"({"reason":"manual","extra":true})")).Body,
            "{\"error\":\"invalid recovery metadata\"}\n");
  // The recovery reason is matched with case, so "Manual" is refused where "manual" is taken.
  EXPECT_EQ(f.Do(Req("POST", "/v1/recoveries", kOwner, R"({"reason":"Manual"})")).Status, 400);
}

// The reason is trimmed before it reaches the Manager, and the accepted snapshot is answered with
// 202 and without any detail field.
TEST(Recoveries, AcceptedSnapshotIsRedacted) {
  Fixture f;
  Response r = f.Do(Req("POST", "/v1/recoveries", kOwner, R"({"reason":" manual "})"));
  EXPECT_EQ(r.Status, 202);
  EXPECT_EQ(f.m.RecoveryReason, "manual");
  EXPECT_EQ(r.Body.find("detail"), std::string::npos) << r.Body;
  // The shutdown error is wrapped, so it has to be recognised through the wrapping. It gets a
  // sentence of its own, while an unknown error such as "queue full" ends in a plain 500.
  f.m.RecoveryErr = base::Wrap(ErrPathRecoveryShuttingDown, "request");
  EXPECT_EQ(f.Do(Req("POST", "/v1/recoveries", kOwner, R"({"reason":"manual"})")).Body,
            "{\"error\":\"guardian is shutting down\"}\n");
  f.m.RecoveryErr = base::New("queue full");
  EXPECT_EQ(f.Do(Req("POST", "/v1/recoveries", kOwner, R"({"reason":"manual"})")).Status, 500);
}

// Runs a long poll and a blocked up at the same time, then begins the shutdown. The poll must
// return, the running up must be allowed to finish, and a new mutation must be refused.
TEST(Shutdown, GateRefusesAndLongPollsReturn) {
  Fixture f;
  // This call also builds the API on the main thread, before the threads below share the fixture.
  uint64_t gen = f.API().ObservableStatus().StatusGeneration;
  Request first = Req("GET", "/v1/status");
  // The wait number is taken from a served answer, as a client would do it. A poll on any older
  // number would be answered at once and would not be parked when the shutdown comes.
  gen = api::UnmarshalValue<api::Status>(f.Do(first).Body)->StatusGeneration;
  std::atomic<bool> returned{false};
  std::thread poll([&] {
    f.Do(Req("GET", base::Sprintf("/v1/status?wait=%d&timeout=25", gen)));
    returned = true;
  });
  // Gives the poll time to park. If it had already returned, the shutdown would have nothing to
  // wake.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);

  // A running mutation is waited for; new ones are refused.
  f.m.BlockUp = true;
  std::thread up([&] { EXPECT_EQ(f.Do(Req("POST", "/v1/up", kOwner)).Status, 200); });
  // Returns once the up is inside the fake Manager. Without it the shutdown could win the race,
  // and the up would be refused instead of waited for.
  f.m.WaitEntered();
  f.API().BeginRecoveryShutdown();
  EXPECT_TRUE(f.m.RecoveryShutdown);
  // Capture has to start before the refused request, because the log line is looked for
  // afterwards.
  base::LogCaptureStart();
  f.API().BeginShutdown();
  poll.join();
  EXPECT_TRUE(returned);
  Response refused = f.Do(Req("POST", "/v1/down", kOwner));
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "{\"error\":\"guardian is shutting down\"}\n");
  EXPECT_NE(base::LogCaptureTake().find(
                "guardian_mutation_result endpoint=/v1/down uid=65533 outcome=refused reason=shutting_down"),
            std::string::npos);
  // The up is still blocked, so the wait must end with an error when its 100 ms are over. Error is
  // true when something failed, which is why the same call is expected false after Release.
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  EXPECT_TRUE(f.API().WaitForMutations(short_ctx));  // still running
  f.m.Release();
  up.join();
  // This wait has no deadline. If a finished mutation were not counted down, the test would hang
  // here instead of passing.
  EXPECT_FALSE(f.API().WaitForMutations(base::Context::Background()));
  EXPECT_EQ(f.Do(Req("GET", "/v1/status")).Status, 200);  // reading goes on
}

// Room for a loaded machine under the sanitizers on the long poll's bounds below, each still
// far inside the 20 s or 25 s wait it tells an answer apart from.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kLoaded = 5s;
#else
constexpr auto kLoaded = 0s;
#endif

TEST(LongPoll, WaitsWakesAndClamps) {
  Fixture f;
  auto gen_of = [](const Response& r) { return api::UnmarshalValue<api::Status>(r.Body)->StatusGeneration; };
  uint64_t gen = gen_of(f.Do(Req("GET", "/v1/status")));

  // Measures one request on the steady clock, which a change of the system time does not disturb.
  // It asks as a stranger, since status is open to every caller.
  auto timed = [&](const std::string& target) {
    auto start = std::chrono::steady_clock::now();
    Response r = f.Do(Req("GET", target, kOther));
    return std::make_pair(std::chrono::steady_clock::now() - start, r);
  };
  // A timeout of 0 is raised to 1 s, and nothing changes meanwhile, so the answer comes after
  // about a second with the same generation. The lower bound of 900 ms leaves room for timer
  // error.
  auto [waited, r1] = timed(base::Sprintf("/v1/status?wait=%d&timeout=0", gen));
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2500ms + kLoaded);
  EXPECT_EQ(gen_of(r1), gen);
  // A wait that is no number, or a generation other than the current one, does not park the
  // request; it is answered at once. Here gen + 7 lies ahead of anything the server has published.
  EXPECT_LT(timed("/v1/status?wait=abc").first, 500ms + kLoaded);
  EXPECT_LT(timed(base::Sprintf("/v1/status?wait=%d", gen + 7)).first, 500ms + kLoaded);

  // A successful up wakes every waiter with the new generation.
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // A waiter that starts late still counts. Its number is then out of date, so it is answered
      // directly with the newer generation.
      if (gen_of(f.Do(Req("GET", base::Sprintf("/v1/status?wait=%d&timeout=20", gen), kOther))) > gen) ++woke;
    });
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.Do(Req("POST", "/v1/up", kOwner)).Status, 200);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s + kLoaded);

  // The waiter's own end (its caller left) ends the wait too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // After the up, gen + 1 is expected to be the current generation. Any other number would be
  // answered at once, and the cancel below would have no wait to end.
  Request leaving = Req("GET", base::Sprintf("/v1/status?wait=%d&timeout=20", gen + 1));
  leaving.Ctx = ctx;
  std::thread t([&] { f.API().Serve(leaving); });
  std::this_thread::sleep_for(100ms);
  start = std::chrono::steady_clock::now();
  cancel({});
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + kLoaded);

  // A change that nothing announces is still seen by the periodic recomputation.
  gen = gen_of(f.Do(Req("GET", "/v1/status")));
  start = std::chrono::steady_clock::now();
  std::thread quiet(
      [&] { EXPECT_GT(gen_of(f.Do(Req("GET", base::Sprintf("/v1/status?wait=%d&timeout=25", gen)))), gen); });
  std::this_thread::sleep_for(100ms);
  // Changes the fake Manager directly, behind the API's back, so no mutation wakes the poll. An
  // answer within 4 s, far below the 25 s timeout, must come from the recomputation.
  f.m.SetDesired("off");
  quiet.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s + kLoaded);

  // The result lies between 1 and 25 seconds: 100 comes down to 25, while 0 and -3 go up to 1. A
  // missing or unreadable number gives the full 25.
  for (auto [q, want] : std::vector<std::pair<const char*, int>>{{"", 25},
                                                                 {"timeout=0", 1},
                                                                 {"timeout=100", 25},
                                                                 {"timeout=abc", 25},
                                                                 {"timeout=7", 7},
                                                                 {"timeout=-3", 1}}) {
    Request r = Req("GET", std::string("/v1/status?") + q);
    EXPECT_EQ(ParseWatchTimeout(r), std::chrono::seconds(want)) << q;
  }
}

// The clock is a variable the test moves. Two requests within the hour cost one check. At 61
// minutes the stored answer has expired, and each of the two failing requests checks again, which
// makes three.
TEST(UpdateCheck, CachedForAnHourFailuresRetried) {
  Fixture f;
  base::Time now = std::chrono::system_clock::now();
  f.opt.Now = [&] { return now; };
  bool fail = false;
  f.opt.UpdateCheck = [&](const base::Context&) -> base::Result<api::UpdateAvailability> {
    ++f.checks;
    if (fail) return base::New("release feed unreachable");
    return api::UpdateAvailability{"v0.5.22", "v0.5.23", true, true};
  };
  EXPECT_EQ(f.Do(Req("GET", "/v1/update-check", kOwner)).Body,
            "{\"current\":\"v0.5.22\",\"latest\":\"v0.5.23\",\"available\":true,\"verified\":true}\n");
  EXPECT_EQ(f.Do(Req("GET", "/v1/update-check", kOwner)).Status, 200);
  EXPECT_EQ(f.checks, 1);
  now += std::chrono::minutes(61);
  fail = true;
  base::LogCaptureStart();
  EXPECT_EQ(f.Do(Req("GET", "/v1/update-check", kOwner)).Body, "{\"error\":\"update check unavailable\"}\n");
  // The cause goes to the log, while the client just reads that the check is unavailable.
  EXPECT_NE(base::LogCaptureTake().find("guardian_update_check_failed err=release feed unreachable"),
            std::string::npos);
  EXPECT_EQ(f.Do(Req("GET", "/v1/update-check", kOwner)).Status, 503);
  EXPECT_EQ(f.checks, 3);
}

TEST(ObservableStatus, RecoveryCoreAndDisplay) {
  Fixture f;
  api::CoreRuntime healthy;
  healthy.Reachable = healthy.TunnelHealthy = healthy.RoutesInstalled = healthy.DNSListening = true;
  std::optional<api::CoreRuntime> core = healthy;
  // Reads core by reference on each call, so the lines below steer the next status by changing
  // that variable. An empty core makes the hook fail, as an unreachable Core would.
  f.opt.CoreRuntime = [&](const base::Context&) -> base::Result<api::CoreRuntime> {
    if (!core) return base::New("dial qv.sock: refused");
    return *core;
  };
  f.opt.CoreOutlivesGuardian = true;
  f.m.SetProtected();
  f.m.Recovery.RecoveryID = "recovery-1";
  f.m.Recovery.State = "failed";
  f.m.Recovery.LastErrorCode = "internal_detail_code";
  f.m.Recovery.Detail = "secret";

  // A failed recovery that a fully healthy Core superseded is retired.
  api::Status s = f.API().ObservableStatus();
  EXPECT_EQ(s.ProtectionState, "protected");
  EXPECT_EQ(s.Recovery.State, "idle");
  // Computing the status has a side effect here: the superseded recovery is retired in the Manager
  // by its ID, not merely hidden from the answer.
  EXPECT_EQ(f.m.Retired, "recovery-1");
  EXPECT_EQ(s.Display, "protected");
  EXPECT_EQ(s.GuardianVersion, "v0.5.22");
  EXPECT_EQ(s.Capabilities->back(), "core_outlives_guardian");

  // Without routes it stands: blocked, redacted.
  core->RoutesInstalled = false;
  // The failure is set up afresh because the first status retired it. This time one missing flag,
  // the routes, is enough to keep it standing.
  f.m.Recovery.State = "failed";
  f.m.Recovery.LastErrorCode = "internal_detail_code";
  f.m.Recovery.Detail = "secret";
  s = f.API().ObservableStatus();
  EXPECT_EQ(s.ProtectionState, "blocked");
  // The internal code is replaced by the general recovery_failed, and the detail is emptied,
  // before the status leaves the Guardian.
  EXPECT_EQ(s.Recovery.LastErrorCode, "recovery_failed");
  EXPECT_EQ(s.Recovery.Detail, "");
  EXPECT_EQ(s.Display, "blocked");

  f.m.Recovery.State = "running";
  s = f.API().ObservableStatus();
  EXPECT_EQ(s.ProtectionState, "recovering");
  EXPECT_EQ(s.Display, "reconnecting");

  f.m.Recovery.State = "idle";
  // A Core that does not answer is still published, with Reachable false, so a reader can tell it
  // from a status that has no Core section.
  core.reset();  // the Core does not answer
  s = f.API().ObservableStatus();
  ASSERT_TRUE(s.Core.has_value());
  EXPECT_FALSE(s.Core->Reachable);
  EXPECT_EQ(s.Display, "core_unavailable");

  // The published intent decides both Desired and the maintenance hold in the next status.
  f.m.Intent = PublishedIntent{"off", api::MaintenanceHoldStatus{"upgrade", base::ZeroTime()}};
  s = f.API().ObservableStatus();
  EXPECT_EQ(s.Desired, "off");
  ASSERT_TRUE(s.MaintenanceHold.has_value());
  EXPECT_EQ(s.MaintenanceHold->Reason, "upgrade");
}

// A restart needs the first argument true and a target version that is neither blank nor equal to
// the running one. Surrounding spaces do not count: "v1 " and " v1" are the same version.
TEST(Update, RestartDecision) {
  EXPECT_FALSE(RestartAfterCommittedUpdate(false, "v1", "v2"));
  EXPECT_FALSE(RestartAfterCommittedUpdate(true, "v1", "  "));
  EXPECT_FALSE(RestartAfterCommittedUpdate(true, "v1 ", " v1"));
  EXPECT_TRUE(RestartAfterCommittedUpdate(true, "v1", "v2"));
}

}  // namespace
}  // namespace qv::localapi

namespace qv::localapi {
namespace {

// The console's pairing start: root only (an unidentified caller is no root), its body, and each
// refusal of the pairing hook by its code.
TEST(RouterPairRoute, ChecksAndAnswers) {
  Fixture f;
  std::string code = "pair_busy";
  // The hook answers according to code, which the test changes between requests. "other" gives an
  // error without a code, and the router_id depends on the role, so the last answer shows that the
  // role reached the hook.
  f.opt.RouterPair = [&](const std::string& role) -> base::Result<api::RouterConsolePair> {
    if (code.empty()) return api::RouterConsolePair{"012345", 120, role == "viewer" ? "vvvvvvvvvvvvvvvv" : "mmmmmmmmmmmmmmmm"};
    if (code == "other") return base::New("random source failed");
    return base::NewCoded(code, "refused");
  };
  EXPECT_EQ(f.Do(Req("POST", "/v1/router/pair", kUnread, R"({"role":"manager"})")).Body,
            "{\"code\":\"router_pair_requires_root\"}\n");
  // While code is pair_busy, a request that reached the hook would answer 409. The 400 here and on
  // the next line therefore comes from the body check.
  EXPECT_EQ(f.Do(Req("POST", "/v1/router/pair", kRoot, R"({"role":"manager","x":1})")).Status, 400);
  EXPECT_EQ(f.Do(Req("POST", "/v1/router/pair", kRoot, std::string(1025, ' '))).Status, 400);
  // Each coded refusal keeps its code in the body and gets its own status. The uncoded error
  // becomes lan_internal with 500, and its text stays out of the answer.
  for (auto [c, status] : std::vector<std::pair<std::string, int>>{
           {"pair_busy", 409}, {"pair_locked", 429}, {"lan_bad_request", 400}, {"other", 500}}) {
    code = c;
    auto r = f.Do(Req("POST", "/v1/router/pair", kRoot, R"({"role":"manager"})"));
    EXPECT_EQ(r.Status, status) << c;
    EXPECT_EQ(r.Body, "{\"code\":\"" + (c == "other" ? std::string("lan_internal") : c) + "\"}\n");
  }
  code = "";
  auto ok = f.Do(Req("POST", "/v1/router/pair", kRoot, R"({"role":"viewer"})"));
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, R"({"code":"012345","expires_in":120,"router_id":"vvvvvvvvvvvvvvvv"})" "\n");
}

}  // namespace
}  // namespace qv::localapi
