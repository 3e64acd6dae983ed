#include "outbound/dialfail/dialfail.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/neterr.h"
#include "outbound/netconn/run_sync.h"

namespace qv::dialfail {
namespace {

using netconn::OpErr;

TEST(Classify, Table) {
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  } cases[] = {
      {"no error", {}, ""},
      {"net unreachable", OpErr("dial", "tcp", "192.0.2.1:1", base::Wrap(base::ErrnoError(ENETUNREACH), "connect")),
       "unreachable"},
      {"host unreachable", base::ErrnoError(EHOSTUNREACH), "unreachable"},
      {"refused", OpErr("dial", "tcp", "127.0.0.1:1", base::Wrap(base::ErrnoError(ECONNREFUSED), "connect")),
       "refused"},
      {"refusal and cancellation", base::Join(base::ErrCanceled, base::ErrnoError(ECONNREFUSED)), "refused"},
      {"cancellation wrapping a refusal", base::Errorf("%w: %w", base::ErrCanceled, base::ErrnoError(ECONNREFUSED)),
       "refused"},
      {"reset", base::Wrap(base::ErrnoError(ECONNRESET), "read"), "reset"},
      {"broken pipe", base::ErrnoError(EPIPE), "reset"},
      {"canceled", OpErr("dial", "tcp", "x:1", base::ErrCanceled), "canceled"},
      {"nxdomain", base::Wrap(netconn::DNSErr("no such host", "nx.example", "1.1.1.1:53", true), "resolve"),
       "dns_nxdomain"},
      {"servfail", netconn::DNSErr("server misbehaving", "a.example", "1.1.1.1:53", false), "dns"},
      {"dns timeout is dns", netconn::DNSErr("i/o timeout", "a.example", "", false, true), "dns"},
      {"context deadline", base::Wrap(base::ErrDeadlineExceeded, "dial"), "timeout"},
      {"i/o timeout", OpErr("dial", "tcp", "x:1", netconn::TimeoutErr()), "timeout"},
      {"system timeout", base::ErrnoError(ETIMEDOUT), "timeout"},
      {"anything else", base::New("socks5 reply code 5"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.err), c.want) << c.name << ": " << c.err.Message();
}

// Failures of real dials classify the same way.
TEST(Classify, RealDials) {
  boost::asio::io_context io;
  netconn::NetDialer d(std::chrono::seconds(2));
  // A port that was just free on loopback refuses.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  auto r = netconn::RunSync(io, d.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Classify(r.error()), "refused") << r.error().Message();
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos) << r.error().Message();

  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  cancel({});
  r = netconn::RunSync(io, d.DialContext(cctx, "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Classify(r.error()), "canceled") << r.error().Message();

  auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(0));
  tctx.WaitFor(std::chrono::milliseconds(20));
  r = netconn::RunSync(io, d.DialContext(tctx, "tcp", "127.0.0.1:" + std::to_string(port)));
  tcancel({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Classify(r.error()), "timeout") << r.error().Message();
}

}  // namespace
}  // namespace qv::dialfail
