#pragma once
// Typed network errors, so that callers can tell a refusal from a reset or a missing
// name through any chain of wrapping (base::As). The system's own error numbers are
// base::SysError (base::ErrnoError, base::ErrnoOf).
#include <string>

#include "base/error.h"
#include "base/syserr.h"

namespace qv::netconn {

// "op net addr: cause", for example "dial tcp 127.0.0.1:9: connect: connection refused".
struct OpError : base::ErrorRep {
  std::string Op, Net, Addr;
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
  std::string Name, Server;
  bool IsNotFound = false;
  bool IsTimeout = false;
  DNSError(std::string text, std::string name, std::string server, bool not_found, bool timeout);
};
base::Error DNSErr(std::string text, std::string name, std::string server, bool not_found,
                   bool timeout = false);

}  // namespace qv::netconn
