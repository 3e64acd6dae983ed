#include "host/winfw/winfw_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "host/winfw/test_support.h"
#include "support/this_case.h"

namespace qv::winfw {
namespace {

using testing::MachineTest;
using AccessTest = MachineTest;

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(AccessTest, FloorBaseTwiceLeavesOneProviderAndSublayer) {
  auto s = openFloorSession(0);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(ensureFloorBase(*s, kBarrierKeys).ok());
  EXPECT_TRUE(ensureFloorBase(*s, kBarrierKeys).ok());
  auto v = View();
  ASSERT_EQ(v.providers.size(), 1u);
  ASSERT_EQ(v.sublayers.size(), 1u);
  EXPECT_EQ(v.providers[0].providerKey, kBarrierKeys.Provider);
  EXPECT_EQ(wfp::StringFromUTF16(v.providers[0].displayData.description), "qv guardian barrier provider");
  EXPECT_EQ(wfp::StringFromUTF16(v.sublayers[0].displayData.name), "qv guardian barrier");
  EXPECT_EQ(wfp::StringFromUTF16(v.sublayers[0].displayData.description),
            "Blocks traffic outside the qv tunnel");
  EXPECT_EQ(v.sublayers[0].weight, 0xFFFF);
  EXPECT_EQ(v.sublayers[0].providerKey, kBarrierKeys.Provider);
  (void)fwpmEngineClose0(*s);
  // Not dynamic: both outlive the session.
  EXPECT_EQ(View().sublayers.size(), 1u);
}

TEST_F(AccessTest, RegisterBaseObjectsDrawsFreshKeysAndVanishesWithTheSession) {
  auto s = createWfpSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto a = registerBaseObjects(*s);
  auto b = registerBaseObjects(*s);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->provider, b->provider);
  EXPECT_NE(a->filters, b->filters);
  auto v = View();
  ASSERT_EQ(v.sublayers.size(), 2u);
  EXPECT_EQ(wfp::StringFromUTF16(v.sublayers[0].displayData.name), "WireGuard filters");
  EXPECT_EQ(v.sublayers[0].weight, 0xFFFF);
  (void)fwpmEngineClose0(*s);
  EXPECT_TRUE(View().sublayers.empty());
  EXPECT_TRUE(View().providers.empty());
}

TEST_F(AccessTest, FailedTransactionLeavesNothing) {
  auto s = openFloorSession(0);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(ensureFloorBase(*s, kBarrierKeys).ok());
  auto err = runTransaction(*s, [](HANDLE h) -> base::Error {
    for (int i = 0; i < 2; ++i)
      if (auto e = addFloorFilter(h, filterKey(kBarrierKeys, i), 0, {}, wfp::FWP_ACTION_BLOCK, "x",
                                  kBarrierKeys, kLayers[0]))
        return e;
    return wfp::CodeError(wfp::FWP_E_IN_USE);  // a raw code: runTransaction wraps it
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(wfp::IsCode(err, wfp::FWP_E_IN_USE));
  EXPECT_EQ(err.Message().rfind("Firewall error at src/host/winfw/access.cpp:", 0), 0u) << err.Message();
  EXPECT_TRUE(FloorFilters(kBarrierKeys).empty());
  // The session stays usable.
  EXPECT_TRUE(runTransaction(*s, [](HANDLE) { return base::Error{}; }).ok());
  (void)fwpmEngineClose0(*s);
}

TEST_F(AccessTest, WrapErrWrapsRawCodesOnce) {
  base::Error raw = wfp::CodeError(wfp::FWP_E_FILTER_NOT_FOUND);
  const int line = __LINE__ + 1;
  base::Error once = wrapErr(raw);
  EXPECT_EQ(
      once.Message(),
      base::Sprintf("Firewall error at src/host/winfw/access_test.cpp:%d: The filter does not exist.", line));
  EXPECT_TRUE(wfp::IsCode(once, wfp::FWP_E_FILTER_NOT_FOUND));
  EXPECT_TRUE(base::Is(once, raw));
  EXPECT_TRUE(wrapErr(once).SameAs(once));
  base::Error other = base::New("something else");
  EXPECT_TRUE(wrapErr(other).SameAs(other));
  EXPECT_TRUE(wrapErr(base::Error{}).ok());
}

TEST_F(AccessTest, DisplayTextWithNulFailsBeforeThePlatformIsCalled) {
  auto dd = createWtFwpmDisplayData0(std::string("qv\0x", 4), "");
  ASSERT_FALSE(dd.ok());
  EXPECT_TRUE(wfp::IsCode(dd.error(), wfp::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(dd.error().Message().rfind("Firewall error at ", 0), 0u);
  auto empty = createWtFwpmDisplayData0("name", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->description.empty());

  FloorKeys bad = kBarrierKeys;
  bad.Name = std::string("qv\0barrier", 10);
  auto err = installFloor({}, false, bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(wfp::IsCode(err, wfp::ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(View().providers.empty());
}

TEST_F(AccessTest, AppIdentityOfThisProcess) {
  auto self = getCurrentProcessAppID();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ((*self)->data, AppOf("/proc/self/exe"));
  auto missing = getAppIDFromFile(root_ + "/no-such.exe");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(wfp::IsCode(missing.error(), wfp::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.error().Message().rfind("Firewall error at ", 0), 0u);
}

constexpr const char* kUnelevatedRootEnv = "QV_WINFW_TEST_UNELEVATED_ROOT";
constexpr const char* kUnelevatedAnswerEnv = "QV_WINFW_TEST_UNELEVATED_ANSWER_FD";

// Without elevation every entry point fails at the engine's door, wrapped once.
TEST_F(AccessTest, AccessDeniedIsWrappedOnceAndKeepsItsCode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  if (const char* answer = std::getenv(kUnelevatedAnswerEnv)) {
    // The unelevated caller, on the test's machine rather than this run's own.
    std::filesystem::remove_all(root_);
    setenv("QV_PLATFORM_ROOT", std::getenv(kUnelevatedRootEnv), 1);
    if (setuid(65534) != 0) _exit(99);
    std::string out;
    auto s = openFloorSession(0);
    out += (s.ok() ? std::string("opened") : s.error().Message()) + "\n";
    out += (wfp::IsCode(s.error(), wfp::ERROR_ACCESS_DENIED) ? "denied" : "other") + std::string("\n");
    out += EnableCrashFloor({}).Message() + "\n";
    out += BlockDNSLeak(1, {}).Message() + "\n";
    out += RemoveBarrier().Message() + "\n";
    (void)!write(std::atoi(answer), out.data(), out.size());
    _exit(0);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = qv::testing::SpawnThisCase({std::string(kUnelevatedRootEnv) + "=" + root_,
                             std::string(kUnelevatedAnswerEnv) + "=" + std::to_string(fds[1])});
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;

  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(got.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u) << got;
  const std::regex denied(R"(^Firewall error at src/host/winfw/access\.cpp:[0-9]+: Access is denied\.$)");
  EXPECT_TRUE(std::regex_match(lines[0], denied)) << lines[0];
  EXPECT_EQ(lines[1], "denied");
  for (int i : {2, 3, 4}) {
    EXPECT_TRUE(std::regex_match(lines[i], denied)) << lines[i];
    EXPECT_EQ(Count(lines[i], "Firewall error at"), 1);
  }
}

}  // namespace
}  // namespace qv::winfw
