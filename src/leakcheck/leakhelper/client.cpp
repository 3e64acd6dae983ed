#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "leakcheck/leakhelper/leakhelper.h"
#include "leakcheck/leakhelper/wire.h"

namespace qv::leakhelper {

namespace {

// Holds at most one reply; closed when the helper is gone.
struct slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> reply;
  bool closed = false;
};

}  // namespace

struct Client::State {
  int fd = -1;
  std::mutex writeMu;
  LineWriter enc{-1};
  std::mutex mu;  // guards the fields below
  int64_t nextID = 0;
  std::map<int64_t, std::shared_ptr<slot>> waiting;
  bool dead = false;
  bool closed = false;
  std::thread reader;

  void readLoop() {
    ValueReader in(fd, kMaxReply);
    for (;;) {
      auto v = in.Next();
      std::optional<Response> r;
      if (v.ok()) {
        auto doc = base::ParseJson(*v);
        if (doc.ok()) {
          auto d = ResponseFromJSON(*doc);
          if (d.ok()) r = std::move(*d);
        }
      }
      if (!r) break;
      std::shared_ptr<slot> s;
      {
        std::lock_guard l(mu);
        auto it = waiting.find(r->ID);
        if (it != waiting.end()) {
          s = it->second;
          waiting.erase(it);
        }
      }
      if (s) {
        std::lock_guard l(s->mu);
        s->reply = std::move(r);
        s->cv.notify_all();
      }
    }
    std::map<int64_t, std::shared_ptr<slot>> left;
    {
      std::lock_guard l(mu);
      dead = true;
      left.swap(waiting);
    }
    for (auto& [id, s] : left) {
      std::lock_guard l(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }

  void forget(int64_t id) {
    std::lock_guard l(mu);
    waiting.erase(id);
  }

  // Ends the stream, waits for the reader and releases the descriptor; once.
  int closeConn() {
    {
      std::lock_guard l(mu);
      if (closed) return 0;
      closed = true;
    }
    ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
    return ::close(fd);
  }
};

base::Result<std::shared_ptr<Client>> Client::Dial(int fd, const std::string& token) {
  LineWriter w(fd);
  if (auto err = w.WriteLine(token)) {
    ::close(fd);
    return err;
  }
  auto s = std::make_shared<State>();
  s->fd = fd;
  s->enc = LineWriter(fd);
  s->reader = std::thread([st = s.get()] { st->readLoop(); });
  return std::shared_ptr<Client>(new Client(s));
}

Client::~Client() {
  (void)s_->closeConn();
}

bool Client::Alive() {
  std::lock_guard l(s_->mu);
  return !s_->dead;
}

base::Result<Response> Client::Do(const base::Context& ctx, Request r) {
  auto sl = std::make_shared<slot>();
  {
    std::lock_guard l(s_->mu);
    if (s_->dead) return ErrHelperGone;
    r.ID = ++s_->nextID;
    s_->waiting[r.ID] = sl;
  }
  base::Json j;
  to_json(j, r);
  {
    std::lock_guard l(s_->writeMu);
    if (auto err = s_->enc.WriteLine(j.dump())) {
      s_->forget(r.ID);
      return ErrHelperGone;
    }
  }
  uint64_t id = ctx.OnDone([sl] {
    std::lock_guard l(sl->mu);
    sl->cv.notify_all();
  });
  std::unique_lock l(sl->mu);
  sl->cv.wait(l, [&] { return sl->reply.has_value() || sl->closed || ctx.Done(); });
  std::optional<Response> got = std::move(sl->reply);
  bool closed = sl->closed;
  l.unlock();
  if (id) ctx.RemoveOnDone(id);
  if (got) return std::move(*got);
  if (closed) return ErrHelperGone;
  s_->forget(r.ID);
  return ctx.Err();
}

base::Result<RestoreReport> Client::Quit(const base::Context& ctx) {
  Request q;
  q.Op = "quit";
  auto r = Do(ctx, q);
  (void)s_->closeConn();
  if (!r.ok()) return r.error();
  if (!r->Restore) return ErrNoCleanupReport;
  return *r->Restore;
}

base::Error Client::Close() {
  if (Alive()) {
    timeval tv{2, 0};
    setsockopt(s_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard l(s_->writeMu);
    (void)s_->enc.WriteLine(R"({"id":0,"op":"quit"})");
  }
  if (s_->closeConn() != 0) return base::New("closing the helper connection failed");
  return {};
}

}  // namespace qv::leakhelper
