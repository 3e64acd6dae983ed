/*
 * Checks the diagnosis against loopback sockets and against dialers that fail on demand. A table
 * pairs each link and dialer mix with the expected start-failure code, the beginning of the
 * message and, where one is due, a log line. Two smaller tests cover a cancelled context and the
 * form of the dial address. Real connections decide the reachable and refused cases, while the
 * injected errors stand for network and resolver failures that a test machine cannot be relied on
 * to produce.
 */
#include "core/diagnose/diagnose.h"
#include "core/diagnose/diagnose_internal.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/syserr.h"
#include "core/startfailure/startfailure.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/neterr.h"
#include "support/testpeers.h"

namespace qv::diagnose {
namespace {

namespace sf = startfailure;

// The health wait's own error, as the transport start gives it.
base::Error Health() {
  // Tagged with the general sentinel. The more specific codes expected below therefore also show
  // that a verdict's own tag takes precedence over the one inside the wrapped health error.
  return sf::TaggedStartFailure(base::New("the qv tunnel health check timed out after 20s: restarts=0"),
                                sf::ErrTunnelNotEstablished);
}

// A loopback port that accepts connections and never writes.
struct SilentPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  SilentPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the kernel picks a free one; getsockname then reads back
    // which it was.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Nothing calls accept. The kernel completes the handshake and queues the connection in the
    // backlog, so a client sees an open port that stays silent.
    listen(fd, 8);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd); }
};

// A link whose transport runs over TCP, so the diagnosis goes on to dial instead of stopping at
// the UDP check.
std::string Link(uint16_t port) {
  return "ss://aes-128-gcm:pw@127.0.0.1:" + std::to_string(port);
}

// A dialer whose sockets fail before the SYN leaves (as an unreachable network does).
netconn::DialerPtr Unreachable() {
  // The hook's error takes the place of a connection attempt, and ENETUNREACH is a failure the
  // diagnosis has to recognise as local.
  return std::make_shared<netconn::NetDialer>(std::chrono::seconds(5), [](int, bool, const std::string&) {
    return base::ErrnoError(ENETUNREACH, "connect");
  });
}

// Returns its fixed error whatever it is asked to dial, so a failure can be staged without a
// network.
struct FailingDialer : netconn::ContextDialer {
  base::Error err;
  explicit FailingDialer(base::Error e) : err(std::move(e)) {}
  asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context, std::string,
                                                              std::string) override {
    co_return err;
  }
};

// The first dialer plays the physical interface and the second the ordinary routes. Mixing a
// working and a failing one gives the diverging, retried and fully local cases.
DiagDialerFactory Factory(netconn::DialerPtr bound, netconn::DialerPtr unbound) {
  return [bound, unbound] { return DiagnosisDialWithUnboundRetry(bound, unbound); };
}

TEST(Diagnosis, VerdictsFromRealSockets) {
  SilentPort silent;
  testpeers::ReservedPort closedPort;
  uint16_t closed = closedPort.Port();
  auto plain = std::make_shared<netconn::NetDialer>();
  struct Case {
    std::string name, link;
    DiagDialerFactory factory;
    // The text is only the start of the expected message, because the system's wording of a dial
    // error may follow it. An empty log means the log is not checked.
    std::string code, text, log;
  } cases[] = {
      {"refusing port", Link(closed), Factory(plain, plain), "tunnel_unreachable",
       "no TCP connection to the server 127.0.0.1:" + std::to_string(closed) + " was established (", ""},
      {"accepting port that never speaks", Link(silent.port), Factory(plain, plain),
       "tunnel_handshake_failed",
       "the TCP port on the server 127.0.0.1:" + std::to_string(silent.port) +
           " is answering: the qv tunnel health",
       ""},
      {"answers off the tunnel's route", Link(silent.port), Factory(plain, Unreachable()),
       "tunnel_local_route",
       "the server 127.0.0.1:" + std::to_string(silent.port) +
           " answers on the physical interface, but not along the tunnel's route on this machine (",
       "core_start_diagnosis_path_diverges addr=127.0.0.1:" + std::to_string(silent.port) + " unbound_err="},
      {"bound dial never left, unbound answers", Link(silent.port), Factory(Unreachable(), plain),
       "tunnel_handshake_failed", "the TCP port on the server", "core_start_diagnosis_unbound_retry addr="},
      {"both never left", Link(silent.port), Factory(Unreachable(), Unreachable()),
       "tunnel_unhealthy_undetermined_local_dial",
       "it could not be determined whether the server is still there (this dial failed on this machine (",
       ""},
      {"udp transport", "hysteria2://pw@127.0.0.1:" + std::to_string(silent.port),
       [] {
         // Being called at all is the failure: a UDP link has to be decided before any dialer is
         // requested.
         ADD_FAILURE() << "no dial for a UDP transport";
         return DiagDial{};
       },
       "tunnel_unhealthy_undetermined_udp_transport",
       "it could not be determined whether the server is still there (hysteria2 runs over UDP, so a single "
       "TCP "
       "dial cannot observe that server): the qv tunnel health check timed out after 20s: restarts=0",
       ""},
      {"domain does not resolve", "ss://aes-128-gcm:pw@nowhere.test:443",
       [] {
         // The lookup error is made by hand, so the bound dial fails the same way whatever
         // resolver the machine has.
         return DiagnosisDialWithUnboundRetry(
             std::make_shared<FailingDialer>(netconn::DNSErr("no such host", "nowhere.test", "", true)),
             std::make_shared<netconn::NetDialer>());
       },
       "tunnel_unhealthy_undetermined",
       "it could not be determined whether the server is still there (the server's "
       "domain did not resolve: lookup nowhere.test: no such host)",
       ""},
      {"no dialer",
       Link(silent.port),
       {},
       "tunnel_unhealthy_undetermined",
       "it could not be determined whether the server is still there (no diagnostic dialer is available)",
       ""},
      {"no address", "ss://", Factory(plain, plain), "tunnel_unhealthy_undetermined",
       "it could not be determined whether the server is still there (host:port could not be parsed out of "
       "the "
       "server link)",
       ""},
  };
  for (const auto& c : cases) {
    // Started again for each case, so that a line logged by one case cannot satisfy the check of
    // the next.
    base::LogCaptureStart();
    auto v = DiagnoseUnhealthyTunnel(base::Context::Background(), c.link, c.factory, Health());
    std::string log = base::LogCaptureTake();
    // A fatal check, since the ones after it read the code and message of the verdict.
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(sf::StartFailureCode(v), c.code) << c.name << ": " << v.Message();
    EXPECT_EQ(v.Message().substr(0, c.text.size()), c.text) << c.name << ": " << v.Message();
    // Holds for the specific verdicts too, as the health error inside them carries this sentinel.
    EXPECT_TRUE(base::Is(v, sf::ErrTunnelNotEstablished)) << c.name;
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    }
  }
}

TEST(Diagnosis, AnInterruptedDiagnosisIsUndetermined) {
  SilentPort silent;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the diagnosis starts. The port would accept a connection, so the verdict can
  // only come from the context, and it has to be the undetermined one, not "unreachable".
  cancel({});
  auto plain = std::make_shared<netconn::NetDialer>();
  auto v = DiagnoseUnhealthyTunnel(ctx, Link(silent.port), Factory(plain, plain), Health());
  EXPECT_EQ(sf::StartFailureCode(v), "tunnel_unhealthy_undetermined");
  EXPECT_NE(v.Message().find("(the diagnosis itself was interrupted: context canceled)"), std::string::npos)
      << v.Message();
}

TEST(Diagnosis, DialAddressBracketsIPv6) {
  // The brackets must be present in the result: without them the port 8443 could not be told from
  // a last group of the address.
  auto a = serverDialAddress("ss://aes-128-gcm:pw@[2001:db8::1]:8443");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(*a, "[2001:db8::1]:8443");
  // A link with no host yields the parser's error instead of an address made of empty parts.
  EXPECT_FALSE(serverDialAddress("ss://").ok());
}

}  // namespace
}  // namespace qv::diagnose
