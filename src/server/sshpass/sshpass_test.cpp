#include "server/sshpass/sshpass.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace qv::sshpass {
namespace {

// One raw request line and the raw answer ("" when the server closed without one).
std::string askRaw(const std::string& sock, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!write(fd, request.data(), request.size());
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(Relay, AnswersOnceForEachAskingProcessAndOnlyLoginPrompts) {
  auto s = Server::Serve("s3cr\tet", "/opt/qv");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Server& srv = **s;
  struct stat st {};
  ASSERT_EQ(stat(srv.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::path(srv.Dir()).filename().string().rfind("qvpw", 0), 0u);
  ASSERT_EQ(srv.Nonce().size(), 32u);
  const std::string n = srv.Nonce();
  struct Case {
    const char* what;
    std::string request, answer;
  } cases[] = {
      {"a login prompt", n + "\t100\troot@vps's password: \n", "OK\ts3cr\tet\n"},
      {"the same process again", n + "\t100\troot@vps's password: \n", "NO\n"},
      {"another process", n + "\t101\tPassword:\n", "OK\ts3cr\tet\n"},
      {"a wrong nonce", std::string(32, '0') + "\t102\tPassword:\n", "NO\n"},
      {"two fields", n + "\t103\n", "NO\n"},
      {"a key's passphrase", n + "\t104\tEnter passphrase for key '/root/.ssh/id': \n", "NO\n"},
      {"a new password", n + "\t105\tNew password: \n", "NO\n"},
      {"a process id that is no number", n + "\t10a\tPassword:\n", "NO\n"},
      {"a negative process id", n + "\t-5\tPassword:\n", "NO\n"},
      {"a prompt with tabs", n + "\t106\tfor\tyour password:\n", "OK\ts3cr\tet\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(askRaw(srv.Socket(), c.request), c.answer) << c.what;

  // The client side flattens the prompt: a line feed in it does not end the request.
  EXPECT_EQ(AskVia(srv.Socket(), n, 200, "root@vps's\npassword:"), std::optional<std::string>("s3cr\tet"));
  EXPECT_EQ(AskVia(srv.Socket(), n, 200, "root@vps's password:"), std::nullopt);

  std::vector<std::string> env = srv.Env();
  EXPECT_EQ(env, (std::vector<std::string>{"SSH_ASKPASS=/opt/qv", "SSH_ASKPASS_REQUIRE=force", "DISPLAY=qv",
                                           "QV_ASKPASS_SOCKET=" + srv.Socket(), "QV_ASKPASS_NONCE=" + n}));
  std::string dir = srv.Dir(), sock = srv.Socket();
  srv.Close();
  srv.Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(AskVia(sock, n, 300, "Password:"), std::nullopt);
}

// Dropped at the relay's 5 s: three seconds late at most, or under the sanitizers on a loaded
// machine, whose relay thread can wake late by more, fifteen.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kDroppedBy = std::chrono::seconds(20);
#else
constexpr auto kDroppedBy = std::chrono::seconds(8);
#endif

TEST(Relay, ASilentClientIsDroppedWithoutAnAnswer) {
  auto s = Server::Serve("pw", "/opt/qv");
  ASSERT_TRUE(s.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(askRaw((*s)->Socket(), ""), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, kDroppedBy);
}

TEST(Relay, AskpassNeedsBothVariables) {
  struct Case {
    const char *sock, *nonce;
    bool want;
  } cases[] = {{"/s", "n", true}, {"/s", nullptr, false}, {"", "n", false}, {nullptr, nullptr, false}};
  for (const auto& c : cases) {
    c.sock ? setenv("QV_ASKPASS_SOCKET", c.sock, 1) : unsetenv("QV_ASKPASS_SOCKET");
    c.nonce ? setenv("QV_ASKPASS_NONCE", c.nonce, 1) : unsetenv("QV_ASKPASS_NONCE");
    EXPECT_EQ(IsAskpass(), c.want);
  }
  unsetenv("QV_ASKPASS_SOCKET");
  unsetenv("QV_ASKPASS_NONCE");
}

}  // namespace
}  // namespace qv::sshpass
