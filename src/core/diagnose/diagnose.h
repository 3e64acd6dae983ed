#pragma once
// When the main transport never becomes healthy at start, one TCP dial to the server
// tells which situation holds: its port answers (so the transport itself fails), it
// answers on the physical interface but not along the route the transport child takes,
// it does not answer, or the dial could not decide. The verdict is an error that keeps
// the health error inside it and carries the start-failure sentinel of its code.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "outbound/netconn/conn.h"

namespace qv::diagnose {

namespace asio = boost::asio;

using DiagDial = std::function<asio::awaitable<base::Result<netconn::ConnPtr>>(
    base::Context, std::string network, std::string address)>;
// Gives a dial function, or an empty one when no diagnostic dialer is available.
using DiagDialerFactory = std::function<DiagDial()>;

// The server answered on the physical interface while a second dial along the machine's
// ordinary routes failed with `Unbound`.
struct AnswersOffTheTunnelPathError : base::ErrorRep {
  base::Error Unbound;
  explicit AnswersOffTheTunnelPathError(base::Error u);
};

// The verdict for a transport of link whose health wait ended with health. Makes at most
// one TCP connection attempt along each route, under a 5 s limit, and sends nothing.
base::Error DiagnoseUnhealthyTunnel(const base::Context& ctx, const std::string& link,
                                    const DiagDialerFactory& factory, const base::Error& health);

// Dials with bound (the physical interface) and confirms a success along the ordinary
// routes with unbound; a bound dial whose SYN never left this machine is retried unbound.
DiagDial DiagnosisDialWithUnboundRetry(netconn::DialerPtr bound, netconn::DialerPtr unbound);

}  // namespace qv::diagnose
