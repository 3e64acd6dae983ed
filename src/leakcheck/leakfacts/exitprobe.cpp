/*
 * Looks up the machine's public IPv4 and IPv6 addresses through an HTTP echo, resolves one host
 * name, and judges the answers against the expected exit addresses and the fake-IP range.
 * CollectNetworkProbe runs the three lookups in parallel and stores values or error texts in a
 * NetworkProbeResult. AssessNetworkProbe turns that result into check rows, a risk level and next
 * actions without any network access, and NetworkProbeJSON writes it out. A failed lookup is
 * therefore input for the judgement and does not end the run. The addresses contacted come from
 * environment variables, with built-in values as fallback.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"

#include "base/strings.h"
#include "base/version.h"
#include "core/coreapi/coreapi.h"
#include "leakcheck/leakcheck/settings.h"
#include "leakcheck/leakfacts/leakfacts.h"
#include "platform/paths/paths.h"

namespace qv::leakfacts {
namespace {

// A variable that is set but blank counts as unset, so it cannot produce an empty URL. The
// variable is read at each call, and surrounding white space is removed.
std::string envOr(const char* key, std::string_view fallback) {
  if (const char* v = std::getenv(key)) {
    std::string t(base::TrimSpace(v));
    if (!t.empty()) return t;
  }
  return std::string(fallback);
}

// Gives the risk words an order that can be compared. Unknown or empty text ranks 0, below "low",
// so a known level replaces it and it cannot replace a known one.
int rank(std::string_view r) {
  if (r == "low") return 1;
  if (r == "medium") return 2;
  if (r == "high") return 3;
  return 0;
}

// A parsed address in canonical text (IPv4-mapped as dotted IPv4), or the value as it is.
std::string canonical(std::string_view v) {
  std::string t(base::TrimSpace(v));
  if (auto ip = base::IPAddr::Parse(t)) return ip->Unmap().String();
  // Text that is not an address is kept, so a mistyped expected address still makes the set
  // non-empty and leads to a mismatch, not to "no expectation given".
  return t;
}

// Blank entries are dropped, so a list of nothing but blanks gives an empty set, which
// AssessNetworkProbe treats as no expected address.
std::set<std::string> stringSet(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const auto& v : values) {
    std::string c = canonical(v);
    if (!c.empty()) out.insert(c);
  }
  return out;
}

// One address inside the range is enough. Answers that do not parse are skipped, and an
// IPv4-mapped answer is unwrapped first so that it can match an IPv4 range.
bool containsFakeIP(const std::vector<std::string>& answers, const base::IPPrefix& range) {
  for (const auto& a : answers) {
    auto ip = base::IPAddr::Parse(base::TrimSpace(a));
    if (ip && range.Contains(ip->Unmap())) return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

base::Result<std::vector<std::string>> systemResolve(const base::Context& ctx, const std::string& name) {
  // An asynchronous lookup, so that the context's end answers at once; one the resolver
  // cannot cancel keeps its (small) request block alive rather than free it under the lookup.
  auto* req = new gaicb{};
  auto* hints = new addrinfo{};
  // Without a socket type the resolver would list each address once per type, giving duplicates.
  hints->ai_socktype = SOCK_STREAM;
  auto* host = new std::string(name);
  // The request keeps a bare pointer into this string and another to the hints, so all three heap
  // blocks must live as long as the lookup does.
  req->ar_name = host->c_str();
  req->ar_request = hints;
  gaicb* list[1] = {req};
  // A nonzero return means the request was not taken on, so nothing else uses the blocks and they
  // can be freed at once.
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    delete req, delete hints, delete host;
    return base::New("lookup " + name + ": " + gai_strerror(rc));
  }
  // Waits in slices of 100 ms, because gai_suspend knows nothing of the context. The end of the
  // context is thus noticed within about a tenth of a second.
  while (gai_error(req) == EAI_INPROGRESS && !ctx.Done()) {
    timespec ts{0, 100 * 1000 * 1000};
    gai_suspend(list, 1, &ts);
  }
  int rc = gai_error(req);
  // The loop can leave a lookup in progress only when the context is done, so the context's error
  // is reported and not a resolver code.
  if (rc == EAI_INPROGRESS) {
    // EAI_CANCELED is the answer that shows the resolver has let go of the request. With another
    // answer the blocks are left allocated, since a running lookup may still write to them.
    if (gai_cancel(req) != EAI_CANCELED) return base::Wrap(ctx.Err(), "lookup " + name);
    delete req, delete hints, delete host;
    return base::Wrap(ctx.Err(), "lookup " + name);
  }
  base::Result<std::vector<std::string>> r = base::New("lookup " + name + ": " + gai_strerror(rc));
  if (rc == 0) {
    std::vector<std::string> ips;
    for (addrinfo* ai = req->ar_result; ai; ai = ai->ai_next) {
      char buf[NI_MAXHOST];
      // NI_NUMERICHOST turns the address into text without a reverse lookup, which could block and
      // would return a name. An address that cannot be converted is left out.
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
        ips.emplace_back(buf);
    }
    freeaddrinfo(req->ar_result);
    r = ips;
  }
  delete req, delete hints, delete host;
  return r;
}

}  // namespace

// The values are listed in the member order of EndpointDisclosure: IPv4 echo, IPv6 echo, STUN,
// trace.
leakcheck::EndpointDisclosure PageEndpointsInForce() {
  return {envOr("QV_LEAKCHECK_ECHO_V4", leakcheck::kEchoV4Endpoint),
          envOr("QV_LEAKCHECK_ECHO_V6", leakcheck::kEchoV6Endpoint),
          envOr("QV_LEAKCHECK_STUN", leakcheck::kSTUNEndpoint),
          envOr("QV_LEAKCHECK_TRACE", leakcheck::kTraceEndpoint)};
}
std::string ExitEchoURLInForce() {
  return envOr("QV_LEAKCHECK_EXIT_ECHO", leakcheck::kExitEchoURL);
}
std::string ExitDNSNameInForce() {
  return envOr("QV_LEAKCHECK_EXIT_DNS_NAME", leakcheck::kExitDNSName);
}

// The risk can go up but not down, so the checks may run in any order and the highest level
// remains. "medium" after "high" changes nothing.
void RaiseRisk(std::string& risk, std::string_view level) {
  if (rank(risk) < rank(level)) risk = std::string(level);
}

// Keeps the order of first mention. Both the IPv4 and the IPv6 failure suggest "qv logs", which
// should be listed once.
void AddAction(std::vector<std::string>& actions, const std::string& s) {
  for (const auto& a : actions)
    if (a == s) return;
  actions.push_back(s);
}

// Succeeds only with a 2xx status and a body that is an IP address once trimmed, so an error page
// or a login page becomes an error. The address is returned as the echo wrote it, which is why
// later comparisons use the canonical form.
base::Result<std::string> FetchPublicIP(const base::Context& ctx, const DialFunc& dial,
                                        const std::string& network, const std::string& url) {
  DialFunc d = dial ? dial : LiveReachDial();
  // Every connection over the given family, whatever the URL's host.
  DialFunc fam = [d, network](const base::Context& c, const std::string&, const std::string& a) {
    return d(c, network, a);
  };
  auto ans = HTTPGet(ctx, fam, url, 128);
  if (!ans.ok()) return ans.error();
  if (ans->Status < 200 || ans->Status > 299)
    return base::New("http status " + std::to_string(ans->Status) +
                     (ans->Reason.empty() ? "" : " " + ans->Reason));
  std::string t(base::TrimSpace(ans->Body));
  if (!base::IPAddr::Parse(t)) return base::New("response is not an IP address: " + base::Quote(t));
  return t;
}

// Each task posts one small function that writes its outcome, and this thread applies them. The
// result is thus written by a single thread and needs no lock of its own; the mutex guards the
// queue. The call returns after all three lookups have ended.
NetworkProbeResult CollectNetworkProbe(const base::Context& ctx, const DialFunc& dial,
                                       const ResolveFunc& resolve) {
  NetworkProbeResult r;
  r.DNSName = ExitDNSNameInForce();
  const std::string url = ExitEchoURLInForce();
  using Entry = std::function<void(NetworkProbeResult&)>;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> queue;
  auto put = [&](Entry e) {
    std::lock_guard l(mu);
    queue.push_back(std::move(e));
    cv.notify_one();
  };
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    auto a = FetchPublicIP(ctx, dial, "tcp4", url);
    // The answer is captured by value because this function runs on the collecting thread,
    // possibly after the task's own variables are gone.
    put([a](NetworkProbeResult& x) {
      if (a.ok())
        x.IPv4 = *a;
      else
        x.IPv4Error = a.error().Message();
    });
  });
  tasks.emplace_back([&] {
    auto a = FetchPublicIP(ctx, dial, "tcp6", url);
    put([a](NetworkProbeResult& x) {
      if (a.ok())
        x.IPv6 = *a;
      else
        x.IPv6Error = a.error().Message();
    });
  });
  // The resolver task gets its own copy of the name, so it does not read r while this thread is
  // writing to it.
  const std::string name = r.DNSName;
  tasks.emplace_back([&, name] {
    auto a = resolve ? resolve(ctx, name) : systemResolve(ctx, name);
    put([a](NetworkProbeResult& x) {
      if (!a.ok()) {
        x.DNSError = a.error().Message();
        return;
      }
      // Repeated addresses are dropped while the resolver's order is kept: "a, b, a" is stored as
      // "a, b".
      std::set<std::string> seen;
      for (const auto& ip : *a) {
        std::string t(base::TrimSpace(ip));
        if (!t.empty() && seen.insert(t).second) x.DNSIPs.push_back(t);
      }
    });
  });
  // The count must equal the number of tasks, each of which posts once. A higher count would wait
  // forever, and a lower one would lose an outcome.
  for (int i = 0; i < 3; ++i) {
    std::unique_lock l(mu);
    // The condition is tested before sleeping, so an entry posted before this thread began to wait
    // is not missed, and a spurious wake-up does no harm.
    cv.wait(l, [&] { return !queue.empty(); });
    Entry e = std::move(queue.front());
    queue.pop_front();
    l.unlock();
    e(r);
  }
  // The tasks refer to the mutex, the queue and the callbacks by reference, so they must finish
  // before this function's variables go away.
  for (auto& t : tasks) t.join();
  return r;
}

base::IPPrefix RunningFakeIPPrefix() {
  const base::IPPrefix fallback = *base::IPPrefix::Parse("198.18.0.0/15");
  auto rt = coreapi::FetchRuntimeState(platform::MapWindowsPath("C:\\ProgramData\\qv\\qv.sock"));
  if (!rt.ok() || rt->FakeipCIDR.empty()) return fallback;
  auto p = base::IPPrefix::Parse(base::TrimSpace(rt->FakeipCIDR));
  return p ? *p : fallback;
}

// Adds one row each for IPv4, IPv6 and DNS, in that order. Within each group an observed value is
// looked at before an error text, and the last branch covers having neither.
NetworkProbeReport AssessNetworkProbe(const std::vector<std::string>& expected, const base::IPPrefix& fakeip,
                                      const NetworkProbeResult& r) {
  NetworkProbeReport rep;
  rep.Result = r;
  auto want = stringSet(expected);
  if (!r.IPv4.empty() && !want.empty() && want.count(canonical(r.IPv4))) {
    // Compared in canonical form: an echo may answer an IPv4 caller in its IPv4-mapped form.
    rep.Checks.push_back({"egress_ipv4", "ok", r.IPv4 + " matches expected proxy/VPS IP", ""});
    rep.Evidence.push_back("egress_ipv4: " + r.IPv4);
  } else if (!r.IPv4.empty() && !want.empty()) {
    // An address that differs from the expected ones means traffic leaves elsewhere, so this is a
    // failure with high risk. Without an expected address, the next branch can warn but not judge.
    rep.Checks.push_back({"egress_ipv4", "fail", r.IPv4 + " is not in expected proxy/VPS IPs",
                          "check qv status, upstream proxy, and active VPN/network extensions"});
    RaiseRisk(rep.Risk, "high");
    AddAction(rep.NextActions, "qv status --json");
    AddAction(rep.NextActions, "qv logs");
  } else if (!r.IPv4.empty()) {
    rep.Checks.push_back({"egress_ipv4", "warn",
                          r.IPv4 + " observed, but no expected proxy/VPS IP was provided",
                          "pass --expected-ip <proxy-ip>"});
    RaiseRisk(rep.Risk, "medium");
    AddAction(rep.NextActions, "qv leak-check --network --json --expected-ip <proxy-ip>");
  } else if (!r.IPv4Error.empty()) {
    rep.Checks.push_back(
        {"egress_ipv4", "warn", r.IPv4Error, "retry with network access, or inspect qv logs"});
    RaiseRisk(rep.Risk, "medium");
  } else {
    rep.Checks.push_back({"egress_ipv4", "info", "not observed", ""});
  }

  // Parsed up front because the text may be an IPv4 address although the request was made over
  // IPv6.
  auto v6 = base::IPAddr::Parse(base::TrimSpace(r.IPv6));
  if (!r.IPv6.empty() && v6 && (v6->Is4() || v6->Is4In6())) {
    rep.Checks.push_back(
        {"egress_ipv6", "info",
         r.IPv6 + " is an IPv4 address returned by the IPv6 probe; no public IPv6 address observed", ""});
  } else if (!r.IPv6.empty()) {
    // Fails whatever the expected list says: an IPv6 address is not compared with it, so an
    // expected IPv6 exit is reported here too.
    rep.Checks.push_back({"egress_ipv6", "fail", r.IPv6 + " public IPv6 egress observed",
                          "disable IPv6 bypass or verify qv IPv6 capture"});
    RaiseRisk(rep.Risk, "high");
    AddAction(rep.NextActions, "qv logs");
    rep.Evidence.push_back("egress_ipv6: " + r.IPv6);
  } else if (!r.IPv6Error.empty()) {
    // Here an error is the good case, unlike for IPv4: if the echo cannot be reached over IPv6, no
    // exposure was seen. The risk stays as it was, and the error text is kept in the detail.
    rep.Checks.push_back({"egress_ipv6", "ok", "no IPv6 egress observed: " + r.IPv6Error, ""});
  } else {
    rep.Checks.push_back({"egress_ipv6", "ok", "no IPv6 egress observed", ""});
  }

  // A fake-IP answer shows that the query was answered from the fake range, so one such address
  // settles the row even if others are present.
  if (!r.DNSIPs.empty() && containsFakeIP(r.DNSIPs, fakeip)) {
    rep.Checks.push_back(
        {"dns_resolution", "ok", "fake-IP DNS response observed: " + join(r.DNSIPs, ", "), ""});
    rep.Evidence.push_back("dns_resolution: fake-IP");
  } else if (!r.DNSIPs.empty()) {
    // Real addresses are reported without judgement and without raising the risk.
    rep.Checks.push_back({"dns_resolution", "info", "resolver returned " + join(r.DNSIPs, ", "), ""});
  } else if (!r.DNSError.empty()) {
    rep.Checks.push_back({"dns_resolution", "warn", r.DNSError, "qv dns status"});
    RaiseRisk(rep.Risk, "medium");
  } else {
    rep.Checks.push_back({"dns_resolution", "info", "not observed", ""});
  }
  return rep;
}

// Name and status are always written; an empty detail or hint is left out and not written as "".
base::Json CheckRowJSON(const CheckRow& c) {
  base::Json j = base::Json::object();
  j["name"] = c.Name;
  j["status"] = c.Status;
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  if (!c.Hint.empty()) j["hint"] = c.Hint;
  return j;
}

// The descriptive flags are constants, while ok, risk and the lists come from the report. Evidence
// and next actions appear only when they hold something, whereas result is always an object and
// checks always an array.
base::Json NetworkProbeJSON(const NetworkProbeReport& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK();
  j["kind"] = "network";
  j["version"] = base::kVersion;
  j["secrets_redacted"] = true;
  j["changes_system"] = false;
  j["changes_network"] = false;
  j["requires_root"] = false;
  j["risk"] = r.Risk;
  base::Json res = base::Json::object();
  // Leaves out empty strings, so a reader can tell from the keys whether a lookup gave an address
  // or an error.
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) res[k] = v;
  };
  put("ipv4", r.Result.IPv4);
  put("ipv4_error", r.Result.IPv4Error);
  put("ipv6", r.Result.IPv6);
  put("ipv6_error", r.Result.IPv6Error);
  put("dns_name", r.Result.DNSName);
  if (!r.Result.DNSIPs.empty()) res["dns_ips"] = r.Result.DNSIPs;
  put("dns_error", r.Result.DNSError);
  j["result"] = res;
  j["checks"] = base::Json::array();
  for (const auto& c : r.Checks) j["checks"].push_back(CheckRowJSON(c));
  if (!r.Evidence.empty()) j["evidence"] = r.Evidence;
  if (!r.NextActions.empty()) j["next_actions"] = r.NextActions;
  return j;
}

}  // namespace qv::leakfacts
