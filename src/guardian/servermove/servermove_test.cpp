/*
 * Checks the move record's exact file text and its life on disk, the test for a transport from
 * before the move, and the comparison of two server links. The expected JSON is spelled out in
 * full, so a change in key order, spacing or time format fails here.
 */
#include "guardian/servermove/servermove.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::servermove {
namespace {

TEST(ServerMove, FileFormIsCompactInKeyOrderAndReadsBack) {
  ServerAddressMove m;
  m.Name = "home";
  m.Digest = "d1";
  m.TargetHost = "198.51.100.9";
  // Given out of order on purpose: the set sorts them, so the file lists a before b.
  m.PreviousDigests = {"b", "a"};
  m.PreviousHosts = {"192.0.2.10"};
  // 1,800,000,000 s is 2027-01-15T08:00:00Z, and the 250 ms appear as .25 without a trailing zero.
  m.RetryAt = base::Time(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(250);
  m.HoldAlternative = true;
  EXPECT_EQ(
      EncodeServerAddressMove(m),
      R"({"name":"home","digest":"d1","target_host":"198.51.100.9","previous_digests":{"a":true,"b":true},)"
      R"("previous_hosts":{"192.0.2.10":true},"retry_at":"2027-01-15T08:00:00.25Z","hold_alternative":true})");
  auto back = DecodeServerAddressMove(EncodeServerAddressMove(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RetryAt, m.RetryAt);
  EXPECT_EQ(back->PreviousDigests, m.PreviousDigests);

  char tmpl[] = "/tmp/qv-move-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string cfg = dir + "/config.yaml";
  // An Error converts to true when something failed, so false means the save worked.
  ASSERT_FALSE(SaveServerAddressMove(cfg, m));
  struct stat st {};
  ASSERT_EQ(::stat(MovePath(cfg).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(LoadServerAddressMove(cfg));
  EXPECT_FALSE(SaveServerAddressMove(cfg, std::nullopt));
  EXPECT_FALSE(SaveServerAddressMove(cfg, std::nullopt));  // already gone: no error
  EXPECT_FALSE(LoadServerAddressMove(cfg));
  // An empty path is turned down first; otherwise the suffix alone would name a file in the
  // working directory.
  EXPECT_FALSE(LoadServerAddressMove(""));
  std::filesystem::remove_all(dir);
}

TEST(ServerMove, PreviousTransportAndMatching) {
  ServerAddressMove m;
  m.Name = "Home";
  m.Digest = "new";
  m.TargetHost = "198.51.100.9";
  m.PreviousDigests = {"old", "old-primary"};
  m.PreviousHosts = {"192.0.2.10"};
  // Names match regardless of case ("Home" and "home"), while the digest has to be equal.
  EXPECT_TRUE(m.Matches("home", "new"));
  EXPECT_FALSE(m.Matches("home", "old"));
  EXPECT_FALSE(m.Matches("other", "new"));
  struct Case {
    std::string digest, host;
    bool previous;
  };
  for (const auto& c : std::vector<Case>{{"old", "", true},
                                         {"old-primary", "", true},
                                         {"new", "192.0.2.10", false},  // the digest decides
                                         {"unrelated", "192.0.2.10", false},
                                         {"", " 192.0.2.10 ", true},
                                         {"", "198.51.100.9", false},
                                         {"", "203.0.113.1", false}}) {
    status::RuntimeState rt;
    rt.TransportDigest = c.digest;
    rt.ServerHost = c.host;
    EXPECT_EQ(m.OnPreviousTransport("new", "new-primary", rt), c.previous) << c.digest << "/" << c.host;
  }
  // A digest that is also one of the configured ones is not from before the move.
  status::RuntimeState rt;
  rt.TransportDigest = "old";
  EXPECT_FALSE(m.OnPreviousTransport("new", "old", rt));
}

TEST(ServerMove, EndpointMoved) {
  struct Case {
    const char *a, *b;
    bool moved;
  };
  // A different host or a different known port is a move; a change of case is not, nor is a text
  // in which no host can be found.
  for (const auto& c : std::vector<Case>{
           {"vless://u@192.0.2.10:443?security=reality", "vless://u@198.51.100.9:443?security=reality", true},
           {"vless://u@Host.example:443", "vless://u@host.EXAMPLE:443", false},
           {"vless://u@host.example:443", "vless://u@host.example:8443", true},
           {"vless://u@host.example:443", "vless://u@host.example", false},  // one port unknown
           {"not a link", "vless://u@host.example:443", false},
       })
    EXPECT_EQ(ServerEndpointMoved(c.a, c.b), c.moved) << c.a << " -> " << c.b;
}

}  // namespace
}  // namespace qv::servermove
