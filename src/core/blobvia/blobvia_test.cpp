// The relay end to end: a control server on a socket of its own, the run's real transport
// builder starting the fixture transport (a real SOCKS5 port), and a blob store of the
// test's own on loopback that is reached only through that port.
#include "core/blobvia/blobvia.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/log.h"
#include "core/blobvia/blobstore_testing.h"
#include "core/coreapi/unix_http.h"
#include "core/supervisor/transport.h"
#include "support/testpeers.h"

namespace qv::blobvia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using coreapi::BlobViaRequest;

const std::string kLink = "ss://aes-128-gcm:pw@127.0.0.1:8388";

// Formats n as 32 lower-case hex digits, padded with zeros; the buffer's 33rd byte holds the
// terminator. ID(1) is 31 zeros and a 1, ID(10) ends in "a".
std::string ID(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// An engine that reports itself armed whatever is called on it, which stands for a change still
// waiting to be committed or rolled back.
class armedEngine final : public control::Engine {
 public:
  base::Error Arm(std::function<base::Error()>, std::function<base::Error()>) override { return {}; }
  base::Error Commit() override { return {}; }
  base::Error Rollback() override { return {}; }
  std::string State() const override { return "armed"; }
};

// Counts how often a re-capture was asked for and, apart from that, how often the resulting change
// was applied. The two differ when a change is prepared but never applied. The changes hold a bare
// pointer to this object, so it has to outlive them.
class recordingMutator final : public control::Mutator {
 public:
  std::atomic<int> rehijacks{0}, applied{0};
  base::Error applyErr;
  base::Error Reconnect(const base::Context&) override { return {}; }
  base::Result<control::Change> Rehijack(const base::Context&) override {
    ++rehijacks;
    control::Change c;
    c.Apply = [this] {
      ++applied;
      // Read when the change is applied, so a test can make a later relay fail by setting applyErr
      // between calls.
      return applyErr;
    };
    c.Undo = [] { return base::Error{}; };
    return c;
  }
  base::Result<control::Change> SetServer(const base::Context&, const std::string&,
                                          const std::string&) override {
    // A relay has no reason to change server or transport, so reaching this or the next method
    // surfaces as an error.
    return base::New("unused");
  }
  base::Result<control::Change> SetTransport(const base::Context&, const std::string&) override {
    return base::New("unused");
  }
};

// Wires a real control server, runner and transport builder to a fake transport program and a
// local store. SetUp only fills in deps; the runner copies them in Start, so a test has to change
// deps before calling Start.
class BlobViaRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a string literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/qv-blobvia-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    cfg.DataDir = root + "/data";
    // QV_BINARY_DIR must be set in the environment and point at the build tree that holds the
    // fixture program.
    cfg.SingboxBin =
        std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_transport/fake_transport";
    opts.Probe = "127.0.0.1:" + std::to_string(echo.tcp_port());
    builder = supervisor::NewRunTunnelBuilder(cfg, opts);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    runCtx = c;
    cancelRun = cancel;
    deps.Base = runCtx;
    // The lambda holds its own shared_ptr to the builder, so the builder lives as long as any copy
    // of deps, the runner's included.
    deps.Build = [b = builder](const std::string& link, const std::string& name, bool wantPrivate) {
      return (*b)(link, name, wantPrivate);
    };
    deps.CurrentLinks = [] {
      return std::make_pair(std::string("trojan://pw@main.example:443"), std::string());
    };
    deps.WaitHealthy = supervisor::WaitTunnelHealthy;
    // Replaces the fixed store address, so the relay reaches this test's store on whatever port it
    // was given.
    deps.StoreAddr = store.Addr();
    // The tests read the captured log, since the cause of a failure appears there and not in the
    // answer.
    base::LogCaptureStart();
  }
  // The order matters: the server goes first so that no new request comes in, then the runner
  // stops its transport, and the directory they used is removed last. FAKE_MODE is cleared because
  // the environment is shared with later tests in the same process.
  void TearDown() override {
    server.reset();
    if (runner) runner->Close();
    cancelRun({});
    base::LogCaptureTake();
    unsetenv("FAKE_MODE");
    fs::remove_all(root);
  }
  // Builds a new runner from deps as they are now. The server and the fixture share it, which lets
  // a test or TearDown close the runner directly.
  void Start(control::Options o = {}) {
    runner = std::make_shared<BlobViaRunner>(deps);
    o.SocketPath = root + "/qv.sock";
    o.OwnerUID = geteuid();
    o.BlobVia = runner;
    auto s = control::Server::Serve({}, std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }
  base::Result<coreapi::BlobViaResponse> Call(const BlobViaRequest& r) {
    return coreapi::BlobVia({}, root + "/qv.sock", r);
  }
  // Posts a body as it stands, going round the request checks in coreapi::BlobVia, and returns the
  // HTTP status with the unparsed answer. When the exchange itself fails, the status is 0 and the
  // string holds the error text.
  std::pair<int, std::string> Raw(const std::string& body) {
    auto r = coreapi::internal::UnixHttp({}, root + "/qv.sock", "POST", "/v0/blob-via", "application/json",
                                         body, 1s, 45s);
    if (!r.ok()) return {0, r.error().Message()};
    return {r->Status, r->Body};
  }
  static BlobViaRequest Single(std::string method, std::string id, std::string body = "") {
    BlobViaRequest r;
    r.Link = kLink;
    r.Method = std::move(method);
    r.ID = std::move(id);
    r.Body = std::move(body);
    return r;
  }
  // The client's wording for a refused relay, for example "the control plane /v0/blob-via returned
  // 502: blob_via_store_unreachable".
  static std::string Refusal(int status, const std::string& code) {
    return "the control plane /v0/blob-via returned " + std::to_string(status) + ": " + code;
  }
  // Do names its transports blobvia-1, blobvia-2 and so on, so a leftover file shows up by that
  // part of its name. The data directory has to exist, or the iterator throws.
  bool NoTransportFilesLeft() {
    for (const auto& e : fs::directory_iterator(cfg.DataDir))
      if (e.path().filename().string().find("blobvia") != std::string::npos) return false;
    return true;
  }

  std::string root;
  testpeers::EchoServer echo;
  testing::BlobStore store;
  config::Config cfg;
  supervisor::Options opts;
  std::shared_ptr<supervisor::RunTunnelBuilder> builder;
  base::Context runCtx;
  base::CancelFunc cancelRun;
  Deps deps;
  std::shared_ptr<BlobViaRunner> runner;
  std::unique_ptr<control::Server> server;
};

// Runs put, get and delete in turn, each over a transport of its own, and checks both the answer
// and the store's state.
TEST_F(BlobViaRelay, SingleRequestsReachTheStoreThroughATemporaryTransport) {
  Start();
  auto put = Call(Single("PUT", ID(1), "sealed record"));
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(put->Status, 204);
  EXPECT_EQ(store.Get(ID(1)), "sealed record");
  auto get = Call(Single("GET", ID(1)));
  ASSERT_TRUE(get.ok()) << get.error().Message();
  EXPECT_EQ(get->Status, 200);
  EXPECT_EQ(get->Body, "sealed record");
  // The store's own answers travel in status: a missing blob, and an empty blob it refuses.
  auto missing = Call(Single("GET", ID(2)));
  // The call succeeds although the blob is missing: the relay itself worked, and the store's 404
  // is only carried inside the response.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, "");
  auto empty = Call(Single("PUT", ID(3)));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Status, 400);
  auto del = Call(Single("DELETE", ID(1)));
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->Status, 204);
  EXPECT_FALSE(store.Has(ID(1)));

  // Five calls and exactly five request lines, in order: the relay neither retries nor sends
  // requests of its own.
  EXPECT_EQ(store.Requests(), (std::vector<std::string>{"PUT /v1/blob/" + ID(1), "GET /v1/blob/" + ID(1),
                                                        "GET /v1/blob/" + ID(2), "PUT /v1/blob/" + ID(3),
                                                        "DELETE /v1/blob/" + ID(1)}));
  auto log = base::LogCapturePeek();
  EXPECT_NE(log.find("blob_via_done method=PUT host=127.0.0.1 status=204"), std::string::npos) << log;
  EXPECT_NE(log.find("blob_via_done method=GET host=127.0.0.1 status=404"), std::string::npos) << log;
  // Each relay had a transport of its own, gone with its request.
  EXPECT_TRUE(NoTransportFilesLeft());
}

// Tests both sides of the limit: 524288 bytes come through whole, 524289 fail the request. Seed is
// needed because it goes past the store's own size check.
TEST_F(BlobViaRelay, ABlobLongerThanTheReadLimitIsNeverAnsweredAsRead) {
  Start();
  store.Seed(ID(1), std::string(kMaxBlobRead, 'a'));
  store.Seed(ID(2), std::string(kMaxBlobRead + 1, 'b'));
  auto whole = Call(Single("GET", ID(1)));
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->Body.size(), kMaxBlobRead);
  auto over = Call(Single("GET", ID(2)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), Refusal(502, "blob_via_store_unreachable"));
  EXPECT_NE(base::LogCapturePeek().find("blob_via_failed step=store host=127.0.0.1 err="), std::string::npos);
}

// The first 27 blobs come to 8,100,000 bytes, under the budget of 8,388,608. One more makes
// 8,400,000, so that item is read and then dropped.
TEST_F(BlobViaRelay, BatchBudgetMarksTheCrossingItemAndLaterOnes) {
  Start();
  // 27 blobs of 300,000 bytes fit in 8 MiB; with item 5 missing, item 28 brings the 28th.
  BlobViaRequest r;
  r.Link = kLink;
  r.Method = "GET";
  for (int i = 0; i < 30; ++i) {
    if (i != 5) store.Seed(ID(i), std::string(300000, static_cast<char>('a' + i % 26)));
    r.Items.push_back({ID(i), ""});
  }
  auto got = Call(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Status, 207);
  ASSERT_EQ(got->Items.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    const auto& it = got->Items[i];
    EXPECT_EQ(it.ID, ID(i));
    // The missing blob keeps the store's 404 and adds nothing to the total, which is why the
    // crossing moves from index 27 to index 28.
    if (i == 5) {
      EXPECT_EQ(it.Status, 404);
    } else if (i < 28) {
      EXPECT_EQ(it.Status, 200) << i;
      EXPECT_EQ(it.Body.size(), 300000u) << i;
    } else {
      EXPECT_EQ(it.Status, -1) << i;
      EXPECT_EQ(it.Body, "") << i;
    }
  }
  // The crossing item was read, the later ones never asked for.
  EXPECT_EQ(store.Requests().size(), 29u);
  EXPECT_NE(base::LogCapturePeek().find("blob_via_done method=GET host=127.0.0.1 items=30 ok=27"),
            std::string::npos);
}

// Covers the two ways a batch stops early, which leave different marks: -1 when the budget is used
// up, 0 when a store request fails.
TEST_F(BlobViaRelay, BatchWithASpentBudgetAndFailingStoreRequests) {
  deps.MaxBatchBytes = 10;
  Start();
  store.Seed(ID(1), "12345");
  store.Seed(ID(2), "67890");
  BlobViaRequest r;
  r.Link = kLink;
  r.Method = "GET";
  // ID(1) is asked for twice and gets two different results, so results have to be matched by
  // position and not by id.
  r.Items = {{ID(1), ""}, {ID(2), ""}, {ID(1), ""}};
  auto got = Call(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Items, (std::vector<coreapi::BlobItemResult>{
                            {ID(1), 200, "12345"}, {ID(2), 200, "67890"}, {ID(1), -1, ""}}));
  EXPECT_EQ(store.Requests().size(), 2u);  // the spent budget sends nothing more

  // The second store request fails: the first keeps its result, the rest stay at 0.
  store.answerOnly = 3;
  // The store has already answered the two reads above, so with a limit of three it answers the
  // PUT of ID(7) and hangs up on ID(8).
  BlobViaRequest put;
  put.Link = kLink;
  put.Method = "PUT";
  put.Items = {{ID(7), "x"}, {ID(8), "y"}, {ID(9), "z"}};
  got = Call(put);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Items,
            (std::vector<coreapi::BlobItemResult>{{ID(7), 204, ""}, {ID(8), 0, ""}, {ID(9), 0, ""}}));
  // The log counts items from 1, so index 1 of three appears as 2/3.
  EXPECT_NE(base::LogCapturePeek().find("blob_via_failed step=store method=PUT host=127.0.0.1 item=2/3 err="),
            std::string::npos);
  // When the first one fails, the whole relay does.
  got = Call(put);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), Refusal(502, "blob_via_store_unreachable"));
}

// Ids come back in the order of the requested prefixes, and within one prefix in the order the
// store gave.
TEST_F(BlobViaRelay, ListsJoinPrefixesInOrderAndOlderStoresAreNamed) {
  Start();
  // Seeding order decides the result: the "aaaaaaaabb" id goes in after this one, so the store
  // lists it first. The "bbbbbbbb" id matches neither prefix and must not appear.
  store.Seed("aaaaaaaa" + std::string(24, '1'), "x");
  store.Seed("aaaaaaaabb" + std::string(22, '2'), "y");
  store.Seed("bbbbbbbb" + std::string(24, '3'), "z");
  BlobViaRequest l;
  l.Link = kLink;
  l.Method = "LIST";
  l.Prefixes = {"aaaaaaaabb", "aaaaaaaa"};
  auto got = Call(l);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Status, 200);
  // The shared id comes twice; each list is the store's own order, newest first.
  EXPECT_EQ(got->IDs, (std::vector<std::string>{"aaaaaaaabb" + std::string(22, '2'),
                                                "aaaaaaaabb" + std::string(22, '2'),
                                                "aaaaaaaa" + std::string(24, '1')}));
  // Each prefix logs its own count; this line belongs to "aaaaaaaa", which matches two ids, while
  // "aaaaaaaabb" matched one.
  EXPECT_NE(base::LogCapturePeek().find("blob_via_done method=LIST host=127.0.0.1 ids=2"), std::string::npos);

  // An answer of 200 with a body that is no list has to fail the relay, or it would pass for an
  // empty store.
  store.garbageList = true;
  EXPECT_EQ(Call(l).error().Message(), Refusal(502, "blob_via_store_unreachable"));
  EXPECT_NE(base::LogCapturePeek().find(
                "blob_via_failed step=store method=LIST host=127.0.0.1 err=unreadable list"),
            std::string::npos);
  store.garbageList = false;
  store.noList = true;
  // Seen raw, the relay's own HTTP status is 200 and the store's 404 travels in the JSON. The next
  // call shows the client turning that same answer into ErrBlobListUnsupported.
  auto raw = Raw(coreapi::BlobViaRequestJSON(l));
  EXPECT_EQ(raw.first, 200);
  EXPECT_EQ(raw.second, "{\"status\":404}\n");
  EXPECT_TRUE(base::Is(Call(l).error(), coreapi::ErrBlobListUnsupported));
}

// Bad requests are caught on both sides: the client refuses to send the 65 prefixes, and the
// server, reached through Raw, answers 400. The store must see none of them.
TEST_F(BlobViaRelay, RequestsTheRelayRefuses) {
  Start();
  BlobViaRequest l;
  l.Link = kLink;
  l.Method = "LIST";
  l.Prefixes.assign(65, "abcdef01");
  EXPECT_TRUE(base::Is(Call(l).error(), coreapi::ErrBlobViaMalformed));
  // One body for every case, trailing newline included, so the answer does not tell which rule was
  // broken.
  const std::string bad = R"({"status":"error","error":"blob_via_bad_request"})"
                          "\n";
  struct Case {
    const char* name;
    std::string body;
  };
  // In the last case the extra 4 characters bring the body field alone over 4 MiB while keeping
  // its length a multiple of four, so its base64 length is not what is wrong.
  const Case cases[] = {
      {"65 prefixes", coreapi::BlobViaRequestJSON(l)},
      {"7-digit prefix", R"({"link":"ss://x","method":"LIST","prefix":"abcdef0"})"},
      {"get items with bodies",
       R"({"link":"ss://x","method":"GET","items":[{"id":")" + ID(1) + R"(","body":"eA=="}]})"},
      {"put items and id", R"({"link":"ss://x","method":"PUT","id":")" + ID(1) + R"(","items":[{"id":")" +
                               ID(1) + R"(","body":"eA=="}]})"},
      {"not json", "{"},
      {"over 4 MiB", R"({"link":"ss://x","method":"PUT","id":")" + ID(1) + R"(","body":")" +
                         std::string((size_t{4} << 20) + 4, 'A') + "\"}"},
  };
  for (const auto& c : cases) {
    auto a = Raw(c.body);
    EXPECT_EQ(a.first, 400) << c.name;
    EXPECT_EQ(a.second, bad) << c.name;
  }
  EXPECT_TRUE(store.Requests().empty());
}

// Shows that a second relay is turned away at once while the first waits for health, and that a
// transport which never comes up is stopped and leaves no files.
TEST_F(BlobViaRelay, OneRelayAtATimeAndAnUnhealthyTransport) {
  // Shortened from the default 20 s, because the first relay uses up the whole timeout.
  deps.HealthTimeout = 3s;
  Start();
  // Set before the first call, so that the transport program started for it inherits the value.
  setenv("FAKE_MODE", "never", 1);
  // Call blocks until the relay is answered, so the first one needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return Call(Single("GET", ID(1))); });
  // The first relay holds the slot while its transport never comes up.
  for (int i = 0; i < 200 && base::LogCapturePeek().find("blobvia-1") == std::string::npos &&
                  !fs::exists(cfg.DataDir + "/sing-box-ss.blobvia-1.json");
       ++i)
    std::this_thread::sleep_for(10ms);
  // The loop above gives up after about 2 s, inside the first relay's 3 s health wait, so the slot
  // is still taken when this call arrives.
  auto second = Call(Single("GET", ID(1)));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), coreapi::ErrBlobViaBusy));
  EXPECT_EQ(second.error().Message(),
            Refusal(409, "blob_via_busy") + ": " + coreapi::ErrBlobViaBusy.Message());
  auto r = first.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), Refusal(502, "blob_via_tunnel_unhealthy"));
  EXPECT_NE(base::LogCapturePeek().find("blob_via_failed step=health host=127.0.0.1"), std::string::npos);
  EXPECT_TRUE(NoTransportFilesLeft());
  EXPECT_TRUE(store.Requests().empty());
}

// Follows the step that comes before a relay: refresh the bypass with every link involved, and
// re-capture only if that changed something. A failure in either part ends the request before the
// store is reached.
TEST_F(BlobViaRelay, TheBypassStepUnderTheControlLock) {
  auto mutator = std::make_shared<recordingMutator>();
  std::vector<std::vector<std::string>> refreshed;
  // The lambda below captures this by reference, so each assignment sets what the next relay gets:
  // true for changed, false for unchanged, or an error.
  base::Result<bool> refreshAnswer = true;
  control::Options o;
  o.Mutator = mutator;
  o.RefreshBypass = [&](const base::Context&, const std::vector<std::string>& links) {
    refreshed.push_back(links);
    return refreshAnswer;
  };
  Start(o);
  auto req = Single("PUT", ID(1), "x");
  req.UDP = "hy2://pw@127.0.0.1:8443";
  auto ok = Call(req);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(refreshed.size(), 1u);
  // The running main link comes first, then the request's link and its UDP link. The fixture's
  // empty UDP link is left out by CurrentLinks.
  EXPECT_EQ(refreshed[0], (std::vector<std::string>{"trojan://pw@main.example:443", kLink, req.UDP}));
  EXPECT_EQ(mutator->rehijacks.load(), 1);
  EXPECT_EQ(mutator->applied.load(), 1);

  // An unchanged bypass needs no re-capture.
  refreshAnswer = false;
  ASSERT_TRUE(Call(req).ok());
  EXPECT_EQ(mutator->rehijacks.load(), 1);

  refreshAnswer = base::Result<bool>(base::New("no address for the server"));
  EXPECT_EQ(Call(req).error().Message(), Refusal(502, "blob_via_bypass_failed"));
  EXPECT_NE(base::LogCapturePeek().find("blob_via_failed step=bypass host=127.0.0.1\n"), std::string::npos);

  // The refresh now reports a change again, so the re-capture is prepared and then fails when
  // applied. The answer has the same code as a failed refresh; only the logged step tells them
  // apart.
  refreshAnswer = true;
  mutator->applyErr = base::New("route add failed");
  EXPECT_EQ(Call(req).error().Message(), Refusal(502, "blob_via_bypass_failed"));
  EXPECT_NE(base::LogCapturePeek().find("blob_via_failed step=rehijack host=127.0.0.1 err=route add failed"),
            std::string::npos);
  // Four relays were sent; the two whose bypass step failed add no request.
  EXPECT_EQ(store.Requests().size(), 2u);  // only the relays whose bypass stood reached the store
}

// The refusal is a 409 with a code of its own, but callers can treat it as busy, since it matches
// the same ErrBlobViaBusy as a slot already taken.
TEST_F(BlobViaRelay, AnArmedChangeHoldsRelaysOff) {
  control::Options o;
  o.Engine = std::make_shared<armedEngine>();
  o.RefreshBypass = [](const base::Context&, const std::vector<std::string>&) {
    return base::Result<bool>(true);
  };
  Start(o);
  auto r = Call(Single("GET", ID(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), coreapi::ErrBlobViaBusy));
  EXPECT_EQ(r.error().Message(),
            Refusal(409, "blob_via_change_pending") + ": " + coreapi::ErrBlobViaBusy.Message());
}

// Drives the runner through a failed build, a close in the middle of a relay and a relay after the
// close. The two flags are captured by reference, so they can be switched after Start has copied
// deps.
TEST_F(BlobViaRelay, BuildFailuresAndTheTeardown) {
  bool closeWhileBuilding = false;
  std::string failBuild;
  deps.Build = [&, b = builder](const std::string& link, const std::string& name,
                                bool wantPrivate) -> base::Result<std::shared_ptr<tunnel::Tunnel>> {
    if (!failBuild.empty()) return base::New(failBuild);
    auto t = (*b)(link, name, wantPrivate);
    // Build runs between Do's first closed check and launch, so closing here lands exactly in that
    // gap, and it is launch that has to notice.
    if (closeWhileBuilding) runner->Close();
    return t;
  };
  Start();
  failBuild = "no such transport";
  // The builder's error text does not reach the caller, who sees the code alone.
  EXPECT_EQ(Call(Single("GET", ID(1))).error().Message(), Refusal(502, "blob_via_tunnel_failed"));
  EXPECT_NE(base::LogCapturePeek().find("blob_via_failed step=build host=127.0.0.1"), std::string::npos);
  failBuild.clear();
  // Closed between build and launch: the built transport is discarded, never started.
  closeWhileBuilding = true;
  EXPECT_EQ(Call(Single("GET", ID(1))).error().Message(), Refusal(503, "blob_via_unavailable"));
  EXPECT_TRUE(NoTransportFilesLeft());
  // The runner stays closed for good, so the next call is refused by Do's first check, before
  // Build is called. Its answer is the same as the one from launch.
  closeWhileBuilding = false;
  // After the teardown every relay is refused.
  EXPECT_EQ(Call(Single("GET", ID(1))).error().Message(), Refusal(503, "blob_via_unavailable"));
  EXPECT_TRUE(store.Requests().empty());
}

}  // namespace
}  // namespace qv::blobvia
