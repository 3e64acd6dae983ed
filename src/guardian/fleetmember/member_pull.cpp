// The member's manifest puller: a 15 s tick, the first pull a minute after start, then
// every 900 s, backing off from 60 s to an hour after failures. While the tunnel watch
// reports an outage the normal schedule waits; when the current server itself is the cause,
// the manifest is fetched through another fleet server by the Core's relay, so a new server
// list still arrives.
#include <condition_variable>
#include <exception>

#include "base/log.h"
#include "core/coreapi/coreapi.h"
#include "core/setup/identity.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/fleetmember/member_internal.h"
#include "guardian/localapi/rules_route.h"
#include "guardian/serverswitch/serverswitch.h"

namespace qv::fleetmember {

using base::Error;
using namespace std::chrono_literals;

const base::Error ErrWorkerNotRunning = base::New("the fleet worker is not running");

namespace {

// The settled interval and the backoff set the time of the next pull; kOutageAge, kRelaySpacing,
// kRelayLimit and kRelayAttempts apply only to fetching through another server.
constexpr base::Duration kFirstPull = 60s, kSettled = 900s, kBackoff = 60s, kBackoffMax = 3600s;
constexpr base::Duration kFetchLimit = 120s, kApplyLimit = 300s, kOutageAge = 60s, kRelaySpacing = 180s;
constexpr base::Duration kRelayLimit = 45s;
constexpr int kRelayAttempts = 5;

bool serverCause(const std::string& cause) {
  // The outage causes that point at the server itself. Both the relay fallback and the live apply
  // hooks use this test, so a new cause added here changes both.
  return cause == "server_name_fails" || cause == "server_unreachable" || cause == "server_tunnel_failed";
}

ApplyResult applyDetached(const std::string& configPath, const std::string& blob, const Deps& d) {
  // A daemon shutdown does not cut an apply short; the limit still holds.
  auto [actx, cancel] = base::WithTimeout(base::Context::Background(), kApplyLimit);
  ApplyResult r = ApplyFleetBlob(actx, configPath, blob, d);
  cancel({});
  return r;
}

// An empty code clears the stored rejection, the two listed codes replace it, and any other leaves
// it. After fleet_manifest_untrusted, a stale manifest keeps that value and a clean apply removes
// it. The callback returns false when nothing changed.
void recordRejected(const std::string& configPath, const std::string& code) {
  fleetstate::UpdateMemberState(configPath, [&](fleetstate::MemberState& s) {
    std::string want = s.LastRejected;
    if (code.empty())
      want.clear();
    else if (code == "fleet_manifest_untrusted" || code == "fleet_manifest_unusable")
      want = code;
    if (want == s.LastRejected) return false;
    s.LastRejected = want;
    return true;
  });
}

}  // namespace

// One pull-now request: taken by the worker, then answered.
struct Reply {
  // Both flags are guarded by the queue's mutex. Between taken and answered the request is no
  // longer in the queue, and its caller waits on its own copy.
  bool taken = false, answered = false;
};

// Held by shared pointer, so Run, PullNow and their cancellation hooks each keep it alive through
// their own copy.
struct Puller::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Reply> offered;
  bool running = false;
};

Puller::Puller() : queue_(std::make_shared<Queue>()) {}
Puller::~Puller() = default;

base::Time Puller::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

void Puller::Start() {
  // notBefore_ outlives changes of next_: it keeps the first minute quiet even when protection
  // comes on during it.
  notBefore_ = next_ = now() + kFirstPull;
}

// The delay doubles with each failure in a row: 60, 120, 240, 480, 960, 1920 s. The seventh would
// give 3840 and is cut to 3600. The loop stops at the maximum, so a long run of failures cannot
// overflow it.
void Puller::failed() {
  ++failures_;
  base::Duration delay = kBackoff;
  for (int i = 1; i < failures_ && delay < kBackoffMax; ++i) delay *= 2;
  next_ = now() + std::min(delay, kBackoffMax);
}

// A result is logged only when it differs from the last one. A stale manifest is not logged but is
// remembered, so an earlier code that returns after it is logged again.
void Puller::settled(const std::string& code) {
  failures_ = 0;
  next_ = now() + kSettled;
  if (code != lastCode_ && code != "fleet_manifest_stale")
    base::Logf("guardian_fleet_pull_result code=%q", code);
  lastCode_ = code;
}

// An exception counts as a failed pull, so the worker loop lives on and the next try waits for the
// backoff.
void Puller::SafeStep(const base::Context& ctx) {
  try {
    step(ctx);
  } catch (const std::exception& e) {
    base::Logf("guardian_fleet_pull_panicked recovered=%v\n%s", e.what(),
               "(no stack: the exception was caught at the step's root)");
    failed();
  } catch (...) {
    base::Logf("guardian_fleet_pull_panicked recovered=%v\n%s", "unknown exception",
               "(no stack: the exception was caught at the step's root)");
    failed();
  }
}

// notBefore_ has to move too: a step that sees protection for the first time sets next_ from it,
// and the request would otherwise wait out the first minute.
void Puller::TakePullNow() {
  next_ = notBefore_ = now();
  failures_ = 0;
}

void Puller::step(const base::Context& ctx) {
  // Read afresh on each step, so a join, a leave or a revocation takes effect at the next tick
  // without any signal.
  auto loaded = fleetstate::LoadMemberState(fleetstate::MemberStatePath(ConfigPath));
  if (!loaded.ok() || !loaded->IsMember || loaded->State.Revoked) return;
  const fleetstate::MemberState& st = loaded->State;
  if (TunnelDown)
    if (auto down = TunnelDown()) {
      // The fallback does not touch next_ or the failure count, so the normal schedule goes on
      // from where it was once the outage ends.
      fallback(ctx, *down, st);
      return;
    }
  if (!Protected || !Protected()) {
    // Forgetting the protected state makes the next protected step pull at once.
    wasProtected_ = false;
    return;
  }
  base::Time t = now();
  if (!wasProtected_) {
    wasProtected_ = true;
    // Newly seen protection drops a pending wait or backoff, but not the first minute. If Run
    // began at 0 s, protection seen at 15 s gives a pull due at 60 s, and protection seen at 500 s
    // gives one immediately.
    next_ = std::max(t, notBefore_);
    failures_ = 0;
  }
  if (t < next_ || !Fetch) return;
  const std::string id = fleet::BlobID(st.Key);
  base::Result<std::string> blob = std::string();
  {
    auto [fctx, cancel] = base::WithTimeout(ctx, kFetchLimit);
    blob = Fetch(fctx, id);
    cancel({});
  }
  if (!blob.ok()) {
    // The store answered and holds nothing for this member, so this is a settled result with the
    // long interval. The status is still sent, because the store was reached.
    if (base::Is(blob.error(), fleetblob::ErrNoManifest)) {
      settled("");
      if (Status) Status(ctx);
      return;
    }
    base::Logf("guardian_fleet_pull_failed err=%v", blob.error());
    failed();
    return;
  }
  ApplyResult r = applyDetached(ConfigPath, *blob, Apply);
  // A transient result is tried again on the backoff and leaves the stored rejection alone. The
  // status below is sent in either case, since the fetch succeeded.
  if (r.Transient) {
    base::Logf("guardian_fleet_pull_apply_deferred code=%s", r.Code);
    failed();
  } else {
    settled(r.Code);
    recordRejected(ConfigPath, r.Code);
  }
  if (Status) Status(ctx);
}

void Puller::fallback(const base::Context& ctx, const guardianapi::TunnelDown& down,
                      const fleetstate::MemberState& st) {
  auto since = base::ParseRFC3339(down.Since);
  // An outage younger than 60 s, or one whose start cannot be parsed, is left alone.
  if (!since.ok() || now() - *since < kOutageAge) return;
  if (!serverCause(down.Cause) || !BlobVia) return;
  // The tries are remembered per outage, named by its start: a new start empties the map, so every
  // server may be tried again at once.
  if (down.Since != fallbackSegment_ || !fallbackAt_) {
    fallbackSegment_ = down.Since;
    fallbackAt_.emplace();
  }
  const std::string id = fleet::BlobID(st.Key);
  int attempts = 0;
  for (const auto& s : fleetblob::FleetFallbackServers(ConfigPath, st)) {
    // Servers skipped for the 180 s spacing do not count. With seven servers and five quick
    // failures, this step ends here and the next one goes on to the other two.
    if (attempts >= kRelayAttempts) break;
    base::Time t = now();
    if (auto it = fallbackAt_->find(s.Name); it != fallbackAt_->end() && t - it->second < kRelaySpacing)
      continue;
    (*fallbackAt_)[s.Name] = t;
    coreapi::BlobViaRequest req;
    req.Link = setup::DecodeLink(s.Link);
    req.UDP = s.UDP.empty() ? "" : setup::DecodeLink(s.UDP);
    req.Method = "GET";
    req.ID = id;
    auto [rctx, cancel] = base::WithTimeout(ctx, kRelayLimit);
    auto got = BlobVia(rctx, req);
    cancel({});
    // This says that the Core cannot relay at all, so other servers would give the same answer and
    // the pass ends.
    if (!got.ok() && base::Is(got.error(), coreapi::ErrBlobViaUnsupported)) {
      base::Logf("guardian_fleet_pull_via_unsupported");
      return;
    }
    ++attempts;
    if (!got.ok()) {
      base::Logf("guardian_fleet_pull_via_failed server=%q err=%v", s.Name, got.error());
      continue;
    }
    if (got->Status != 200) {
      base::Logf("guardian_fleet_pull_via_failed server=%q status=%d", s.Name,
                 static_cast<int64_t>(got->Status));
      continue;
    }
    // Opened here first, so that a body with a wrong signature or key costs only this server's try
    // and does not reach the apply.
    if (!fleet::Open(st.SignPub, got->Body, st.Key).ok()) {
      base::Logf("guardian_fleet_pull_via_rejected server=%q", s.Name);
      continue;
    }
    ApplyResult r = applyDetached(ConfigPath, got->Body, Apply);
    base::Logf("guardian_fleet_pull_via_result server=%q code=%q transient=%v", s.Name, r.Code, r.Transient);
    // Remembering the code keeps settled() from logging the same result again after the outage.
    if (!r.Transient) {
      lastCode_ = r.Code;
      recordRejected(ConfigPath, r.Code);
    }
    // Another server may hold a newer or a valid manifest, so these three go on. Any other result,
    // a transient one included, ends the pass.
    if (r.Code == "fleet_manifest_stale" || r.Code == "fleet_manifest_untrusted" ||
        r.Code == "fleet_manifest_unusable")
      continue;
    return;
  }
}

// The worker's loop: it runs until ctx is done, and all steps run on the calling thread, so the
// schedule fields need no lock.
void Puller::Run(const base::Context& ctx) {
  std::shared_ptr<Queue> q = queue_;
  Start();
  {
    std::lock_guard l(q->mu);
    q->running = true;
  }
  // The mutex is taken before notifying, so the wake-up cannot fall between a waiter's check and
  // its sleep.
  uint64_t hook = ctx.OnDone([q] {
    std::lock_guard l(q->mu);
    q->cv.notify_all();
  });
  auto tick = std::chrono::steady_clock::now() + Poll;
  for (;;) {
    std::shared_ptr<Reply> req;
    {
      std::unique_lock l(q->mu);
      q->cv.wait_until(l, tick, [&] { return ctx.Done() || q->offered != nullptr; });
      if (ctx.Done()) {
        // Clearing the flag and dropping the offer wakes waiting callers, who then return
        // ErrWorkerNotRunning.
        q->running = false;
        if (q->offered) q->offered = nullptr;
        q->cv.notify_all();
        break;
      }
      if (q->offered) {
        // The move empties the slot, so another caller can place its request while this one is
        // being worked on.
        req = std::move(q->offered);
        req->taken = true;
        q->cv.notify_all();
      }
    }
    if (req) {
      // Runs without the mutex, because a step can last minutes. A tick that falls due meanwhile
      // is not lost: the next wait returns at once and the scheduled step follows.
      TakePullNow();
      SafeStep(ctx);
      std::lock_guard l(q->mu);
      req->answered = true;
      q->cv.notify_all();
      continue;
    }
    if (std::chrono::steady_clock::now() >= tick) {
      SafeStep(ctx);
      // Counted from the end of the step, so a long step is not followed by a burst of missed
      // ticks.
      tick = std::chrono::steady_clock::now() + Poll;
    }
  }
  if (hook) ctx.RemoveOnDone(hook);
}

// Offers a request to the worker and waits until its step has ended. An empty error means only
// that the step ran; a failed fetch or a rejected manifest is not reported here.
Error Puller::PullNow(const base::Context& ctx) {
  std::shared_ptr<Queue> q = queue_;
  auto req = std::make_shared<Reply>();
  uint64_t hook = ctx.OnDone([q] {
    std::lock_guard l(q->mu);
    q->cv.notify_all();
  });
  Error out;
  {
    std::unique_lock l(q->mu);
    if (!q->running) {
      out = ErrWorkerNotRunning;
    } else {
      // The queue holds one request at a time: a caller waits while another's is offered.
      q->cv.wait(l, [&] { return ctx.Done() || !q->running || q->offered == nullptr; });
      if (ctx.Done()) {
        out = ctx.Err();
      } else if (!q->running) {
        out = ErrWorkerNotRunning;
      } else {
        q->offered = req;
        q->cv.notify_all();
        q->cv.wait(l, [&] { return ctx.Done() || req->taken || !q->running; });
        if (!req->taken) {
          // Withdraws the request so the worker does not pull for a caller that has gone. The
          // comparison protects another caller's offer that may now be in the slot.
          if (q->offered == req) q->offered = nullptr;
          out = ctx.Done() ? ctx.Err() : ErrWorkerNotRunning;
        } else {
          // No check of running is needed: a taken request is answered before the worker looks at
          // its context again, and SafeStep catches what the step throws.
          q->cv.wait(l, [&] { return ctx.Done() || req->answered; });
          if (!req->answered) out = ctx.Err();
        }
      }
    }
  }
  if (hook) ctx.RemoveOnDone(hook);
  return out;
}

std::shared_ptr<Puller> NewLivePuller(const std::string& configPath, std::function<bool()> protectedFn,
                                      std::function<base::Result<std::string>(const base::Context&)> restart,
                                      std::function<std::optional<guardianapi::TunnelDown>()> tunnelDown,
                                      std::shared_ptr<std::mutex> switchLock,
                                      std::shared_ptr<std::mutex> configEdit) {
  auto p = std::make_shared<Puller>();
  const std::string sock = coreapi::DefaultSocketPath();
  p->ConfigPath = configPath;
  p->Protected = std::move(protectedFn);
  p->Fetch = [dial = fleetblob::DialThroughTunnel()](const base::Context& c, const std::string& id) {
    return fleetblob::GetBlob(c, *dial, id);
  };
  p->TunnelDown = tunnelDown;
  p->BlobVia = [sock](const base::Context& c, const coreapi::BlobViaRequest& r) {
    return coreapi::BlobVia(c, sock, r);
  };
  Deps& d = p->Apply;
  d.Reload = [sock] { return localapi::ReloadCoreRulesAt(sock); };
  d.SwitchTo = [sock](const std::string& name, const std::string& link, const std::string& udp) {
    serverswitch::ControlSocketSwitch core(sock);
    return serverswitch::LiveServerSwitch(core, name, link, udp);
  };
  d.Restart = std::move(restart);
  d.SwitchLock = std::move(switchLock);
  d.ConfigEdit = std::move(configEdit);
  // Passes on only outages the server itself causes. The two apply hooks below use it, while the
  // puller's own TunnelDown keeps the unfiltered answer.
  auto downNow = [tunnelDown]() -> std::optional<guardianapi::TunnelDown> {
    if (!tunnelDown) return std::nullopt;
    auto down = tunnelDown();
    if (!down || !serverCause(down->Cause)) return std::nullopt;
    return down;
  };
  d.CurrentDown = [downNow] { return downNow().has_value(); };
  // True only when the outage names this pair's server, the Core answers within 3 s, its tunnel is
  // unhealthy and its runtime matches the pair. A silent Core therefore gives false.
  d.RetryMoveDown = [downNow, sock](const base::Context& c, const CurrentPair& pair) {
    auto down = downNow();
    if (!down || !setup::SameServerName(down->Server, pair.Name)) return false;
    auto [rctx, cancel] = base::WithTimeout(c, 3s);
    auto rt = coreapi::FetchRuntimeStateContext(rctx, sock);
    cancel({});
    return rt.ok() && !rt->TunnelHealthy && MatchesRuntime(pair, *rt, true);
  };
  // The flag is false when the Core does not answer or reports no digest, so an empty digest is
  // not taken for a running transport.
  d.Running = [sock](const base::Context& c) -> std::pair<std::string, bool> {
    auto rt = coreapi::FetchRuntimeStateContext(c, sock);
    if (!rt.ok() || rt->TransportDigest.empty()) return {"", false};
    return {rt->TransportDigest, true};
  };
  return p;
}

}  // namespace qv::fleetmember
