/*
 * Checks how a report turns into lines and next actions, and how a probe fails on a link that
 * cannot be used. The first test needs no Core or Guardian, as it builds its report by hand; the
 * second points the local data directory at a temporary one.
 */
#include "cli/cli/doctor_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

namespace qv::cli {
namespace {

TEST(DoctorText, LinesHintsAndNextActions) {
  doctor::Report r;
  // Its hint appears in neither output: the report itself drops the hint of an "ok" check.
  r.AddCheck("config_readable", "ok", "settings file found", "dropped");
  r.AddCheck("service_active", "warn", "", " a ; b;; c ;");
  r.AddCheck("config", "info", "C:\\x", "not an action");
  r.AddCheck("probe", "not_checked", "n", "d; a");
  r.Finish();
  EXPECT_EQ(DoctorNextActions(r), (std::vector<std::string>{"a", "b", "c", "d", "a"}));

  std::ostringstream out;
  for (const auto& l : RenderDoctorReport(r)) DoctorLine(out, l.Status, l.Key, l.Value);
  EXPECT_EQ(out.str(),
            "[OK] config readable: settings file found\n"
            "[WARN] service active: \n"
            "[HINT] service active:  a ; b;; c ;\n"
            "[INFO] config: C:\\x\n"
            "[HINT] config: not an action\n"
            "[NOT_CHECKED] probe: n\n"
            "[HINT] probe: d; a\n");
  EXPECT_TRUE(DoctorNextActions(doctor::Report{}).empty());
}

TEST(DoctorText, ProbeOfAMalformedLinkIsAFailLineWithoutPhrases) {
  char tmpl[] = "/tmp/qv-doctor-cmd-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  auto c = ProbeCheck("trojan://@:0", "127.0.0.1:1", std::chrono::seconds(1));
  unsetenv("LOCALAPPDATA");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(c.Name, "probe");
  // "fail", where a missing runtime directory would give "warn", shows that the run reached
  // ProbeServer and was refused there.
  EXPECT_EQ(c.Status, "fail");
  EXPECT_FALSE(c.Detail.empty());
  EXPECT_FALSE(c.DetailPhrase);
  EXPECT_TRUE(c.Hint.empty());
}

}  // namespace
}  // namespace qv::cli
