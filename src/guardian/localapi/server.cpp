#include "guardian/localapi/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/httpserve/httpserve.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/proc/caller.h"

namespace qv::localapi {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

enum class Slot { kRoot, kOwner, kOther };

struct Conn {
  int fd = -1;
  platform::ConnectedCaller caller;  // as accepted
  PeerCredentials peer;
  Slot slot = Slot::kOther;
  uid_t user = 0;
  std::thread thread;
  bool done = false;
  bool in_handler = false;
  base::CancelFunc cancel;  // of the running request's context
};

enum class Wait { kReady, kTimeout, kStop, kError };

// Waits until fd has the events or stop_fd (when >= 0) becomes readable, up to the deadline.
Wait WaitFor(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimeout;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (n == 0) continue;
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return Wait::kStop;
    if (p[0].revents & (events | POLLHUP | POLLERR)) return Wait::kReady;
  }
}

std::string Serialize(const Response& r, bool close) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(r.Status)));
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.Status, reason);
  if (!r.ContentType.empty()) out += "Content-Type: " + r.ContentType + "\r\n";
  out += base::Sprintf("Content-Length: %d\r\n", r.Body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.Body;
  return out;
}

void Signal(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

}  // namespace

struct Server::State {
  ServerOptions opt;
  int listen_fd = -1;
  int stop_fd = -1;   // readable once shutdown or close began
  int watch_fd = -1;  // wakes the watcher when the set of running requests changes
  std::mutex mu;      // guards everything below
  std::condition_variable changed;
  std::list<std::unique_ptr<Conn>> conns;
  std::map<uid_t, size_t> per_user;  // open connections by user
  size_t others = 0;                 // those of users neither root nor the owner
  std::set<uid_t> other_users;       // users last identified as neither root nor the owner
  bool stopping = false;
  bool closed = false;
  bool started = false;
  std::thread accept_thread;
  std::thread watch_thread;

  void AcceptLoop();
  void WatchLoop();
  void Serve(Conn* c);
  void ReapLocked();
  bool AdmitLocked(const Conn& c) const;
  bool OverShareLocked(uid_t uid) const;
};

bool Server::State::AdmitLocked(const Conn& c) const {
  if (conns.size() >= opt.MaxConnections) return false;
  if (c.slot == Slot::kRoot) return true;
  auto it = per_user.find(c.user);
  size_t mine = it == per_user.end() ? 0 : it->second;
  if (c.slot == Slot::kOwner) return mine < opt.MaxOwnerConnections;
  return mine < opt.MaxUserConnections && others < opt.MaxOthersConnections;
}

void Server::State::ReapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      auto u = per_user.find((*it)->user);
      if (u != per_user.end() && --u->second == 0) per_user.erase(u);
      if ((*it)->slot == Slot::kOther) --others;
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// Answered before its request is read: the answer waits in the caller's receive queue, so a
// client whose write fails on the closed socket still reads why.
void RefuseBusy(int fd) {
  base::Json body;
  body["code"] = kBusyCode;
  body["error"] = kBusySentence;
  std::string out = Serialize(JSONAnswer(503, body), true);
  [[maybe_unused]] ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  char drain[4096];
  while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

bool Server::State::OverShareLocked(uid_t uid) const {
  if (!other_users.count(uid)) return false;
  auto it = per_user.find(uid);
  size_t mine = it == per_user.end() ? 0 : it->second;
  return conns.size() >= opt.MaxConnections || mine >= opt.MaxUserConnections ||
         others >= opt.MaxOthersConnections;
}

void Server::State::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Out of descriptors the listener stays readable: wait before the next try, not at once.
    // Finished connections are reaped here, so an idle listener needs no timer: the ones that
    // ended since the last caller wait for the next one (or for the stop).
    int n = backoff.count() > 0 ? ::poll(p + 1, 1, static_cast<int>(backoff.count())) : ::poll(p, 2, -1);
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) return;
    if (backoff.count() > 0) {
      p[0].revents = POLLIN;
      n = 1;
    }
    {
      std::lock_guard lock(mu);
      ReapLocked();
    }
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        backoff =
            std::min(std::max(backoff * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(500));
      else
        backoff = std::chrono::milliseconds(0);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // A user already known as neither root nor the owner and over its share is turned away on
    // its kernel credentials alone, before the slower identification: a flood of such
    // connections then drains from the listen queue as fast as it fills, and root's and the
    // owner's connections behind it are reached in time.
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    bool have_cred = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        continue;
      }
      if (have_cred && OverShareLocked(cred.uid)) {
        RefuseBusy(fd);
        continue;
      }
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->caller = platform::ConnectedCaller::Capture(fd);
    c->peer = opt.Identify ? opt.Identify(fd) : IdentifyPeer(fd, "");
    c->user = c->caller.Known() ? c->caller.UID() : static_cast<uid_t>(-1);
    if (c->peer.Got && c->peer.UID == kRootUID)
      c->slot = Slot::kRoot;
    else if (c->peer.Got && c->peer.UID == kOwnerUID)
      c->slot = Slot::kOwner;
    std::lock_guard lock(mu);
    if (c->slot == Slot::kOther && c->caller.Known())
      other_users.insert(c->user);
    else
      other_users.erase(c->user);
    if (stopping) {
      ::close(fd);
      continue;
    }
    if (!AdmitLocked(*c)) {
      RefuseBusy(fd);
      continue;
    }
    ++per_user[c->user];
    if (c->slot == Slot::kOther) ++others;
    Conn* raw = c.get();
    conns.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void Server::State::WatchLoop() {
  for (;;) {
    std::vector<pollfd> fds{{watch_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    std::vector<Conn*> owners{nullptr, nullptr};
    {
      std::lock_guard lock(mu);
      if (closed) return;
      for (auto& c : conns)
        if (c->in_handler) {
          fds.push_back({c->fd, POLLRDHUP, 0});
          owners.push_back(c.get());
        }
    }
    // Every change of the running set signals watch_fd, and Close signals it too.
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(watch_fd, &v, sizeof v);
    }
    std::lock_guard lock(mu);
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      Conn* c = owners[i];
      for (auto& live : conns)
        if (live.get() == c && c->in_handler && c->cancel) {
          c->cancel({});  // the caller went away: its request's context ends
          c->in_handler = false;
        }
    }
    if (stopping && closed) return;
  }
}

void Server::State::Serve(Conn* c) {
  const int fd = c->fd;
  const PeerCredentials peer = c->peer;
  std::string pending;
  bool first = true;
  char buf[16384];

  auto recv_some = [&](Clock::time_point deadline, int stop) -> Wait {
    Wait w = WaitFor(fd, POLLIN, stop, deadline);
    if (w != Wait::kReady) return w;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Wait::kReady;
    if (n <= 0) return Wait::kError;
    pending.append(buf, static_cast<size_t>(n));
    return Wait::kReady;
  };

  for (;;) {
    // The next request: the first one must start within the header limit, later ones
    // within the idle limit; a shutdown ends an idle connection.
    if (pending.empty()) {
      auto wait = first ? opt.ReadHeaderTimeout : opt.IdleTimeout;
      if (recv_some(Clock::now() + wait, stop_fd) != Wait::kReady || pending.empty()) break;
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(opt.MaxBodyBytes);
    parser.eager(true);
    auto deadline = Clock::now() + opt.ReadHeaderTimeout;
    bool header_done = false;
    bool sent_continue = false;
    Response early;  // a refusal before the handler
    bool failed = false;
    for (;;) {
      boost::system::error_code ec;
      size_t used = 0;
      if (!pending.empty()) {
        used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
      }
      if (!ec && !parser.is_done() && (used == 0 || pending.empty())) ec = http::error::need_more;
      if (!header_done && parser.is_header_done()) {
        header_done = true;
        deadline = Clock::now() + opt.ReadBodyTimeout;  // the body has its own bound
        auto expect = parser.get()[http::field::expect];
        if (!parser.is_done() &&
            base::EqualFold(std::string_view(expect.data(), expect.size()), "100-continue") &&
            !sent_continue) {
          sent_continue = true;
          if (!httpserve::WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) failed = true;
        }
      }
      if (failed) break;
      if (parser.is_done()) break;
      if (ec == http::error::need_more) {
        if (recv_some(deadline, -1) != Wait::kReady) {
          failed = true;
          break;
        }
        continue;
      }
      if (ec == http::error::body_limit) {
        early = PlainText(413, "request body too large");
      } else {
        early = PlainText(400, "bad request");
      }
      break;
    }
    if (failed) break;
    if (early.Status != 200) {
      httpserve::WriteAll(fd, Serialize(early, true));
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.Body = std::move(msg.body());
    ParseTarget(req);
    req.Peer = peer;
    if (c->caller.PID() == peer.PID) req.PeerExe = c->caller.Exe();
    // A caller is the process that connected: once that process has ended or started another
    // program, whatever sends on its connection is nobody we know.
    if (peer.Got && !c->caller.SameProcess()) req.Peer->Got = false;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    req.Ctx = ctx;
    req.Lifetime = opt.Lifetime;
    {
      std::lock_guard lock(mu);
      if (closed) {
        cancel({});
      } else {
        c->cancel = cancel;
        c->in_handler = true;
      }
    }
    Signal(watch_fd);
    Response resp = opt.Handler ? opt.Handler(req) : PlainText(404, "404 page not found");
    bool close_after;
    {
      std::lock_guard lock(mu);
      c->in_handler = false;
      c->cancel = nullptr;
      close_after = stopping || closed || !msg.keep_alive();
    }
    cancel({});
    Signal(watch_fd);
    bool sent = httpserve::WriteAll(fd, Serialize(resp, close_after));
    if (resp.AfterWrite) resp.AfterWrite();
    if (!sent || close_after) break;
  }

  std::lock_guard lock(mu);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  c->fd = -1;
  c->done = true;
  changed.notify_all();
}

Server::Server(ServerOptions options) : s_(std::make_shared<State>()) {
  s_->opt = std::move(options);
  s_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s_->watch_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  ::close(s_->stop_fd);
  ::close(s_->watch_fd);
}

base::Error Server::Start(int listen_fd) {
  std::lock_guard lock(s_->mu);
  if (s_->started) return base::New("guardian HTTP server already started");
  if (s_->stop_fd < 0 || s_->watch_fd < 0)
    return base::New("guardian HTTP server: cannot make its wake-up descriptors");
  s_->started = true;
  s_->listen_fd = listen_fd;
  State* st = s_.get();
  s_->accept_thread = std::thread([st] { st->AcceptLoop(); });
  s_->watch_thread = std::thread([st] { st->WatchLoop(); });
  return {};
}

base::Error Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->started) return {};
    s_->stopping = true;
  }
  Signal(s_->stop_fd);  // the accept loop and idle connections end
  if (s_->accept_thread.joinable()) s_->accept_thread.join();
  uint64_t watch = ctx.OnDone([st = s_] {
    std::lock_guard lock(st->mu);
    st->changed.notify_all();
  });
  std::unique_lock lock(s_->mu);
  s_->changed.wait(lock, [&] {
    return ctx.Done() || std::all_of(s_->conns.begin(), s_->conns.end(), [](auto& c) { return c->done; });
  });
  bool drained = std::all_of(s_->conns.begin(), s_->conns.end(), [](auto& c) { return c->done; });
  lock.unlock();
  if (watch) ctx.RemoveOnDone(watch);
  if (!drained) return ctx.Err();
  return {};
}

void Server::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->started || s_->closed) return;
    s_->stopping = true;
    s_->closed = true;
    for (auto& c : s_->conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      if (c->cancel) c->cancel({});
    }
  }
  Signal(s_->stop_fd);
  Signal(s_->watch_fd);
  if (s_->accept_thread.joinable()) s_->accept_thread.join();
  if (s_->watch_thread.joinable()) s_->watch_thread.join();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(s_->mu);
    conns.swap(s_->conns);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  if (s_->listen_fd >= 0) ::close(s_->listen_fd);
  s_->listen_fd = -1;
}

}  // namespace qv::localapi
