#include "core/supervisor/workers_internal.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <map>

#include "base/format.h"
#include "base/log.h"

namespace qv::supervisor {

namespace {

const std::map<std::string, std::string>& consequences() {
  static const std::map<std::string, std::string> table = {
      {"mutation-engine", "switching servers does not work"},
      {"tailscale-bypass", "the Tailscale bypass stays on its fallback table"},
      {"transport-failover",
       "qv no longer moves to the backup transport (traffic is still blocked, not leaked, when the tunnel is "
       "down)"},
      {"direct-egress-repair", "the direct route is no longer repaired"},
      {"rule-history", "rule usage is no longer counted"},
      {"server-bypass-refollow", "qv no longer follows the server to a new IP address"},
      {"server-bypass-route-repair",
       "the route to the server is no longer repaired after sleep or a network change"},
      {"china-list-refresh", "the China list is no longer refreshed"},
      {"routes-ready-repair", "routes left half-installed are no longer repaired"},
      {"router-server-list", "changes to the router's server list no longer update LAN forwarding"},
  };
  return table;
}

std::string trace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string("  ") + (syms ? syms[i] : "?") + "\n";
  free(syms);
  return out;
}

}  // namespace

std::string workerConsequence(const std::string& name) {
  auto it = consequences().find(name);
  return it == consequences().end() ? "" : it->second;
}

std::optional<Warning> stoppedWorkersWarning(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  Warning w;
  w.Name = "background_worker_stopped";
  w.Severity = "warn";
  w.Detail = "a background task stopped after an internal error: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) w.Detail += "; ";
    auto c = workerConsequence(names[i]);
    w.Detail += c.empty() ? names[i] : names[i] + " (" + c + ")";
  }
  w.Hint =
      "turn protection off and on again to restart it (qv down, then qv up); the error and its stack are in "
      "the qv "
      "log";
  w.Workers = names;
  return w;
}

void workerRegistry::start(const base::Context& ctx, const std::string& name, Worker w) {
  std::lock_guard<std::mutex> l(mu_);
  started_.push_back(name);
  threads_.emplace_back([this, ctx, name, w = std::move(w)] {
    std::string what;
    bool threw = false;
    try {
      w(ctx);
    } catch (const std::exception& e) {
      threw = true;
      what = e.what();
    } catch (...) {
      threw = true;
      what = "unknown exception";
    }
    if (!threw) return;
    std::function<void(const std::string&, const std::string&)> observer;
    {
      std::lock_guard<std::mutex> l2(mu_);
      panicked_.push_back(name);
      observer = onPanic_;
    }
    base::Logf(
        "the background worker %q panicked and was contained (that worker stops here; the rest of qv keeps "
        "running): "
        "%v\n%s",
        name, what, trace());
    if (observer) observer(name, what);
  });
}

std::vector<std::string> workerRegistry::stopped() const {
  std::lock_guard<std::mutex> l(mu_);
  return panicked_;
}

std::vector<std::string> workerRegistry::startedNames() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

void workerRegistry::SetOnPanic(std::function<void(const std::string&, const std::string&)> f) {
  std::lock_guard<std::mutex> l(mu_);
  onPanic_ = std::move(f);
}

void workerRegistry::join() {
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> l(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

}  // namespace qv::supervisor
