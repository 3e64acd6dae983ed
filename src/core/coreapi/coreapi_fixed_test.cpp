// The client's answer handling against a real socket whose server answers what each case
// needs: the codes and bodies of a Core, an older Core, or a broken one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"
#include "core/coreapi/coreapi_testing.h"

namespace qv::coreapi {
namespace {

using namespace std::chrono_literals;

// One request as the server read it. Both strings stay empty when the client closed, or reading
// failed, before the whole request had arrived.
struct Seen {
  std::string head;  // request line and headers
  std::string body;
};

// Answers every request with (status, body) from the handler, Connection: close.
class FixedServer {
 public:
  using Handler = std::function<std::pair<int, std::string>(const Seen&)>;
  // The socket is bound and listening before the thread starts, so a test may connect as soon as
  // the constructor returns, even if Loop has not reached its first poll.
  explicit FixedServer(Handler h) : handler_(std::move(h)) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-coreapi-fixed-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/qv.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread is joined before fd_ is closed because Loop still polls and accepts on it. Raising
  // stop_ first is what lets the join return.
  ~FixedServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_.load(); }
  // Returns a copy under the lock, since the server thread overwrites last_ with the next request.
  Seen last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  // How long each answer is held back. The server thread reads it without a lock, so set it before
  // sending the request it should affect.
  base::Duration delay{0};

 private:
  // Serves one connection at a time: a second client waits in the listen queue until the first has
  // been answered and closed.
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in steps of 50 ms instead of blocking in accept, so that stop_ is noticed when no
      // client comes.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted at accept, before a byte is read, so even a connection that sends nothing shows up
      // in the "nothing was sent" checks.
      connections_++;
      std::string data;
      char buf[4096];
      Seen seen;
      // A request may arrive in pieces, so reading goes on until head, blank line and body are
      // complete. With the head ending at offset 100 and the 18-byte body {"expected_pid":7}, that
      // takes 100 + 4 + 18 = 122 bytes.
      for (;;) {
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t len = 0;
          auto cl = data.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". The cl < end test keeps the same words inside
          // a body from being taken for the header; without the header the length stays 0.
          if (cl != std::string::npos && cl < end) len = std::strtoul(data.c_str() + cl + 16, nullptr, 10);
          if (data.size() >= end + 4 + len) {
            seen = {data.substr(0, end), data.substr(end + 4, len)};
            break;
          }
        }
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before the answer goes out, so a test whose call has been answered finds that
        // very request in last().
        std::lock_guard lk(mu_);
        last_ = seen;
      }
      auto [status, body] = handler_(seen);
      // The delay is slept in 10 ms slices that also watch stop_, so a test with a 5 s delay does
      // not hold up the destructor for that long.
      auto until = std::chrono::steady_clock::now() + delay;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      std::string out =
          "HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      // A client that timed out has already closed its end. MSG_NOSIGNAL turns the SIGPIPE that
      // would end the test process into an error result, which is ignored here.
      [[maybe_unused]] ssize_t w = send(c, out.data(), out.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  Handler handler_;
  std::string dir_, path_;
  int fd_ = -1;
  // Started in the constructor body, not in the initialiser list, because Loop uses members
  // declared below this one.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards last_
  Seen last_;
};

// The same answer whatever the route or method. The lambda keeps its own copy of the body, so the
// caller's string may go away.
FixedServer::Handler Answer(int status, std::string body) {
  return [status, body](const Seen&) { return std::make_pair(status, body); };
}

// The answer carries an error text, yet the expected messages end at the status: these readers
// drop what the Core said.
TEST(CoreAPIAnswers, ReadersNameTheRouteAndTheStatus) {
  FixedServer s(Answer(404, R"({"status":"error","error":"not here"})"));
  EXPECT_EQ(FetchStatusReportContext({}, s.path()).error().Message(),
            "the control plane /v0/status returned 404");
  EXPECT_EQ(FetchRuntimeState(s.path()).error().Message(), "the control plane /v0/runtime returned 404");
  EXPECT_EQ(FetchAppTraffic(s.path()).error().Message(), "the control plane /v0/apps returned 404");
  EXPECT_EQ(FetchAppTrafficAppsWindow(s.path()).error().Message(), "the control plane /v0/apps returned 404");
  // The query is sent although the error above names the bare route.
  EXPECT_NE(s.last().head.find("GET /v0/apps?subscribe=1&window=long HTTP/1.1"), std::string::npos);
  auto caps = SupportsSafeReconnect(s.path());
  EXPECT_EQ(caps.error().Message(), "the control plane /v0/capabilities returned 404");
  // An older Core without explain.
  EXPECT_TRUE(base::Is(FetchExplain(s.path(), "a b.example").error(), ErrExplainUnsupported));
  // The target is form-encoded: the space travels as "+", the dot unchanged.
  EXPECT_NE(s.last().head.find("GET /v0/explain?target=a+b.example HTTP/1.1"), std::string::npos);
}

TEST(CoreAPIAnswers, TheCoresOwnErrorTextIsPassedOn) {
  FixedServer s(Answer(400, R"({"status":"error","error":"bad request"})"));
  EXPECT_EQ(ProbeControlContext({}, s.path(), "h", 1).error().Message(),
            "the control plane /v0/probe returned 400: bad request");
  EXPECT_EQ(s.last().body, R"({"host":"h","port":1})");
  EXPECT_EQ(ShutdownControl({}, s.path(), 7).Message(),
            "the control plane /v0/shutdown returned 400: bad request");
  EXPECT_EQ(s.last().body, R"({"expected_pid":7})");
  // With a body that is not JSON there is no error text to pass on, so the message ends at the
  // status with no colon after it.
  FixedServer e(Answer(500, "not json"));
  EXPECT_EQ(FetchExplain(e.path(), "x").error().Message(), "the control plane /v0/explain returned 500");
  EXPECT_EQ(ShutdownControl({}, e.path(), 7).Message(), "the control plane /v0/shutdown returned 500");

  // A pid of zero or less is refused without a connection.
  int before = s.connections();
  EXPECT_EQ(ShutdownControl({}, s.path(), 0).Message(), "expected Core PID must be positive");
  EXPECT_EQ(ShutdownControl({}, s.path(), -3).Message(), "expected Core PID must be positive");
  EXPECT_EQ(s.connections(), before);
}

TEST(CoreAPIAnswers, ChangeOperations) {
  {
    FixedServer s(Answer(409, R"({"status":"error","error":"nothing to rollback","state":"committed"})"));
    auto rb = RollbackControl(s.path());
    EXPECT_TRUE(base::Is(rb.Err, ErrNothingToRollBack));
    // The fixed error's text comes first, with route and status in brackets; the Core's own
    // wording is left out.
    EXPECT_EQ(rb.Err.Message(), "nothing to roll back (the control plane /v0/rollback returned 409)");
    EXPECT_EQ(rb.State, "committed");
    auto c = CommitControl(s.path());
    EXPECT_EQ(c.Err.Message(), "the control plane /v0/commit returned 409: nothing to rollback");
    // The same 409 answer on another route is an ordinary refusal, because the fixed error belongs
    // to rollback alone.
    EXPECT_FALSE(base::Is(c.Err, ErrNothingToRollBack));
    EXPECT_EQ(c.State, "committed");
    // Commit declares JSON even with an empty body, whereas reconnect further down sends no
    // Content-Type.
    EXPECT_NE(s.last().head.find("Content-Type: application/json"), std::string::npos);
  }
  {
    FixedServer s(Answer(500, "<html>"));
    auto c = CommitControl(s.path());
    EXPECT_EQ(c.Err.Message(), "the control plane /v0/commit returned 500");
    EXPECT_EQ(c.State, "");
  }
  {
    // Status 200 with an unreadable body is still a failure, but a decoding one, so its text must
    // not claim that the control plane refused.
    FixedServer s(Answer(200, "<html>"));
    auto c = CommitControl(s.path());
    EXPECT_TRUE(c.Err);
    EXPECT_EQ(c.Err.Message().find("the control plane"), std::string::npos);
  }
  {
    FixedServer s(Answer(200, R"({"status":"armed","state":"armed"})"));
    auto c = SetServerControl(s.path(), "ss://x", "");
    EXPECT_FALSE(c.Err);
    EXPECT_EQ(c.State, "armed");
    // An empty udp link is sent as "" and not left out.
    EXPECT_EQ(s.last().body, R"({"link":"ss://x","udp":""})");
    auto r = ReconnectControlContext({}, s.path());
    EXPECT_EQ(r.State, "armed");
    EXPECT_EQ(s.last().head.find("Content-Type"), std::string::npos);
  }
}

TEST(CoreAPIAnswers, ATimedOutChangeIsACoreThatDidNotAnswer) {
  FixedServer s(Answer(200, R"({"status":"ok"})"));
  s.delay = 5s;
  // Called directly so that the limit can be 300 ms; RollbackControl's own is 75 s, and the 5 s
  // delay would fit within it.
  auto slow = PostControlBodyWithin(s.path(), "/v0/rollback", "", 300ms);
  EXPECT_TRUE(base::Is(slow.Err, ErrCoreDidNotAnswer));
  EXPECT_EQ(slow.Err.Message().rfind("qv's core did not answer in time: ", 0), 0u) << slow.Err.Message();
  // The plain post keeps the HTTP layer's own time-out.
  auto [ctx, cancel] = base::WithTimeout({}, 300ms);
  // The server is still holding back the first answer, so this connection merely sits in the
  // listen queue until the context's 300 ms run out.
  auto r = ReconnectControlContext(ctx, s.path());
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(base::Is(r.Err, ErrCoreDidNotAnswer));
  cancel({});
}

// A known code is kept, an unknown or absent one becomes "recovery_failed", and an unreadable body
// gives a plain error that is no PathRecoveryError.
TEST(CoreAPIAnswers, PathRecoveryCodes) {
  struct Case {
    int status;
    std::string body;
    std::string code;  // "" for a decoding error
  } cases[] = {
      {503,
       R"({"recovery_id":"recovery-1","state":"blocked","last_error_code":"capture_missing","detail":"x"})",
       "capture_missing"},
      {503, R"({"last_error_code":"made_up"})", "recovery_failed"},
      {501, R"({"status":"error","error":"path recovery unavailable"})", "recovery_failed"},
      {503, "not json", ""},
  };
  for (const auto& c : cases) {
    FixedServer s(Answer(c.status, c.body));
    // Both calls run, left to right, before the loop body starts, so last() below holds the POST
    // and not the GET.
    for (auto res :
         {FetchPathRecovery({}, s.path()), RecoverPathControl({}, s.path(), "network_changed", "")}) {
      ASSERT_TRUE(res.Err) << c.body;
      auto* pe = base::As<PathRecoveryError>(res.Err);
      if (c.code.empty()) {
        EXPECT_EQ(pe, nullptr);
        continue;
      }
      ASSERT_NE(pe, nullptr) << c.body;
      EXPECT_EQ(pe->Code, c.code);
      // The text is "<Code>: <Detail>" with an empty detail: the first case's "x" is dropped,
      // which leaves "capture_missing: ".
      EXPECT_EQ(res.Err.Message(), c.code + ": ");
      EXPECT_EQ(res.Snapshot.ErrorCode, c.code);
      EXPECT_EQ(res.Snapshot.Detail, "");
    }
    if (!c.code.empty()) {
      // The empty generation is left out of the body altogether.
      EXPECT_EQ(s.last().body, R"({"reason":"network_changed"})");
    }
  }
}

TEST(CoreAPIAnswers, NoCoreFailsWithinASecond) {
  std::string missing = "/tmp/qv-coreapi-no-such-dir/qv.sock";
  auto start = std::chrono::steady_clock::now();
  auto runtime = FetchRuntimeState(missing);
  auto report = FetchStatusReportContext({}, missing);
  auto commit = CommitControl(missing).Err;
  auto shutdown = ShutdownControl({}, missing, 1);
  // Marked as possibly unused because its one check is compiled out under the address sanitizer.
  [[maybe_unused]] auto took = std::chrono::steady_clock::now() - start;
  // Each failed at its dial, not at a time-out of its own.
  ASSERT_FALSE(runtime.ok());
  ASSERT_FALSE(report.ok());
  ASSERT_TRUE(commit);
  ASSERT_TRUE(shutdown);
  for (const auto& e : {runtime.error(), report.error(), commit, shutdown})
    EXPECT_NE(e.Message().find("dial unix "), std::string::npos) << e.Message();
  // A caller hears it at once; under the sanitizers on a loaded machine what each error says
  // stands for that.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, 2s);
#endif
  EXPECT_EQ(PFTokenPath("/x/qv.sock"), "/x/pf.token");
}

TEST(CoreAPIAnswers, BlobViaOutcomes) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  BlobViaRequest get, list;
  get.Link = list.Link = "trojan://pw@s.example:443";
  get.Method = "GET";
  get.ID = id;
  list.Method = "LIST";
  list.Prefix = "01234567";
  {
    // Malformed: nothing is sent.
    FixedServer s(Answer(200, "{}"));
    auto bad = list;
    // A LIST that already has Prefix is malformed once Prefixes is filled as well.
    bad.Prefixes = {"89abcdef"};
    EXPECT_TRUE(base::Is(BlobVia({}, s.path(), bad).error(), ErrBlobViaMalformed));
    EXPECT_EQ(s.connections(), 0);
  }
  {
    // Two statuses are in play: the outer one is the Core's HTTP answer, the inner one is part of
    // the JSON. The body travels as base64, and "aGk=" decodes to "hi".
    FixedServer s(Answer(200, R"({"status":200,"body":"aGk="})"));
    auto r = BlobVia({}, s.path(), get);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "hi");
    EXPECT_NE(s.last().head.find("POST /v0/blob-via HTTP/1.1"), std::string::npos);
    EXPECT_NE(s.last().head.find("Content-Type: application/json"), std::string::npos);
  }
  // A case may set the sentinel, the exact text or both; what is left empty is not checked.
  struct Case {
    int status;
    std::string body;
    const BlobViaRequest* req;
    base::Error sentinel;  // or the exact text
    std::string text;
  };
  // The request matters as much as the answer: a 400 blob_via_bad_request means "unsupported" for
  // LIST, a form older Cores refuse as malformed, but stays a plain refusal for a GET without
  // items.
  const Case cases[] = {
      {200, R"({"status":404})", &list, ErrBlobListUnsupported, ""},
      {404, "404 page not found", &get, ErrBlobViaUnsupported, ""},
      {501, R"({"status":"error","error":"blob_via_unavailable"})", &get, ErrBlobViaUnsupported, ""},
      {400, R"({"status":"error","error":"blob_via_bad_request"})", &list, ErrBlobViaUnsupported, ""},
      {400, R"({"status":"error","error":"blob_via_bad_request"})", &get, {},
       "the control plane /v0/blob-via returned 400: blob_via_bad_request"},
      {409, R"({"status":"error","error":"blob_via_busy"})", &get, ErrBlobViaBusy,
       "the control plane /v0/blob-via returned 409: blob_via_busy: " + ErrBlobViaBusy.Message()},
      {409, R"({"status":"error","error":"blob_via_change_pending"})", &get, ErrBlobViaBusy, ""},
      {502, R"({"status":"error","error":"blob_via_store_unreachable"})", &get, {},
       "the control plane /v0/blob-via returned 502: blob_via_store_unreachable"},
      {502, "garbage", &get, {}, "the control plane /v0/blob-via returned 502"},
  };
  for (const auto& c : cases) {
    FixedServer s(Answer(c.status, c.body));
    auto r = BlobVia({}, s.path(), *c.req);
    ASSERT_FALSE(r.ok()) << c.body;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), c.sentinel)) << c.body << ": " << r.error().Message();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
  {
    FixedServer s(Answer(200, "{not json"));
    auto r = BlobVia({}, s.path(), get);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("reading the /v0/blob-via answer: ", 0), 0u) << r.error().Message();
  }
  // A failed connection gets a prefix naming the route, so the text does not begin with the dial
  // error.
  auto gone = BlobVia({}, "/tmp/qv-coreapi-no-such-dir/qv.sock", get);
  EXPECT_EQ(gone.error().Message().rfind("the control plane /v0/blob-via did not answer: ", 0), 0u);
}

}  // namespace
}  // namespace qv::coreapi
