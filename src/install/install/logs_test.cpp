#include "install/install/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "install/install/install.h"
#include "platform/paths/paths.h"
#include "support/this_case.h"

namespace qv::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The root of the test's machine, in the reader that AReaderWithoutRightsSeesWhyAndTheStaleNotice
// runs again as another user.
constexpr const char* kReaderRootEnv = "QV_LOGS_TEST_READER_ROOT";
constexpr const char* kReaderAnswerEnv = "QV_LOGS_TEST_READER_ANSWER_FD";

class Logs : public ::testing::Test {
 protected:
  std::string root;
  base::Time now = std::chrono::system_clock::now();
  void SetUp() override {
    char t[] = "/tmp/qv-logs-XXXXXX";
    const char* reader = std::getenv(kReaderRootEnv);
    root = reader ? reader : mkdtemp(t);
    chmod(root.c_str(), 0755);
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    fs::create_directories(platform::ProgramDataDir());
    chmod(platform::ProgramDataDir().c_str(), 0755);
  }
  void TearDown() override {
    unsetenv("QV_PLATFORM_ROOT");
    fs::remove_all(root);
  }
  // A log file last written `age` before now.
  void write(const char* winPath, const std::string& text, base::Duration age, mode_t mode = 0600) {
    std::string p = platform::MapWindowsPath(winPath);
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    timespec ts[2] = {{t / 1000000000, t % 1000000000}, {t / 1000000000, t % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
};

TEST(HumanAge, Units) {
  struct Case {
    base::Duration age;
    const char* want;
  } cases[] = {{30s, "30s"}, {59s, "59s"}, {5min, "5m"}, {3h + 59min, "3h"}, {24h, "1天"}, {49h, "2天"}};
  for (const auto& c : cases) EXPECT_EQ(HumanAge(c.age), c.want);
}

TEST_F(Logs, NewestFirstWithTheAgeOfEachFile) {
  write(kGuardianLog, "guardian line\n", 3h);
  write(kCoreLog, "core line\n", 30s);
  write(kServiceLog, "old service line\n", 48h);
  auto text = TailLogsAt("qv.service", 10, now);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "==> C:\\ProgramData\\qv\\qv.log(最后写入 30s 前)<==\ncore line\n\n"
            "==> C:\\ProgramData\\qv\\qv-guard.err.log(最后写入 3h 前)<==\nguardian line\n\n"
            "==> C:\\ProgramData\\qv\\service.log(最后写入 2天 前 —— **陈旧**,多半不是当前实例的日志)<==\n"
            "old service line\n\n");
  write(kCoreLog, "core line\n", 5min);
  EXPECT_NE(TailLogsAt("qv.service", 10, now)->find("qv.log(最后写入 5m 前)<=="), std::string::npos);

  // A day old is still current; a second more is stale.
  write(kCoreLog, "x\n", 24h);
  EXPECT_NE(TailLogsAt("qv.service", 10, now)->find("qv.log(最后写入 1天 前)<=="), std::string::npos);
  write(kCoreLog, "x\n", 24h + 1s);
  EXPECT_NE(TailLogsAt("qv.service", 10, now)->find("qv.log(最后写入 1天 前 —— **陈旧**"), std::string::npos);
}

TEST_F(Logs, OnlyTheLastMebibyteAndTheLastLines) {
  std::string big;
  for (int i = 0; big.size() < (5u << 20); ++i)
    big += "line " + std::to_string(i) + " of a five mebibyte log\n";
  write(kGuardianLog, big, 1s);
  auto text = TailLogsAt("qv.service", 1000000, now);
  ASSERT_TRUE(text.ok());
  std::istringstream in(*text);
  std::string header, first;
  std::getline(in, header);
  std::getline(in, first);
  ASSERT_EQ(first.rfind("line ", 0), 0u) << "a whole line first: " << first;
  size_t at = big.find(first + "\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(big[at - 1], '\n');
  EXPECT_GE(at, big.size() - (1u << 20));
  EXPECT_LT(at, big.size() - (1u << 20) + 64);

  auto hundred = TailLogsAt("qv.service", 0, now);
  EXPECT_EQ(std::count(hundred->begin(), hundred->end(), '\n'), 1 + 100 + 1);  // header, lines, blank
}

TEST_F(Logs, NoFilesAndFollowing) {
  EXPECT_EQ(TailLogs("qv.service", 10).error().Message(), "未找到 qv 日志文件(服务可能尚未启动)");
  std::ostringstream out;
  EXPECT_EQ(ShowLogs("qv.service", 10, false, out).Message(), "未找到 qv 日志文件;服务可能尚未启动");
  EXPECT_EQ(ShowLogs("qv.service", 10, true, out).Message(), "未找到 qv 日志文件;服务可能尚未启动");
  write(kCoreLog, "core line\n", 1s);
  EXPECT_EQ(ShowLogs("qv.service", 10, true, out).Message(),
            "qv logs --follow is not available on Windows; run qv logs again to see new lines");
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(ShowLogs("qv.service", 10, false, out));
  EXPECT_NE(out.str().find("core line\n"), std::string::npos);
}

TEST_F(Logs, AReaderWithoutRightsSeesWhyAndTheStaleNotice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // Written again by the reader, so that their ages hold however long it took to start.
  write(kGuardianLog, "secret\n", 10s);
  write(kServiceLog, "old readable line\n", 72h, 0644);
  if (const char* answer = std::getenv(kReaderAnswerEnv)) {
    if (setgid(1000) != 0 || setuid(1000) != 0) _exit(2);
    auto text = TailLogs("qv.service", 10);
    std::string out = text.ok() ? *text : "error: " + text.error().Message();
    (void)!::write(std::atoi(answer), out.data(), out.size());
    _exit(0);
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = qv::testing::SpawnThisCase({std::string(kReaderRootEnv) + "=" + root,
                               std::string(kReaderAnswerEnv) + "=" + std::to_string(p[1])});
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("==> C:\\ProgramData\\qv\\qv-guard.err.log(最后写入 10s 前)<==\n(读取失败:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("old readable line\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("⚠ 一份**当前**日志都没读到 —— 上面能读到的内容来自已经停写的旧实例,**不代表现在的状态**。\n"
               "  当前日志是 root-only(里面有服务器 IP 与旁路网段),用 `qv logs` 看。\n"),
      std::string::npos)
      << out;
}

TEST_F(Logs, OtherUnitsComeFromTheJournal) {
  // journalctl is a stand-in on PATH that records its arguments.
  std::string bin = root + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/journalctl") << "#!/bin/sh\necho \"$*\" > " << bin << "/args\necho journal line\n"
                                     << "[ -n \"$JOURNAL_FAIL\" ] && exit 1\nexit 0\n";
  chmod((bin + "/journalctl").c_str(), 0755);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto text = TailLogs("qv-server.service", 0);
  EXPECT_EQ(text.value_or(""), "journal line\n");
  EXPECT_EQ(base::ReadFile(bin + "/args").value_or(""), "-u qv-server.service --no-pager -n 100\n");
  setenv("JOURNAL_FAIL", "1", 1);
  EXPECT_EQ(TailLogs("qv-server.service", 5).error().Message(), "journalctl: exit status 1");
  std::ostringstream out;
  EXPECT_EQ(ShowLogs("qv-server.service", 5, true, out).Message(),
            "journalctl -u qv-server.service --no-pager -n 5 -f: exit status 1");
  unsetenv("JOURNAL_FAIL");
  setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(Logs, GuardianLogTail) {
  write(kGuardianLog, "a\nb\nc\n\n\n", 1s);
  EXPECT_EQ(GuardianLogTailAt(platform::MapWindowsPath(kGuardianLog), 2), "b\nc");
  EXPECT_EQ(GuardianLogTailAt(platform::MapWindowsPath(kGuardianLog), 0), "");
  EXPECT_EQ(GuardianLogTailAt(root + "/missing", 5), "");
}

}  // namespace
}  // namespace qv::install
