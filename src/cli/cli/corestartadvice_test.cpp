/*
 * Checks the advice text at three levels: CoreStartFailureAdvice with hand-made servers, the
 * quoting and label helpers, and AnnotateCoreStartFailure with a real config file in a temporary
 * directory. Several expectations compare whole strings, so a change of wording, spacing or bullet
 * order in the advice has to be made here too.
 */
#include "cli/cli/corestartadvice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "guardian/guardianapi/client.h"
#include "model/qvlink/qvlink.h"

namespace qv::cli {
namespace {

// The log bullet with its indent, shared by the expectations that compare the complete text.
const std::string kLog =
    "  · Full reason: Get-Content -Tail 50 C:\\ProgramData\\qv\\qv.log (in an administrator PowerShell)";

TEST(CoreStartAdvice, UnreachableServerNamesItAndTheOtherServer) {
  ServerAddress s{"203.0.113.7", 443};
  // Pins the full layout: headline, self-check, log hint, then the offer. With a single
  // alternative the command names it.
  EXPECT_EQ(CoreStartFailureAdvice("core_tunnel_unreachable", s, {{"home", "198.51.100.2"}}),
            "qv could not start: qv cannot reach server 203.0.113.7:443 — no TCP connection came up to that "
            "address. \n"
            "  · That machine may be down or may have changed IP, or this machine's own network may be "
            "broken. Check "
            "for yourself: nc -z 203.0.113.7 443\n" +
                kLog + "\n  · You have another server configured: home (198.51.100.2) — qv server use home");

  // Two alternatives switch the command to the <name> placeholder, and the second one shows no
  // host because it equals the name apart from case.
  auto two = CoreStartFailureAdvice("core_tunnel_unreachable", s,
                                    {{"home", "198.51.100.2"}, {"B.example", "b.EXAMPLE"}});
  EXPECT_NE(
      two.find("You have another server configured: home (198.51.100.2), B.example — qv server use <name>"),
      std::string::npos)
      << two;
  // Servers that cannot make a difference are not offered.
  EXPECT_EQ(CoreStartFailureAdvice("core_tunnel_local_route", s, {{"home", "h"}}).find("another server"),
            std::string::npos);
  // An unusable config gets the headline and the log bullet alone, though a server is given.
  EXPECT_EQ(CoreStartFailureAdvice("core_config_unusable", s, {}),
            "qv could not start: qv cannot use what is in the config (one of the rules, CIDRs, hosts "
            "entries, or the "
            "server link is bad). After fixing it, qv down && qv up. \n" +
                kLog);
}

TEST(CoreStartAdvice, CodesWithoutAdvice) {
  // The first and the empty code lack the prefix, "core_" has nothing after it, and the remaining
  // two are not known start-failure codes.
  for (const char* code :
       {"tunnel_unreachable", "core_", "core_health_failed", "core_ownership_uncertain", ""})
    EXPECT_EQ(CoreStartFailureAdvice(code, {"203.0.113.7", 443}, {}), "") << code;
}

TEST(CoreStartAdvice, AddressesWithAndWithoutAPort) {
  // With a port an IPv6 host is split at the port's colon; without one it stays whole and
  // there is nothing to check with nc.
  auto withPort = CoreStartFailureAdvice("core_tunnel_unreachable", {"2001:db8::1", 443}, {});
  EXPECT_NE(withPort.find("server 2001:db8::1:443 —"), std::string::npos) << withPort;
  EXPECT_NE(withPort.find("Check for yourself: nc -z 2001:db8::1 443"), std::string::npos) << withPort;

  auto noPort = CoreStartFailureAdvice("core_tunnel_unreachable", {"2001:db8::1", 0}, {});
  EXPECT_NE(noPort.find("qv cannot reach server 2001:db8::1 —"), std::string::npos) << noPort;
  EXPECT_EQ(noPort.find("nc -z"), std::string::npos) << noPort;
  auto undetermined = CoreStartFailureAdvice("core_tunnel_unhealthy_undetermined", {"srv.example", 0}, {});
  EXPECT_NE(undetermined.find("  · start by checking the server link in your config"), std::string::npos);
  auto udp =
      CoreStartFailureAdvice("core_tunnel_unhealthy_undetermined_udp_transport", {"2001:db8::1", 0}, {});
  // The newline in the expected text proves that the bullet ends right after the host, with no
  // port or colon.
  EXPECT_NE(udp.find("try ping or ssh: 2001:db8::1\n"), std::string::npos) << udp;
  // The brackets are stored in the host but must be gone from the address to look up.
  auto local = CoreStartFailureAdvice("core_tunnel_local_route", {"[2001:db8::1]", 0}, {});
  EXPECT_NE(local.find("look up the route to 2001:db8::1\n"), std::string::npos) << local;
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  auto none = CoreStartFailureAdvice("core_tunnel_handshake_failed", {}, {});
  EXPECT_EQ(none.rfind("qv could not start: your server answers, but the tunnel", 0), 0u) << none;
}

TEST(CoreStartAdvice, ShellQuotingAndLabels) {
  EXPECT_EQ(ShellQuoteForAdvice("home-1.a_b:c"), "home-1.a_b:c");
  EXPECT_EQ(ShellQuoteForAdvice("my home"), "'my home'");
  EXPECT_EQ(ShellQuoteForAdvice("a/b"), "'a/b'");
  // In the shell this reads back as bob's; the doubled backslash is C++ escaping.
  EXPECT_EQ(ShellQuoteForAdvice("bob's"), "'bob'\\''s'");
  EXPECT_EQ(ShellQuoteForAdvice(""), "''");
  // Covers trimming, a host that repeats the name in other case, and a missing host.
  EXPECT_EQ(OtherServersLabel({{" home ", " 198.51.100.2 "}, {"x.example", "X.EXAMPLE"}, {"nohost", ""}}),
            "home (198.51.100.2), x.example, nohost");
}

TEST(CoreStartAdvice, AnnotatesUpsErrorFromTheConfig) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char t[] = "/tmp/qv-advice-XXXXXX";
  std::string dir = mkdtemp(t);
  std::string path = dir + "/config.yaml";
  // The top-level link supplies the failed address. In the list, "work" is current and is skipped,
  // which leaves "home" as the one alternative.
  std::ofstream(path) << "server: " << qvlink::Encode("vless://u@203.0.113.7:443?security=reality") << "\n"
                      << "current: work\nservers:\n    - name: work\n      link: vless://u@203.0.113.7:443\n"
                      << "    - name: home\n      link: trojan://p@198.51.100.2:443\n";
  guardianapi::FailureBody body;
  body.Error = "core start failed";
  body.Code = "core_tunnel_unreachable";
  // The code travels in the response body, as it does in an error from the Guardian client.
  base::Error up = base::MakeError<guardianapi::HTTPError>("core start failed", 500, body);
  base::Error got = AnnotateCoreStartFailure(up, path);
  // The annotated error has new text but must still be recognised as the original.
  EXPECT_TRUE(base::Is(got, up));
  EXPECT_EQ(got.Message().rfind("qv could not start: qv cannot reach server 203.0.113.7:443 — ", 0), 0u)
      << got.Message();
  EXPECT_NE(got.Message().find("home (198.51.100.2) — qv server use home\ncore start failed"),
            std::string::npos)
      << got.Message();

  // No code, or no config: the error as it was, or the advice without a server.
  base::Error plain = base::New("dial failed");
  // Without an HTTP code the very same error comes back, not a wrapped copy.
  EXPECT_TRUE(AnnotateCoreStartFailure(plain, path).SameAs(plain));
  // The code alone is enough for advice; without a config the headline falls back to "your
  // server".
  EXPECT_NE(AnnotateCoreStartFailure(up, dir + "/missing.yaml").Message().find("qv cannot reach your server"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::cli
