/*
 * Turns failures into redacted report files and posts them to an HTTP endpoint. Record builds a
 * report on the caller's thread, while RecordLater only queues an occurrence for Run to build. A
 * stored report may be held back for a second picture of the host, which Run adds by rewriting the
 * file before Flush may send it; Run also samples the state for incidents. mu_ guards the queues,
 * the hold set, the recent transitions and the kick flag, and is released before doctor runs,
 * report writes and transfers.
 */
#include "guardian/reporter/reporter.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strings.h"

namespace qv::reporter {

namespace {

constexpr size_t kRecentLimit = 10;
constexpr auto kWatchEvery = std::chrono::seconds(10);
constexpr auto kInitialBackoff = std::chrono::seconds(300);
constexpr auto kLogSpan = std::chrono::minutes(15);
constexpr auto kDoctorLimit = std::chrono::seconds(10);
constexpr size_t kHandedLimit = 64;

// Cuts to whole seconds instead of rounding, so the text is never later than t.
std::string rfc(base::Time t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// Moving from one of these states to another continues the same unhealthy spell; any other state
// ends it.
bool badState(const std::string& s) {
  return s == "starting" || s == "recovering" || s == "blocked" || s == "needs_attention";
}

// A nonzero return makes curl abort the transfer, which is how cancelling the context ends a send
// already under way.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(p)->Done() ? 1 : 0;
}

// Claims the whole block as consumed, since curl treats a smaller count as a write error; without
// a callback it would print the body to stdout.
size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

}  // namespace

std::vector<Incident> IncidentWatch::Observe(base::Time now, bool wanted, const std::string& state) {
  std::vector<Incident> out;
  // A long gap between observations restarts the spell, so time in which nothing was observed does
  // not count as unhealthy time.
  if (!base::IsZero(lastObserve_) && now - lastObserve_ > SleepGap) badSince_ = base::ZeroTime();
  lastObserve_ = now;
  if (wanted && badState(state)) {
    if (base::IsZero(badSince_)) badSince_ = now;
    auto spell = now - badSince_;
    if (spell >= UnhealthyFor) lastUnhealthy_ = now;
    // Fires once per spell. needs_attention does not set the flag, so a later change to blocked
    // within the same spell can still fire.
    if (spell >= StuckAfter && !stuckFired_ && state != "needs_attention") {
      stuckFired_ = true;
      out.push_back(Incident{"stuck:" + state, {"not_recovered", state, ""}});
    }
  } else {
    badSince_ = base::ZeroTime();
    stuckFired_ = false;
  }
  std::erase_if(toggles_, [&](base::Time t) { return now - t > ToggleWindow; });
  // Toggling alone is no incident: a long enough unhealthy spell must also have been seen within
  // the window, though it may be over by now. Clearing the list means the next incident needs a
  // full set of new toggles.
  if (toggles_.size() >= TogglesNeeded && !base::IsZero(lastUnhealthy_) &&
      now - lastUnhealthy_ <= ToggleWindow) {
    toggles_.clear();
    out.push_back(Incident{"user_toggling", {"user_toggling", "", ""}});
  }
  return out;
}

// The hour is tested before doubling, so the wait can pass it: 300, 600, 1200, 2400, then 4800 s,
// where it stays.
base::Duration NextBackoff(base::Duration current, bool flushed) {
  if (flushed) return kInitialBackoff;
  return current < std::chrono::hours(1) ? current * 2 : current;
}

// Reuses the stored id if it has 32 characters after trimming; otherwise makes and stores a new
// one. If the system gives no random bytes, a fixed placeholder is returned but not written, so
// the next call tries again.
std::string LoadOrCreateInstallID(const std::string& path) {
  if (auto raw = base::ReadFile(path); raw.ok()) {
    std::string id(base::TrimSpace(*raw));
    if (id.size() == 32) return id;
  }
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::string(32, '0');
  static const char* hex = "0123456789abcdef";
  std::string id;
  // High half first, two digits per byte: 0xa5 becomes a5, and 16 bytes give the 32 characters the
  // length check above expects.
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash), cur;
    for (const auto& part : base::Split(dir, "/")) {
      // Builds each parent in turn: /a/b tries /a, then /a/b. The empty part before the leading
      // slash is skipped, and mkdir failing on an existing folder is harmless.
      cur += part;
      if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
      cur += "/";
    }
  }
  // Asked for as 0644; in the state folder the access list it inherits (administrators only)
  // narrows it, as Windows does, so the file ends up readable by administrators alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::string line = id + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return id;
}

// store_ is built from opts_, so opts_ must be declared before it in the class.
Reporter::Reporter(ReporterOptions opts) : opts_(std::move(opts)), store_(opts_.Dir) {
  if (opts_.Endpoint.empty()) opts_.Endpoint = kDefaultEndpoint;
  if (opts_.HTTPTimeout <= base::Duration::zero()) opts_.HTTPTimeout = std::chrono::seconds(15);
  if (opts_.OS.empty()) opts_.OS = "windows";
  if (opts_.Arch.empty()) opts_.Arch = "amd64";
  // Only zero means unset. A negative delay is kept and turns the second picture off in record.
  if (opts_.AfterDelay == base::Duration::zero()) opts_.AfterDelay = std::chrono::seconds(120);
}

Reporter::~Reporter() = default;

base::Time Reporter::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

// The flag outlives the notification, so a kick that comes while Run is busy is seen at its next
// wait; several kicks merge into one flush.
void Reporter::kickSend() {
  std::lock_guard lock(mu_);
  kick_ = true;
  cv_.notify_all();
}

void Reporter::Transition(const std::string& state, const std::string& code) {
  std::lock_guard lock(mu_);
  recent_.push_back(report::Transition{rfc(now()), state, code});
  if (recent_.size() > kRecentLimit) recent_.erase(recent_.begin());
}

void Reporter::UserToggled() {
  std::lock_guard lock(mu_);
  watch_.Toggled(std::chrono::system_clock::now());
}

// The limit works through the context, so it holds only as far as the Doctor callback heeds it.
std::vector<report::Check> Reporter::runDoctor() const {
  std::vector<report::Check> out;
  if (!opts_.Doctor) return out;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDoctorLimit);
  doctor::Report r = opts_.Doctor(ctx);
  cancel({});
  for (const auto& c : r.Checks) out.push_back(report::Check{c.Name, c.Status, c.Detail, c.Hint});
  return out;
}

void Reporter::fillLogs(report::Bundle& b, base::Time from, base::Time to) const {
  if (!opts_.LogWindow) return;
  b.LogTail = opts_.LogWindow(from, to);
  b.HasWindow = true;
  b.Window = report::Window{rfc(from), rfc(to)};
}

// Fixes the time and the transitions at the moment of failure, so waiting in the queue does not
// change what the report says.
Reporter::Occurrence Reporter::occurrence(const std::string& signature, const report::Failure& failure) {
  Occurrence o{signature, failure, now(), {}};
  std::lock_guard lock(mu_);
  o.Protection = recent_;
  return o;
}

void Reporter::Record(const std::string& signature, const report::Failure& failure) {
  if (!opts_.Enabled) return;
  record(occurrence(signature, failure));
}

// For callers that cannot wait for a doctor run. While an occurrence waits, later ones with its
// signature are dropped, so the earliest is kept.
void Reporter::RecordLater(const std::string& signature, const report::Failure& failure) {
  if (!opts_.Enabled) return;
  Occurrence o = occurrence(signature, failure);
  std::lock_guard lock(mu_);
  for (const auto& h : handed_)
    if (h.Signature == signature) return;
  // Distinct signatures are few (one per failure code); the bound only keeps a fault that
  // makes up new ones from growing the list without end.
  if (handed_.size() >= kHandedLimit) {
    base::Logf("guardian_report_dropped signature=%s reason=too_many_waiting", signature);
    return;
  }
  handed_.push_back(std::move(o));
  cv_.notify_all();
}

void Reporter::record(Occurrence o) {
  const base::Time at = o.At;
  {
    // Record may run on a caller's thread while Run records too, so the check is serialised.
    std::lock_guard lock(allowMu_);
    if (!store_.Allow(o.Signature, at)) return;
  }
  report::Bundle b;
  b.Schema = 1;
  b.InstallID = opts_.InstallID;
  b.QVVersion = opts_.Version;
  b.OS = opts_.OS;
  b.Arch = opts_.Arch;
  b.MacOSVersion = opts_.OSVersion;
  b.OccurredAt = rfc(at);
  b.Signature = o.Signature;
  b.Failure = std::move(o.Failure);
  b.Protection = std::move(o.Protection);
  b.Doctor = runDoctor();
  fillLogs(b, at - kLogSpan, at);
  auto [name, err] = store_.Put(report::Redact(b), at);
  if (err) {
    base::Logf("guardian_report_store_failed signature=%s err=%v", o.Signature, err);
    return;
  }
  base::Logf("guardian_report_stored signature=%s file=%s", o.Signature, name);
  // State must be set here because finishReport calls it without checking.
  if (opts_.AfterDelay >= base::Duration::zero() && opts_.State) {
    std::lock_guard lock(mu_);
    // The name in holding_ makes Flush skip the file until finishReport removes it. The bundle
    // kept in memory is unredacted and is redacted again before the rewrite. If Run ends first,
    // the file stays as stored here.
    holding_.insert(name);
    afters_.push_back(After{std::chrono::steady_clock::now() + opts_.AfterDelay, name, std::move(b), at});
    cv_.notify_all();
    return;
  }
  kickSend();
}

void Reporter::finishReport(const std::string& name, report::Bundle b, base::Time at) {
  if (opts_.BeforeAfterPicture) opts_.BeforeAfterPicture();
  b.ProtectionAfter = opts_.State().second;
  auto after = runDoctor();
  b.DoctorAfter.insert(b.DoctorAfter.end(), after.begin(), after.end());
  {
    std::lock_guard lock(mu_);
    b.Protection = recent_;
  }
  // The start stays the same and only the end moves: with the default delay of 120 s the window
  // covers about 17 minutes.
  fillLogs(b, at - kLogSpan, now());
  auto rewritten = store_.Rewrite(name, report::Redact(b));
  if (!rewritten.ok()) base::Logf("guardian_report_store_failed file=%s err=%v", name, rewritten.error());
  {
    // The hold is lifted even when the rewrite failed, so the report does not stay held for want
    // of its second picture.
    std::lock_guard lock(mu_);
    holding_.erase(name);
  }
  kickSend();
}

void Reporter::WatchOnce(base::Time at) {
  if (!opts_.State) return;
  auto [wanted, state] = opts_.State();
  std::vector<Incident> incidents;
  {
    std::lock_guard lock(mu_);
    incidents = watch_.Observe(at, wanted, state);
  }
  // Runs after the lock is released, because Record takes mu_ itself.
  for (const auto& i : incidents) Record(i.Signature, i.Failure);
}

// Returns the HTTP status, whatever it is, or -1 with err set when no response was completed.
long Reporter::send(const base::Context& ctx, const std::string& body, std::string* err) const {
  CURL* h = curl_easy_init();
  if (!h) {
    *err = "could not start an HTTP transfer";
    return -1;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string ua = "User-Agent: qv-guardian/" + opts_.Version;
  headers = curl_slist_append(headers, ua.c_str());
  // An empty Expect header stops curl from asking for 100 Continue and waiting for it before
  // larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, opts_.Endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  // An empty proxy also overrides proxy settings from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl does not copy the body, so it must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.HTTPTimeout).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  // Progress is off by default, and without this curl would never call onProgress.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (!opts_.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.CAFile.c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = -1;
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  } else {
    *err = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) *err = ctx.Err().Message();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status;
}

// True means that no send failed, including when there was nothing to do or protection is off; Run
// then returns to its normal interval. One failed report does not stop the others.
bool Reporter::Flush(const base::Context& ctx) {
  if (!opts_.Protected || !opts_.Protected()) return true;
  auto pending = store_.Pending();
  if (!pending.ok() || pending->empty()) return true;
  bool ok = true;
  for (const auto& e : *pending) {
    if (ctx.Done()) return false;
    {
      std::lock_guard lock(mu_);
      if (holding_.count(e.Name)) continue;
    }
    auto body = store_.Read(e.Name);
    if (!body.ok()) continue;
    std::string err;
    long status = send(ctx, *body, &err);
    if (status < 0) {
      base::Logf("guardian_report_send_failed file=%s err=%v", e.Name, err);
      ok = false;
    } else if (status == 202) {
      (void)store_.MarkSent(e.Name);
      base::Logf("guardian_report_sent file=%s", e.Name);
    } else if (status >= 400 && status <= 499 && status != 408 && status != 429) {
      // 408 and 429 say "later", not "never": those stay pending like a 5xx.
      (void)store_.MarkRejected(e.Name);
      base::Logf("guardian_report_rejected file=%s status=%d", e.Name, static_cast<int>(status));
    } else {
      // Only 202 counts as accepted. Other answers, a 200 or a redirect included, leave the file
      // pending for a later round.
      base::Logf("guardian_report_send_failed file=%s status=%d", e.Name, static_cast<int>(status));
      ok = false;
    }
  }
  return ok;
}

void Reporter::Run(const base::Context& ctx) {
  if (!opts_.Enabled) return;
  using SteadyClock = std::chrono::steady_clock;
  // Taking mu_ before notifying keeps a cancellation from falling between Run's check and its
  // wait, where it would be missed.
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const base::Duration every = opts_.SendEvery > base::Duration::zero() ? opts_.SendEvery : kInitialBackoff;
  base::Duration backoff = every;
  auto timerAt = SteadyClock::now() + backoff;
  const base::Duration watchEvery = opts_.WatchEvery > base::Duration::zero() ? opts_.WatchEvery : kWatchEvery;
  auto tickAt = SteadyClock::now() + watchEvery;
  while (!ctx.Done()) {
    bool flushNow = false;
    std::vector<After> due;
    std::vector<Occurrence> handed;
    {
      std::unique_lock lock(mu_);
      auto wakeAt = std::min(timerAt, tickAt);
      for (const auto& a : afters_) wakeAt = std::min(wakeAt, a.Due);
      // An after picture recorded during the wait may fall due before wakeAt: its arrival
      // ends the wait too, so that the next round waits for it rather than for the tick.
      cv_.wait_until(lock, wakeAt, [&] {
        if (ctx.Done() || kick_ || !handed_.empty()) return true;
        auto n = SteadyClock::now();
        return std::any_of(afters_.begin(), afters_.end(),
                           [&](const After& a) { return a.Due <= n || a.Due < wakeAt; });
      });
      if (ctx.Done()) break;
      // The queues are emptied under the lock but worked through after it, since record and
      // finishReport lock mu_ themselves.
      handed.swap(handed_);
      auto n = SteadyClock::now();
      for (auto it = afters_.begin(); it != afters_.end();) {
        if (it->Due <= n) {
          due.push_back(std::move(*it));
          it = afters_.erase(it);
        } else {
          ++it;
        }
      }
      if (kick_) {
        // Cleared before the flush, so a kick that arrives during it, or from finishReport below,
        // causes another round.
        kick_ = false;
        flushNow = true;
      }
    }
    for (auto& o : handed) record(std::move(o));
    for (auto& a : due) finishReport(a.Name, std::move(a.Bundle), a.At);
    auto n = SteadyClock::now();
    if (n >= tickAt) {
      WatchOnce(now());
      // Counted from now rather than from the old tick, so a slow round does not cause a burst of
      // overdue ones.
      tickAt = n + watchEvery;
    }
    if (flushNow || SteadyClock::now() >= timerAt) {
      // A failed flush lengthens the wait even when a kick caused it, and any flush restarts the
      // timer from its end.
      backoff = Flush(ctx) ? every : NextBackoff(backoff, false);
      timerAt = SteadyClock::now() + backoff;
    }
  }
  // The callback captures this, so it must not outlive the loop.
  ctx.RemoveOnDone(id);
  std::vector<Occurrence> left;
  {
    std::lock_guard lock(mu_);
    left.swap(handed_);
  }
  for (const auto& o : left)
    base::Logf("guardian_report_dropped signature=%s reason=shutting_down", o.Signature);
}

}  // namespace qv::reporter
