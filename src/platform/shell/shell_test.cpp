#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace qv::platform::shell {
namespace {

TEST(Shell, BrowserLaunchesAreRecordedAndUnknownProgramsFail) {
  char tmpl[] = "/tmp/qv-shell-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);

  auto ok = shell::Run(base::Context::Background(),
                       {"rundll32", "url.dll,FileProtocolHandler", "http://127.0.0.1:9/x?a=1&b"});
  EXPECT_FALSE(ok.Error) << ok.Error.Message();
  auto bad = shell::Run(base::Context::Background(), {"notepad", "x"});
  ASSERT_TRUE(bad.Error);
  EXPECT_EQ(bad.Error.Message(), "exec: \"notepad\": executable file not found in %PATH%");

  auto l = Launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].back(), "http://127.0.0.1:9/x?a=1&b");

  unsetenv("QV_PLATFORM_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qv::platform::shell
