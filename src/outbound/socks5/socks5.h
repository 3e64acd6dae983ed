#pragma once
// The client for loopback SOCKS5 ports (transports and named egresses): RFC 1928
// without authentication, CONNECT for streams and UDP ASSOCIATE for datagrams.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "outbound/netconn/conn.h"

namespace qv::socks5 {

namespace asio = boost::asio;

class Dialer : public netconn::ContextDialer {
 public:
  // How long the proxy may take to answer the handshake and request when the caller's
  // context sets no deadline: a proxy that accepts and then stalls must not hold a
  // connection attempt forever.
  static constexpr base::Duration kHandshakeLimit = std::chrono::seconds(30);

  Dialer(std::string addr, netconn::DialerPtr base, base::Duration handshakeLimit = kHandshakeLimit)
      : addr_(std::move(addr)), base_(std::move(base)), handshake_limit_(handshakeLimit) {}
  // "udp", "udp4" and "udp6" open a UDP association; every other network a CONNECT.
  // A host name in address goes to the proxy unresolved.
  asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                              std::string address) override;
  const std::string& Addr() const { return addr_; }

  // Sends the method selection and the CONNECT request together (one round trip to the
  // proxy instead of two) once the proxy has shown it reads a request that arrived with the
  // greeting. Some servers discard whatever follows the greeting in the same read and then
  // wait for a request that never comes, so the first CONNECT after this call starts a probe
  // on a connection of its own: greeting and a UDP ASSOCIATE for 0.0.0.0:0 (it opens nothing
  // towards any target) in one write. Any reply to that request proves the server; silence
  // for kProbeLimit, a hang-up or a failed method selection leaves the dialer waiting for
  // the method reply, as without this call. Dials meanwhile wait for the reply too. For a
  // dialer that serves many connections; call before the first dial.
  void PipelineWhenProven();
  static constexpr base::Duration kProbeLimit = std::chrono::seconds(2);
  // Whether dials send greeting and request together now.
  bool Pipelining() const;
  struct PipelineState;  // the probe's outcome (socks5.cpp)
  friend void ProvePipeliningForTest(Dialer& d);

 private:
  asio::awaitable<base::Result<netconn::ConnPtr>> dialTCP(base::Context ctx, std::string address);
  asio::awaitable<base::Result<netconn::ConnPtr>> dialUDP(base::Context ctx, std::string target);
  // The context that bounds one handshake: the caller's, or its child with the limit.
  std::pair<base::Context, base::CancelFunc> handshakeContext(const base::Context& ctx) const;
  std::string addr_;
  netconn::DialerPtr base_;
  base::Duration handshake_limit_;
  std::shared_ptr<PipelineState> pipeline_;
};

// A Dialer for the proxy at addr ("host:port"); without a base dialer, one with a 10 s
// connect time-out.
base::Result<std::shared_ptr<Dialer>> NewDialer(std::string addr, netconn::DialerPtr base = nullptr);

}  // namespace qv::socks5
