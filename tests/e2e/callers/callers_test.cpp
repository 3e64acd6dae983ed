// Callers under attack on both local sockets: a caller that connected as an ordinary user and
// then became root (a set-user-id program exec'd on the connection, or its process id handed
// to a root process), and ordinary users holding every connection slot they can get.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/atomic_file.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "support/core.h"
#include "support/core_ready.h"
#include "support/guardian.h"
#include "support/run_program.h"
#include "support/testpeers.h"
#include "support/trees.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Slurp;

constexpr uid_t kOwner = 4242;
constexpr uid_t kNobody = 65534;

// Worked out before any child is forked.
const testing::TreeWay& kWay = testing::TheWayToTrees();

bool DropTo(uid_t uid) {
  if (uid == 0) return true;
  gid_t g = uid;
  return testing::OpenTheWay(kWay) && setgroups(1, &g) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// In a forked child: keeps standard input, output and error and the n descriptors of fds,
// which are moved to kKept, kKept + 1, ... in order, and closes every other one, so the child
// holds no copy of the server's connections or of other children's pipes.
constexpr int kKept = 100;
void KeepOnly(const int* fds, size_t n) {
  for (size_t i = 0; i < n; ++i) ::dup2(fds[i], kKept + static_cast<int>(i));
  ::syscall(SYS_close_range, 3u, static_cast<unsigned>(kKept) - 1, 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(kKept) + static_cast<unsigned>(n), ~0u, 0u);
}

// Sleeps in a forked child, where only plain system calls may run.
void Nap(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The address of a socket path, made before any fork.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// Plain system calls only: also used in forked children.
int Dial(const sockaddr_un& a, bool inherit) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | (inherit ? 0 : SOCK_CLOEXEC), 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int Dial(const std::string& path, bool inherit) {
  return Dial(AddressOf(path), inherit);
}

// Everything fd gives until its end, or until it is quiet for 10 s, into the descriptor to:
// with a buffer on the stack, so a forked child may relay an answer raw for its parent.
void Relay(int fd, int to) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
}

struct Answer {
  int status = 0;
  std::string body;
};

// An answer as it came on the wire.
Answer ParseAnswer(const std::string& raw) {
  Answer a;
  std::sscanf(raw.c_str(), "HTTP/1.1 %d", &a.status);
  if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) a.body = raw.substr(end + 4);
  return a;
}

// The answer on a connection, read to its end.
Answer ReadAnswer(int fd) {
  std::string raw;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return ParseAnswer(raw);
}

// The bytes of one request (every request asks to close).
std::string Request(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: local\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return req;
}

// One request on a connection.
Answer Exchange(int fd, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string req = Request(method, path, body);
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return ReadAnswer(fd);
}

// Everything a child wrote to the pipe, once it has ended.
std::string Collect(pid_t pid, int readEnd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(readEnd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(readEnd);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// A request as uid on a connection of its own. The child sends bytes made here and hands the
// answer back raw; it is read here.
Answer AskAs(uid_t uid, const std::string& sock, const std::string& method, const std::string& path,
             const std::string& body = "") {
  const sockaddr_un addr = AddressOf(sock);
  const std::string req = Request(method, path, body);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    KeepOnly(&p[1], 1);
    if (!DropTo(uid)) _exit(126);
    int fd = Dial(addr, false);
    if (fd < 0) _exit(1);
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    Relay(fd, kKept);
    _exit(0);
  }
  ::close(p[1]);
  return ParseAnswer(Collect(pid, p[0]));
}

// The set-user-id root copy of the helper, in a folder every user may enter.
struct SetuidHelper {
  testing::TempRoot dir;
  std::string path;
  SetuidHelper() {
    ::chmod(dir.path.c_str(), 0755);
    path = dir.path + "/setuid_caller";
    fs::copy_file(QV_SETUID_CALLER, path);
    ::chown(path.c_str(), 0, 0);
    ::chmod(path.c_str(), 04755);
  }
};

// uid connects, then execs the set-user-id helper, which sends the request on that connection.
// With settle, the exec waits until the server has surely accepted the connection.
std::string ExecSetuidAfterConnect(const SetuidHelper& helper, uid_t uid, const std::string& sock,
                                   const std::string& method, const std::string& path,
                                   const std::string& body, bool settle) {
  const sockaddr_un addr = AddressOf(sock);
  // The descriptor's number is known only in the child, which writes it into fdText.
  char fdText[24] = "";
  const char* argv[] = {helper.path.c_str(), fdText, method.c_str(), path.c_str(), body.c_str(), nullptr};
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    KeepOnly(nullptr, 0);
    if (!DropTo(uid)) _exit(126);
    int fd = Dial(addr, true);
    if (fd < 0) _exit(1);
    if (settle) Nap(300);
    testing::FormatDecimal(fd, fdText, sizeof fdText);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(p[1]);
  return Collect(pid, p[0]);
}

bool SendFd(int over, int fd) {
  char byte = 'f';
  iovec io{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(over, &m, 0) == 1;
}

int RecvFd(int over) {
  char byte;
  iovec io{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  if (::recvmsg(over, &m, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// uid connects and exits; a root process (sleep) is then started under the same process id,
// and the request goes out on the connection uid made. Nothing when the id was taken meanwhile.
std::optional<Answer> ReusedPid(uid_t uid, const std::string& sock, const std::string& method,
                                const std::string& path, const std::string& body) {
  const sockaddr_un addr = AddressOf(sock);
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return std::nullopt;
  pid_t a = fork();
  if (a == 0) {
    KeepOnly(&sp[1], 1);
    if (!DropTo(uid)) _exit(126);
    int fd = Dial(addr, false);
    _exit(fd >= 0 && SendFd(kKept, fd) ? 0 : 1);
  }
  ::close(sp[1]);
  int fd = RecvFd(sp[0]);
  ::close(sp[0]);
  int st = 0;
  ::waitpid(a, &st, 0);
  if (fd < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  usleep(100 * 1000);  // the server has accepted and seen the connecting process by now
  pid_t want = a;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&want);
  args.set_tid_size = 1;
  long b = ::syscall(SYS_clone3, &args, sizeof args);
  if (b == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (b < 0) {
    ::close(fd);
    return std::nullopt;
  }
  testing::WaitUntil(
      [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(b) + "/exe", ec).filename() == "sleep";
      },
      2s);
  Answer ans = Exchange(fd, method, path, body);
  ::close(fd);
  ::kill(static_cast<pid_t>(b), SIGKILL);
  ::waitpid(static_cast<pid_t>(b), nullptr, 0);
  return ans;
}

struct Route {
  std::string method, path, body;
  int rootStatus;  // what root gets: the gate passed
};

// For every route: root passes its gate; a caller that connected as nobody is refused by it,
// however it became root after connecting.
void ExpectCallersFixedAtConnect(const std::string& sock, const std::vector<Route>& routes) {
  SetuidHelper helper;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    int fd = Dial(sock, false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, r.method, r.path, r.body).status, r.rootStatus);
    ::close(fd);
    EXPECT_EQ(AskAs(kNobody, sock, r.method, r.path, r.body).status, 403);
    for (bool settle : {false, true}) {
      std::string out = ExecSetuidAfterConnect(helper, kNobody, sock, r.method, r.path, r.body, settle);
      EXPECT_EQ(out.rfind("403 euid=0 ", 0), 0u) << "settle=" << settle << ": " << out;
    }
    std::optional<Answer> reused;
    for (int i = 0; i < 5 && !reused; ++i) reused = ReusedPid(kNobody, sock, r.method, r.path, r.body);
    ASSERT_TRUE(reused) << "no process id could be reused";
    EXPECT_EQ(reused->status, 403) << reused->body;
  }
}

// A user holding connections: each sends a request whose body never completes. How many the
// server kept open, and how many it turned away with the busy answer.
struct Holder {
  pid_t pid = -1;
  int release = -1;
  int held = 0, refused = 0, other = 0;
  std::string busyBody;

  static constexpr int kMaxConnections = 128;
  // What the child hands back before the raw busy answer, if one came.
  struct Counts {
    int held, refused, other;
  };

  Holder(uid_t uid, const std::string& sock, int n, const std::string& partial) {
    if (n > kMaxConnections) {
      ADD_FAILURE() << "a holder keeps at most " << kMaxConnections << " connections";
      return;
    }
    const sockaddr_un addr = AddressOf(sock);
    int report[2], rel[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(rel, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      const int keep[] = {report[1], rel[0]};
      KeepOnly(keep, 2);
      const int reportTo = kKept, released = kKept + 1;
      if (!DropTo(uid)) _exit(126);
      int fds[kMaxConnections];
      for (int i = 0; i < n; ++i) {
        int fd = Dial(addr, false);
        if (fd >= 0) (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        fds[i] = fd;
      }
      Nap(500);
      Counts c{0, 0, 0};
      char busy[2048];
      ssize_t busyLen = 0;
      for (int i = 0; i < n; ++i) {
        int fd = fds[i];
        pollfd p{fd, POLLIN, 0};
        if (fd < 0) {
          ++c.other;
        } else if (::poll(&p, 1, 0) == 0) {
          ++c.held;
        } else {
          char buf[sizeof busy];
          static constexpr char kBusy[] = "HTTP/1.1 503";
          ssize_t got = ::read(fd, buf, sizeof buf);
          if (got >= static_cast<ssize_t>(sizeof kBusy - 1) &&
              std::memcmp(buf, kBusy, sizeof kBusy - 1) == 0) {
            ++c.refused;
            std::memcpy(busy, buf, static_cast<size_t>(got));
            busyLen = got;
          } else {
            ++c.other;
          }
        }
      }
      (void)!::write(reportTo, &c, sizeof c);
      (void)!::write(reportTo, busy, static_cast<size_t>(busyLen));
      ::close(reportTo);
      char byte;
      (void)!::read(released, &byte, 1);
      _exit(0);
    }
    ::close(report[1]);
    ::close(rel[0]);
    release = rel[1];
    std::string out;
    char buf[4096];
    for (ssize_t k; (k = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
    ::close(report[0]);
    if (out.size() < sizeof(Counts)) return;
    Counts c;
    std::memcpy(&c, out.data(), sizeof c);
    held = c.held;
    refused = c.refused;
    other = c.other;
    if (auto end = out.find("\r\n\r\n", sizeof c); end != std::string::npos) busyBody = out.substr(end + 4);
  }
  ~Holder() {
    if (release >= 0) ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// ---- The Core: a real `qv run`, owner 4242. ----

class CoreCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    char tmpl[] = "/tmp/qv-callers-XXXXXX";
    root = mkdtemp(tmpl);
    chmod(root.c_str(), 0755);
    config = root + "/config.yaml";
    sock = root + "/C/ProgramData/qv/qv.sock";
    std::ofstream(config) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n"
                          << "data_dir: " << root << "/data\n"
                          << "singbox_bin: " << std::getenv("QV_BINARY_DIR")
                          << "/tests/fixtures/fake_transport/fake_transport\n"
                          << "owner_uid: " << kOwner << "\n"
                          << "dns:\n    fakeip_cidr: \"198.18.0.0/15\"\n    china: \"223.5.5.5\"\n";
    core = std::make_unique<testing::Core>();
    ASSERT_TRUE(
        testing::StartHealthyCore(*core, QV_EXE, root, config, echo.tcp_port(), root + "/core.log", sock));
  }
  void TearDown() override {
    core.reset();
    if (!root.empty()) fs::remove_all(root);
  }
  std::string root, config, sock;
  std::unique_ptr<testing::Core> core;
  testpeers::EchoServer echo;
};

TEST_F(CoreCallers, ACallerIsTheUserItConnectedAs) {
  ExpectCallersFixedAtConnect(sock, {
                                        {"POST", "/v0/commit", "", 409},       // owner or root
                                        {"POST", "/v0/transport", "{}", 400},  // root
                                        {"POST", "/v0/shutdown", R"({"expected_pid":1})", 409},  // root
                                    });
  EXPECT_EQ(core->Wait(0ms), -1) << "the Core was shut down by a caller that was not root";
}

TEST_F(CoreCallers, OtherUsersHoldingSlotsLeaveRootAndTheOwnerTheirs) {
  const std::string partial = "POST /v0/commit HTTP/1.1\r\nHost: local\r\nContent-Length: 100\r\n\r\n{";
  std::vector<std::unique_ptr<Holder>> holders;
  for (uid_t uid = 60001; uid <= 60004; ++uid) {
    holders.push_back(std::make_unique<Holder>(uid, sock, 40, partial));
    EXPECT_EQ(holders.back()->held, 32) << uid;
    EXPECT_EQ(holders.back()->refused, 8) << uid;
  }
  holders.push_back(std::make_unique<Holder>(60005, sock, 4, partial));  // the others' half is taken
  EXPECT_EQ(holders.back()->held, 0);
  EXPECT_EQ(holders.back()->refused, 4);
  EXPECT_EQ(
      holders.back()->busyBody,
      R"({"status":"error","error":"the qv core is busy: every connection it allows your user is taken (by )"
      R"(your other qv commands and windows, or by other users'); close those you do not need, or try )"
      R"(again in a minute"})"
      "\n");
  EXPECT_EQ(AskAs(0, sock, "GET", "/v0/runtime").status, 200);
  EXPECT_EQ(AskAs(kOwner, sock, "POST", "/v0/commit").status, 409);
  // The owner's own share, and root beyond it.
  holders.push_back(std::make_unique<Holder>(kOwner, sock, 70, partial));
  EXPECT_EQ(holders.back()->held, 64);
  EXPECT_EQ(holders.back()->refused, 6);
  EXPECT_EQ(AskAs(0, sock, "POST", "/v0/commit").status, 409);
  // A declared body over the limit is refused as too large, before any of it is read.
  int fd = Dial(sock, false);
  std::string big = "POST /v0/commit HTTP/1.1\r\nHost: local\r\nContent-Length: 9000000\r\n\r\n";
  (void)!::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadAnswer(fd).status, 413);
  ::close(fd);
}

// ---- The Guardian: its socket server and route table in this process, owner 4242. ----

struct Guardian {
  testing::TempRoot root;
  std::string config, sock;
  localapi::testing::FakeManager manager;
  testing::Guardian served;
  testing::ProgramOptions opts;

  explicit Guardian(localapi::ServerOptions so = {}) {
    ::chmod(root.path.c_str(), 0755);
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    opts.env["QV_PLATFORM_ROOT"] = root.path;
    platform::MakeDirs(platform::ProgramDataDir(), 0755);
    for (std::string d = platform::ProgramDataDir(); d.size() > root.path.size();
         d = fs::path(d).parent_path())
      ::chmod(d.c_str(), 0755);
    config = platform::ProgramDataDir() + "/config.yaml";
    EXPECT_FALSE(base::WriteFileAtomic(config, "server: socks5://203.0.113.5:1080\n", 0600));
    so.Identify = testing::PeersAsTheyAre(kOwner);
    EXPECT_FALSE(served.Start(localapi::ControllersOf(manager), testing::GuardianOptions(config), so, localapi::kListenBacklog));
    sock = served.socketPath();
  }
  ~Guardian() {
    served.Stop();
    unsetenv("QV_PLATFORM_ROOT");
  }
  testing::ProgramResult Qv(uid_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), QV_EXE);
    auto o = opts;
    if (uid != 0) o.uid = uid;
    return testing::RunProgram(args, o);
  }
};

TEST(GuardianCallers, ACallerIsTheUserItConnectedAs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  Guardian g;
  ExpectCallersFixedAtConnect(g.sock, {
                                          {"POST", "/v1/down", "", 200},           // owner or root
                                          {"POST", "/v1/rules", "{}", 400},        // owner or root
                                          {"POST", "/v1/migrate", "{}", 400},      // root
                                          {"POST", "/v1/router/pair", "{}", 501},  // the LAN API's, root
                                      });
}

TEST(GuardianCallers, OtherUsersHoldingSlotsLeaveRootAndTheOwnerTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  Guardian g;
  const std::string partial = "POST /v1/rules HTTP/1.1\r\nHost: local\r\nContent-Length: 100\r\n\r\n{";
  std::vector<std::unique_ptr<Holder>> holders;
  for (uid_t uid = 60001; uid <= 60004; ++uid) {
    holders.push_back(std::make_unique<Holder>(uid, g.sock, 20, partial));
    EXPECT_EQ(holders.back()->held, 16) << uid;
    EXPECT_EQ(holders.back()->refused, 4) << uid;
  }
  holders.push_back(std::make_unique<Holder>(60005, g.sock, 3, partial));
  EXPECT_EQ(holders.back()->held, 0);
  EXPECT_EQ(holders.back()->refused, 3);
  EXPECT_EQ(holders.back()->busyBody,
            std::string(R"({"code":"connections_busy","error":")") + localapi::kBusySentence + "\"}\n");
  // A command of a user who finds no slot says so.
  auto busy = g.Qv(60006, {"direct", "ls"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find(localapi::kBusySentence), std::string::npos) << busy.err;
  // Root and the owner get through.
  auto add = g.Qv(0, {"direct", "add", "example.org"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(g.Qv(kOwner, {"direct", "ls"}).status, 0);
  EXPECT_EQ(AskAs(kOwner, g.sock, "POST", "/v1/down").status, 200);
  holders.push_back(std::make_unique<Holder>(kOwner, g.sock, 40, partial));
  EXPECT_EQ(holders.back()->held, 32);
  EXPECT_EQ(holders.back()->refused, 8);
  EXPECT_EQ(AskAs(0, g.sock, "POST", "/v1/down").status, 200);
}

// Another user who reopens connections to the socket as fast as it can, from several
// processes, keeps neither root's nor the owner's commands out; a caller turned away reads why,
// never a socket error.
TEST(GuardianCallers, AnotherUsersFloodLeavesRootAndTheOwnerThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  Guardian g;
  // The service "qv" runs the Guardian, which is this process: `qv up` finds it started.
  platform::scm::Config service;
  service.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml";
  service.startType = platform::scm::StartType::kAuto;
  ASSERT_FALSE(platform::scm::CreateService("qv", service));
  ASSERT_FALSE(platform::scm::SetServiceStatus("qv", {platform::scm::State::kRunning, getpid(), 0}));
  const sockaddr_un addr = AddressOf(g.sock);
  std::vector<pid_t> flooders;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      KeepOnly(nullptr, 0);
      if (!DropTo(kNobody)) _exit(126);
      for (;;) {
        int fd = Dial(addr, false);
        if (fd >= 0) ::close(fd);
      }
    }
    ASSERT_GT(pid, 0);
    flooders.push_back(pid);
  }
  struct Stop {
    std::vector<pid_t>& pids;
    ~Stop() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
      for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
  } stop{flooders};
  std::this_thread::sleep_for(300ms);  // the flood is under way

  int rootUps = 0, rootEdits = 0, ownerEdits = 0;
  std::string failures;
  auto count = [&](const char* who, const testing::ProgramResult& r, int* ok) {
    if (r.status == 0)
      ++*ok;
    else
      failures += std::string(who) + ": " + r.err + "\n";
  };
  for (int i = 0; i < 20; ++i) {
    count("root up", g.Qv(0, {"up"}), &rootUps);
    count("root edit", g.Qv(0, {"direct", "add", "root" + std::to_string(i) + ".example.org"}), &rootEdits);
    count("owner edit", g.Qv(kOwner, {"direct", "add", "own" + std::to_string(i) + ".example.org"}), &ownerEdits);
    // A stranger is refused its edit, or finds no connection: either way in a sentence, never
    // with a socket's error.
    if (i % 5 == 0) {
      auto other = g.Qv(60007, {"direct", "add", "other.example.org"});
      EXPECT_EQ(other.status, 1);
      EXPECT_EQ(other.err.find("Transport endpoint"), std::string::npos) << other.err;
      EXPECT_EQ(other.err.find("write request"), std::string::npos) << other.err;
    }
  }
  EXPECT_EQ(rootUps, 20) << failures;
  EXPECT_EQ(rootEdits, 20) << failures;
  EXPECT_EQ(ownerEdits, 20) << failures;
  std::printf("[ flood ] root up %d/20, root edits %d/20, owner edits %d/20\n", rootUps, rootEdits, ownerEdits);
}

// An unfinished request is bounded in time, its headers and its body alike: the connection
// closes unanswered.
TEST(GuardianCallers, UnfinishedRequestsAreClosedInTime) {
  localapi::ServerOptions so;
  so.ReadHeaderTimeout = 200ms;
  so.ReadBodyTimeout = 300ms;
  Guardian g(so);
  for (std::string partial :
       {std::string("GET /v1/status HTTP/1.1\r\nHost: lo"),
        std::string("POST /v1/rules HTTP/1.1\r\nHost: local\r\nContent-Length: 9\r\n\r\n{")}) {
    SCOPED_TRACE(partial);
    int fd = Dial(g.sock, false);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
    auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(fd);
  }
}

}  // namespace
}  // namespace qv
