#pragma once
// A Guardian of the test in the test's own process: the real local API route table (or a
// handler of the test's) served on the guardian.sock of the current platform root, as the
// commands, the tray and the MCP server find it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"

namespace qv::testing {

// The route table's options a test Guardian starts from: its owner and config.yaml, the
// settings in the state folder and the Core's qv.sock of the current platform root.
localapi::LocalAPIOptions GuardianOptions(const std::string& configPath,
                                          uint32_t ownerUID = localapi::kOwnerUID);

// Every peer taken for uid, elevated, whoever it really is.
std::function<localapi::PeerCredentials(int)> EveryPeerAs(uint32_t uid);
// Each peer as the kernel names it, with owner's security identifier as the owner's.
std::function<localapi::PeerCredentials(int)> PeersAsTheyAre(uid_t owner);

class Guardian {
 public:
  Guardian() = default;
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;
  ~Guardian() { Stop(); }

  // The route table over controllers (which must outlive this) with opt, served on
  // <ProgramData>/guardian.sock, mode 0666. so's Handler, when set, serves in place of the
  // route table (it may call api()).
  base::Error Start(localapi::Controllers controllers, const localapi::LocalAPIOptions& opt,
                    localapi::ServerOptions so, int backlog = 16);
  // The server's other options as they come, each peer identified by identify.
  base::Error Start(localapi::Controllers controllers, const localapi::LocalAPIOptions& opt,
                    std::function<localapi::PeerCredentials(int)> identify, int backlog = 16);
  // so alone serves: no route table.
  base::Error Serve(localapi::ServerOptions so, int backlog = 16);
  // Closes the server, drops the route table and removes the socket file; again is harmless.
  void Stop();

  localapi::LocalAPI& api() { return *api_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  std::unique_ptr<localapi::LocalAPI> api_;
  std::unique_ptr<localapi::Server> server_;
  std::string socketPath_;
};

}  // namespace qv::testing
