/*
 * Runs the update schedule as a loop: wait until the due time, make one check, set the next due
 * time. Tick feeds the check's answer and the saved state to the policy and starts an updater if
 * told to, while FinishInterrupted runs before each wait and resumes or abandons an update that
 * broke off. Both change the state file through autoupdate::Update and start processes only after
 * it has returned. Run copies the three durations on entry, so SetInterval has to come before it.
 */
#include "guardian/autoupdater/autoupdater.h"

#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/log.h"
#include "base/syserr.h"
#include "install/autoupdate/autoupdate.h"
#include "platform/paths/paths.h"

namespace qv::autoupdater {
namespace {

using namespace std::chrono_literals;

base::Time nowOf(const AutoUpdate& a) { return a.Now ? a.Now() : std::chrono::system_clock::now(); }

}  // namespace

void AutoUpdate::SetInterval(base::Duration d) {
  First = d;
  Every = d;
  Jitter = base::Duration(0);
}

void AutoUpdate::Run(const base::Context& ctx) {
  base::Duration first = First, every = Every, jitter = Jitter;
  // Only Every selects the defaults: when it is zero, First and Jitter are replaced too, even if
  // they were set.
  if (every.count() == 0) {
    first = 15min;
    every = 24h;
    jitter = 1h;
  }
  std::mt19937_64 rng(std::random_device{}());
  base::Time due = nowOf(*this) + first;
  auto sleep = [&](base::Duration d) { return Sleep ? Sleep(ctx, d) : ctx.WaitFor(d); };
  for (;;) {
    // The wait is worked out afresh from the fixed due time in each round, so shortened waits do
    // not shift the check.
    base::Duration wait = std::chrono::duration_cast<base::Duration>(due - nowOf(*this));
    // While an update needs attention the loop wakes at least once a minute: a check due in 15
    // minutes is then reached in one-minute steps.
    if (FinishInterrupted() && wait > 60s) wait = 60s;
    if (wait.count() > 0 && !sleep(wait)) return;
    if (ctx.Done()) return;
    // A shortened wait ends before the check is due; going round again repeats only the
    // interrupted-update step.
    if (nowOf(*this) < due) continue;
    Tick(ctx);
    base::Duration offset{0};
    if (jitter.count() > 0) {
      // Both ends of this distribution are inclusive, hence the minus 1. With 24h and a jitter of
      // 1h the next check falls from 23h to just under 25h after this one.
      std::uniform_int_distribution<int64_t> spread(-jitter.count(), jitter.count() - 1);
      offset = base::Duration(spread(rng));
    }
    due = nowOf(*this) + every + offset;
  }
}

void AutoUpdate::Tick(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, 20s);
  auto check = Check ? Check(ctx) : base::Result<guardianapi::UpdateAvailability>(base::New("no update check"));
  cancel({});
  if (!check.ok()) {
    base::Logf("guardian_auto_update outcome=check_failed err=%v", check.error());
    return;
  }
  // The state is read, decided on and written under the lock the updater takes too.
  bool install = false;
  std::string why;
  autoupdate::State decided;
  base::Error loadErr;
  base::Error saveErr = autoupdate::Update(StatePath, [&](autoupdate::State& s) {
    autoupdate::State before = s;
    auto [inst, w, next] = autoupdate::Decide(nowOf(*this), Enabled && Enabled(),
                                              {check->Current, check->Latest, check->Available, check->Verified}, s);
    install = inst;
    why = w;
    s = next;
    decided = next;
    // Tells Update whether the decision changed the state.
    return !(next == before);
  });
  if (saveErr) {
    // Loading again tells the two failures apart. An unreadable state ends the pass; if only the
    // write failed, a decision already made in the callback still stands.
    if (!autoupdate::Load(StatePath).ok()) {
      base::Logf("guardian_auto_update outcome=state_unreadable err=%v", saveErr);
      return;
    }
    base::Logf("guardian_auto_update outcome=state_unwritable err=%v", saveErr);
  }
  if (install) {
    // Called after Update has returned, because the updater needs the same lock. A failed start is
    // then written over the result that the decision stored.
    if (base::Error e = Start ? Start() : base::New("no updater")) {
      why = "could not start the update: " + e.Message();
      std::string detail = why;
      if (base::Error se = autoupdate::Update(StatePath, [&](autoupdate::State& s) {
            s.LastResult = "failed";
            s.LastDetail = detail;
            return true;
          }))
        base::Logf("guardian_auto_update outcome=state_unwritable err=%v", se);
    }
  }
  base::Logf("guardian_auto_update current=%s latest=%s install=%v why=%q", check->Current, check->Latest, install,
             why);
}

// Peeks without the lock, then judges again under it, since the record may have changed in
// between. True means an updater is still running or a resume was recorded, and makes Run look
// again within a minute; errors and a finished case give false.
bool AutoUpdate::FinishInterrupted() {
  auto alive = Alive ? Alive : autoupdate::ProcessAlive;
  // The usual answer, nothing in flight, needs no lock.
  auto peek = autoupdate::Load(StatePath);
  if (!peek.ok()) {
    base::Logf("guardian_auto_update_resume outcome=state_unreadable err=%v", peek.error());
    return false;
  }
  if (!peek->InFlightUpdate) return false;
  bool attention = false;
  std::function<void()> after;
  bool unreadable = false;
  base::Error err = autoupdate::Update(StatePath, [&](autoupdate::State& s) {
    base::Time now = nowOf(*this);
    switch (autoupdate::Interrupted(now, alive, s)) {
      case autoupdate::Interrupt::None:
        return false;
      case autoupdate::Interrupt::Running:
        attention = true;
        return false;
      case autoupdate::Interrupt::GiveUp: {
        autoupdate::InFlight f = *s.InFlightUpdate;
        // The record names the copy by its Windows path (older records by the local one).
        const std::string local = platform::MapWindowsPath(f.Rollback);
        const std::string shown = platform::WindowsPathOf(local);
        std::string kept = platform::WindowsPathOf(local + "-" + f.From);
        // Renaming puts the old version in the name, as in qv.exe.rollback-v0.5.22, which keeps
        // the copy out of the next update's way. If it fails, giving up goes ahead and the message
        // names the unrenamed path.
        if (std::rename(local.c_str(), (local + "-" + f.From).c_str()) != 0) {
          base::Logf("guardian_auto_update_resume outcome=keep_copy_failed path=%s err=%v", shown,
                     base::ErrnoError(errno));
          kept = shown + " (until the next update replaces it)";
        }
        s.InFlightUpdate.reset();
        s.LastVersion = f.To;
        s.LastResult = "failed";
        s.LastAt = now;
        // The first run counts as well as the resumes, so three resumes read as "interrupted 4
        // times".
        s.LastDetail = base::Sprintf(
            "the update from %s to %s was interrupted %d times, so qv stopped trying to finish it; the previous qv "
            "is kept at %s",
            f.From, f.To, f.Resumes + 1, kept);
        after = [f, shown] {
          base::Logf("guardian_auto_update_resume outcome=gave_up from=%s to=%s rollback=%s", f.From, f.To,
                     shown);
        };
        return true;
      }
      case autoupdate::Interrupt::Resume: {
        // Without a Resume hook the record stays as it is and no attempt is counted.
        if (!Resume) return false;
        s.InFlightUpdate->Resumes++;
        s.InFlightUpdate->Pid = 0;
        s.InFlightUpdate->At = now;
        // Copied after the increment, so the log shows the number of this attempt, and by value,
        // because the lambda runs when s is no longer at hand.
        autoupdate::InFlight f = *s.InFlightUpdate;
        attention = true;
        after = [this, f] {
          if (base::Error e = Resume())
            base::Logf("guardian_auto_update_resume outcome=start_failed from=%s to=%s attempt=%d err=%v", f.From,
                       f.To, f.Resumes, e);
          else
            base::Logf("guardian_auto_update_resume outcome=resumed from=%s to=%s attempt=%d", f.From, f.To,
                       f.Resumes);
        };
        return true;
      }
    }
    return false;
  });
  if (err) {
    unreadable = !autoupdate::Load(StatePath).ok();
    if (unreadable)
      base::Logf("guardian_auto_update_resume outcome=state_unreadable err=%v", err);
    else
      base::Logf("guardian_auto_update_resume outcome=state_unwritable err=%v", err);
    // The resume that could not be recorded is not started, so that the count stays true.
    return false;
  }
  // Runs only once the new state is saved and Update has returned, so a resumed updater does not
  // meet a lock held here.
  if (after) after();
  return attention;
}

}  // namespace qv::autoupdater
