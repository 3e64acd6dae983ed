#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "leakcheck/leakhelper/leakhelper.h"
#include "leakcheck/leakhelper/wire.h"

namespace qv::leakhelper {

AfterFunc RealAfter() {
  return [](std::chrono::nanoseconds d) {
    // The cancel is dropped on purpose: the context still ends at its deadline.
    return base::WithTimeout(base::Context::Background(), d).first;
  };
}

namespace {

constexpr auto kRestoreBudget = std::chrono::seconds(30);

Response answer(int64_t id, bool ok, std::string err = "") {
  Response r;
  r.ID = id;
  r.OK = ok;
  r.Err = std::move(err);
  return r;
}

class session {
 public:
  session(int fd, std::shared_ptr<Ops> ops, Limits limits, base::Context ctx, base::CancelFunc cancel)
      : fd_(fd), ops_(std::move(ops)), limits_(std::move(limits)), ctx_(std::move(ctx)),
        cancel_(std::move(cancel)), out_(fd) {}

  void reply(Response r) {
    base::Json j;
    to_json(j, r);
    std::lock_guard l(encMu_);
    (void)out_.WriteLine(j.dump());
  }

  // Runs an operation on a task of its own; the session waits for all of them at its end.
  void spawn(std::function<void()> f) {
    std::lock_guard l(tasksMu_);
    tasks_.emplace_back(std::move(f));
  }
  void waitTasks() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard l(tasksMu_);
        ts.swap(tasks_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

  void handle(const Request& r) {
    if (r.Op == "block") return block(r);
    if (r.Op == "wifi_cycle") return wifiCycle(r);
    if (r.Op == "capture_stop") return captureStop(r);
    if (r.Op == "capture_start") return captureStart(r);
  }

  void captureStart(const Request& r) {
    base::Context stop;
    base::CancelFunc stopFire;
    uint64_t gen = 0;
    {
      std::lock_guard l(mu_);
      if (capturing_) return reply(answer(r.ID, false, "busy"));
      capturing_ = true;
      autoStopped_.reset();
      std::tie(stop, stopFire) = base::WithCancel(base::Context::Background());
      stopCapture_ = stopFire;
      gen = ++generation_;
    }
    if (auto err = ops_->CaptureStart(ctx_, r.Iface)) {
      std::lock_guard l(mu_);
      if (generation_ == gen) capturing_ = false;
      return reply(answer(r.ID, false, err.Message()));
    }
    base::Context cap = limits_.After(limits_.CaptureCap);
    spawn([this, stop, cap, gen] { watch(stop, cap, gen); });
    reply(answer(r.ID, true));
  }

  void watch(const base::Context& stop, const base::Context& cap, uint64_t gen) {
    int which = WaitAny({ctx_, stop, cap});
    if (which == 0) {
      if (!stop.Done()) (void)ops_->CaptureStop();
      return;
    }
    if (which == 1) return;  // capture_stop took it
    // Held across the stop, briefly, so that no capture_stop can slip between the cut and
    // its stored answer.
    std::lock_guard l(mu_);
    if (generation_ != gen || !capturing_) return;
    auto [packets, complete] = ops_->CaptureStop();
    (void)complete;  // a capture cut at its cap is never complete
    capturing_ = false;
    Response a = answer(0, true);
    a.Packets = std::move(packets);
    autoStopped_ = std::move(a);
  }

  void captureStop(const Request& r) {
    std::unique_lock l(mu_);
    if (autoStopped_) {
      Response a = std::move(*autoStopped_);
      autoStopped_.reset();
      l.unlock();
      a.ID = r.ID;
      return reply(std::move(a));
    }
    if (!capturing_) {
      l.unlock();
      return reply(answer(r.ID, false, "no capture is running"));
    }
    capturing_ = false;
    auto fire = stopCapture_;
    l.unlock();
    if (fire) fire({});
    auto [packets, complete] = ops_->CaptureStop();
    Response a = answer(r.ID, true);
    a.Packets = std::move(packets);
    a.Complete = complete;
    reply(std::move(a));
  }

  bool claim(bool& flag) {
    std::lock_guard l(mu_);
    if (flag) return false;
    flag = true;
    return true;
  }
  void release(bool& flag) {
    std::lock_guard l(mu_);
    flag = false;
  }

  void block(const Request& r) {
    if (!claim(blocking_)) return reply(answer(r.ID, false, "busy"));
    auto ip = base::IPAddr::Parse(r.IP);  // already checked
    auto err = ops_->Block(ctx_, ip->Unmap(), std::chrono::seconds(r.Seconds));
    release(blocking_);
    reply(answer(r.ID, !err, err ? err.Message() : ""));
  }

  void wifiCycle(const Request& r) {
    if (!claim(cycling_)) return reply(answer(r.ID, false, "busy"));
    auto err = ops_->WifiCycle(ctx_, r.Device, std::chrono::seconds(r.Seconds));
    release(cycling_);
    reply(answer(r.ID, !err, err ? err.Message() : ""));
  }

  int fd_;
  std::shared_ptr<Ops> ops_;
  Limits limits_;
  base::Context ctx_;
  base::CancelFunc cancel_;

 private:
  std::mutex encMu_;
  LineWriter out_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;

  std::mutex mu_;  // guards the fields below
  bool capturing_ = false;
  std::optional<Response> autoStopped_;
  base::CancelFunc stopCapture_;
  uint64_t generation_ = 0;  // which capture is the current one
  bool blocking_ = false;
  bool cycling_ = false;
};

// The reader's unbuffered hand-over to the main loop, and the other ends it waits for.
struct events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Request> pending;
  bool readerDone = false;
  bool ended = false;  // the session context or the life timer
};

}  // namespace

RestoreReport ServeWith(const base::Context& parent, int fd, const std::string& token, std::shared_ptr<Ops> ops,
                        InterfaceCheck ifaceExists, Limits limits, WifiCheck isWifi) {
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnReturn{fd};
  if (!limits.After) limits.After = RealAfter();

  LineReader in(fd, kMaxRequestLine);
  {
    // A caller that never sends its token must not hold the helper past its context.
    uint64_t id = parent.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    auto line = in.ReadLine();
    if (id) parent.RemoveOnDone(id);
    if (!line.ok() || !TokenMatches(*line, token) || parent.Done()) return RestoreReport{true, {}};
  }

  auto [ctx, cancel] = base::WithCancel(parent);
  session s(fd, ops, limits, ctx, cancel);
  auto ev = std::make_shared<events>();
  auto wake = [ev] {
    std::lock_guard l(ev->mu);
    ev->ended = true;
    ev->cv.notify_all();
  };
  uint64_t ctxID = ctx.OnDone(wake);

  std::thread reader([&in, ev] {
    for (;;) {
      auto line = in.ReadLine();
      std::optional<Request> r;
      if (line.ok()) {
        auto d = DecodeRequest(*line);
        if (d.ok()) r = std::move(*d);
      }
      std::unique_lock l(ev->mu);
      if (!r) {
        ev->readerDone = true;
        ev->cv.notify_all();
        return;
      }
      ev->pending = std::move(r);
      ev->cv.notify_all();
      ev->cv.wait(l, [&] { return !ev->pending || ev->ended; });
      if (ev->ended) return;
    }
  });

  base::Context life = limits.After(limits.MaxLife);
  uint64_t lifeID = life.OnDone(wake);
  int64_t quitID = -1;
  for (;;) {
    std::unique_lock l(ev->mu);
    ev->cv.wait(l, [&] { return ev->ended || ev->readerDone || ev->pending; });
    if (ev->ended || ev->readerDone) break;
    Request r = std::move(*ev->pending);
    ev->pending.reset();
    ev->cv.notify_all();
    l.unlock();
    if (auto err = Validate(r, ifaceExists, isWifi)) {
      s.reply(answer(r.ID, false, err.Message()));
      continue;
    }
    if (r.Op == "quit") {
      quitID = r.ID;
      break;
    }
    s.spawn([&s, r] { s.handle(r); });
  }

  // Cancel first, wait second: every operation's reply is written before the quit reply,
  // and the restore never runs beside an operation.
  cancel({});
  wake();
  ::shutdown(fd, SHUT_RD);
  reader.join();
  s.waitTasks();
  if (ctxID) ctx.RemoveOnDone(ctxID);
  if (lifeID) life.RemoveOnDone(lifeID);
  auto [rctx, rcancel] = base::WithTimeout(base::Context::Background(), kRestoreBudget);
  RestoreReport rep = ops->Restore(rctx);
  rcancel({});
  if (quitID >= 0) {
    Response q = answer(quitID, true);
    q.Restore = rep;
    s.reply(std::move(q));
  }
  return rep;
}

RestoreReport Serve(const base::Context& ctx, int fd, const std::string& token, std::shared_ptr<Ops> ops) {
  Limits l;
  l.After = RealAfter();
  auto exists = [](const std::string& name) {
    return !name.empty() && name.size() < IF_NAMESIZE && ::if_nametoindex(name.c_str()) != 0;
  };
  std::string wifi = SystemWifiDevice(ctx);
  auto isWifi = [wifi](const std::string& d) { return !d.empty() && d == wifi; };
  return ServeWith(ctx, fd, token, std::move(ops), exists, l, isWifi);
}

}  // namespace qv::leakhelper
