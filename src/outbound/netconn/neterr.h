#pragma once
// Typed network errors, so that callers can tell a refusal from a reset or a missing
// name through any chain of wrapping (base::As).
#include <string>

#include "base/error.h"

namespace qv::netconn {

// An operating-system error number; the text is the system's, first letter lower case.
struct SysError : base::ErrorRep {
  int err;
  explicit SysError(int e);
};
base::Error SysErr(int e);

// "op net addr: cause", for example "dial tcp 127.0.0.1:9: connect: connection refused".
struct OpError : base::ErrorRep {
  std::string op, net, addr;
  OpError(std::string op, std::string net, std::string addr, const base::Error& cause);
};
base::Error OpErr(std::string op, std::string net, std::string addr, const base::Error& cause);

// An operation that ran out of time on its own (not through its context).
struct TimeoutError : base::ErrorRep {
  TimeoutError() : ErrorRep("i/o timeout") {}
};
base::Error TimeoutErr();

// A failed name lookup: "lookup NAME[ on SERVER]: TEXT".
struct DNSError : base::ErrorRep {
  std::string name, server;
  bool is_not_found = false;
  bool is_timeout = false;
  DNSError(std::string text, std::string name, std::string server, bool not_found, bool timeout);
};
base::Error DNSErr(std::string text, std::string name, std::string server, bool not_found,
                   bool timeout = false);

// The system error number in err's chain, or 0.
int ErrnoOf(const base::Error& err);

}  // namespace qv::netconn
