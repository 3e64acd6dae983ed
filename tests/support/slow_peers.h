#pragma once
// Another local user holding a loopback web server's places: a child of its own, as uid 65534,
// keeps connections of the given shapes open and opens each again the moment the server closes
// it. And the well-behaved caller beside them: one request on a connection of its own.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::testing {

struct SlowShape {
  enum Kind {
    kTrickle,             // sends start, then a byte every trickle interval
    kTrickleAfterAnswer,  // the same, and goes on trickling once the server has answered and half closed
    kNeverRead,           // sends start (pipelined requests) and never reads an answer
    kReadSlowly,          // sends start and reads at most ReadBytes every ReadEvery
  };
  Kind kind;
  std::string name;
  std::string start;
};

struct SlowOptions {
  int each = 40;  // connections of each shape
  std::chrono::milliseconds trickleEvery{1000};
  size_t readBytes = 1 << 20;
  std::chrono::milliseconds readEvery{3000};
  int receiveBuffer = 0;  // SO_RCVBUF of each connection; 0 keeps the system's
  // Per shape (in order), how long a connection must have been open before the server could
  // have ended it by a deadline of its own; 0 leaves the shape out of the account.
  std::vector<std::chrono::milliseconds> deadlineAfter;
};

// n copies of one request, as a pipelining client sends them.
std::string Pipelined(const std::string& request, int n);

class SlowPeers {
 public:
  // Connects to 127.0.0.1:port from the calling thread's network namespace.
  SlowPeers(int port, std::vector<SlowShape> shapes, SlowOptions o = {});
  ~SlowPeers();
  SlowPeers(const SlowPeers&) = delete;
  SlowPeers& operator=(const SlowPeers&) = delete;
  bool Running();
  // The flood's own account of why places came free: when it first found a connection ended
  // that had been open at least its shape's deadlineAfter (one the server may have ended by a
  // deadline, not to make room); the clock's maximum while there has been none.
  std::chrono::steady_clock::time_point FirstEndAtADeadline() const;

 private:
  pid_t pid_ = -1;
  struct Account;
  Account* account_ = nullptr;  // shared with the holding child
};

// The status of the answer to one request (whole, as sent) on a connection of its own to
// 127.0.0.1:port; 0 when none came within the limit. body, when given, gets what followed the
// header.
int ExchangeOnce(int port, const std::string& req, std::string* body, std::chrono::milliseconds limit);

}  // namespace qv::testing
