#pragma once
// Advice for an up that failed because the Core could not start: the Guardian's refusal
// carries "core_" + the Core's start-failure code, and this turns it into a headline and
// next steps naming the server that failed and the others that might help.
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::cli {

// The failed server: its host, and its port when the link gives one (0 otherwise). An
// address without a port keeps its host whole, an IPv6 address too.
struct ServerAddress {
  std::string Host;
  int Port = 0;
  std::string Text() const;  // "host:port", the host alone, or ""
};

struct OtherServer {
  std::string Name;
  std::string Host;
};

std::string CoreStartFailureAdvice(const std::string& code, const ServerAddress& server,
                                   const std::vector<OtherServer>& others);

// The current server's address and the other configured servers; any failure leaves the
// part it concerns empty.
std::pair<ServerAddress, std::vector<OtherServer>> ReadStartFailureServers(const std::string& configPath);

// The advice put in front of up's error ("advice\n" + the error, which stays reachable);
// the error unchanged when there is none.
base::Error AnnotateCoreStartFailure(const base::Error& err, const std::string& configPath);

std::string ShellQuoteForAdvice(const std::string& name);
std::string OtherServersLabel(const std::vector<OtherServer>& servers);

}  // namespace qv::cli
