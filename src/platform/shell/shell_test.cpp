#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace qv::platform::shell {
namespace {

TEST(Shell, BrowserAndNotepadLaunchesAreRecordedAndUnknownProgramsFail) {
  char tmpl[] = "/tmp/qv-shell-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);

  auto ok = shell::Run(base::Context::Background(),
                       {"rundll32", "url.dll,FileProtocolHandler", "http://127.0.0.1:9/x?a=1&b"});
  EXPECT_FALSE(ok.Error) << ok.Error.Message();
  EXPECT_FALSE(shell::Start({"notepad", "C:\\ProgramData\\qv\\qv.log"}));
  auto bad = shell::Run(base::Context::Background(), {"calc", "x"});
  ASSERT_TRUE(bad.Error);
  EXPECT_EQ(bad.Error.Message(), "exec: \"calc\": executable file not found in %PATH%");
  EXPECT_TRUE(shell::Start({"notepad"}));

  auto l = Launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].back(), "http://127.0.0.1:9/x?a=1&b");
  EXPECT_EQ(l[1], (std::vector<std::string>{"notepad", "C:\\ProgramData\\qv\\qv.log"}));

  unsetenv("QV_PLATFORM_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qv::platform::shell
