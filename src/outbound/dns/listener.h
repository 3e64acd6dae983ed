#pragma once
// The responder on a plain UDP socket of the host, and the UDP forwarder that the
// responder uses for split-DNS routes and fake-IP filter names.
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "outbound/dns/server.h"
#include "outbound/netconn/conn.h"

namespace qv::dns {

// Most datagrams answered at once by one listener; datagrams beyond it are dropped and
// counted, so a flood of queries costs bounded memory and tasks.
constexpr int kListenerMaxInFlight = 256;

class UDPListener {
 public:
  virtual ~UDPListener() = default;
  // "host:port" actually bound.
  virtual std::string LocalAddr() const = 0;
  // Datagrams dropped because kListenerMaxInFlight answers were already under way.
  virtual uint64_t Dropped() const = 0;
  // Stops the listener; the serving task ends without logging.
  virtual void Close() = 0;
};

// Opens a UDP socket on address ("host:port") and serves responder on it.
// Failure: "监听 DNS %s: %w".
base::Result<std::shared_ptr<UDPListener>> ListenUDP(asio::any_io_executor ex, const std::string& address,
                                                      std::shared_ptr<Responder> responder,
                                                      int maxInFlight = kListenerMaxInFlight);

// A Forwarder that sends each query over UDP through d.
std::shared_ptr<Forwarder> NewUDPForwarder(std::shared_ptr<netconn::ContextDialer> d);

}  // namespace qv::dns
