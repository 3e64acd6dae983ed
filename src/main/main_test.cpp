#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

struct Run {
  std::string out;
  int status;
};

Run RunQv(const std::string& args) {
  std::string cmd = std::string(QV_EXE) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Run r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Main, VersionPrintsTheRuntimeVersion) {
  auto r = RunQv("version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("v0.5.22", 0), 0u);
}

TEST(Main, UnknownCommandPrintsHelpAndFails) {
  auto r = RunQv("nosuch");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("version"), std::string::npos) << r.out;  // the help lists commands
  EXPECT_NE(r.out.find("unknown command: nosuch"), std::string::npos) << r.out;
  // The error line carries the logger's date and time prefix.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} unknown command: nosuch)")));
}

}  // namespace
