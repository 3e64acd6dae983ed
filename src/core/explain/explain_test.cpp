#include "core/explain/explain.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "base/json.h"
#include "core/control/control.h"
#include "core/coreapi/coreapi.h"
#include "core/coreapi/coreapi_testing.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/neterr.h"
#include "outbound/netconn/run_sync.h"
#include "support/testpeers.h"

namespace qv::explain {
namespace {

using namespace std::chrono_literals;

TEST(ExplainTarget, NormalFormsAndSplitting) {
  struct Case {
    std::string in;
    std::string domain, ip;
    uint16_t port;
  } cases[] = {
      {"  Example.COM.:8443 \t", "example.com", "", 8443},
      {"[2001:db8::1]:53", "", "2001:db8::1", 53},
      {"[2001:db8::1]", "", "2001:db8::1", 443},
      {"[2001:db8::1]:dns", "", "2001:db8::1", 443},
      {"2001:db8::1", "", "2001:db8::1", 443},
      {"192.0.2.7:80", "", "192.0.2.7", 80},
      {"192.0.2.7", "", "192.0.2.7", 443},
      // Not a valid port: the whole text is a name.
      {"192.0.2.7:0", "192.0.2.7:0", "", 443},
      {"host.example:70000", "host.example:70000", "", 443},
      {"host.example:008080", "host.example:008080", "", 443},
      {":80", ":80", "", 443},
  };
  for (const auto& c : cases) {
    auto m = ExplainTarget(c.in);
    ASSERT_TRUE(m.ok()) << c.in;
    EXPECT_EQ(m->Domain, c.domain) << c.in;
    EXPECT_EQ(m->IP.IsValid() ? m->IP.String() : "", c.ip) << c.in;
    EXPECT_EQ(m->Port, c.port) << c.in;
    EXPECT_FALSE(m->UDP);
  }
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto m = ExplainTarget(blank);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "explain target is required");
  }
}

TEST(ExplainPath, RunAndHistoryMatchSourceAndRuleBoth) {
  status::Report rep;
  rep.Counters.Rules = {{"domain_rule", "other.example", 9, 9, {}},
                        {"domain_rule", "x.example", 3, 1, {{"refused", 1}}}};
  rep.RuleHistory = status::RuleHistorySnapshot{};
  rep.RuleHistory->Rules = {{"domain_rule", "x.example", 40, 2, {}}};
  rep.RuleHistory->UptimeSeconds = 600;
  rep.RuleHistory->Versions = {"v0.5.21"};

  dialer::Outcome o;
  o.Domain = "x.example";
  o.Decision = route::Decision::Direct;
  o.Effective = dialer::Effective::Direct;
  o.Source = "domain_rule";
  o.Reason.Rule = "x.example";
  o.TunnelHealth = dialer::TunnelHealth::Healthy;
  dialer::Outcome udp = o;
  udp.Reason.Rule = "";  // no rule text: matches neither entry
  udp.Decision = route::Decision::Block;
  udp.Effective = dialer::Effective::Blocked;
  udp.BlockedBy = "udp_mode_block";

  auto j = base::ParseJson(ExplainResponseJSON(BuildExplainResponse(" x.example ", o, udp, &rep)));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(
      j->dump(),
      R"({"target":" x.example ","domain":"x.example","fake_ip_resolved":false,)"
      R"("tcp":{"effective":"direct","decision":"direct","source":"domain_rule","rule":"x.example",)"
      R"("run":{"source":"domain_rule","rule":"x.example","attempts":3,"failures":1,"failure_kinds":{"refused":1}},)"
      R"("history":{"source":"domain_rule","rule":"x.example","attempts":40,"failures":2}},)"
      R"("udp":{"effective":"blocked","decision":"block","source":"domain_rule","blocked_by":"udp_mode_block"},)"
      R"("tunnel_health":"healthy","udp_transport_health":"unknown","router_missing":false,)"
      R"("history_window_seconds":600,"history_versions":["v0.5.21"],"history_overflowed":false})");

  // No report: no counts and no history fields.
  auto bare = base::ParseJson(ExplainResponseJSON(BuildExplainResponse("x", o, udp, nullptr)));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE((*bare)["tcp"].contains("run"));
  EXPECT_FALSE(bare->contains("history_window_seconds"));
}

TEST(ClassifyProbeError, Codes) {
  auto refused = netconn::OpErr("dial", "tcp", "127.0.0.1:9", base::New("connect: connection refused"));
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {base::Wrap(base::ErrDeadlineExceeded, "dial"), "timeout"},
      {base::ErrCanceled, "canceled"},
      {netconn::OpErr("dial", "tcp", "x:1", netconn::DNSErr("no such host", "x", "", true)), "dns"},
      {netconn::OpErr("dial", "tcp", "x:1", netconn::TimeoutErr()), "timeout"},
      {refused, "refused"},
      {netconn::OpErr("dial", "tcp", "a:1", base::New("connect: network is unreachable")),
       "network_unreachable"},
      {netconn::OpErr("dial", "tcp", "a:1", base::New("connect: no route to host")), "no_route"},
      {base::New("connection refused"), "unknown"},  // not a network operation
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyProbeError(c.err), c.code) << c.err.Message();
  EXPECT_EQ(ProbeMessage("refused"), "connection refused (nothing is listening on that port)");
  EXPECT_EQ(ProbeMessage("whatever"), "unreachable");
}

// Remembers every address it is asked for and refuses them all.
class recordingDialer final : public netconn::ContextDialer {
 public:
  boost::asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context, std::string,
                                                                     std::string address) override {
    addrs.push_back(address);
    co_return netconn::OpErr("dial", "tcp", address, base::New("connect: connection refused"));
  }
  std::vector<std::string> addrs;
};

coreapi::ProbeResult probe(netconn::DialerPtr d, std::string host, int64_t port) {
  boost::asio::io_context io;
  return netconn::RunSync(io, ProbeServer(base::Context::Background(), d, std::move(host), port));
}

TEST(ProbeServer, AnswersWithoutDiallingForBadInput) {
  auto rec = std::make_shared<recordingDialer>();
  auto bad = probe(rec, " host.example ", 70000);
  EXPECT_EQ(
      ProbeResultJSON(bad),
      R"({"host":"host.example","port":70000,"reachable":false,"error":"the port is not valid: 70000","error_code":"bad_port"})");
  auto none = probe(rec, "   ", 80);
  EXPECT_EQ(none.ErrorCode, "no_host");
  EXPECT_EQ(none.Error, "there is no host to test");
  EXPECT_TRUE(rec->addrs.empty());

  // Port 0 tries 443; an IPv6 host goes in brackets; the failure keeps its fixed text.
  auto v6 = probe(rec, "2001:db8::1", 0);
  EXPECT_EQ(v6.Port, 443);
  EXPECT_EQ(v6.ErrorCode, "refused");
  EXPECT_EQ(v6.Error, "connection refused (nothing is listening on that port)");
  EXPECT_EQ(rec->addrs, std::vector<std::string>{"[2001:db8::1]:443"});
}

TEST(ProbeServer, RealLoopbackDials) {
  auto direct = std::make_shared<netconn::NetDialer>();
  testpeers::EchoServer echo;
  auto ok = probe(direct, "127.0.0.1", echo.tcp_port());
  EXPECT_TRUE(ok.Reachable);
  EXPECT_GE(ok.RTTMS, 1);  // a sub-millisecond handshake still reads 1
  EXPECT_TRUE(ok.ErrorCode.empty());

  testpeers::ReservedPort nothing;
  auto closed = probe(direct, "127.0.0.1", nothing.Port());
  EXPECT_FALSE(closed.Reachable);
  EXPECT_EQ(closed.RTTMS, 0);
  EXPECT_EQ(closed.ErrorCode, "refused");
}

class ExplainRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-explain-XXXXXX";
    dir = mkdtemp(tmpl);
    sock = dir + "/qv.sock";
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }
  void Start(control::Options o) {
    o.SocketPath = sock;
    auto s = control::Server::Serve({}, std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }
  std::string dir, sock;
  std::unique_ptr<control::Server> server;
};

TEST_F(ExplainRoutes, WithoutTheirEnginesTheyAreUnavailable) {
  Start({});
  auto e = coreapi::FetchExplain(sock, "example.com");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::Is(e.error(), coreapi::ErrExplainUnsupported));
  auto p = coreapi::ProbeControlContext(base::Context::Background(), sock, "127.0.0.1", 80);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("probe unavailable"), std::string::npos) << p.error().Message();
}

TEST_F(ExplainRoutes, ExplainThroughTheEngineHasNoSideEffect) {
  auto pool = fakeip::New("198.18.0.0/15");
  ASSERT_TRUE(pool.ok());
  auto fakeAddr = (*pool)->Alloc("mapped.example");
  auto engine = std::make_shared<dialer::Dialer>(dialer::DialerDeps{.Fake = *pool});
  std::atomic<int> asked{0};
  control::Options o;
  o.Explain = [engine, &asked](const route::Meta& m) {
    asked++;
    return engine->Explain(m);
  };
  Start(std::move(o));

  auto padded = coreapi::FetchExplain(sock, "  Example.COM.:8443 ");
  ASSERT_TRUE(padded.ok()) << padded.error().Message();
  auto j = base::ParseJson(padded->JSON);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["target"], "  Example.COM.:8443 ");
  EXPECT_EQ((*j)["domain"], "example.com");
  EXPECT_EQ((*j)["router_missing"], true);
  EXPECT_TRUE((*j)["tcp"].contains("effective"));
  EXPECT_TRUE((*j)["udp"].contains("effective"));
  EXPECT_EQ(asked.load(), 2);  // one TCP and one UDP question

  auto fake = coreapi::FetchExplain(sock, fakeAddr.String());
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  auto f = base::ParseJson(fake->JSON);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)["domain"], "mapped.example");
  EXPECT_EQ((*f)["fake_ip_resolved"], true);

  auto empty = coreapi::FetchExplain(sock, "  ");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().Message().find("400: explain target is required"), std::string::npos)
      << empty.error().Message();
  EXPECT_EQ(asked.load(), 4);  // the empty target asked nothing
}

TEST_F(ExplainRoutes, ProbeRoute) {
  control::Options o;
  o.ProbeDialer = std::make_shared<netconn::NetDialer>();
  Start(std::move(o));
  testpeers::EchoServer echo;
  auto ok = coreapi::ProbeControlContext(base::Context::Background(), sock, " 127.0.0.1 ", echo.tcp_port());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->Reachable);
  EXPECT_EQ(ok->Host, "127.0.0.1");
  EXPECT_GE(ok->RTTMS, 1);

  auto bad = coreapi::ProbeControlContext(base::Context::Background(), sock, "127.0.0.1", 70000);
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  EXPECT_EQ(bad->ErrorCode, "bad_port");
  EXPECT_EQ(bad->Error, "the port is not valid: 70000");

  for (std::string body : {std::string("{\"host\":"), std::string("{\"host\":\"a\",\"port\":\"80\"}"),
                           "{\"host\":\"" + std::string(5000, 'a') + "\",\"port\":80}"}) {
    auto r = coreapi::PostControlBodyWithin(sock, "/v0/probe", body, 5s);
    ASSERT_TRUE(r.Err) << body.substr(0, 40);
    EXPECT_NE(r.Err.Message().find("400"), std::string::npos) << r.Err.Message();
    EXPECT_NE(r.Err.Message().find("bad request"), std::string::npos) << r.Err.Message();
  }
}

}  // namespace
}  // namespace qv::explain
