#pragma once
// HTTP/1.1 over a listening Unix-domain socket. Every accepted connection is identified
// once (its peer's process and token) and served on its own thread, one request after
// another; each request goes to the handler with the caller's identity and a context that
// ends when the caller goes away. The handler may block (a long poll, a state change): the
// connection's thread waits for it, and other connections are not held up.
//
// Limits: the request line and headers must arrive within ReadHeaderTimeout, the body within
// ReadBodyTimeout after them; a kept-alive connection idle for IdleTimeout is closed; a
// request body over MaxBodyBytes is refused with 413.
//
// Connection slots: root may take any of MaxConnections; the owner at most
// MaxOwnerConnections; every other user at most MaxUserConnections, and all of them together
// at most MaxOthersConnections, so that root and the owner get through while other users hold
// every slot they may. A connection that finds no slot is answered 503 with the busy sentence
// and closed.
//
// Threads: one accept thread, one that watches running requests for a vanished caller, and
// one per open connection. Shutdown and Close join all of them.
#include <cstddef>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardian/guardianapi/wire.h"
#include "guardian/localapi/http.h"

namespace qv::localapi {

struct ServerOptions {
  std::function<Response(Request&)> Handler;
  // Identification of a new connection; IdentifyPeer without an owner when empty.
  std::function<PeerCredentials(int fd)> Identify;
  base::Duration ReadHeaderTimeout = std::chrono::seconds(5);
  base::Duration ReadBodyTimeout = std::chrono::seconds(10);
  base::Duration IdleTimeout = std::chrono::seconds(60);
  size_t MaxBodyBytes = 4u << 20;
  size_t MaxConnections = 128;
  size_t MaxOwnerConnections = 32;
  size_t MaxUserConnections = 16;
  size_t MaxOthersConnections = 64;
  // Handed to every request as its Lifetime.
  base::Context Lifetime;
};

// The code and sentence of the answer to a connection that finds no slot.
inline constexpr const char* kBusyCode = guardianapi::kBusyCode;
inline constexpr const char* kBusySentence = guardianapi::kBusySentence;
// The listen queue the Guardian's socket is made with. Kept short: every connection queued
// ahead of a caller costs it the time to turn that one away, and a client finding the queue
// full waits in the kernel for a place (bounded by its dial limit) rather than failing.
inline constexpr int kListenBacklog = 128;

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listening socket, which the server owns from now on (closed by Close).
  base::Error Start(int listen_fd);
  // Stops accepting, closes idle connections and lets running requests finish and answer.
  // Returns when every connection has closed, or with the context's error when it ends first
  // (the server then still runs what it has; call Close).
  base::Error Shutdown(const base::Context& ctx);
  // Ends everything now: the listener and every connection are closed, running requests'
  // contexts end, and all threads are joined (a handler that ignores its context is waited
  // for).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::localapi
