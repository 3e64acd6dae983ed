/*
 * Checks how start errors become codes: the table's exact order, the lookup through wrapped and
 * joined errors, the tagging itself, and the two ways reading a config can fail. The lookup cases
 * build their errors with the same tagging function, so they test both together.
 */
#include "core/startfailure/startfailure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/format.h"

namespace qv::startfailure {
namespace {

TEST(StartFailure, TableOrderAndCodes) {
  std::vector<std::string> codes;
  for (const auto& r : StartFailureTable()) codes.push_back(r.Code);
  // The whole list is compared, so a row that is added, dropped, renamed or moved fails here.
  EXPECT_EQ(codes,
            (std::vector<std::string>{"tunnel_unreachable", "tunnel_handshake_failed", "tunnel_local_route",
                                      "tunnel_unhealthy_undetermined_udp_transport",
                                      "tunnel_unhealthy_undetermined_local_dial",
                                      "tunnel_unhealthy_undetermined", "tun_open_failed", "hijack_failed",
                                      "provision_failed", "config_unusable", "config_unreadable"}));
}

TEST(StartFailure, CodesAreFoundThroughWrappingAndJoinsByTableOrder) {
  auto cause = base::New("connection refused");
  auto health =
      TaggedStartFailure(base::Errorf("the qv tunnel health check timed out after %s: restarts=%d", "20s", 3),
                         ErrTunnelNotEstablished);
  // The %w keeps health in the chain, so this error carries two sentinels:
  // ErrTunnelUndeterminedLocalDial in the fifth row and ErrTunnelNotEstablished in the sixth. The
  // fifth must win.
  auto local =
      TaggedStartFailure(base::Errorf("it could not be determined whether the server is still there (%s): %w",
                                      "this dial failed on this machine (x)", health),
                         ErrTunnelUndeterminedLocalDial);
  struct Case {
    const char* name;
    base::Error err;
    std::string code;
  } cases[] = {
      {"untagged", base::Errorf("starting the engine: %w", cause), "other"},
      {"empty", base::Error(), "other"},
      {"wrapped twice", base::Errorf("outer: %w", TaggedStartFailure(cause, ErrTUNOpenFailed)),
       "tun_open_failed"},
      {"specific verdict over the generic tag", local, "tunnel_unhealthy_undetermined_local_dial"},
      {"join: the earlier row wins whatever the order",
       base::Join(TaggedStartFailure(cause, ErrConfigUnreadable), TaggedStartFailure(cause, ErrHijackFailed)),
       "hijack_failed"},
      {"only text, no identity", base::New(ErrConfigUnusable.Message()), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(StartFailureCode(c.err), c.code) << c.name;
}

TEST(StartFailure, TaggingKeepsTheStepsTextAndCauses) {
  auto cause = base::New("inner");
  auto t = TaggedStartFailure(base::Errorf("opening the TUN: %w", cause), ErrTUNOpenFailed);
  EXPECT_EQ(t.Message(), "opening the TUN: inner");
  EXPECT_TRUE(base::Is(t, cause));
  EXPECT_TRUE(base::Is(t, ErrTUNOpenFailed));
}

TEST(StartFailure, ReadConfigFileTagsUnreadable) {
  auto r = ReadConfigFile("/nonexistent/qv/config.yaml");
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so the result is 0 or npos.
  // The system's own reason after the prefix is left open.
  EXPECT_EQ(r.error().Message().rfind("reading the config /nonexistent/qv/config.yaml: ", 0), 0u);
  EXPECT_EQ(StartFailureCode(r.error()), "config_unreadable");
}

// A 100 MB configuration is refused from its size, before a byte of it is read.
TEST(StartFailure, AnOversizedConfigIsUnusableAndNotRead) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qv_startfailure_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/config.yaml";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to 100 * 1048576 = 104857600 bytes without writing any data, which keeps the
  // test quick.
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
  ::close(fd);
  auto r = ReadConfigFile(path);
  ::unlink(path.c_str());
  ::rmdir(dir);
  // Checked only after the file and directory are removed, since a failed ASSERT leaves the test
  // at once.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("the file is 104857600 bytes, more than the 4194304 it may hold"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(StartFailureCode(r.error()), "config_unusable");
}

}  // namespace
}  // namespace qv::startfailure
