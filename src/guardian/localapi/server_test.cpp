// The route table served by the real socket server: the API client, curl on the wire, and
// callers of several users (children that drop to other uids when the test runs as root).
#include "guardian/localapi/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/syserr.h"
#include "guardian/guardianapi/client.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "platform/proc/proc.h"
#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"
#include "support/run_program.h"

namespace qv::localapi {
namespace {

namespace api = guardianapi;
using namespace std::chrono_literals;

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  ::chmod(path.c_str(), 0666);
  return fd;
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Runs a command (argv) as the given uid in a child and gives its standard output. The server
// runs threads in this process, so the child only drops its user and execs arrays made here.
std::string RunAs(uid_t uid, std::vector<std::string> argv) {
  argv[0] = qv::testing::FindInPath(argv[0]);
  const qv::testing::ExecArgs exec(std::move(argv));
  const bool drop = uid != ::geteuid();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (drop && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(126);
    exec.Exec();
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

struct Served {
  std::string dir;
  std::string sock;
  testing::FakeManager m;
  std::unique_ptr<LocalAPI> api;
  std::unique_ptr<Server> server;

  explicit Served(std::function<PeerCredentials(int)> identify, ServerOptions base = {}) {
    char tmpl[] = "/tmp/qv-localapi-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    sock = dir + "/guardian.sock";
    LocalAPIOptions opt;
    opt.OwnerUID = kOwnerUID;
    opt.GuardianVersion = "v0.5.22";
    api = std::make_unique<LocalAPI>(ControllersOf(m), opt);
    base.Handler = [this](Request& r) { return api->Serve(r); };
    base.Identify = std::move(identify);
    server = std::make_unique<Server>(std::move(base));
    int fd = Listen(sock);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(server->Start(fd));
  }
  ~Served() {
    server->Close();
    std::filesystem::remove_all(dir);
  }
};

std::string OwnerSid(uid_t uid) {
  return platform::SidForUid(uid);
}

TEST(Server, ClientRoundTripsOverTheSocket) {
  const uid_t me = ::geteuid();
  Served s([me](int fd) { return IdentifyPeer(fd, OwnerSid(me)); });
  api::Client client(s.sock);
  auto st = client.GetStatus({});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Desired, "off");
  EXPECT_EQ(st->GuardianVersion, "v0.5.22");

  // A watch on the current generation wakes when protection goes on.
  uint64_t gen = st->StatusGeneration;
  base::Result<api::Status> watched = base::New("not run");
  std::thread watcher([&] { watched = client.StatusWatch({}, gen); });
  std::this_thread::sleep_for(200ms);
  auto up = client.Up({});  // root or the owner: both pass
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->Desired, "on");
  watcher.join();
  ASSERT_TRUE(watched.ok());
  EXPECT_GT(watched->StatusGeneration, gen);

  api::UpdateRequest u{"tx-1", "v0.5.21", "v0.5.22", std::string(64, 'a'), "C:\\qv\\pkg.zip", "", 0, 0};
  auto upd = client.Update({}, u);
  ASSERT_FALSE(upd.ok());
  auto* http = base::As<api::HTTPError>(upd.error());
  ASSERT_NE(http, nullptr) << upd.error().Message();
  if (me == 0) {
    EXPECT_EQ(http->Status, 500);
    EXPECT_EQ(http->Code, "update_unavailable");
  } else {
    EXPECT_EQ(http->Message, "Guardian /v1/update returned 403: mutation requires root peer");
  }
}

TEST(Server, CallersOfSeveralUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run callers as other users";
  const uid_t owner = 4242, other = 4343;
  Served s([owner](int fd) { return IdentifyPeer(fd, OwnerSid(owner)); });
  auto post = [&](uid_t uid, const char* path) {
    return RunAs(uid, {"curl", "-q", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket", s.sock,
                       "-X", "POST", std::string("http://local") + path});
  };
  EXPECT_EQ(post(owner, "/v1/up"), "200");
  EXPECT_EQ(post(other, "/v1/up"), "403");
  EXPECT_EQ(post(0, "/v1/down"), "200");
  EXPECT_EQ(post(owner, "/v1/migrate"), "403");  // root only
  EXPECT_EQ(post(0, "/v1/migrate"), "400");
  EXPECT_EQ(RunAs(other, {"curl", "-q", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                          s.sock, "http://local/v1/status"}),
            "200");
  EXPECT_EQ(s.m.Ups, 1);
  EXPECT_EQ(s.m.Downs, 1);
}

TEST(Server, WireFormatSeenByCurl) {
  Served s([](int fd) { return PeerCredentials{kRootUID, true, platform::PeerPid(fd)}; });
  std::string head =
      RunAs(::geteuid(), {"curl", "-q", "-s", "-i", "--unix-socket", s.sock, "http://local/v1/status"});
  size_t split = head.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << head;
  std::string headers = head.substr(0, split), body = head.substr(split + 4);
  EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
  EXPECT_NE(headers.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(headers.find(base::Sprintf("Content-Length: %d", body.size())), std::string::npos);
  EXPECT_EQ(body.rfind("{\"schema_version\":1,\"status_generation\":1,\"desired\":\"off\"", 0), 0u) << body;
  EXPECT_EQ(body.back(), '\n');

  // A body over the update limit, sent the way curl sends large bodies (100-continue).
  std::string file = s.dir + "/big.json";
  std::ofstream(file) << "{" << std::string(64 * 1024 + 1, ' ') << "}";
  std::string out = RunAs(::geteuid(), {"curl", "-q", "-s", "--unix-socket", s.sock, "--data-binary",
                                        "@" + file, "http://local/v1/update"});
  EXPECT_EQ(out, "{\"error\":\"invalid update metadata\"}\n");
  out = RunAs(::geteuid(), {"curl", "-q", "-s", "-i", "--unix-socket", s.sock, "http://local/v1/status/"});
  EXPECT_NE(out.find("404 Not Found"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/plain"), std::string::npos);
}

TEST(Server, StateChangeOutlivesItsCaller) {
  Served s([](int fd) { return PeerCredentials{kOwnerUID, true, platform::PeerPid(fd)}; });
  s.m.BlockUp = true;
  base::LogCaptureStart();
  int fd = Dial(s.sock);
  ASSERT_GE(fd, 0);
  std::string req = "POST /v1/up HTTP/1.1\r\nHost: local\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  s.m.WaitEntered();
  ::close(fd);
  std::this_thread::sleep_for(300ms);  // the server has seen the caller go
  s.m.Release();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  EXPECT_FALSE(s.server->Shutdown(ctx));
  EXPECT_EQ(s.m.Status().Desired, "on");
  EXPECT_NE(base::LogCaptureTake().find("guardian_mutation_result endpoint=/v1/up uid=65533 outcome=ok"),
            std::string::npos);
}

TEST(Server, DepartedCallerEndsItsLongPollAndIdleConnectionsClose) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 300ms;
  Served s([](int fd) { return PeerCredentials{kOtherUID, true, platform::PeerPid(fd)}; }, opt);
  api::Client client(s.sock);
  uint64_t gen = client.GetStatus({})->StatusGeneration;

  int fd = Dial(s.sock);
  ASSERT_GE(fd, 0);
  std::string req = base::Sprintf("GET /v1/status?wait=%d&timeout=25 HTTP/1.1\r\nHost: local\r\n\r\n", gen);
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(200ms);
  ::close(fd);

  // A connection that never sends is closed after the header limit.
  int idle = Dial(s.sock);
  char c;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::read(idle, &c, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(idle);

  // With the poll's caller gone, a graceful shutdown finds nothing running.
  // A poll still running would hold the shutdown to its deadline, which it reports.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  EXPECT_FALSE(s.server->Shutdown(ctx));
}

// Out of descriptors the listener stays readable; the accept loop waits between tries instead
// of spinning, and serves again once descriptors are back. In a child, whose limit it lowers:
// this program run again with kDescriptorsChild set, which plays the child's part below.
constexpr char kDescriptorsChild[] = "QV_SERVER_TEST_DESCRIPTORS_CHILD";

TEST(Server, OutOfDescriptorsTheAcceptLoopWaits) {
  if (std::getenv(kDescriptorsChild)) {
    std::vector<std::string> faults;
    {
      Served s([](int) { return PeerCredentials{kRootUID, true, 0}; });
      auto count = [] {
        long n = 0;
        for (int fd = 0; fd < 8192; ++fd)
          if (::fcntl(fd, F_GETFD) != -1) ++n;
        return n;
      };
      // This program is new, and the sanitizer's first check of a type reads memory through a
      // pipe, which it cannot make once the descriptors are out: the types met then are met
      // once before. Calls served, each reaping the one before it, and the errors of a caller
      // that could not be looked up.
      for (int i = 0; i < 3; ++i)
        if (!api::Client(s.sock).GetStatus({}).ok()) faults.push_back("not served before the descriptors ran out");
      (void)base::ErrnoError(EMFILE, "pidfd_open", "");
      (void)platform::WinError(87);
      rlimit was{};
      ::getrlimit(RLIMIT_NOFILE, &was);
      rlimit low = was;
      low.rlim_cur = static_cast<rlim_t>(count() + 20);
      ::setrlimit(RLIMIT_NOFILE, &low);
      std::vector<int> held;
      for (int i = 0; i < 30; ++i)
        if (int fd = Dial(s.sock); fd >= 0) held.push_back(fd);
      std::this_thread::sleep_for(200ms);
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      std::this_thread::sleep_for(1s);
      ::getrusage(RUSAGE_SELF, &after);
      auto us = [](const rusage& r) {
        return r.ru_utime.tv_sec * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1000000L +
               r.ru_stime.tv_usec;
      };
      if (us(after) - us(before) > 300000)
        faults.push_back(
            base::Sprintf("%d us of CPU in 1 s while out of descriptors", us(after) - us(before)));
      for (int fd : held) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &was);
      api::Client client(s.sock);
      bool served = false;
      for (int i = 0; i < 30 && !served; ++i) {
        served = client.GetStatus({}).ok();
        if (!served) std::this_thread::sleep_for(100ms);
      }
      if (!served) faults.push_back("not served once descriptors were back");
    }
    for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
    std::fflush(stderr);
    ::_exit(faults.empty() ? 0 : 1);
  }

  // Run again, not forked: the servers of earlier cases may still run threads here. What it
  // writes, its faults and gtest's own lines, is shown on failure. Sharding is left out so that
  // it surely runs the case.
  qv::testing::ProgramOptions o;
  o.env = {{kDescriptorsChild, "1"}};
  o.unset = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"};
  o.errorsToOutput = true;
  auto r = qv::testing::RunProgram({"/proc/self/exe", "--gtest_filter=Server.OutOfDescriptorsTheAcceptLoopWaits"}, o);
  ASSERT_GE(r.status, 0) << "killed or not started: " << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
}

// A Guardian that closes the connection without an answer (it stopped meanwhile) and one that
// turns the connection away for want of a slot: each failure says what happened.
TEST(Server, TheClientSaysWhatHappenedToAnUnansweredCall) {
  char tmpl[] = "/tmp/qv-localapi-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/guardian.sock";
  int l = Listen(sock);
  ASSERT_GE(l, 0);
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "turned away" : "closed");
    std::thread peer([&] {
      int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (busy) {
        std::string body = std::string(R"({"code":"connections_busy","error":")") + kBusySentence + "\"}\n";
        std::string out = base::Sprintf(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n%s",
            body.size(), body);
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      } else {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        (void)!::read(fd, buf, sizeof buf);
      }
      ::close(fd);
    });
    auto r = api::Client(sock).Up({});
    peer.join();
    ASSERT_FALSE(r.ok());
    if (busy)
      EXPECT_EQ(r.error().Message(), kBusySentence);
    else
      EXPECT_EQ(
          r.error().Message(),
          "the Guardian closed the connection without answering (it stopped or restarted meanwhile); run qv "
          "status to see whether protection is on, and qv logs for why it stopped");
  }
  ::close(l);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::localapi
