/*
 * Pins down the parts of the agent output that others parse or rely on: the quoting of paths in
 * the pairing text and the wording of the update entry.
 */
#include "cli/cli/agent_cmds.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv::cli {
namespace {

TEST(MCPInstall, TheConfigurationLineStaysJSONForAnyPath) {
  // The first path has blanks and backslashes, the second a quote and a backslash.
  for (std::string exe : {std::string("C:\\Program Files\\qv\\qv.exe"), std::string("/opt/q\"v\\bin/qv")}) {
    std::stringstream ss(MCPInstallText(exe));
    std::vector<std::string> lines;
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 10u);
    auto j = base::Json::parse(lines[6]);
    EXPECT_EQ(j["mcpServers"]["qv"]["command"], exe);
    // The parser skips leading blanks, so the indent needs its own check.
    EXPECT_EQ(lines[6].substr(0, 3), "  {");
  }
  // A path with blanks is quoted for the shell.
  EXPECT_NE(MCPInstallText("C:\\Program Files\\qv\\qv.exe").find("-- \"C:\\Program Files\\qv\\qv.exe\" mcp\n"),
            std::string::npos);
  EXPECT_NE(MCPInstallText("/usr/local/bin/qv").find("-- /usr/local/bin/qv mcp\n"), std::string::npos);
}

TEST(Capabilities, TheUpdateRowSaysTheGuardianRestarts) {
  auto c = Capabilities();
  // Found by position; the next check fails if the table's order shifts.
  const auto& update = c["commands"][9];
  EXPECT_EQ(update["command"], "qv update");
  std::string notes = update["safe_notes"].dump();
  EXPECT_NE(notes.find("restarts on the new version"), std::string::npos);
  EXPECT_EQ(notes.find("Does not restart"), std::string::npos);
  EXPECT_EQ(update["safe_notes"].size(), 4u);
}

}  // namespace
}  // namespace qv::cli
