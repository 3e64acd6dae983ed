// The client against a server of the test's own that answers canned bytes, so that every
// error shape (cut bodies, failure codes, no socket) can be produced exactly.
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"

namespace qv::guardianapi {
namespace {

using namespace std::chrono_literals;

// Accepts connections one at a time, reads one request (headers and a Content-Length body)
// and writes the canned answer, then closes.
class CannedServer {
 public:
  CannedServer() {
    // A writable array, because mkdtemp replaces the six X's in place. Each server gets a
    // directory of its own, so tests running side by side never share a socket path.
    char tmpl[] = "/tmp/qv-gapi-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/guardian.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started last: the socket already listens and every member is built by the time Loop runs on
    // the other thread.
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters. Shutting the listening socket down makes a blocked accept fail, which is
  // what ends Loop. The join must come before the members go, since Loop still uses the mutex and
  // the strings.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // The bytes stay in place until the next call and serve every connection in between, so one
  // answer can cover several requests.
  void Answer(std::string raw) {
    std::lock_guard lock(mu_);
    answer_ = std::move(raw);
  }
  // An answer with a correct length.
  void AnswerJSON(int status, const std::string& body) {
    Answer(base::Sprintf("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                         status, body.size(), body));
  }
  // Loop stores the request before it sends the answer, so once a client call has been answered
  // this returns that call's request, headers and body together.
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Requests() const { return requests_; }
  const std::string& Path() const { return path_; }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // npos means the end of the headers has not been seen yet. After that it is the full size of
      // the request in bytes, and the loop reads until that many have arrived.
      size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = ::read(c, buf, sizeof buf);
        // The peer closed or the read failed. Whatever arrived is still recorded, counted and
        // answered.
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          size_t len = 0;
          size_t cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after
          // the digits. The check against end keeps the same words inside a body from being taken
          // for the header.
          if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
          // With the blank line found at offset 100 and a Content-Length of 16, the request is
          // complete at 100 + 4 + 16 = 120 bytes. Without the header it ends right after the blank
          // line.
          need = end + 4 + len;
        }
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        last_ = req;
        answer = answer_;
      }
      // Counted before the answer goes out, so a test that compares the count after a finished
      // call cannot read it too early.
      ++requests_;
      // MSG_NOSIGNAL turns a client that has already hung up into a failed send; otherwise SIGPIPE
      // could kill the whole test process. The close that follows is what cuts short a body whose
      // Content-Length promised more.
      [[maybe_unused]] ssize_t w = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string answer_, last_;
  std::atomic<int> requests_{0};
};

// The tail expected on the 500 messages below, after the hint if the code has one and directly
// after the code if not. The 403, 404 and 409 cases expect no tail.
const char* kDigIn =
    ". To dig in: qv doctor; the full reason is in the Guardian log, Get-Content -Tail 50 "
    "C:\\ProgramData\\qv\\qv-guard.err.log (in an administrator PowerShell) (qv logs shows it together with "
    "the "
    "Core log)";

TEST(Client, NoSocketIsUnavailableButUpdateGetsTheRawError) {
  Client c("/nonexistent/dir/guardian.sock");
  // Only the start of the message is compared, because what follows the path is the reason for the
  // failed dial. A failed ASSERT here leaves just the lambda, so the remaining calls are still
  // checked.
  auto expect_unavailable = [](const base::Error& err) {
    ASSERT_NE(base::As<UnavailableError>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message().rfind("Guardian unavailable: dial unix /nonexistent/dir/guardian.sock: ", 0), 0u)
        << err.Message();
  };
  expect_unavailable(c.GetStatus({}).error());
  expect_unavailable(c.Up({}).error());
  expect_unavailable(c.Rules({}).error());
  expect_unavailable(c.ListServers({}).error());
  expect_unavailable(c.Logs({}, 10).error());
  expect_unavailable(c.Raw({}, "GET", "/v1/status", "").error());
  // Filled in far enough for the request to reach the dial, since the checks below expect the
  // dial's error.
  UpdateRequest u{"tx-1", "a", "b", std::string(64, 'a'), "C:\\qv\\pkg.zip", "", 0, 0};
  auto upd = c.Update({}, u);
  ASSERT_FALSE(upd.ok());
  EXPECT_EQ(base::As<UnavailableError>(upd.error()), nullptr);
  EXPECT_NE(upd.error().Message().find("dial unix /nonexistent/dir/guardian.sock"), std::string::npos);
}

TEST(Client, FailureMessages) {
  CannedServer s;
  Client c(s.Path());
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {500, R"({"error":"guardian operation failed","code":"intent_unreadable"})",
       "Guardian /v1/up returned 500: guardian operation failed (code=intent_unreadable). " +
           FailureHint("intent_unreadable") + kDigIn},
      {500, R"({"error":"guardian operation failed","code":"core_start_failed"})",
       std::string("Guardian /v1/up returned 500: guardian operation failed (code=core_start_failed)") +
           kDigIn},
      {403, R"({"error":"mutation requires root or owner peer"})",
       "Guardian /v1/up returned 403: mutation requires root or owner peer"},
  };
  for (const auto& k : cases) {
    s.AnswerJSON(k.status, k.body);
    auto r = c.Up({});
    ASSERT_FALSE(r.ok());
    auto* h = base::As<HTTPError>(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Message, k.want);
    EXPECT_EQ(r.error().Message(), k.want);
    EXPECT_EQ(h->Status, k.status);
  }
  // With no error sentence in the body the message goes straight from the status to the code,
  // without the colon.
  s.AnswerJSON(409, R"({"code":"servers_switch_busy"})");
  auto sw = c.SwitchServer({}, "tokyo");
  ASSERT_FALSE(sw.ok());
  EXPECT_EQ(sw.error().Message(), "Guardian /v1/servers returned 409 (code=servers_switch_busy)");
  EXPECT_EQ(base::As<HTTPError>(sw.error())->Code, "servers_switch_busy");
  EXPECT_NE(s.LastRequest().find("\r\n\r\n{\"name\":\"tokyo\"}"), std::string::npos);

  s.Answer(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  auto nf = c.Logs({}, 50);
  ASSERT_FALSE(nf.ok());
  auto* h = base::As<HTTPError>(nf.error());
  ASSERT_NE(h, nullptr);
  // A body that is not JSON still yields an HTTPError, with just the status in its text and its
  // other fields empty. The message names the path without the query, though the request carried
  // lines=50.
  EXPECT_EQ(h->Message, "Guardian /v1/logs returned 404");
  EXPECT_TRUE(h->Code.empty() && h->Detail.empty() && h->BlockedBy.empty() && h->CoreStartFailure.empty());
  EXPECT_NE(s.LastRequest().find("GET /v1/logs?lines=50 HTTP/1.1\r\n"), std::string::npos);

  s.AnswerJSON(400, R"({"error":"rule is blocked","code":"rules_blocked","blocked_by":"fleet"})");
  auto rules = c.ChangeRules({}, RuleChange{"add", "direct", {"example.com"}, {}, {}, "", false});
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(base::As<HTTPError>(rules.error())->BlockedBy, "fleet");
  EXPECT_EQ(base::As<HTTPError>(rules.error())->Detail, "rule is blocked");
}

TEST(Client, RecoveryOutcomesThatCannotBeKnown) {
  CannedServer s;
  Client c(s.Path());
  RecoveryRequest manual{"manual", ""};
  // A 200 is not the 202 of an accepted request.
  s.AnswerJSON(200, R"({"recovery_id":"r","state":"accepted"})");
  auto r200 = c.RequestRecovery({}, manual);
  ASSERT_FALSE(r200.ok());
  ASSERT_NE(base::As<HTTPError>(r200.error()), nullptr);
  EXPECT_EQ(base::As<HTTPError>(r200.error())->Status, 200);

  // A cut body: accepted or not, nobody knows.
  const std::string cut = "HTTP/1.1 202 Accepted\r\nContent-Length: 80\r\n\r\n{\"recovery_id\":\"r\",\"sta";
  s.Answer(cut);
  auto r202 = c.RequestRecovery({}, manual);
  ASSERT_FALSE(r202.ok());
  EXPECT_NE(base::As<AmbiguousRecoveryError>(r202.error()), nullptr) << r202.error().Message();
  EXPECT_EQ(r202.error().Message().rfind("Guardian recovery request may have been accepted: ", 0), 0u);
  // Here the length is right and the JSON is broken: a complete but unreadable 202 counts as
  // ambiguous too.
  s.AnswerJSON(202, R"({"recovery_id":"r","sta)");
  EXPECT_NE(base::As<AmbiguousRecoveryError>(c.RequestRecovery({}, manual).error()), nullptr);

  // The current recovery's cut body is just a decoding failure.
  s.Answer("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"recovery_id\":\"r\",\"sta");
  auto cur = c.CurrentRecovery({});
  ASSERT_FALSE(cur.ok());
  EXPECT_EQ(base::As<AmbiguousRecoveryError>(cur.error()), nullptr);

  // An invalid request is refused before anything is sent.
  int before = s.Requests();
  auto bad = c.RequestRecovery({}, RecoveryRequest{"reboot", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid path recovery request");
  EXPECT_EQ(s.Requests(), before);

  // A good answer is redacted again.
  s.AnswerJSON(202, R"({"recovery_id":"r","state":"failed","stage":"verify","reason":"manual",)"
                    R"("last_error_code":"weird","detail":"10.1.2.3 said no","attempt":1})");
  auto ok = c.RequestRecovery({}, manual);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The unknown code "weird" is replaced by the general one, and the detail, which held an
  // address, is emptied.
  EXPECT_EQ(ok->LastErrorCode, "recovery_failed");
  EXPECT_EQ(ok->Detail, "");
  EXPECT_NE(s.LastRequest().find("\r\n\r\n{\"reason\":\"manual\"}"), std::string::npos);
}

TEST(Client, StatusIsRedactedAndGenerationFilled) {
  CannedServer s;
  Client c(s.Path());
  s.AnswerJSON(200,
               R"({"schema_version":1,"status_generation":3,"desired":"on","network_generation":"",)"
               R"("recovery":{"state":"failed","last_error_code":"nope","detail":"x","generation":"g-9"},)"
               R"("future_key":{"a":1}})");
  auto st = c.GetStatus({});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Recovery.LastErrorCode, "recovery_failed");
  EXPECT_EQ(st->Recovery.Detail, "");
  // The empty network_generation is filled from the recovery's own generation, "g-9". The unknown
  // future_key does not make decoding fail.
  EXPECT_EQ(st->NetworkGeneration, "g-9");
  EXPECT_EQ(st->StatusGeneration, 3u);
  ASSERT_TRUE(c.StatusWatch({}, 3).ok());
  EXPECT_NE(s.LastRequest().find("GET /v1/status?wait=3 HTTP/1.1\r\nHost: local\r\n"), std::string::npos);
}

TEST(Client, EndedContextAndRawBodies) {
  CannedServer s;
  Client c(s.Path());
  s.AnswerJSON(200, R"({"direct":[],"proxy":[]})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before any call, so the outcome does not depend on timing.
  cancel({});
  auto rules = c.Rules(ctx);
  ASSERT_FALSE(rules.ok());
  EXPECT_TRUE(base::Is(rules.error(), base::ErrCanceled)) << rules.error().Message();
  auto list = c.ListServers(ctx);
  ASSERT_FALSE(list.ok());
  // ListServers must fail as well, but not with the bare context error that Rules gives. A
  // cancellation wrapped in a longer message would pass.
  EXPECT_FALSE(base::Is(list.error(), base::ErrCanceled) && list.error().Message() == "context canceled");

  s.AnswerJSON(200, R"({"ok": true, "n": 1.50e3})");
  auto raw = c.Raw({}, "GET", "/v1/doctor", "");
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(*raw, R"({"ok": true, "n": 1.50e3})") << "the answer as the Guardian wrote it";
  EXPECT_EQ(s.LastRequest().find("Content-Type"), std::string::npos);
  ASSERT_TRUE(c.Raw({}, "POST", "/v1/rules", "{ \"action\" : \"add\" }").ok());
  EXPECT_NE(s.LastRequest().find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(s.LastRequest().find("\r\n\r\n{\"action\":\"add\"}"), std::string::npos);
  int before = s.Requests();
  // The body has to parse before it can be compacted, so bad JSON fails before the dial and the
  // server's count stays the same.
  EXPECT_FALSE(c.Raw({}, "POST", "/v1/rules", "not json").ok());
  EXPECT_EQ(s.Requests(), before);

  // An Error that tests false means success. The answer still set is the one from the Raw calls,
  // so AddServer passes without a server list in it.
  ASSERT_FALSE(c.AddServer({}, "b", "qv://x", ""));
  EXPECT_NE(s.LastRequest().find(R"({"action":"add","link":"qv://x","name":"b","udp":""})"),
            std::string::npos);
}

TEST(Client, TimeoutBoundsTheExchange) {
  CannedServer s;
  // One byte of the ten promised.
  s.Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{");  // then the server closes
  Client c = Client::WithTimeout(s.Path(), 2s);
  auto r = c.GetStatus({});
  ASSERT_FALSE(r.ok());
  // Ended by the close that cut the body short, not by waiting out the 2 s.
  EXPECT_EQ(r.error().Message().rfind("unexpected EOF", 0), 0u) << r.error().Message();
}

// A Guardian whose listen queue stays full (a flood of another user's connections ahead):
// the caller waits its dial bound for a place, then hears the busy sentence; once a place is
// free it gets through.
TEST(Client, AFullListenQueueIsTheBusySentenceAndAFreedPlaceGetsThrough) {
  char tmpl[] = "/tmp/qv-gapi-queue-XXXXXX";
  std::string dir = ::mkdtemp(tmpl), path = dir + "/guardian.sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  std::vector<int> queued;
  for (;;) {
    // Non-blocking, so a full queue shows up at once as EAGAIN; a blocking connect would hang
    // here. Filling until that error avoids relying on how many places a backlog of 1 really
    // gives.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  Client c(path);
  auto st = c.GetStatus({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), kBusySentence);
  // No HTTP answer came, yet the busy case is an HTTPError, so callers can recognise it by its
  // Code.
  auto* h = base::As<HTTPError>(st.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Code, kBusyCode);

  // The server takes the queued ones in turn, then answers the caller.
  std::thread server([&] {
    // Connections are accepted in the order they queued, so after this many the next one is the
    // client's.
    for (size_t i = 0; i < queued.size(); ++i) ::close(::accept(l, nullptr, nullptr));
    int fd = ::accept(l, nullptr, nullptr);
    char buf[4096];
    (void)!::read(fd, buf, sizeof buf);
    std::string body = R"({"protection_state":"off"})";
    std::string out = base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", body.size(), body);
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
  });
  // Gives the server time to empty the queue. A dial that still finds it full waits for a place
  // within its bound.
  std::this_thread::sleep_for(50ms);
  auto ok = c.GetStatus({});
  // Joined before the check and the closes, because the thread uses the listening socket and the
  // vector by reference.
  server.join();
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
  for (int fd : queued) ::close(fd);
  ::close(l);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::guardianapi
