// The Guardian socket: the stale-socket proof, opening, serving and the ordered shutdown.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "base/syserr.h"
#include "guardian/daemon/daemon.h"
#include "guardian/daemon/daemon_internal.h"
#include "guardian/hooks/hooks.h"
#include "guardian/localapi/server.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"

namespace qv::daemon {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {

// Owns the Guardian's listening socket from its creation to its removal. StartDaemon clears a dead
// predecessor's file, binds and checks the new one, and hands the descriptor to the HTTP server; a
// watcher thread closes the daemon when the caller's context ends. Shutdown tells the handlers to
// stop, drains the server, waits for their work and then removes the file. The device and inode
// pair stands for the file itself, whatever its path: it shows whether the file was exchanged
// during the stale check, and at shutdown whether it is still the one this daemon made.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

FileID IDOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

bool FillAddr(const std::string& path, sockaddr_un* a) {
  *a = {};
  a->sun_family = AF_UNIX;
  // A path that fills the array leaves no room for the closing zero. Refusing it here keeps
  // snprintf from cutting it down to the name of a different socket.
  if (path.size() >= sizeof a->sun_path) return false;
  std::snprintf(a->sun_path, sizeof a->sun_path, "%s", path.c_str());
  return true;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  // "/guardian.sock" gives "/", not an empty string, and so does a path without a slash.
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Success means only that somebody accepts connections at the path; the connection itself is
// dropped on return, when the descriptor goes out of scope.
Error DialUnixSocket(const std::string& path, base::Duration limit) {
  sockaddr_un a;
  if (!FillAddr(path, &a)) return base::ErrnoError(ENAMETOOLONG, "dial", path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::ErrnoError(errno, "socket");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return {};
  int err = errno;
  // The errno stays in the error, because the stale check has to tell ECONNREFUSED from other
  // failures.
  if (err != EINPROGRESS && err != EAGAIN) return base::ErrnoError(err, "dial unix", path);
  // A full backlog: the listener is there but slow; give it the time limit.
  pollfd p{fd.get(), POLLOUT, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  int n = ::poll(&p, 1, ms);
  // This error has no errno, so a slow listener is never mistaken for a dead one.
  if (n == 0) return Errorf("dial unix %s: i/o timeout", path);
  if (n < 0) return base::ErrnoError(errno, "poll");
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return base::ErrnoError(soerr, "dial unix", path);
  return {};
}

// Each check can only stop the removal: the file must be a socket, belong to the wanted owner,
// refuse a connection and still be the same file afterwards. An absent file counts as success.
Error removeStaleSocketWithDial(const std::string& path, uint32_t wantUID, const SocketDial& dial) {
  struct stat before {};
  // lstat does not follow a symbolic link, so a link is judged as a link and turned down as a
  // non-socket.
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError(errno, "lstat", path);
  }
  if (!S_ISSOCK(before.st_mode)) return Errorf("refusing to replace non-socket %s", path);
  hooks::FileOwner owner = hooks::FileOwnerUID(path);
  if (!owner.OK || owner.UID != wantUID)
    return Errorf("refusing to replace socket owned by UID %d", owner.UID);
  Error dialed = dial(path, 100ms);
  // The sense is reversed here: a dial without an error means that another Guardian is alive.
  if (!dialed) return Errorf("Guardian socket %s is active", path);
  if (base::ErrnoOf(dialed) != std::optional<uint32_t>(ECONNREFUSED))
    return Errorf("cannot prove Guardian socket %s is stale: %w", path, dialed);
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0)
    return Errorf("recheck stale Guardian socket %s: %w", path, base::ErrnoError(errno, "lstat", path));
  // Another process may have put its own socket at the path during the dial; the refusal would
  // then speak of the old file, and the unlink would hit the new one.
  if (!(IDOf(after) == IDOf(before))) return Errorf("Guardian socket %s changed during stale check", path);
  if (::unlink(path.c_str()) != 0) return base::ErrnoError(errno, "remove", path);
  return {};
}

struct Daemon::State {
  std::string path;
  // Taken after the bind; Shutdown unlinks the path only while it still leads to this file.
  FileID socketInfo;
  std::unique_ptr<localapi::Server> server;
  HandlerLifecycle lifecycle;

  std::mutex tasksMu;  // guards the two task hooks
  base::CancelFunc reconcileLoopCancel;
  std::function<Error(const base::Context&)> waitStartupRecovery;

  std::mutex shutdownMu;  // held for the whole of a shutdown
  bool shutdownStarted = false;
  bool shutdownComplete = false;
  // Kept for later callers, who get the outcome of the one shutdown that ran.
  Error shutdownErr;

  base::CancelFunc stopWatcher;
  std::thread watcher;
};

Daemon::Daemon() : s_(std::make_unique<State>()) {}

// The watcher holds a plain pointer to this object and calls Close itself, so it has to be joined
// before the state is destroyed. Close after that is a repeat if the watcher already shut down.
Daemon::~Daemon() {
  if (s_->stopWatcher) s_->stopWatcher({});
  if (s_->watcher.joinable()) s_->watcher.join();
  (void)Close();
}

const std::string& Daemon::Path() const {
  return s_->path;
}

void Daemon::SetReconcileLoopCancel(base::CancelFunc cancel) {
  std::lock_guard lock(s_->tasksMu);
  s_->reconcileLoopCancel = std::move(cancel);
}

void Daemon::SetStartupRecoveryDone(std::function<Error(const base::Context&)> wait) {
  std::lock_guard lock(s_->tasksMu);
  s_->waitStartupRecovery = std::move(wait);
}

// Runs once. A caller that arrives meanwhile waits on shutdownMu and then gets the stored result,
// even when that is an error.
Error Daemon::Shutdown(const base::Context& ctx) {
  std::lock_guard lock(s_->shutdownMu);
  if (s_->shutdownComplete) return s_->shutdownErr;
  base::CancelFunc cancelLoop;
  std::function<Error(const base::Context&)> waitRecovery;
  {
    // The hooks are copied out so that tasksMu is not held while they run; one set after this
    // point is no longer seen by this shutdown.
    std::lock_guard tl(s_->tasksMu);
    cancelLoop = s_->reconcileLoopCancel;
    waitRecovery = s_->waitStartupRecovery;
  }
  if (!s_->shutdownStarted) {
    s_->shutdownStarted = true;
    // The stop signals go out before the first wait, since the waits below are for work that these
    // signals end.
    if (s_->lifecycle.BeginRecoveryShutdown) s_->lifecycle.BeginRecoveryShutdown();
    if (s_->lifecycle.BeginShutdown) s_->lifecycle.BeginShutdown();
    if (cancelLoop) cancelLoop({});
  }
  // A failure here or in a later step does not end the sequence. The steps share one context, so
  // its deadline covers them all together, and the errors are joined at the end.
  Error serverErr = s_->server->Shutdown(ctx);
  if (serverErr) serverErr = Errorf("shut down Guardian server: %w", serverErr);
  Error mutationsErr, recoveriesErr, startupErr;
  if (s_->lifecycle.WaitForMutations) mutationsErr = s_->lifecycle.WaitForMutations(ctx);
  if (s_->lifecycle.WaitForRecoveries) recoveriesErr = s_->lifecycle.WaitForRecoveries(ctx);
  if (waitRecovery) startupErr = waitRecovery(ctx);
  // Closing also ends the listener; a server that drained has nothing left to drop.
  s_->server->Close();
  Error removeErr;
  struct stat now {};
  if (::lstat(s_->path.c_str(), &now) == 0) {
    // A successor may already have its own socket at this path, and that one is left alone. A file
    // that vanished in between is no error.
    if (IDOf(now) == s_->socketInfo && ::unlink(s_->path.c_str()) != 0 && errno != ENOENT)
      removeErr = base::ErrnoError(errno, "remove", s_->path);
  } else if (errno != ENOENT) {
    removeErr = base::ErrnoError(errno, "lstat", s_->path);
  }
  s_->shutdownErr = base::Join({serverErr, mutationsErr, recoveriesErr, startupErr, removeErr});
  s_->shutdownComplete = true;
  return s_->shutdownErr;
}

Error Daemon::Close() {
  // Built on the background context because the watcher calls this when the daemon's own context
  // has already ended, which would leave no time to drain.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  Error e = Shutdown(ctx);
  cancel({});
  return e;
}

base::Result<std::unique_ptr<Daemon>> StartDaemon(const base::Context& ctx, const DaemonOptions& opts,
                                                  HandlerLifecycle lifecycle) {
  std::string path = opts.SocketPath.empty() ? platform::MapWindowsPath("C:\\ProgramData\\qv\\guardian.sock")
                                             : opts.SocketPath;
  if (path.empty() || path[0] != '/') return base::New("Guardian socket path must be absolute");
  if (!opts.Handler) return base::New("Guardian HTTP handler required");
  if (Error e = secdir::Ensure(DirOf(path), 0, 0755))
    return Errorf("create Guardian socket directory: %w", e);
  if (Error e = removeStaleSocketWithDial(path, opts.OwnerUID, DialUnixSocket)) return e;

  sockaddr_un a;
  if (!FillAddr(path, &a)) return base::ErrnoError(ENAMETOOLONG, "listen unix", path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::ErrnoError(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::ErrnoError(errno, "listen unix", path);
  // From the bind on there is a file at the path, so the failures below go through here to close
  // and remove it; the returns above have nothing to clean up.
  auto fail = [&](Error e) -> Error {
    fd.reset();
    ::unlink(path.c_str());
    return e;
  };
  if (::listen(fd.get(), localapi::kListenBacklog) != 0) return fail(base::ErrnoError(errno, "listen unix", path));
  // Connecting to a Unix socket takes write permission on its file, and the umask may have removed
  // that at the bind.
  if (::chmod(path.c_str(), 0666) != 0) return fail(base::ErrnoError(errno, "chmod", path));
  if (Error e = secdir::AllowLocalUsersToConnect(path)) return fail(e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(base::ErrnoError(errno, "lstat", path));
  hooks::FileOwner owner = hooks::FileOwnerUID(path);
  uint32_t found = owner.OK ? owner.UID : 0;
  if (!owner.OK || owner.UID != opts.OwnerUID)
    return fail(Errorf("Guardian socket owner is %d, want %d", found, opts.OwnerUID));

  std::unique_ptr<Daemon> d(new Daemon());
  d->s_->path = path;
  d->s_->socketInfo = IDOf(st);
  d->s_->lifecycle = std::move(lifecycle);
  localapi::ServerOptions so;
  so.Handler = opts.Handler;
  auto identify = opts.PeerCredentials;
  // The function is copied into the lambda, which outlives the reference to the options. Without
  // one, the peer is identified by the local API's own means.
  so.Identify = [identify](int cfd) { return identify ? identify(cfd) : localapi::IdentifyPeer(cfd, ""); };
  so.ReadHeaderTimeout = 5s;
  so.IdleTimeout = 60s;
  so.Lifetime = ctx;
  d->s_->server = std::make_unique<localapi::Server>(std::move(so));
  if (Error e = d->s_->server->Start(fd.release())) {
    ::unlink(path.c_str());
    // The server never ran, so the destructor's Close must find the shutdown already done instead
    // of draining it.
    d->s_->shutdownComplete = true;
    return e;
  }
  auto [wctx, wcancel] = base::WithCancel(ctx);
  d->s_->stopWatcher = wcancel;
  Daemon* raw = d.get();
  // Both the caller's context and the destructor's stopWatcher end this wait, since wctx is
  // derived from the first and cancelled by the second.
  d->s_->watcher = std::thread([raw, wctx = wctx] {
    while (!wctx.Done()) wctx.WaitFor(std::chrono::hours(24));
    (void)raw->Close();
  });
  return d;
}

}  // namespace qv::daemon
