/*
 * Feeds hand-built probe results to the assessment, then runs the fetch and the whole collection
 * against a canned HTTP server. The assessment needs no network: expected addresses, the fake-IP
 * range and a result go in, and named check rows with an overall risk come out. The fetch tests
 * pass in their own dialer and so see which address family was asked for. The last test joins both
 * halves by assessing what a collection cut short by its deadline returned.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "leakcheck/leakfacts/leakfacts.h"
#include "leakcheck/leakfacts/leakfacts_testing.h"

namespace qv::leakfacts {
namespace {

using testing::CannedHTTP;

const base::IPPrefix kFake = *base::IPPrefix::Parse("198.18.0.0/15");

// The reference points into r.Checks, so the report must outlive it. An absent name gives a shared
// default row, so a missing check shows up as a failed comparison instead of a crash.
const CheckRow& row(const NetworkProbeReport& r, const std::string& name) {
  for (const auto& c : r.Checks)
    if (c.Name == name) return c;
  static CheckRow none;
  return none;
}

TEST(ExitProbe, Assessment) {
  struct Case {
    const char* name;
    std::vector<std::string> expected;
    NetworkProbeResult r;
    std::string v4, v6, dns, risk;
  };
  // Fields not named in an initializer keep their defaults. Across these rows the risk follows the
  // worst status: a "fail" gives high, otherwise a "warn" gives medium, otherwise low.
  std::vector<Case> cases = {
      {"match", {"203.0.113.7"}, {.IPv4 = "203.0.113.7", .IPv6Error = "no route"}, "ok", "ok", "info", "low"},
      {"mapped expected", {" ::ffff:203.0.113.7 "}, {.IPv4 = "203.0.113.7"}, "ok", "ok", "info", "low"},
      {"mapped answer", {"203.0.113.7"}, {.IPv4 = "::ffff:203.0.113.7"}, "ok", "ok", "info", "low"},
      {"mismatch", {"198.51.100.1"}, {.IPv4 = "203.0.113.7"}, "fail", "ok", "info", "high"},
      {"none expected", {}, {.IPv4 = "203.0.113.7"}, "warn", "ok", "info", "medium"},
      {"v6 says v4", {}, {.IPv4Error = "x", .IPv6 = "203.0.113.7"}, "warn", "info", "info", "medium"},
      {"real v6 even if expected", {"2001:db8::1"}, {.IPv6 = "2001:db8::1"}, "info", "fail", "info", "high"},
      {"fake ip", {}, {.DNSIPs = {"198.18.0.5", "198.18.0.5"}}, "info", "ok", "ok", "low"},
      {"resolver error", {}, {.DNSError = "timeout"}, "info", "ok", "warn", "medium"},
  };
  for (const auto& c : cases) {
    auto rep = AssessNetworkProbe(c.expected, kFake, c.r);
    EXPECT_EQ(row(rep, "egress_ipv4").Status, c.v4) << c.name;
    EXPECT_EQ(row(rep, "egress_ipv6").Status, c.v6) << c.name;
    EXPECT_EQ(row(rep, "dns_resolution").Status, c.dns) << c.name;
    EXPECT_EQ(rep.Risk, c.risk) << c.name;
  }
  // The mapped form matches the plain expected address, yet the detail text must repeat the
  // spelling that was answered.
  auto m = AssessNetworkProbe({"203.0.113.7"}, kFake, {.IPv4 = "::ffff:203.0.113.7"});
  EXPECT_EQ(row(m, "egress_ipv4").Detail, "::ffff:203.0.113.7 matches expected proxy/VPS IP")
      << "kept as answered";
  auto w = AssessNetworkProbe({}, kFake, {.IPv4 = "203.0.113.7"});
  EXPECT_EQ(w.NextActions,
            std::vector<std::string>{"qv leak-check --network --json --expected-ip <proxy-ip>"});
  auto e = AssessNetworkProbe({}, kFake, {.IPv6Error = "dial tcp6: network is unreachable"});
  EXPECT_EQ(row(e, "egress_ipv6").Detail, "no IPv6 egress observed: dial tcp6: network is unreachable");
}

TEST(ExitProbe, FetchesTheEchoPerFamilyAndReadsOnly128Bytes) {
  // In "/long" the address takes 11 bytes and the spaces 200, so "junk" begins well past byte 128.
  // Reading the whole body would leave text that does not parse as an address.
  CannedHTTP srv({{"/ip", CannedHTTP::Answer(200, "OK", "203.0.113.7\n")},
                  {"/long", CannedHTTP::Answer(200, "OK", "203.0.113.7" + std::string(200, ' ') + "junk")},
                  {"/busy", CannedHTTP::Answer(429, "Too Many Requests", "<html>slow down</html>")}});
  std::vector<std::string> networks;
  // The requested family is recorded, then the connection is made over tcp4, so the tcp6 case also
  // runs on a host without IPv6.
  DialFunc dial = [&](const base::Context& c, const std::string& net, const std::string& a) {
    networks.push_back(net);
    return LiveReachDial()(c, "tcp4", a);
  };
  auto ctx = base::Context::Background();
  EXPECT_EQ(FetchPublicIP(ctx, dial, "tcp6", srv.URL("/ip")).value(), "203.0.113.7");
  EXPECT_EQ(networks, std::vector<std::string>{"tcp6"});
  EXPECT_EQ(FetchPublicIP(ctx, dial, "tcp4", srv.URL("/long")).value(), "203.0.113.7");
  auto busy = FetchPublicIP(ctx, dial, "tcp4", srv.URL("/busy"));
  EXPECT_EQ(busy.error().Message(), "http status 429 Too Many Requests");
  CannedHTTP notip({{"/", CannedHTTP::Answer(200, "OK", "hello")}});
  EXPECT_EQ(FetchPublicIP(ctx, dial, "tcp4", notip.URL("/")).error().Message(),
            "response is not an IP address: \"hello\"");
}

TEST(ExitProbe, ThreeRequestsUnderOneDeadline) {
  CannedHTTP srv(std::map<std::string, std::string>{{"/", ""}});
  setenv("QV_LEAKCHECK_EXIT_ECHO", srv.URL("/").c_str(), 1);
  // The resolver would wait 10 s, far longer than the 300 ms deadline, so its error comes from the
  // context ending.
  ResolveFunc slow = [](const base::Context& c,
                        const std::string&) -> base::Result<std::vector<std::string>> {
    c.WaitFor(std::chrono::seconds(10));
    return c.Err();
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto r = CollectNetworkProbe(ctx, LiveReachDial(), slow);
  cancel({});
  unsetenv("QV_LEAKCHECK_EXIT_ECHO");
  EXPECT_FALSE(r.IPv4Error.empty());
  EXPECT_FALSE(r.IPv6Error.empty());
  EXPECT_FALSE(r.DNSError.empty());
  // A failed IPv6 fetch counts as no IPv6 egress and is "ok", while failed IPv4 and DNS probes are
  // warnings, which makes the risk medium.
  auto rep = AssessNetworkProbe({}, kFake, r);
  EXPECT_EQ(row(rep, "egress_ipv4").Status, "warn");
  EXPECT_EQ(row(rep, "egress_ipv6").Status, "ok");
  EXPECT_EQ(row(rep, "dns_resolution").Status, "warn");
  EXPECT_EQ(rep.Risk, "medium");
}

}  // namespace
}  // namespace qv::leakfacts
