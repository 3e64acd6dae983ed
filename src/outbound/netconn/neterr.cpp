#include "outbound/netconn/neterr.h"

namespace qv::netconn {

OpError::OpError(std::string o, std::string n, std::string a, const base::Error& cause)
    : op(std::move(o)), net(std::move(n)), addr(std::move(a)) {
  message = op;
  if (!net.empty()) message += " " + net;
  if (!addr.empty()) message += " " + addr;
  message += ": " + cause.Message();
  causes.push_back(cause);
}
base::Error OpErr(std::string op, std::string net, std::string addr, const base::Error& cause) {
  return base::MakeError<OpError>(std::move(op), std::move(net), std::move(addr), cause);
}

base::Error TimeoutErr() {
  return base::MakeError<TimeoutError>();
}

DNSError::DNSError(std::string text, std::string n, std::string s, bool not_found, bool timeout)
    : name(std::move(n)), server(std::move(s)), is_not_found(not_found), is_timeout(timeout) {
  message = "lookup " + name;
  if (!server.empty()) message += " on " + server;
  message += ": " + text;
}
base::Error DNSErr(std::string text, std::string name, std::string server, bool not_found, bool timeout) {
  return base::MakeError<DNSError>(std::move(text), std::move(name), std::move(server), not_found, timeout);
}

}  // namespace qv::netconn
