#pragma once
// The connection and dialer shapes shared by the connection path: the direct dialer,
// SOCKS5 clients, observed transports and named egresses all open a Conn through a
// ContextDialer, and the TUN engine relays through it.
//
// Operations are C++20 coroutines on Boost.Asio. A Conn belongs to the executor of
// the coroutine that dialled it; call its operations from that executor (or a strand
// of it). One Read and one Write may be outstanding at the same time (the two
// directions of a relay). Operations are cancelled through asio's per-operation
// cancellation (for example racing them with a timer using awaitable_operators), or
// by Close, which ends every pending operation with ErrClosed.
//
// GCC 12 copies an aggregate temporary written inside a co_await expression bitwise
// (co_await f(Meta{...}) frees a string it does not own). Name such values first:
// route::Meta m{...}; co_await d.Dial(ctx, m);
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace qv::netconn {

namespace asio = boost::asio;

// End of the byte stream: the peer half-closed or closed.
inline const base::Error ErrEOF = base::New("EOF");
// The stream ended inside a unit that was only partly read.
inline const base::Error ErrUnexpectedEOF = base::New("unexpected EOF");
// The operation ran on (or was ended by) a closed connection.
inline const base::Error ErrClosed = base::New("use of closed network connection");
// The connection has no such operation (half-close of a datagram connection).
inline const base::Error ErrNotSupported = base::New("operation not supported");

class Conn {
 public:
  virtual ~Conn() = default;

  // A stream reads at least one byte; end of stream gives ErrEOF. A datagram connection
  // reads one datagram, cut to the buffer's length.
  virtual asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Waits until a Read would not wait for the peer: bytes, the end of the stream or an
  // error are at hand (the Read tells which). A relay that waits so holds no buffer
  // while its connection is idle. ErrNotSupported at once from a connection that cannot
  // tell; a wrapper passes it on to what it wraps.
  virtual asio::awaitable<base::Error> WaitReadable();
  // A stream completes once every byte was handed to the other side (so a slow peer
  // holds the writer back); a datagram connection sends the buffer as one datagram.
  virtual asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) = 0;
  // Reads exactly buf.size() bytes, with ReadFull's errors. A socket holds its reader back
  // until they have all arrived (or the stream has ended), so that an answer that comes in
  // pieces costs one wake-up; other connections read as ReadFull does.
  virtual asio::awaitable<base::Error> ReadExactly(std::span<uint8_t> buf);
  // Half-close: this side sends no more and the peer reads end of stream; reading goes
  // on. ErrNotSupported on a datagram connection.
  virtual base::Error CloseWrite() = 0;
  // Ends the connection and every pending operation; a second call is harmless.
  virtual base::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// A connection in front of another that passes every call on to it; a wrapper overrides
// only what it adds. ReadExactly is left to the default, so that it reads through the
// wrapper's own Read.
class WrappedConn : public Conn {
 public:
  explicit WrappedConn(ConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  asio::awaitable<base::Error> WaitReadable() override { return inner_->WaitReadable(); }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  ConnPtr inner_;
};

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first,
// ErrUnexpectedEOF when it ends after some.
asio::awaitable<base::Error> ReadFull(Conn& c, std::span<uint8_t> buf);
// Writes every byte of buf.
asio::awaitable<base::Error> WriteAll(Conn& c, std::span<const uint8_t> buf);

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // Opens a connection to address ("host:port", IPv6 hosts in brackets) over network
  // "tcp" or "udp" (with "4"/"6" suffixes where the dialer knows them); the context
  // bounds the dial, not the life of the connection.
  virtual asio::awaitable<base::Result<ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                             std::string address) = 0;
};

using DialerPtr = std::shared_ptr<ContextDialer>;

}  // namespace qv::netconn
