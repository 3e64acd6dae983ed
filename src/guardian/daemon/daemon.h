#pragma once
// The body of the Guardian process. RunDaemon checks the platform and the caller's rights,
// reads the owner from config.yaml, builds every long-lived part (Core runner, state store,
// Manager, local API, the LAN API in router mode), opens guardian.sock, brings the machine
// back to the persisted intent before any user operation (startup recovery, retried until it
// succeeds), runs the reconcile loop, and blocks until its context ends. It then shuts the
// socket server down within 60 s and returns. A Guardian that stops never stops the Core: the
// next Guardian adopts it.
//
// The socket server (StartDaemon) refuses no caller: it identifies the peer of each
// connection once and hands every request to the local API, which authorises per route.
// An old socket is replaced only when it is provably dead (one dial, refused within 100 ms,
// and the same file before and after); the shutdown removes only the socket it made.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "guardian/autoupdater/autoupdater.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/http.h"

namespace qv::manager {
struct LegacyCoreLifecycle;
}

namespace qv::daemon {

struct DaemonTestHooks;

struct DaemonOptions {
  std::string ConfigPath;  // config.yaml
  std::string DNSListen;   // --listen-dns, handed to the Core; empty when none
  std::string SocketPath;  // empty: C:\ProgramData\qv\guardian.sock
  // The request handler served on the socket; set by RunDaemon (the local API).
  std::function<localapi::Response(localapi::Request&)> Handler;
  uint32_t OwnerUID = 0;          // who must own the socket file: administrators
  uint32_t LocalAPIOwnerUID = 0;  // 65533 when config.yaml records an owner, else 0
  // Identifies the peer of a connection; RunDaemon installs the owner-aware one when empty.
  std::function<localapi::PeerCredentials(int fd)> PeerCredentials;
  std::function<base::Result<guardianapi::UpdateAvailability>(const base::Context&)> UpdateCheck;
  // The scheduler of automatic updates, run for as long as the daemon lives; none when empty.
  std::shared_ptr<autoupdater::AutoUpdate> AutoUpdate;
  // The older stand-alone Core service, for migrations; the command supplies the service
  // manager's. Absent: migrations are refused.
  std::shared_ptr<manager::LegacyCoreLifecycle> Legacy;
  // Test-only settings (daemon_testing.h); none in production.
  std::shared_ptr<const DaemonTestHooks> TestHooks;
};

// The options the guardian command starts from: the configuration path, the socket at its
// fixed place, nothing else.
DaemonOptions PlatformDaemonOptions(const std::string& configPath);

// The error the owner step of the start-up would give for this configuration.
base::Error CheckDaemonConfig(const std::string& configPath);

// Runs the Guardian until ctx ends; the start-up's first failure is returned unchanged.
base::Error RunDaemon(const base::Context& ctx, DaemonOptions opts);

// What the handler offers for the shutdown; each may be empty.
struct HandlerLifecycle {
  std::function<void()> BeginRecoveryShutdown;
  std::function<void()> BeginShutdown;
  std::function<base::Error(const base::Context&)> WaitForMutations;
  std::function<base::Error(const base::Context&)> WaitForRecoveries;
};

// One open Guardian socket and its server.
class Daemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& Path() const;
  // Ends the serving in the fixed order (recoveries and mutations stop being admitted, the
  // reconcile loop is cancelled, the server drains, the admitted work and the startup
  // recovery are waited for), all within ctx, then removes the socket if it is still the
  // file this daemon made. A completed shutdown is final: later calls give its result.
  base::Error Shutdown(const base::Context& ctx);
  // Shutdown with a fresh 60 s bound; concurrent and repeated calls give the same result.
  base::Error Close();

  // The daemon's tasks, tracked for the shutdown. The reconcile loop is cancelled and not
  // waited for; the startup recovery is waited for.
  void SetReconcileLoopCancel(base::CancelFunc cancel);
  void SetStartupRecoveryDone(std::function<base::Error(const base::Context&)> wait);

  struct State;

 private:
  friend base::Result<std::unique_ptr<Daemon>> StartDaemon(const base::Context&, const DaemonOptions&,
                                                           HandlerLifecycle);
  Daemon();
  std::unique_ptr<State> s_;
};

// Opens the socket and starts serving; Close runs once ctx ends.
base::Result<std::unique_ptr<Daemon>> StartDaemon(const base::Context& ctx, const DaemonOptions& opts,
                                                  HandlerLifecycle lifecycle);

// The dial of the stale-socket proof: {} when it connected, else the error (with its errno).
using SocketDial = std::function<base::Error(const std::string& path, base::Duration limit)>;
base::Error DialUnixSocket(const std::string& path, base::Duration limit);

// The startup-recovery log: one line per distinct failure text, one on recovery after
// failures.
class StartupRecoveryLog {
 public:
  void Observe(const base::Error& err);

 private:
  int failures_ = 0;
  std::string lastLogged_;
  bool anyLogged_ = false;
};

}  // namespace qv::daemon
