/*
 * Composes the text of the typed network errors in their constructors and wraps them as
 * base::Error through small factory functions.
 */
#include "outbound/netconn/neterr.h"

namespace qv::netconn {

OpError::OpError(std::string o, std::string n, std::string a, const base::Error& cause)
    : Op(std::move(o)), Net(std::move(n)), Addr(std::move(a)) {
  // The parameters were moved into the members, so the text is built from the members. With Op
  // "dial", Net "tcp" and no Addr it starts "dial tcp: ".
  Message = Op;
  if (!Net.empty()) Message += " " + Net;
  if (!Addr.empty()) Message += " " + Addr;
  Message += ": " + cause.Message();
  // Kept as a value beside its text, so that callers can still find its type through this error.
  Causes.push_back(cause);
}
base::Error OpErr(std::string op, std::string net, std::string addr, const base::Error& cause) {
  return base::MakeError<OpError>(std::move(op), std::move(net), std::move(addr), cause);
}

base::Error TimeoutErr() {
  return base::MakeError<TimeoutError>();
}

DNSError::DNSError(std::string text, std::string n, std::string s, bool not_found, bool timeout)
    : Name(std::move(n)), Server(std::move(s)), IsNotFound(not_found), IsTimeout(timeout) {
  Message = "lookup " + Name;
  if (!Server.empty()) Message += " on " + Server;
  Message += ": " + text;
}
base::Error DNSErr(std::string text, std::string name, std::string server, bool not_found, bool timeout) {
  return base::MakeError<DNSError>(std::move(text), std::move(name), std::move(server), not_found, timeout);
}

}  // namespace qv::netconn
