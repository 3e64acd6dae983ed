/*
 * Turns a failed health wait into a verdict by means of a TCP dial, and builds the dial function
 * that does the probing. DiagnoseUnhealthyTunnel first sorts out links that a dial cannot judge,
 * then runs the dial to its end on an io_context of its own and classifies the outcome. The order
 * of the checks decides which verdict wins when several would fit. DialWithRetry combines a bound
 * and an unbound dialer and reports a difference between the two routes as
 * AnswersOffTheTunnelPathError, which the classification looks for by type. Every verdict wraps
 * the health error, so it stays reachable in the chain.
 */
#include "core/diagnose/diagnose.h"
#include "core/diagnose/diagnose_internal.h"

#include <boost/asio/io_context.hpp>

#include "base/format.h"
#include "base/log.h"
#include "core/startfailure/startfailure.h"
#include "host/hostnet/hostnet.h"
#include "model/linkkind/linkkind.h"
#include "outbound/netconn/neterr.h"
#include "outbound/netconn/run_sync.h"
#include "outbound/tunnel/kinds.h"

namespace qv::diagnose {

namespace sf = startfailure;

namespace {
// One limit for the whole diagnosis: a bound and an unbound dial share the same context, so the
// second gets only the time the first has left.
constexpr auto kDialLimit = std::chrono::seconds(5);

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // Both searches fail together on a blank string, so testing b is enough. For " a " both give 1
  // and the result is "a".
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Holds the first dial's outcome until a second one has been tried.
asio::awaitable<std::optional<base::Result<netconn::ConnPtr>>> DialOnce(DiagDial dial, base::Context ctx,
                                                                        std::string address) {
  // The function object is a by-value parameter, so it and whatever it captured live in this
  // coroutine's frame until the dial has ended.
  co_return co_await dial(ctx, "tcp", address);
}

}  // namespace

// The message is built in the base class, which is initialised before the member, so u is still
// whole when it is formatted and is moved only afterwards.
AnswersOffTheTunnelPathError::AnswersOffTheTunnelPathError(base::Error u)
    : ErrorRep(base::Sprintf(
          "the server answered on the physical interface, but not along the tunnel's own route (%v)", u)),
      Unbound(std::move(u)) {
  Causes = {Unbound};
}

namespace {

// "it could not be determined whether the server is still there (%s): %w", tagged sentinel.
base::Error tunnelUndetermined(const base::Error& sentinel, const base::Error& health,
                               const std::string& reason) {
  return sf::TaggedStartFailure(
      base::Errorf("it could not be determined whether the server is still there (%s): %w", reason, health),
      sentinel);
}

}  // namespace

base::Result<std::string> serverDialAddress(const std::string& link) {
  auto host = tunnel::ServerHost(link);
  if (!host.ok()) return host.error();
  auto port = tunnel::ServerPort(link);
  if (!port.ok()) return port.error();
  return base::JoinHostPort(*host, std::to_string(*port));
}

base::Error DiagnoseUnhealthyTunnel(const base::Context& ctx, const std::string& link,
                                    const DiagDialerFactory& factory, const base::Error& health) {
  std::string kind = linkkind::Kind(Trim(link));
  // Decided before the factory is called, so a UDP transport never causes a dialer to be made.
  if (!linkkind::AnswersTCP(kind))
    return tunnelUndetermined(
        sf::ErrTunnelUndeterminedUDPTransport, health,
        base::Sprintf("%s runs over UDP, so a single TCP dial cannot observe that server", kind));
  auto addr = serverDialAddress(link);
  if (!addr.ok())
    return tunnelUndetermined(sf::ErrTunnelNotEstablished, health,
                              "host:port could not be parsed out of the server link");
  // A missing factory and a factory that returns an empty function end in the same verdict below.
  DiagDial dial = factory ? factory() : DiagDial{};
  if (!dial)
    return tunnelUndetermined(sf::ErrTunnelNotEstablished, health, "no diagnostic dialer is available");

  // Derived from ctx, so the dial ends at the caller's cancellation or after 5 s, whichever comes
  // first.
  auto [dctx, cancel] = base::WithTimeout(ctx, kDialLimit);
  asio::io_context io;
  auto got = netconn::RunSync(io, DialOnce(dial, dctx, *addr));
  // Ends only the derived context. The interruption check further down asks ctx, which this leaves
  // alone.
  cancel({});
  auto& r = *got;
  if (r.ok()) {
    (void)(*r)->Close();
    return sf::TaggedStartFailure(
        base::Errorf("the TCP port on the server %s is answering: %w", *addr, health),
        sf::ErrTunnelHandshakeFailed);
  }
  const base::Error& err = r.error();
  // Has to come before the local-dial check: the unbound error carried inside may itself be a dial
  // that never left this machine, such as ENETUNREACH, yet the server did answer on the other
  // route.
  if (auto* off = base::As<AnswersOffTheTunnelPathError>(err))
    return sf::TaggedStartFailure(
        base::Errorf(
            "the server %s answers on the physical interface, but not along the tunnel's route on this "
            "machine (%v): %w",
            *addr, off->Unbound, health),
        sf::ErrTunnelLocalRoute);
  // Asks the caller's ctx and not dctx, so running into the 5 s limit does not count as an
  // interruption. It also comes after the success check, so an answer already obtained outweighs a
  // late cancellation.
  if (ctx.Done())
    return tunnelUndetermined(sf::ErrTunnelNotEstablished, health,
                              base::Sprintf("the diagnosis itself was interrupted: %v", ctx.Err()));
  // A name that did not resolve means no address was dialed, so it says nothing about the server
  // itself.
  if (base::As<netconn::DNSError>(err))
    return tunnelUndetermined(sf::ErrTunnelNotEstablished, health,
                              base::Sprintf("the server's domain did not resolve: %v", err));
  if (hostnet::DialFailedBeforeLeavingThisMachine(err))
    return tunnelUndetermined(sf::ErrTunnelUndeterminedLocalDial, health,
                              base::Sprintf("this dial failed on this machine (%v)", err));
  // What is left, such as a refused connection, counts as evidence about the server and not about
  // this machine.
  return sf::TaggedStartFailure(
      base::Errorf("no TCP connection to the server %s was established (%v): %w", *addr, err, health),
      sf::ErrTunnelUnreachable);
}

namespace {

// A bound dial that connected, confirmed along the ordinary routes with unbound: bound
// when the unbound dial connects too, else AnswersOffTheTunnelPathError.
asio::awaitable<base::Result<netconn::ConnPtr>> confirmAlongTheTunnelsPath(base::Context ctx,
                                                                           netconn::ConnPtr bound,
                                                                           netconn::DialerPtr unbound,
                                                                           std::string network,
                                                                           std::string address) {
  // The bound connection stays open during this second dial, because it is the one handed back if
  // the routes agree.
  auto second = co_await unbound->DialContext(ctx, network, address);
  if (second.ok()) {
    (void)(*second)->Close();
    // The second connection was only a probe; the caller gets the bound one and has to close it.
    co_return std::move(bound);
  }
  (void)bound->Close();
  base::Logf("core_start_diagnosis_path_diverges addr=%s unbound_err=%v", address, second.error());
  co_return base::MakeError<AnswersOffTheTunnelPathError>(second.error());
}

asio::awaitable<base::Result<netconn::ConnPtr>> DialWithRetry(netconn::DialerPtr bound,
                                                              netconn::DialerPtr unbound, base::Context ctx,
                                                              std::string network, std::string address) {
  auto first = co_await bound->DialContext(ctx, network, address);
  if (first.ok())
    co_return co_await confirmAlongTheTunnelsPath(ctx, std::move(*first), unbound, network, address);
  // Only a bound dial that never reached the network is tried again. A refusal or another remote
  // failure already speaks about the server and is returned as it is.
  if (hostnet::DialFailedBeforeLeavingThisMachine(first.error())) {
    base::Logf("core_start_diagnosis_unbound_retry addr=%s bound_err=%v", address, first.error());
    // A success here needs no confirmation, as it was made along the ordinary routes in the first
    // place.
    co_return co_await unbound->DialContext(ctx, network, address);
  }
  co_return first.error();
}
}  // namespace

DiagDial DiagnosisDialWithUnboundRetry(netconn::DialerPtr bound, netconn::DialerPtr unbound) {
  // The closure shares ownership of both dialers and passes its arguments on by value, so the
  // coroutine does not depend on the closure or the caller's strings once it is suspended.
  return [bound, unbound](base::Context ctx, std::string network, std::string address) {
    return DialWithRetry(bound, unbound, std::move(ctx), std::move(network), std::move(address));
  };
}

}  // namespace qv::diagnose
