#pragma once
// The connection side of the small loopback web servers (the leak-check page server, the
// server's web admin page): an accept loop that bounds the open connections and waits out
// descriptor exhaustion, and a request reader whose header and body have deadlines.
//
// Anyone on the machine can connect to a loopback port, so nothing here lets a caller hold
// the server: at most MaxConnections are open. A connection waits on its peer while it waits
// for the rest of its request's header or body, or for room to send its answer (from the first
// send the peer leaves no room for until the send moves on). When callers wait to be accepted
// at the bound, as many connections as wait are closed to make room, those that have waited on
// their peer longest first; one accepted less than RoomGrace ago is spared, and so is one whose
// thread is not waiting on its peer: working on its answer, not yet reading (under load a thread
// can start seconds after its accept), or with what it waits for already there (bytes to read,
// room to send) but not yet taken. With none to close a caller waits in the listen queue until
// one ends. While nobody waits, nothing is closed for room. A client that sends its requests
// and reads its answers never waits on itself this way, so it keeps its place, however slow the
// server's threads are. A request whose
// header is not whole within HeaderTimeout, or whose body is not whole within BodyTimeout after
// it, closes its connection unanswered. Out of descriptors (or of threads), the loop waits and
// tries again; it never gives up or aborts for that.
//
// Threads: Run blocks on the caller's thread; each connection is served on a thread of its
// own, which the Acceptor joins (finished ones as it goes, the rest in its destructor).
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace qv::httpserve {

struct Limits {
  base::Duration HeaderTimeout = std::chrono::seconds(5);
  base::Duration BodyTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for the start of its next request.
  base::Duration IdleTimeout = std::chrono::seconds(5);
  size_t HeaderLimit = 64 * 1024;
  size_t BodyLimit = 1 << 20;
  // Answer "Expect: 100-continue" with an interim 100 before waiting for the body, as a client
  // that sends large bodies (curl) waits for it.
  bool Continue = false;
};

struct Request {
  std::string Method;
  std::string Target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, names as sent
  std::string Body;
  bool BodyTooLarge = false;  // the body was over BodyLimit and was not read
  bool KeepAlive = true;
  // The first value of the header, by name in any case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // besides Content-Length, Connection
  std::string Body;
  bool KeepAlive = true;
};

// The head of a response: status line, headers, Content-Length (but for a status that has no
// body), "Connection: close" when not kept alive, and the blank line. The body is sent after it
// (Conn::Write) rather than copied behind it.
std::string SerializeHead(const Response& r);

// A TCP listener on addr ("127.0.0.1:8787", "[::1]:0", "localhost:0"), close-on-exec, with
// the port it got in *port when asked.
base::Result<int> ListenTCP(const std::string& addr, int backlog, int* port = nullptr);

// Sends all of data within the timeout; false when the peer went away or time ran out.
bool WriteAll(int fd, std::string_view data, base::Duration timeout = std::chrono::seconds(10));

class Conn;

// Reads the requests of one connection in turn, keeping bytes that arrived past one request
// for the next.
class Reader {
 public:
  Reader(Conn& c, Limits l);
  enum class Status { kRequest, kBad, kClosed, kBodyCut };
  // The next request (kRequest; BodyTooLarge tells a body over the limit); kBad for a request
  // that does not parse; kClosed when the peer closed, a deadline passed or the connection
  // was shut; kBodyCut when the peer ended its side after a whole header but before the end of
  // the body (the request's header is in *out, its body empty), which it may still hear an
  // answer to.
  Status Next(Request* out);

 private:
  Conn& c_;
  Limits l_;
  std::string pending_;
  bool first_ = true;
};

// One accepted connection.
class Conn {
 public:
  int Fd() const { return fd_; }
  // Ends the connection from another thread: the reader sees it closed.
  void Shut();
  // After an answer to a request whose body was not read: what the serving thread still does
  // is read what the peer sends before closing, so the connection may be closed to make room
  // as one whose request is incomplete.
  void Lingering();
  // Sends head, then body, within the timeout; false when the peer went away, the connection
  // was shut or time ran out. While the peer leaves no room, the connection waits on its peer
  // and may be closed to make room.
  bool Write(std::string_view head, std::string_view body = {},
             base::Duration timeout = std::chrono::seconds(10));
  // A whole response: its head, then its body.
  bool Write(const Response& r, base::Duration timeout = std::chrono::seconds(10));

 private:
  friend class Acceptor;
  friend class Reader;
  // Where its request stands (guarded by the acceptor's lock with everything below): waiting
  // on the peer for the header, the body or room to send, or working on its answer.
  enum class Phase { kHeader, kBody, kAnswer, kSending };
  int fd_ = -1;
  Phase phase_ = Phase::kHeader;
  // The events its thread now waits for on the socket; 0 while the thread is not waiting.
  short waitingFor_ = 0;
  bool lingering_ = false;
  std::chrono::steady_clock::time_point accepted_;
  std::chrono::steady_clock::time_point incompleteSince_;  // the accept, or the start of a later request
  std::chrono::steady_clock::time_point sendingSince_;     // the send the peer last left no room for
  bool done_ = false;
  bool shut_ = false;
  bool unsent_ = false;  // an answer was given up before it was all sent
  struct Shared;
  Shared* shared_ = nullptr;
  void SetPhase(Phase p, bool restart = false);
  // Waits for the events on the socket until the deadline, as one waiting on its peer.
  bool WaitPeer(short events, std::chrono::steady_clock::time_point deadline);
  // Since when it has waited on its peer; none while it works on its answer.
  std::optional<std::chrono::steady_clock::time_point> WaitingSinceLocked() const;
  // Closing it for room loses nothing its peer sent: its thread is waiting on the peer, and the
  // socket has nothing for it yet.
  bool WaitsOnPeerLocked() const;
};

struct AcceptOptions {
  size_t MaxConnections = 64;
  // Serves one connection; the descriptor is closed after it returns.
  std::function<void(Conn&)> Serve;
  // How long a connection just accepted keeps its place whatever it has sent: long enough for
  // a local client to send a whole request, and for its thread to read it.
  base::Duration RoomGrace = std::chrono::milliseconds(200);
  // SO_SNDBUF of each connection (the kernel allows twice it): what a peer that never reads
  // can make the machine hold for it. Left to grow by itself, each such connection pins
  // megabytes, and a few hundred of them push every TCP socket of the machine into memory
  // pressure. 0 leaves it to the kernel.
  size_t SendBuffer = 128 * 1024;
};

class Acceptor {
 public:
  explicit Acceptor(AcceptOptions o);
  // Stops and joins every connection's thread (each ends once its Serve returns).
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Accepts on the listener (which stays the caller's) until Stop or a failure of the
  // listener other than running out of resources, which is returned.
  base::Error Run(int listenFd);
  // Run returns without accepting more; open connections go on.
  void Stop();
  // Ends the connections that wait for a request; those being answered go on.
  void ShutWaiting();
  // Ends every open connection.
  void ShutAll();
  // Waits until no connection is open or the deadline passes; true when none is.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Conn::Shared> s_;
};

}  // namespace qv::httpserve
