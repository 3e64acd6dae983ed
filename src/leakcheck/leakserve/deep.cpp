/*
 * Runs a leak test in three captured stages on its own thread and gives the page a state to poll.
 * Start hands run a cancellable context; run reuses or launches the helper, then captures packets
 * while a canary fires: undisturbed, with the tunnel server blocked, and across a Wi-Fi cycle.
 * Each capture becomes a window that is judged, and finish pads the rows to three, quits the
 * helper if the run was cut short and publishes the result. The run and the page's calls meet in
 * the session's fields under mu_, and the session must keep being touched or the run cancels
 * itself.
 */
#include "leakcheck/leakserve/deep.h"

#include <algorithm>
#include <thread>

#include "base/done_signal.h"

namespace qv::leakserve {

namespace {

using namespace std::chrono_literals;
using leakcheck::DeepFinding;
using leakcheck::DeepWindow;

constexpr auto kSilence = 15s;
// The elapsed time that counts as a full bar. State only estimates progress from it, so a change
// to the stages' lengths belongs here too.
constexpr auto kProgressScale = 93s;
constexpr auto kQuitBudget = 30s;
// What a run's end waits for the canary's firings it started: past their own budget, so
// that only a firing stuck beyond its context goes to the keeper.
constexpr auto kFiringJoin = 10s;
constexpr auto kShutdownJoin = std::chrono::hours(1);

// Goes into the restore report when the helper has died and can no longer lift its own block; it
// flushes the rules under that pf anchor.
const char* const kPFCommand = "sudo pfctl -a com.apple/251.qv-leaktest -F all";

leakhelper::Request op(std::string name) {
  leakhelper::Request r;
  r.Op = std::move(name);
  return r;
}

}  // namespace

// Phase and progress are written every time; the other keys are left out when empty, so a reader
// must take a missing key as nothing to show.
void to_json(base::Json& j, const DeepState& s) {
  j = base::Json::object();
  j["phase"] = s.Phase;
  if (!s.Step.empty()) j["step"] = s.Step;
  j["progress"] = s.Progress;
  if (!s.Findings.empty()) {
    base::Json a = base::Json::array();
    for (const auto& f : s.Findings) {
      base::Json e;
      to_json(e, f);
      a.push_back(std::move(e));
    }
    j["findings"] = std::move(a);
  }
  if (s.Closing) {
    base::Json e;
    to_json(e, *s.Closing);
    j["closing"] = std::move(e);
  }
  if (s.Restore) {
    base::Json e;
    leakhelper::to_json(e, *s.Restore);
    j["restore"] = std::move(e);
  }
}

base::Error SleepContext(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return {};
  return ctx.Err();
}

// As New's default, this ends a run at its network check, with its three rows skipped.
base::Result<std::pair<std::string, std::string>> LiveNetworkIdentity(const base::Context&) {
  return base::New("no physical network interface with an IPv4 address");
}

// The defaults go in before construction because the constructor already calls Clock. NewCanary
// gets none and must be set, as each capture calls it. The session has to live in a shared_ptr,
// since Start uses shared_from_this.
std::shared_ptr<DeepSession> DeepSession::New(DeepDeps deps) {
  if (!deps.Clock) deps.Clock = [] { return std::chrono::system_clock::now(); };
  if (!deps.Sleep) deps.Sleep = SleepContext;
  if (!deps.Network) deps.Network = LiveNetworkIdentity;
  if (!deps.WifiDevice) deps.WifiDevice = leakhelper::SystemWifiDevice;
  return std::shared_ptr<DeepSession>(new DeepSession(std::move(deps)));
}

DeepSession::DeepSession(DeepDeps deps) : deps_(std::move(deps)) {
  lastTouch_ = deps_.Clock();
}

// State does not count as a touch: whoever serves the polls must call this as well, or the run
// ends after kSilence.
void DeepSession::Touch() {
  std::lock_guard l(mu_);
  lastTouch_ = deps_.Clock();
}

TimePoint DeepSession::LastTouch() {
  std::lock_guard l(mu_);
  return lastTouch_;
}

base::Error DeepSession::Start(const leakcheck::Lang& lang) {
  std::lock_guard l(mu_);
  if (phase_ == "authorizing" || phase_ == "running") return ErrDeepRunning;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  phase_ = "running";
  // A helper kept from an earlier run is reused while it lives, so "authorizing" appears only when
  // run will have to launch one.
  if (!helper_ || !helper_->Alive()) {
    helper_.reset();
    phase_ = "authorizing";
  }
  findings_.clear();
  closing_.reset();
  restore_.reset();
  step_.clear();
  // Counts the start as a touch, so that an idle stretch before it does not end the new run at its
  // first check.
  lastTouch_ = deps_.Clock();
  // The run before this one has finished its work (its phase says so) and is at most
  // letting go of its state: it goes to the keeper rather than hold this request.
  auto self = shared_from_this();
  base::BoundedThread before = std::move(runner_);
  (void)before.JoinUntil(std::chrono::steady_clock::now(), self);
  // The thread holds self, so the session outlives its run even if its owner lets go. The run's
  // first lock of mu_ waits until Start has returned.
  runner_ = base::BoundedThread([self, ctx = ctx, lang] { self->run(ctx, lang); });
  return {};
}

void DeepSession::Stop() {
  base::CancelFunc c;
  {
    std::lock_guard l(mu_);
    // Copied under the lock and called after it, so cancelling never runs with mu_ held. It is
    // empty before the first Start.
    c = cancel_;
  }
  if (c) c({});
}

void DeepSession::Shutdown() {
  Stop();
  base::BoundedThread runner;
  {
    std::lock_guard l(mu_);
    // The join must happen without mu_, because the run needs that lock to finish.
    runner = std::move(runner_);
  }
  (void)runner.JoinUntil(std::chrono::steady_clock::now() + kShutdownJoin, shared_from_this());
  std::shared_ptr<leakhelper::Helper> h;
  {
    std::lock_guard l(mu_);
    // Only a helper that an undisturbed run left behind is still here; a stopped run's finish has
    // quit its helper and cleared this field, so it is not quit twice.
    h = helper_;
    helper_.reset();
  }
  if (h && h->Alive()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kQuitBudget);
    (void)h->Quit(ctx);
    cancel({});
  }
}

DeepState DeepSession::State(const leakcheck::Lang& lang) {
  std::lock_guard l(mu_);
  DeepState s;
  s.Phase = phase_;
  s.Restore = restore_;
  if (phase_ == "running") {
    s.Step = leakcheck::DeepStepText(step_, lang);
    // For example, 31 s into a run gives 31/93, about 0.33; from 93 s on it stays at 0.99, since
    // only "done" may show 1.
    double p = std::chrono::duration<double>(deps_.Clock() - startedAt_) / kProgressScale;
    s.Progress = std::clamp(p, 0.0, 0.99);
  } else if (phase_ == "done") {
    s.Progress = 1;
    // Findings are stored apart from any language and put into words at each poll, so a run
    // started in one language can be read in another.
    for (const auto& f : findings_) s.Findings.push_back(leakcheck::LocalizeDeep(lang, f));
    if (closing_) s.Closing = closing_->Render(lang);
  }
  return s;
}

// One run: its context, the helper, the current capture's canary and what went wrong.
struct DeepSession::RunState {
  RunState(DeepSession& s, base::Context ctx, base::CancelFunc cancel)
      : s(s), ctx(std::move(ctx)), cancel(std::move(cancel)) {}
  // The run's end ends the firings' context and joins them.
  ~RunState() {
    cancel({});
    // One deadline for all firings together, not ten seconds for each.
    const auto until = std::chrono::steady_clock::now() + kFiringJoin;
    for (auto& f : fires) (void)f.thread.JoinUntil(until, f.canary);
  }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  DeepSession& s;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<leakhelper::Helper> h;
  std::shared_ptr<Canary> canary;
  std::shared_ptr<CanaryMarker> marker;
  TimePoint captureAt{};
  std::string device;
  bool failed = false;
  bool gone = false;
  // The canary's firings under way, each on a thread of its own beside the run.
  struct firing {
    std::shared_ptr<Canary> canary;
    std::shared_ptr<base::DoneSignal> fired;
    base::BoundedThread thread;
  };
  std::vector<firing> fires;

  struct captured {
    bool ok = false;
    std::vector<leakcheck::OutPacket> packets;
    bool complete = false;
  };

  void setStep(std::string_view t) {
    std::lock_guard l(s.mu_);
    s.step_ = std::string(t);
  }

  // Cancels the run's own context on silence, so the run then ends as stopped, not failed. A gap
  // of exactly 15 s still passes. LastTouch locks mu_, so this must not be called with it held.
  bool alive() {
    if (ctx.Done()) return false;
    if (s.deps_.Clock() - s.LastTouch() <= kSilence) return true;
    cancel({});
    return false;
  }

  void lost(const base::Error&) {
    if (ctx.Done()) return;  // a stop is not a failure
    failed = true;
    // Decides what finish does: a dead helper leaves manual commands, a live one is asked to quit.
    gone = !h->Alive();
  }

  void fireOnce() {
    // The firings that are over are joined first, so that a long run holds only the few
    // still under way.
    std::erase_if(fires, [](firing& f) {
      if (!f.fired->Raised()) return false;
      (void)f.thread.JoinUntil(std::chrono::steady_clock::now() + 1s, f.canary);
      return true;
    });
    auto fired = std::make_shared<base::DoneSignal>();
    // Captures the canary and context by value and nothing of RunState, so a firing that outlasts
    // the join does not touch a destroyed run.
    base::BoundedThread t([c = canary, x = ctx, fired] {
      c->Fire(x);
      fired->Raise();
    });
    fires.push_back(firing{canary, std::move(fired), std::move(t)});
  }

  // Fires at once and then at each interval, checking for a stop every second. With 5 s and 30 s
  // it fires at 0, 5, 10, 15, 20 and 25, six times; the end itself gets no firing.
  bool fireEvery(std::chrono::seconds interval, std::chrono::seconds total) {
    std::chrono::seconds last{-1};
    for (std::chrono::seconds t{0}; t < total; t += 1s) {
      if (last.count() < 0 || t - last >= interval) {
        fireOnce();
        last = t;
      }
      if (!alive()) return false;
      if (s.deps_.Sleep(ctx, 1s)) return false;
    }
    return alive();
  }

  // Fires in groups of at most five and waits for each group: 20 makes four rounds, 7 would make
  // five and then two.
  void burst(int n) {
    while (n > 0) {
      int k = std::min(n, 5);
      std::vector<std::thread> ts;
      for (int i = 0; i < k; ++i) ts.emplace_back([c = canary, x = ctx] { c->Fire(x); });
      for (auto& t : ts) t.join();
      n -= k;
    }
  }

  std::chrono::nanoseconds sinceCapture() const { return s.deps_.Clock() - captureAt; }

  // Brackets the action with capture_start and capture_stop. A result without ok means the helper
  // failed or the run ended, and finish tells the two apart by the failed flag.
  captured capture(const std::function<bool()>& action) {
    captured out;
    auto req = op("capture_start");
    req.Iface = device;
    auto r = h->Do(ctx, req);
    if (!r.ok() || !r->OK) {
      lost(r.ok() ? base::New(r->Err) : r.error());
      return out;
    }
    captureAt = s.deps_.Clock();
    // A fresh pair for each capture keeps one stage's marks out of the next stage's window.
    std::tie(canary, marker) = s.deps_.NewCanary();
    if (!action()) return out;  // the helper stops that capture at its cap or its end
    auto stop = h->Do(ctx, op("capture_stop"));
    if (!stop.ok() || !stop->OK) {
      lost(stop.ok() ? base::New(stop->Err) : stop.error());
      return out;
    }
    out.ok = true;
    out.packets = std::move(stop->Packets);
    out.complete = stop->Complete;
    return out;
  }

  DeepWindow window(std::string_view test, const captured& c, const base::IPAddr& server) {
    DeepWindow w;
    w.Test = std::string(test);
    w.Packets = c.packets;
    w.Complete = c.complete;
    w.Server = server;
    if (marker) {
      auto m = marker->Marks();
      w.Flows = std::move(m.Flows);
      w.Names = std::move(m.QNames);
      // Offsets from the capture's start, the same origin as sinceCapture, so they compare with
      // the drop times set in run.
      for (auto t : marker->Reached()) w.Reached.push_back(t - captureAt);
    }
    w.Carrier = s.deps_.Carrier;
    return w;
  }

  // complete is true when a stage did not apply and false when the run was cut short before it.
  DeepWindow skipped(std::string_view test, const std::string& why, bool complete) {
    DeepWindow w;
    w.Test = std::string(test);
    w.Complete = complete;
    w.Carrier = s.deps_.Carrier;
    w.Skipped = why;
    return w;
  }

  // Runs the helper's step on a task of its own while the canary keeps firing.
  bool whileStep(leakhelper::Request req, std::chrono::seconds every) {
    struct result {
      base::DoneSignal done;
      base::Error err;
    };
    auto res = std::make_shared<result>();
    std::thread t([res, hh = h, x = ctx, req] {
      auto r = hh->Do(x, req);
      if (!r.ok()) res->err = r.error();
      else if (!r->OK) res->err = base::New(r->Err);
      res->done.Raise();
    });
    bool ok = true;
    while (!res->done.Raised()) {
      // One firing and then a wait of the same length, so the step's end is noticed only between
      // rounds.
      if (!fireEvery(every, every)) {
        ok = false;
        break;
      }
    }
    // Joined on the broken-off path too, as destroying a joinable std::thread ends the program. It
    // also makes err ready to read.
    t.join();
    if (!ok) return false;
    if (res->err) {
      lost(res->err);
      return false;
    }
    return true;
  }

  void finish(std::vector<DeepFinding> rows, std::string reason) {
    if (reason.empty()) reason = failed ? "helper_failed" : "stopped";
    const std::string_view stages[] = {leakcheck::kDeepBaseline, leakcheck::kDeepTunnelDrop,
                                       leakcheck::kDeepNetworkChange};
    // Starts at the first stage without a row: after a lone baseline row, the tunnel drop and the
    // network change are added.
    for (size_t i = rows.size(); i < 3; ++i) rows.push_back(leakcheck::JudgeDeep(skipped(stages[i], reason, false)));
    auto closing = leakcheck::CloseDeep(rows, s.deps_.Carrier);
    std::optional<leakhelper::RestoreReport> report;
    if (h && (ctx.Done() || failed)) {
      if (gone) {
        leakhelper::RestoreReport manual{false, {kPFCommand}};
        if (!device.empty()) manual.Commands.push_back("networksetup -setairportpower " + device + " on");
        report = manual;
      } else if (h->Alive()) {
        // The run's context may already have ended, so the quit gets a fresh one with its own
        // budget.
        auto [qctx, qcancel] = base::WithTimeout(base::Context::Background(), kQuitBudget);
        auto q = h->Quit(qctx);
        qcancel({});
        // A restore that went well is not reported.
        if (q.ok() && !q->OK) report = *q;
      }
    }
    std::lock_guard l(s.mu_);
    s.phase_ = "done";
    s.findings_ = std::move(rows);
    s.closing_ = std::move(closing);
    s.restore_ = std::move(report);
    // Makes the next Start launch a new helper. h still holds a share, so the helper is not
    // destroyed under mu_.
    if (failed || ctx.Done()) s.helper_.reset();
  }
};

void DeepSession::run(base::Context parent, leakcheck::Lang lang) {
  auto [ctx, cancel] = base::WithCancel(parent);
  RunState r(*this, ctx, cancel);

  {
    std::lock_guard l(mu_);
    r.h = helper_;
  }
  if (!r.h) {
    auto launched = deps_.Launch ? deps_.Launch(ctx, lang) : base::Result<std::shared_ptr<leakhelper::Helper>>(
                                                                 base::New("no helper launcher"));
    if (!launched.ok()) {
      if (base::Is(launched.error(), leakhelper::ErrNotAuthorized)) {
        std::lock_guard l(mu_);
        phase_ = "not_authorized";
        return;
      }
      return r.finish({}, "helper_failed");
    }
    r.h = *launched;
    std::lock_guard l(mu_);
    helper_ = r.h;
  }
  {
    std::lock_guard l(mu_);
    phase_ = "running";
    startedAt_ = deps_.Clock();
  }
  auto net = deps_.Network(ctx);
  // failed stays unset here, so unless the run was stopped, the live helper is kept for the next
  // one.
  if (!net.ok()) return r.finish({}, "helper_failed");
  r.device = net->first;
  const std::string identity = net->second;

  r.setStep(leakcheck::kDeepBaseline);
  auto base = r.capture([&] {
    r.burst(20);
    return r.fireEvery(5s, 30s);
  });
  if (!base.ok) return r.finish({}, "");
  // Read before the next capture replaces the marker.
  auto marks = r.marker->Marks();
  auto [server, found] = leakcheck::IdentifyTunnelServer(base.packets, marks);
  std::vector<DeepFinding> rows;
  rows.push_back(leakcheck::JudgeDeep(r.window(leakcheck::kDeepBaseline, base, found ? server : base::IPAddr{})));
  const bool baselineLeaked = rows[0].Verdict == leakcheck::Verdict::kBad;

  r.setStep(leakcheck::kDeepTunnelDrop);
  if (found) {
    std::chrono::nanoseconds blockStart{0};
    auto drop = r.capture([&] {
      if (!r.fireEvery(2s, 5s)) return false;
      // Taken just before the request is sent, so the block's times are counted from the asking.
      blockStart = r.sinceCapture();
      auto req = op("block");
      req.IP = server.String();
      req.Seconds = 30;
      if (!r.whileStep(req, 2s)) return false;
      return r.fireEvery(2s, 15s);
    });
    if (!drop.ok) return r.finish(rows, "");
    auto w = r.window(leakcheck::kDeepTunnelDrop, drop, server);
    // With blockStart at 5 s the drop is judged from 7 s to 35 s. The 30 s here must match
    // req.Seconds above.
    w.DropFrom = blockStart + 2s;
    w.DropUntil = blockStart + 30s;
    w.Since = blockStart;
    w.BaselineLeaked = baselineLeaked;
    rows.push_back(leakcheck::JudgeDeep(w));
  } else {
    rows.push_back(leakcheck::JudgeDeep(r.skipped(leakcheck::kDeepTunnelDrop, "no_server", true)));
  }

  r.setStep(leakcheck::kDeepNetworkChange);
  const std::string wifi = deps_.WifiDevice(ctx);
  // Cycling Wi-Fi tells nothing if the capture watches another device.
  if (wifi.empty() || wifi != r.device) {
    rows.push_back(leakcheck::JudgeDeep(r.skipped(leakcheck::kDeepNetworkChange, "not_wifi", true)));
  } else {
    // 0 until the cycle is over, then 2 while the first network has not been seen again, and 1
    // once it has.
    uint8_t rejoin = 0;
    auto change = r.capture([&] {
      auto req = op("wifi_cycle");
      req.Device = wifi;
      req.Seconds = 3;
      if (!r.whileStep(req, 1s)) return false;
      rejoin = 2;
      // Up to 30 looks, one firing and one second apart. If the network is back at the fourth
      // look, three firings have gone out; if it never returns, the capture still completes with
      // 2.
      for (int i = 0; i < 30; ++i) {
        auto now = deps_.Network(r.ctx);
        if (now.ok() && now->second == identity) {
          rejoin = 1;
          break;
        }
        if (!r.fireEvery(1s, 1s)) return false;
      }
      return true;
    });
    if (!change.ok) return r.finish(rows, "");
    auto w = r.window(leakcheck::kDeepNetworkChange, change, found ? server : base::IPAddr{});
    w.Rejoin = rejoin;
    w.BaselineLeaked = baselineLeaked;
    rows.push_back(leakcheck::JudgeDeep(w));
  }
  r.finish(std::move(rows), "");
}

}  // namespace qv::leakserve
