/*
 * Answers one explain request by joining two halves that are gathered apart. explainAction first
 * collects host facts under a time limit and has the path view judge them, then asks the Core over
 * its control socket. A Core that cannot be reached leaves an error value that travels on beside
 * the machine half instead of ending the command. When the Core did answer, a rule review is
 * looked up too, and ExplainOutput renders everything as text or JSON. The formatting helpers work
 * on plain values and hold no state beyond constant tables, so they can run without a socket.
 */
#include "cli/cli/explain_cmd.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/doctor_cmd.h"
#include "cli/cli/status_report.h"
#include "core/coreapi/unix_http.h"
#include "diag/rulereviewsrc/rulereviewsrc.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "model/config/config.h"
#include "outbound/embedded/embedded.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

// Used in the message for a missing target; it is never looked up.
constexpr const char* kExampleTarget = "www.example.com";

// The system resolver for both families under ctx: an asynchronous lookup, so that the
// deadline answers at once. A lookup the resolver cannot cancel keeps its small request
// block rather than free it under the resolver's feet.
base::Result<std::vector<base::IPAddr>> resolve(const base::Context& ctx, const std::string& name) {
  // The request, its hints and the name live on the heap because the resolver's worker may still
  // read them after this function has returned on a deadline. Locals would be gone by then.
  auto* req = new gaicb{};
  auto* hints = new addrinfo{};
  // AF_UNSPEC asks for IPv4 and IPv6 together, and naming one socket type keeps the resolver from
  // listing each address once per type.
  hints->ai_family = AF_UNSPEC;
  hints->ai_socktype = SOCK_STREAM;
  auto* host = new std::string(name);
  req->ar_name = host->c_str();
  req->ar_request = hints;
  gaicb* list[1] = {req};
  auto release = [&] { delete req, delete hints, delete host; };
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    release();
    return base::New("lookup " + name + ": " + gai_strerror(rc));
  }
  // Waiting in slices of 50 ms means a cancelled or expired context is noticed within about one
  // slice. The result of gai_suspend is not needed, because the loop reads the request's own
  // status again.
  while (gai_error(req) == EAI_INPROGRESS && !ctx.Done()) {
    timespec ts{0, 50 * 1000 * 1000};
    gai_suspend(list, 1, &ts);
  }
  // Read once more because the loop can end for either reason. A lookup that finished just as the
  // deadline passed still counts as answered.
  int rc = gai_error(req);
  if (rc == EAI_INPROGRESS) {
    base::Error e = base::Wrap(ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded, "lookup " + name);
    if (gai_cancel(req) == EAI_CANCELED) release();
    return e;
  }
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc);
    release();
    return base::New("lookup " + name + ": " + why);
  }
  std::vector<base::IPAddr> out;
  for (addrinfo* ai = req->ar_result; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST formats the address without a reverse lookup, so this step waits on no name
    // server. An entry that cannot be formatted or parsed is skipped and the remaining ones are
    // still used.
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    auto ip = base::IPAddr::Parse(buf);
    if (!ip) continue;
    // Unmapping comes before the duplicate test, so an IPv4 address and its IPv4-in-IPv6 form end
    // up as one entry. The resolver's order is kept, which matters to the caller because it takes
    // the first suitable address.
    base::IPAddr a = ip->Unmap();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  // The list hangs off req, so it has to be freed before release deletes req.
  freeaddrinfo(req->ar_result);
  release();
  return out;
}

// Trims the whole text first, then every piece. A blank line in the middle stays in the result as
// an empty string.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(std::string(base::TrimSpace(text)), "\n")) out.emplace_back(base::TrimSpace(l));
  return out;
}

// ---- decoding ----

template <class T>
void field(const base::Json& o, const char* key, T* out) {
  // A missing key or a null leaves the target at its default. A value of the wrong type makes get
  // throw, which DecodeExplainResponse catches and turns into an error result.
  if (auto it = o.find(key); it != o.end() && !it->is_null()) *out = it->get<T>();
}

// Absent and null both give nullopt, which the count lines treat as nothing to print. A value that
// is present but not an object throws, in line with how field reports a wrong type.
std::optional<stats::RuleOutcome> outcome(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw std::runtime_error(std::string(key) + " is not an object");
  stats::RuleOutcome r;
  field(*it, "source", &r.Source);
  field(*it, "rule", &r.Rule);
  field(*it, "attempts", &r.Attempts);
  field(*it, "failures", &r.Failures);
  field(*it, "failure_kinds", &r.FailureKinds);
  return r;
}

// A missing block gives a default path rather than an error. The run and history counts are
// decoded independently, so either can be present without the other.
explain::ExplainPath path(const base::Json& o, const char* key) {
  explain::ExplainPath p;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return p;
  if (!it->is_object()) throw std::runtime_error(std::string(key) + " is not an object");
  field(*it, "effective", &p.Effective);
  field(*it, "decision", &p.Decision);
  field(*it, "source", &p.Source);
  field(*it, "rule", &p.Rule);
  field(*it, "blocked_by", &p.BlockedBy);
  field(*it, "egress", &p.Egress);
  p.Run = outcome(*it, "run");
  p.History = outcome(*it, "history");
  return p;
}

// ---- labels ----

std::string kindLabel(const std::string& kind) {
  // Short names for the bracketed list behind the counts. A kind that is not in the table is
  // returned as it came, so a new kind still shows up in the output.
  static const std::map<std::string, std::string> k = {{"dns", "resolver unreachable"},
                                                       {"dns_nxdomain", "no such host"},
                                                       {"reset", "connection reset"},
                                                       {"refused", "peer refused"},
                                                       {"timeout", "peer did not answer"},
                                                       {"canceled", "caller canceled"},
                                                       {"unreachable", "route unreachable"},
                                                       {"egress_unwired", "egress not wired"},
                                                       {"other", "other"}};
  auto it = k.find(kind);
  return it == k.end() ? kind : it->second;
}

// Each entry pairs a headline with advice, and the two are joined into the sentence after "Blame".
// The kind "other" has a short label in kindLabel but no entry here, so like an unknown kind it
// gets the fallback that points to the logs.
std::string blameSentence(const std::string& kind) {
  static const std::map<std::string, std::pair<std::string, std::string>> b = {
      {"dns",
       {"resolver unreachable",
        "that also points at this machine: qv cannot dial its upstream DNS. Run qv doctor and look at the "
        "direct_egress and dns lines"}},
      {"reset",
       {"the connection was reset",
        "it came up and was then cut; on a path crossing the wall this is usually interference rather than "
        "the "
        "peer's intent. Changing rules will not help; changing transport or server might"}},
      {"refused",
       {"the peer refused", "nothing is listening on that port. Changing qv's rules will not help"}},
      {"timeout",
       {"the peer did not answer",
        "qv sent the connection out and no reply came back. Changing qv's rules will not help"}},
      {"canceled",
       {"the caller canceled",
        "the program left before the connection was up. This is not a problem with this path"}},
      {"unreachable",
       {"route unreachable",
        "that is not the target's problem, it is qv's own direct egress being unable to reach that path. "
        "This is "
        "the signature of the 2026-08-13 and 08-16 real-machine failures; run qv doctor and look at the "
        "direct_egress line"}},
      {"dns_nxdomain",
       {"no such host",
        "something is looking up a batch of hostnames that do not exist (clients like WeChat do this). This "
        "is "
        "not a qv failure; nothing needs changing"}},
      {"egress_unwired",
       {"egress not wired",
        "the config names an egress that does not exist at runtime. The thing to fix is the config, not the "
        "network"}},
  };
  auto it = b.find(kind);
  if (it == b.end())
    return "qv cannot tell what these failures are \u2014 the classification above carries nothing "
           "actionable. "
           "Look at qv logs";
  return "most failures are \"" + it->second.first + "\" \u2014 " + it->second.second;
}

// Passes through the two words it knows; everything else, an empty text included, reads as
// unknown.
std::string healthWord(const std::string& h) {
  if (h == "healthy" || h == "unhealthy") return h;
  return "unknown (no health probe; the kill-switch treats it as unhealthy)";
}

// Writes the block for one protocol: heading, reason, counts, blame, review findings, egress. The
// helpers return an empty string when they have nothing to say, so their results can be streamed
// without a test.
void writeExplainPath(std::ostream& out, const std::string& label,
                      const std::optional<rulereview::Report>& review, const explain::ExplainPath& p) {
  out << base::Sprintf("%-9s %s", label, base::ToUpper(p.Effective));
  // The heading shows what takes effect, and the kill-switch case adds what routing had decided.
  // With decision "proxy" and effective "blocked" it reads BLOCKED, followed by "routing says
  // proxy".
  if (p.BlockedBy == "killswitch")
    out << base::Sprintf(" (routing says %s, but the tunnel is unhealthy \u2192 the kill-switch blocked it)",
                         p.Decision);
  else if (p.BlockedBy == "udp_mode_block")
    out << " (udp.mode=block: all UDP is dropped)";
  out << "\n";
  const std::string src = ExplainSourceLabel(p.Source);
  if (!p.Rule.empty())
    out << "  Because  " << src << ": " << p.Rule << "\n";
  else
    out << "  Because  " << src << "\n";
  std::string run = ExplainCountLine("  This run ", p.Run);
  std::string total = ExplainCountLine("  Total    ", p.History);
  // ExplainCountLine returns an empty string both for a missing outcome and for zero attempts, so
  // either one leads to this explicit zero line. It needs a named rule, since the wording speaks
  // of connections taking that rule.
  if (!p.Rule.empty() && run.empty())
    run =
        "  This run 0 decisions \u2014 qv has not seen a connection take this rule since it started. If "
        "something "
        "is clearly connecting to it, those connections probably never entered qv (a socket bound to the "
        "physical "
        "NIC, or a destination sitting in a bypass route)\n";
  out << run << total;
  // With no rule, the zero line above was not filled in, so a nonempty string here means that real
  // counts were printed and need this caveat.
  if (p.Rule.empty() && (!run.empty() || !total.empty()))
    out << "  Note     these two numbers cover all traffic taking the \"" << src
        << "\" path, not this target (there is no specific rule to name at this level)\n";
  out << ExplainFailureVerdict(p.Run, p.History);
  for (const auto& f : ExplainRuleFindings(review, p.Source, p.Rule)) {
    out << "  Review   " << f.Summary;
    if (!f.CoveredBy.empty()) out << " \u2190 " << f.CoveredBy;
    out << "\n";
  }
  if (!p.Egress.empty()) out << "  Egress   " << p.Egress << "\n";
}

void renderMachineView(std::ostream& out, const pathview::View& v) {
  out << PadLabel("Verdict") << v.Conclusion << "\n";
  for (const auto& l : v.Lines) out << PadLabel(l.Label) << l.Text << "\n";
}

std::string explainVerdictUnreachableNote() {
  return std::string(
             "qv is not running (its control socket is unreachable), so the above is what things look "
             "like without qv. To see qv's verdict, first ") +
         "qv up" + "(\u8981\u5728\u7ba1\u7406\u5458 PowerShell \u91cc\u8dd1)" + "\u3002" + "\n";
}

// Writes the Core half of the text. The order of the blocks is part of the output that the tests
// compare.
void renderExplainWithReview(std::ostream& out, const explain::ExplainResponse& r,
                             const std::optional<rulereview::Report>& review) {
  out << "Target    " << r.Target << "\n";
  // The comparison is exact and case-sensitive, so a target typed as HALF.test with the domain
  // half.test still gets a domain line.
  if (!r.Domain.empty() && r.Domain != r.Target) {
    if (r.FakeIPResolved)
      out << "          fake IP maps back to " << r.Domain << "\n";
    else
      out << "          domain " << r.Domain << "\n";
  }
  // Stopping here keeps the protocol blocks, the totals and the tunnel line from appearing as
  // though a decision had been made.
  if (r.RouterMissing) {
    out << "\nThere is no routing table to ask yet \u2014 qv is making no routing decisions right now.\n";
    return;
  }
  out << "\n";
  writeExplainPath(out, "TCP", review, r.TCP);
  out << "\n";
  writeExplainPath(out, "UDP", review, r.UDP);
  if (std::string note = ExplainHistoryNote(r); !note.empty()) out << "\n" << note;
  out << "\nTunnel    " << healthWord(r.TunnelHealth);
  // Exactly the word "unknown" leaves out the second half of the line; other values go through
  // healthWord.
  if (r.UDPTransportHealth != "unknown")
    out << "  \u00b7  dedicated UDP transport " << healthWord(r.UDPTransportHealth);
  out << "\n";
}

base::Json findingsJSON(const std::vector<rulereview::Finding>& fs) {
  base::Json a = base::Json::array();
  for (const auto& f : fs) a.push_back(f);
  return a;
}

// An error that carries no errno counts as not denied. ExplainRuleReview uses the answer to choose
// between giving up and asking the guardian.
bool isPermissionDenied(const base::Error& e) {
  auto n = base::ErrnoOf(e);
  return n && (*n == EACCES || *n == EPERM);
}

}  // namespace

base::IPPrefix FakeIPPrefixFrom(std::string_view text) {
  if (auto p = base::IPPrefix::Parse(base::TrimSpace(text)); p && p->IsValid()) return *p;
  return *base::IPPrefix::Parse("198.18.0.0/15");
}

// Tells four outcomes apart. Success fills the interface and gateway, a missing route sets Asked
// and NoRoute with no error text, an unsupported lookup leaves the default fact, and other
// failures set Asked and Err.
pathview::RouteFact RouteFactOf(const base::Result<hostnet::RouteInfo>& r) {
  pathview::RouteFact f;
  if (r.ok()) {
    f.Asked = true;
    f.Interface = r->Interface;
    f.Gateway = r->Gateway;
    return f;
  }
  if (base::Is(r.error(), hostnet::ErrRouteNotInTable)) {
    f.Asked = f.NoRoute = true;
    return f;
  }
  const std::string text = r.error().Message();
  // The unsupported case is recognised by its message text, so rewording that message where it is
  // raised would turn an unasked fact into a failed one.
  if (base::Contains(text, "only implemented")) return f;
  f.Asked = true;
  f.Err = text;
  return f;
}

// Each source that fails leaves its fields empty or records the error text, and the next one is
// still asked. The order matters: the route lookups need an address from the first step, and the
// bound lookup also needs the physical NIC.
pathview::PathFacts CollectPathFactsWith(const base::Context& ctx, const std::string& target,
                                         const RuntimeFetcher& runtime) {
  pathview::PathFacts f;
  f.Target = target;
  f.IsTunnel = [](std::string_view n) { return leakcheck::IsTunnelInterface(n); };
  // A literal address skips the resolver. When the target itself is rejected, both the addresses
  // and ResolveErr stay empty, and no route is asked for further down.
  if (auto meta = explain::ExplainTarget(target); meta.ok()) {
    if (meta->IP.IsValid()) {
      f.IsIP = true;
      f.Addrs = {meta->IP.Unmap()};
    } else if (auto addrs = resolve(ctx, meta->Domain); addrs.ok()) {
      f.Addrs = std::move(*addrs);
    } else {
      f.ResolveErr = addrs.error().Message();
    }
  }
  std::string fakeCIDR;
  // An empty fetcher has the same effect as a failed fetch: the TUN fields keep their defaults and
  // fakeCIDR stays empty, so the default fake prefix applies. Bypass entries that do not parse are
  // dropped one by one.
  if (runtime) {
    if (auto rt = runtime(); rt.ok()) {
      f.CoreUp = true;
      f.TUNName = rt->TunName;
      f.HasTUN = !rt->TunName.empty();
      for (const auto& p : rt->ServerBypass)
        if (auto pre = base::IPPrefix::Parse(base::TrimSpace(p)); pre && pre->IsValid())
          f.ServerBypass.push_back(*pre);
      fakeCIDR = rt->FakeipCIDR;
    }
  }
  f.FakeIPPrefix = FakeIPPrefixFrom(fakeCIDR);
  f.InChina = pathview::ChinaSetFromList(lines(embedded::ChinaCIDR4List()));
  if (auto nic = hostnet::PhysicalDefaultRoute(ctx); nic.ok()) f.PhysicalNIC = nic->Interface;
  // The first valid IPv4 address wins even when an IPv6 address comes before it, because the bound
  // lookup below is made for IPv4. A target with IPv6 addresses alone falls through to the second
  // loop.
  std::optional<base::IPAddr> ask;
  for (const auto& a : f.Addrs)
    if (a.IsValid() && a.Is4()) {
      ask = a;
      break;
    }
  if (!ask)
    for (const auto& a : f.Addrs)
      if (a.IsValid()) {
        ask = a;
        break;
      }
  if (ask) {
    f.Route = RouteFactOf(hostnet::LookupRoute(ctx, ask->String(), ask->Is6()));
    // Asks for the route again, this time tied to the physical NIC. Without a NIC name, or for an
    // IPv6 address, Bound stays at its default.
    if (!f.PhysicalNIC.empty() && ask->Is4())
      f.Bound = RouteFactOf(hostnet::LookupBoundRoute(ctx, ask->String(), f.PhysicalNIC));
  }
  return f;
}

// Decides whether explain goes on with the machine half alone or fails. A dial error is matched by
// its type and needs no errno. An error with neither, such as malformed JSON, means something did
// answer, and explainAction reports it as a failure.
bool IsControlSocketUnreachable(const base::Error& err) {
  if (!err) return false;
  if (base::As<coreapi::internal::DialError>(err)) return true;
  if (base::ErrnoOf(err)) return true;  // a failed read or write on the socket, or a missing file
  return false;
}

base::Result<explain::ExplainResponse> DecodeExplainResponse(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("json: the explain answer is not a JSON object");
  explain::ExplainResponse r;
  // The helpers report a wrong type by throwing. Catching here means a half-filled response is
  // never returned; the caller gets either the whole answer or an error.
  try {
    field(*j, "target", &r.Target);
    field(*j, "domain", &r.Domain);
    field(*j, "ip", &r.IP);
    field(*j, "fake_ip_resolved", &r.FakeIPResolved);
    r.TCP = path(*j, "tcp");
    r.UDP = path(*j, "udp");
    field(*j, "tunnel_health", &r.TunnelHealth);
    field(*j, "udp_transport_health", &r.UDPTransportHealth);
    field(*j, "router_missing", &r.RouterMissing);
    field(*j, "history_window_seconds", &r.HistoryWindowSeconds);
    field(*j, "history_versions", &r.HistoryVersions);
    field(*j, "history_overflowed", &r.HistoryOverflowed);
  } catch (const std::exception& e) {
    return base::New(std::string("json: ") + e.what());
  }
  return r;
}

// A review is an extra, so each failure along the way gives none and explain carries on without
// it. The path of the configuration comes from the running Core, which is why the Core is asked
// first.
std::optional<rulereview::Report> ExplainRuleReview() {
  auto rt = coreapi::FetchRuntimeState(coreapi::DefaultSocketPath());
  if (!rt.ok()) return std::nullopt;
  const std::string path(base::TrimSpace(rt->ConfigPath));
  if (path.empty()) return std::nullopt;
  auto bytes = base::ReadFile(LocalPath(path));
  if (!bytes.ok()) {
    // The guardian is asked only when the file exists but this user may not read it, and when the
    // hook is set. Other read errors end the review.
    if (!isPermissionDenied(bytes.error()) || !ReadGuardianRuleReview) return std::nullopt;
    auto g = ReadGuardianRuleReview();
    // Both paths are brought into local form before they are compared, so a review that belongs to
    // a different configuration than the running Core's is not shown.
    if (!g.ok() || !g->Review || LocalPath(g->ConfigPath) != LocalPath(rt->ConfigPath)) return std::nullopt;
    return g->Review;
  }
  auto cfg = config::Parse(*bytes);
  if (!cfg.ok()) return std::nullopt;
  const std::string statusSock = platform::MapWindowsPath(StatusSocketPath());
  // The callback holds its own copy of the socket path, so it does not depend on this function's
  // locals.
  return rulereview::Review(rulereviewsrc::Assemble(*cfg, embedded::ChinaDomainList(), [statusSock] {
    return coreapi::FetchStatusReportContext(base::Context::Background(), statusSock);
  }));
}

// Pads to ten columns, counting each character outside ASCII as two wide. "Verdict" is seven
// columns and gets three spaces.
std::string PadLabel(std::string_view label) {
  int cols = 0;
  for (size_t i = 0; i < label.size();) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    // The lead byte gives the length of the UTF-8 sequence, so the loop moves by whole characters.
    // Counting bytes would make a three-byte character three columns wide.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cols += c < 0x80 ? 1 : 2;
    i += len;
  }
  std::string out(label);
  // A label of ten columns or more still gets one space, so it never runs into the text behind it.
  out.append(static_cast<size_t>(std::max(1, 10 - cols)), ' ');
  return out;
}

std::string ExplainSourceLabel(std::string_view s) {
  static const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"user_direct", "user_direct_ip"}, "your direct rule"},
      {{"user_proxy", "user_proxy_ip"}, "your proxy rule"},
      {{"user_egress"}, "your named egress"},
      {{"shared_direct", "shared_direct_ip"},
       "a shared direct rule (pushed to this device; your own rules come first)"},
      {{"shared_proxy", "shared_proxy_ip"},
       "a shared proxy rule (pushed to this device; your own rules come first)"},
      {{"china_domain"}, "built-in china domain list"},
      {{"china_cidr"}, "built-in china IP ranges"},
      {{"private"}, "private network, always direct (global does not affect it)"},
      {{"split_dns"}, "a real IP resolved by split-DNS or fakeip_filter (forced direct)"},
      {{"server"}, "your qv server, always direct"},
      {{"default"}, "matched no list (default)"},
      {{"udp_proxy"}, "UDP takes the dedicated transport"},
      {{"udp_proxy_fallback"}, "the dedicated UDP transport is unhealthy, falling back to the main one"},
      {{"udp_direct_realtime"}, "udp.mode=direct-realtime (direct, with your real IP)"},
      {{"udp_block"}, "udp.mode=block"},
      {{""}, "(unnamed)"},
  };
  // A plain scan in table order; a source that no row lists is returned unchanged.
  for (const auto& [keys, label] : table)
    for (const auto& k : keys)
      if (k == s) return label;
  return std::string(s);
}

std::string ExplainCountLine(const std::string& prefix, const std::optional<stats::RuleOutcome>& o) {
  // Zero attempts end here, which also keeps the percentage below from dividing by zero.
  if (!o || o->Attempts == 0) return "";
  if (o->Failures == 0) return base::Sprintf("%s%d decisions, no failures\n", prefix, o->Attempts);
  std::string out = base::Sprintf("%s%d decisions / %d failures (%.1f%%)", prefix, o->Attempts, o->Failures,
                                  static_cast<double>(o->Failures) * 100 / static_cast<double>(o->Attempts));
  if (std::string kinds = ExplainFailureKinds(o->FailureKinds); !kinds.empty()) out += "  " + kinds;
  return out + "\n";
}

std::string ExplainFailureKinds(const std::map<std::string, int64_t>& kinds) {
  if (kinds.empty()) return "";
  std::vector<std::pair<std::string, int64_t>> v(kinds.begin(), kinds.end());
  // The map hands the kinds over in name order, and a stable sort keeps that order among equal
  // counts. The tie is settled by the raw kind, not by the label that is printed.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> parts;
  for (const auto& [k, n] : v) parts.push_back(base::Sprintf("%s\u00d7%d", kindLabel(k), n));
  return "[" + base::Join(parts, " ") + "]";
}

// Names a cause when one kind makes up more than half of the classified failures. The totals are
// preferred, and this run is used when the totals have no failures or no kinds to judge by.
std::string ExplainFailureVerdict(const std::optional<stats::RuleOutcome>& run,
                                  const std::optional<stats::RuleOutcome>& history) {
  const bool totals = history && history->Failures > 0 && !history->FailureKinds.empty();
  const std::optional<stats::RuleOutcome>& judged = totals ? history : run;
  if (!judged || judged->Failures <= 0) return "";
  int64_t sum = 0, top = 0;
  std::string dominant;
  for (const auto& [k, n] : judged->FailureKinds) {  // by name: the first of equal counts stays
    // Unnamed kinds and counts of zero or less are left out of the sum, so the majority is taken
    // among the classified failures and not out of the Failures field.
    if (k.empty() || n <= 0) continue;
    sum += n;
    if (n > top) top = n, dominant = k;
  }
  // Exactly half is not enough. With 6 of 8 the test is 8 >= 12 and a cause is named; with 4 of 8
  // it is 8 >= 8 and nothing is printed.
  if (sum <= 0 || sum >= 2 * top) return "";
  return base::Sprintf("  Blame    by %s: %s\n", totals ? "the totals" : "this run", blameSentence(dominant));
}

std::string ExplainHistoryNote(const explain::ExplainResponse& r) {
  if (r.HistoryWindowSeconds <= 0) return "";
  std::string out = base::Sprintf("Totals    cover %.1f days of cumulative Core uptime",
                                  static_cast<double>(r.HistoryWindowSeconds) / 86400.0);
  // A single version is not worth listing, so the span appears from two upwards.
  if (r.HistoryVersions.size() >= 2)
    out += base::Sprintf(", spanning %d versions (%s)", static_cast<int64_t>(r.HistoryVersions.size()),
                         base::Join(r.HistoryVersions, "\u3001"));
  if (r.HistoryOverflowed) out += "; the tracking table overflowed \u2014 no entry does not mean no match";
  return out + "\n";
}

std::vector<rulereview::Finding> ExplainRuleFindings(const std::optional<rulereview::Report>& review,
                                                     std::string_view source, std::string_view rule) {
  std::vector<rulereview::Finding> out;
  const std::string want = base::ToLower(base::TrimSpace(rule));
  if (!review || want.empty()) return out;
  std::string kind;
  // Findings are kept by kind, so the domain and IP variants of a source fold into one. Sources
  // other than the user's own proxy and direct rules have no findings to match.
  if (source == "user_proxy" || source == "user_proxy_ip")
    kind = "proxy";
  else if (source == "user_direct" || source == "user_direct_ip")
    kind = "direct";
  else
    return out;
  for (const auto& f : review->Findings)
    if (f.Kind == kind && base::ToLower(base::TrimSpace(f.Rule)) == want) out.push_back(f);
  return out;
}

// An error in coreErr switches both forms to the machine half plus a remark on the Core.
base::Result<std::string> ExplainOutput(const pathview::View& view, bool json,
                                        const explain::ExplainResponse& response, const base::Error& coreErr,
                                        const std::optional<rulereview::Report>& review) {
  if (json) {
    base::Json o = base::Json::object();
    if (coreErr) {
      o["core_unavailable"] = coreErr.Message();
    } else {
      // Objects of nlohmann::json are ordered by key, so the round trip sorts the Core's keys.
      // They are then copied over one by one, which lets "machine" and the findings follow behind
      // them. Parsing with exceptions off yields a discarded value on failure instead of a throw.
      auto sorted = nlohmann::json::parse(explain::ExplainResponseJSON(response), nullptr, false);
      if (sorted.is_discarded()) return base::New("json: the explain answer could not be written again");
      for (auto it = sorted.begin(); it != sorted.end(); ++it) o[it.key()] = base::Json(it.value());
    }
    o["machine"] = pathview::ViewJSON(view);
    if (!coreErr) {
      // The key is left out when nothing matched, so a consumer must not expect an empty array.
      if (auto f = ExplainRuleFindings(review, response.TCP.Source, response.TCP.Rule); !f.empty())
        o["tcp_rule_findings"] = findingsJSON(f);
      if (auto f = ExplainRuleFindings(review, response.UDP.Source, response.UDP.Rule); !f.empty())
        o["udp_rule_findings"] = findingsJSON(f);
    }
    std::ostringstream out;
    if (auto e = WriteJSON(out, o)) return e;
    return out.str();
  }
  std::ostringstream out;
  renderMachineView(out, view);
  if (coreErr) {
    out << "\n" << explainVerdictUnreachableNote();
    return out.str();
  }
  out << "\n";
  // The caveat needs a definite no; an undecided answer prints none.
  if (view.EntersQv == tristate::Tristate::False()) {
    out << PadLabel("Note")
        << "packets to this target never enter qv (see \"Route\" above), so the two lines "
           "below say\n"
        << PadLabel("") << "what qv *would* decide if they did \u2014 not what actually happens.\n\n";
  }
  renderExplainWithReview(out, response, review);
  return out.str();
}

base::Error explainAction(Invocation& inv) {
  const std::string target(base::TrimSpace(inv.Arg(0)));
  if (target.empty())
    return base::New(std::string("Which target? For example: qv explain ") + kExampleTarget);
  // The six seconds cover the calls that take ctx, which are the resolver and the route lookups.
  // The queries to the Core are not bound by it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 6s);
  const std::string sock = coreapi::DefaultSocketPath();
  pathview::PathFacts facts =
      CollectPathFactsWith(ctx, target, [&sock] { return coreapi::FetchRuntimeState(sock); });
  cancel({});
  pathview::View view = pathview::Judge(facts);

  explain::ExplainResponse response;
  base::Error coreErr;
  auto answer = coreapi::FetchExplain(sock, target);
  // Three failures are told apart here. A Core without the query and a Core that answers badly
  // both end the command, while an unreachable one is stored in coreErr and the machine half is
  // still printed.
  if (!answer.ok()) {
    if (base::Is(answer.error(), coreapi::ErrExplainUnsupported))
      return base::New(
          "the running Core does not publish decision queries \u2014 upgrade and retry (qv explain needs "
          "/v0/explain on the Core side)");
    if (!IsControlSocketUnreachable(answer.error()))
      return base::Errorf("Core cannot answer that: %w", answer.error());
    coreErr = answer.error();
  } else {
    auto decoded = DecodeExplainResponse(answer->JSON);
    if (!decoded.ok()) return base::Errorf("Core cannot answer that: %w", decoded.error());
    response = std::move(*decoded);
  }
  const bool json = inv.Bool("json");
  std::optional<rulereview::Report> review;
  // Skipped without a Core, since the review starts by asking it for its configuration path.
  if (!coreErr) review = ExplainRuleReview();
  auto text = ExplainOutput(view, json, response, coreErr, review);
  if (!text.ok()) return text.error();
  // The text is written in one piece at the end, so a failure leaves no partial output.
  inv.Out() << *text;
  return {};
}

}  // namespace qv::cli
