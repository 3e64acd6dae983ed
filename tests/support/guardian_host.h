#pragma once
// A machine of a namespace test that runs `qv guardian` (and through it the real Core): the
// echoing target of the Core's health checks, calls on its local sockets by curl, the
// platform's model of its one adapter, and the end of every process a run left behind.
#include <sys/types.h>

#include <optional>
#include <string>

namespace qv::nstest {

// A TCPResponder handler that sends back what it reads: the health checks' target.
void EchoBack(int fd, const std::string& peer);

// A local API call by curl on a Unix socket: the HTTP status (0 when none came) and the body.
struct SocketAnswer {
  int code = 0;
  std::string body;
};
SocketAnswer CallSocket(const std::string& sock, const std::string& method, const std::string& path,
                        const std::string& body = "", std::optional<uid_t> uid = std::nullopt,
                        int limitSeconds = 190);

// Seeds the platform's machine model of the current platform root (QV_PLATFORM_ROOT) with one
// adapter "Ethernet" holding addr/24, its resolver and default route through gw.
bool SeedOneAdapter(const std::string& addr, const std::string& gw);

// Ends every process whose command line names a path under root (a Core outlives its Guardian
// by design, so a failed run would leave one behind).
void EndProcessesUnder(const std::string& root);

}  // namespace qv::nstest
