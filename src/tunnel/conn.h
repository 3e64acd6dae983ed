#pragma once
// Connections and dialers as the transports and the connection path see them: blocking
// reads and writes bounded by deadlines, and a dialer that takes a context.
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "tunnel/clock.h"

namespace qv::base {
class Context;
}

namespace qv::tunnel {

struct IOResult {
  size_t n = 0;
  base::Error err;  // ErrEOF at the end of the stream
};

inline const base::Error ErrEOF = base::New("EOF");
inline const base::Error ErrDeadline = base::New("i/o timeout");
inline const base::Error ErrClosed = base::New("use of closed network connection");

class Conn {
 public:
  virtual ~Conn() = default;
  virtual IOResult Read(char* buf, size_t len) = 0;
  virtual IOResult Write(const char* buf, size_t len) = 0;
  virtual base::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // A zero time (Time{}) clears the deadline.
  virtual base::Error SetDeadline(Time t) = 0;
  virtual base::Error SetReadDeadline(Time t) = 0;
  virtual base::Error SetWriteDeadline(Time t) = 0;
};

// A connection whose sending side can be shut while it still receives.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual base::Error CloseWrite() = 0;
};

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  virtual base::Result<std::shared_ptr<Conn>> DialContext(const base::Context& ctx,
                                                          const std::string& network,
                                                          const std::string& address) = 0;
};

// A TCP connection over a connected socket (takes ownership of fd).
std::shared_ptr<Conn> NewTCPConn(int fd);

// Dials TCP to host:port (an address literal; names are resolved by the system resolver),
// giving up when ctx ends or after timeout (zero: no limit beyond ctx).
base::Result<std::shared_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& address,
                                            std::chrono::nanoseconds timeout);

}  // namespace qv::tunnel
