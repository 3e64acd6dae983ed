/*
 * Builds two leak checks. The report check gathers doctor results, WebRTC facts and, on request, a
 * network probe, folds them into named rows with one overall risk, and prints them as text or
 * JSON. The interactive check collects local facts, serves a page on this machine, judges what the
 * browser sends back against those facts and prints the findings. In the first, collecting is kept
 * apart from assessing, and later steps find earlier rows by name, so renaming a row changes what
 * the combined report shows. In the second, facts must be complete before the server is set up,
 * because the judging callback takes a copy.
 */
#include "cli/cli/leakcheck_cmd.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/version.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/doctor_cmd.h"
#include "cli/cli/status_report.h"
#include "cli/cli/version.h"
#include "diag/platformcheck/platformcheck.h"
#include "leakcheck/leakhelper/leakhelper.h"
#include "leakcheck/leakserve/leakserve.h"
#include "model/config/config.h"

namespace qv::cli {
namespace {

using leakfacts::AddAction;
using leakfacts::CheckRow;
using leakfacts::RaiseRisk;

// Returns the first row of that name, or null. The pointer refers into the caller's vector, so it
// must not be kept once rows are added to that vector or it is destroyed.
const CheckRow* findRow(const std::vector<CheckRow>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.Name == name) return &r;
  return nullptr;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

base::Json rowsJSON(const std::vector<CheckRow>& rows) {
  base::Json a = base::Json::array();
  for (const auto& r : rows) a.push_back(leakfacts::CheckRowJSON(r));
  return a;
}

}  // namespace

// Turns the UDP mode into one "udp_path" row and raises the risk to match. The order of the
// branches matters: an empty mode is taken first, and "proxy" counts as ok only when runtime
// status exists, since the configuration alone does not show what is running.
void AddUDPPathCheck(WebRTCCheckReport& r, const std::string& mode, const std::string& transport,
                     bool statusPresent) {
  auto policy = doctor::UDPPolicy(mode);
  std::string via = transport.empty() ? "" : " via " + doctor::RedactedLink(transport);
  if (mode.empty()) {
    r.Checks.push_back(
        {"udp_path", "warn", "UDP policy unknown; config and runtime status are unavailable", "qv up"});
    RaiseRisk(r.Risk, "high");
    AddAction(r.NextActions, "qv up");
  } else if (mode == "proxy" && statusPresent) {
    r.Checks.push_back({"udp_path", "ok", policy.Detail + via, ""});
    r.Evidence.push_back("udp_mode: proxy");
  } else if (mode == "proxy") {
    r.Checks.push_back(
        {"udp_path", "warn", "configured for UDP relay, but runtime status is unavailable" + via, ""});
    RaiseRisk(r.Risk, "high");
    r.Evidence.push_back("udp_mode: proxy");
  } else if (mode == "direct-realtime") {
    r.Checks.push_back({"udp_path", "fail", policy.Detail, policy.Hint});
    RaiseRisk(r.Risk, "high");
    AddAction(r.NextActions, "qv realtime on");
  } else {
    // Takes every other non-empty mode, "block" as well as an unknown word, as a warning with
    // medium risk.
    r.Checks.push_back({"udp_path", "warn", policy.Detail, policy.Hint});
    RaiseRisk(r.Risk, "medium");
    AddAction(r.NextActions, "qv realtime on");
  }
}

// Judges only the facts handed in, so missing sources are told by empty optionals. A missing
// configuration or status adds a failed row and the assessment goes on, which lets one report show
// several problems at once.
WebRTCCheckReport AssessWebRTCCheck(const std::optional<ConfigUDP>& cfg,
                                    const std::optional<StatusFacts>& status, const std::string& statusErr,
                                    const install::DNSInspection& dns) {
  WebRTCCheckReport r;
  if (cfg) {
    r.Checks.push_back({"config", "ok", "readable", ""});
  } else {
    r.Checks.push_back({"config", "fail", "missing or unreadable", "qv setup <client-link>"});
    // Nothing has raised the risk yet at this point, so a plain assignment cannot lower an earlier
    // finding. The steps below have to use RaiseRisk.
    r.Risk = "high";
    AddAction(r.NextActions, "qv setup <client-link>");
  }
  if (!status) {
    r.Checks.push_back({"service", "fail", statusErr, "qv up"});
    RaiseRisk(r.Risk, "high");
    AddAction(r.NextActions, "qv up");
    AddAction(r.NextActions, "qv logs");
  } else if (status->TunnelHealthy) {
    r.Checks.push_back({"service", "ok", "active " + std::to_string(status->LatencyMS) + "ms", ""});
    r.Evidence.push_back("status_socket: tunnel healthy");
  } else {
    r.Checks.push_back({"service", "fail", "tunnel unhealthy", "qv logs"});
    RaiseRisk(r.Risk, "high");
    AddAction(r.NextActions, "qv logs");
  }
  // What the running service reports wins over the configuration, field by field. With status
  // "proxy" and configuration "block" the mode is "proxy"; if status has no mode, the result is
  // "block"; with neither source it is empty and AddUDPPathCheck reports the policy as unknown.
  std::string mode = status && !status->UDPMode.empty() ? status->UDPMode : cfg ? cfg->Mode : "";
  std::string transport = status && !status->UDPTransport.empty() ? status->UDPTransport
                          : cfg                                   ? cfg->Transport
                                                                  : "";
  AddUDPPathCheck(r, mode, transport, status.has_value());
  if (dns.Supported && dns.Managed) {
    r.Checks.push_back({"dns", "ok", "system DNS -> 127.0.0.1", ""});
    r.Evidence.push_back("dns: system DNS uses qv");
  } else if (dns.Supported) {
    r.Checks.push_back({"dns", "warn", "system DNS is not using qv", "qv up"});
    RaiseRisk(r.Risk, "medium");
    AddAction(r.NextActions, "qv up");
  } else {
    // Where DNS inspection is not supported, the note is passed on as information and the risk
    // stays as it was.
    r.Checks.push_back({"dns", "info", dns.Note, ""});
  }
  // Without status there is no row at all, because a "0 blocked" would claim a count nobody read.
  if (status) {
    if (status->UDPBlocked > 0) {
      r.Checks.push_back(
          {"udp_recent_blocks", "warn", std::to_string(status->UDPBlocked) + " blocked", "qv logs"});
      // Blocked packets raise the risk only in proxy mode, where UDP is meant to be relayed. In
      // other modes they still give a warning row and a pointer to the logs.
      if (mode == "proxy") RaiseRisk(r.Risk, "medium");
      AddAction(r.NextActions, "qv logs");
    } else {
      r.Checks.push_back({"udp_recent_blocks", "ok", "0 blocked", ""});
    }
  }
  // AggregateWebRTCCheck looks this row up by name to make the "webrtc" row of the combined
  // report.
  r.Checks.push_back({"browser_candidates", "info", "not inspected by this command",
                      "open a WebRTC leak page and compare ICE candidates with this JSON"});
  AddAction(r.NextActions, "qv leakcheck");
  return r;
}

// Gathers configuration, runtime status and DNS state, then hands them to AssessWebRTCCheck. A
// source that fails is left empty and does not end the collection, so a report always comes back.
WebRTCCheckReport CollectWebRTCCheck(const std::string& configPath, const std::string& service) {
  std::optional<ConfigUDP> cfg;
  std::string cfgErr;
  auto bytes = base::ReadFile(LocalPath(ResolveConfigPath(configPath)));
  if (!bytes.ok()) {
    cfgErr = bytes.error().Message();
  } else if (auto c = config::Parse(*bytes); !c.ok()) {
    cfgErr = c.error().Message();
  } else {
    cfg = ConfigUDP{c->UDP.Mode, c->UDP.Transport};
  }
  std::optional<StatusFacts> status;
  std::string statusErr;
  if (auto j = ReadStatusReport(); j.ok()) {
    StatusFacts s;
    const auto& v = *j;
    // A key absent from the status report takes the default given here, so a report without
    // "tunnel_healthy" is treated as an unhealthy tunnel.
    s.TunnelHealthy = v.value("tunnel_healthy", false);
    s.LatencyMS = v.value("latency_ms", int64_t{0});
    s.UDPBlocked = v.value("udp_blocked", int64_t{0});
    s.UDPMode = v.value("udp_mode", std::string());
    s.UDPTransport = v.value("udp_transport", std::string());
    status = s;
  } else {
    statusErr = j.error().Message();
  }
  install::DNSInspection dns;
  if (auto d = install::InspectDNSContext(base::Context::Background(), service); d.ok()) dns = *d;
  WebRTCCheckReport r = AssessWebRTCCheck(cfg, status, statusErr, dns);
  if (!cfg) {
    // The loader's own words say more than "missing or unreadable".
    CheckRow row{"config", "fail", cfgErr, "qv setup <client-link>"};
    bool replaced = false;
    // Overwrites the row where it stands, which keeps the order of the checks. AssessWebRTCCheck
    // adds a "config" row in both of its cases, so the append below is just a fallback.
    for (auto& c : r.Checks)
      if (c.Name == "config") c = row, replaced = true;
    if (!replaced) r.Checks.push_back(row);
    RaiseRisk(r.Risk, "high");
    AddAction(r.NextActions, "qv setup <client-link>");
  }
  return r;
}

base::Json WebRTCCheckJSON(const WebRTCCheckReport& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK();
  j["kind"] = "webrtc";
  j["version"] = VersionText();
  j["secrets_redacted"] = true;
  j["changes_system"] = false;
  j["changes_network"] = false;
  j["requires_root"] = false;
  j["risk"] = r.Risk;
  // A constant whatever the checks say: the browser's candidates are not inspected here, so even a
  // report full of ok rows proves nothing about them.
  j["leak_proof"] = "not_proven";
  j["browser_verification_required"] = true;
  j["checks"] = rowsJSON(r.Checks);
  // Empty lists are left out of the object, so a reader of the JSON must accept that "evidence"
  // and "next_actions" may be absent.
  if (!r.Evidence.empty()) j["evidence"] = r.Evidence;
  if (!r.NextActions.empty()) j["next_actions"] = r.NextActions;
  return j;
}

// Folds three doctor checks into one "service" row. The first in the listed order that is neither
// ok nor info speaks for all: with service_active ok, status_socket fail and config_readable warn,
// the row shows the status_socket failure. If none has trouble, service_active is shown, or "not
// checked" when it is absent.
CheckRow AggregateDoctorServiceCheck(const doctor::Report& d) {
  auto find = [&](const std::string& name) -> const doctor::Check* {
    for (const auto& c : d.Checks)
      if (c.Name == name) return &c;
    return nullptr;
  };
  for (const char* name : {"service_active", "status_socket", "config_readable"}) {
    const auto* c = find(name);
    if (c && c->Status != "ok" && c->Status != "info") return {"service", c->Status, c->Detail, c->Hint};
  }
  if (const auto* c = find("service_active")) return {"service", c->Status, c->Detail, c->Hint};
  return {"service", "info", "not checked", ""};
}

CheckRow AggregateWebRTCCheck(const WebRTCCheckReport& w) {
  const CheckRow* b = findRow(w.Checks, "browser_candidates");
  if (!b) return {"webrtc", "info", "not checked", ""};
  // With the row AssessWebRTCCheck writes, the detail becomes "not_proven not inspected by this
  // command". Trimming removes the trailing blank that an empty detail would leave.
  return {"webrtc", b->Status, std::string(base::TrimSpace("not_proven " + b->Detail)), b->Hint};
}

// Merges the three sources into one report. The full doctor and WebRTC reports are kept beside the
// summary rows because LeakCheckJSON nests them whole, and an empty n means that the network was
// not probed.
LeakCheckReport AssembleLeakCheckReport(const doctor::Report& d, const WebRTCCheckReport& w,
                                        const std::optional<leakfacts::NetworkProbeReport>& n) {
  LeakCheckReport r;
  r.Doctor = d;
  r.WebRTC = w;
  r.Network = n;
  if (!w.Risk.empty()) RaiseRisk(r.Risk, w.Risk);
  if (n && !n->Risk.empty()) RaiseRisk(r.Risk, n->Risk);
  // Any failed doctor check makes the whole report high risk, including checks that get no row of
  // their own in the summary.
  for (const auto& c : d.Checks)
    if (c.Status == "fail") RaiseRisk(r.Risk, "high");
  auto add = [&](CheckRow row) {
    if (!row.Name.empty()) r.Checks.push_back(std::move(row));
  };
  add(AggregateDoctorServiceCheck(d));
  // Copies a row under the name this report uses, for example "udp_path" as "udp". A missing
  // source row becomes an info row, so the report has the entry either way.
  auto copy = [&](const std::vector<CheckRow>& rows, const std::string& from, const std::string& as) {
    const CheckRow* c = findRow(rows, from);
    add(c ? CheckRow{as, c->Status, c->Detail, c->Hint} : CheckRow{as, "info", "not checked", ""});
  };
  copy(w.Checks, "dns", "dns");
  copy(w.Checks, "udp_path", "udp");
  add(AggregateWebRTCCheck(w));
  // Without a probe, a single egress_ipv4 row explains how to ask for one. With a probe there are
  // three rows, each "not checked" if the probe did not supply it.
  if (!n) {
    add({"egress_ipv4", "info",
         "not probed; pass --network --expected-ip <proxy-ip> to verify current exit path", ""});
  } else {
    for (const char* name : {"egress_ipv4", "egress_ipv6", "dns_resolution"}) copy(n->Checks, name, name);
  }
  add({"ipv6", "info",
       "local route/config risk only; verify on an IPv6-capable network with curl -6 or browser leak tests",
       ""});
  add({"quic", "info", "QUIC/HTTP3 follows UDP policy; use udp=proxy or block to avoid direct local path",
       ""});
  for (const auto& a : DoctorNextActions(d)) AddAction(r.NextActions, a);
  for (const auto& a : w.NextActions) AddAction(r.NextActions, a);
  AddAction(r.NextActions, "qv leakcheck");
  if (n) {
    for (const auto& a : n->NextActions) AddAction(r.NextActions, a);
  } else {
    AddAction(r.NextActions, "qv leak-check --network --json --expected-ip <proxy-ip>");
  }
  r.Evidence = w.Evidence;
  if (n) r.Evidence.insert(r.Evidence.end(), n->Evidence.begin(), n->Evidence.end());
  return r;
}

// Raises the risk to medium when one of the listed rows warns or fails. It reads r.Checks, so the
// platform rows must have been appended before the call; platform rows with other names leave the
// risk alone.
void ApplyPlatformRisk(LeakCheckReport& r) {
  static const std::vector<std::string> holders = {"warp",      "openvpn",     "zerotier",     "tailscale",
                                                   "wireguard", "local_proxy", "packet_tunnel"};
  for (const auto& c : r.Checks)
    if ((c.Status == "warn" || c.Status == "fail") &&
        std::find(holders.begin(), holders.end(), c.Name) != holders.end())
      RaiseRisk(r.Risk, "medium");
}

base::Json LeakCheckJSON(const LeakCheckReport& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK();
  j["kind"] = "leak";
  j["version"] = VersionText();
  j["secrets_redacted"] = true;
  j["changes_system"] = false;
  j["changes_network"] = false;
  j["requires_root"] = false;
  j["risk"] = r.Risk;
  j["checks"] = rowsJSON(r.Checks);
  if (r.Network) {
    // The version is set on the nested object here, so that this part can be read by itself like
    // the "webrtc" one.
    base::Json n = leakfacts::NetworkProbeJSON(*r.Network);
    n["version"] = VersionText();
    j["network"] = n;
  }
  j["webrtc"] = WebRTCCheckJSON(r.WebRTC);
  j["doctor"] = base::Json(r.Doctor);
  if (!r.Evidence.empty()) j["evidence"] = r.Evidence;
  if (!r.NextActions.empty()) j["next_actions"] = r.NextActions;
  return j;
}

// Gives one line per row, such as "[WARN] dns: system DNS is not using qv", followed by the
// suggested commands. Hints are not printed, only the actions.
std::vector<std::string> RenderLeakCheckText(const LeakCheckReport& r) {
  std::vector<std::string> out = {"qv leak-check", "  Risk    " + r.Risk};
  for (const auto& c : r.Checks) out.push_back("[" + upper(c.Status) + "] " + c.Name + ": " + c.Detail);
  for (const auto& a : r.NextActions) out.push_back("  Next    " + a);
  return out;
}

base::Error leakCheckAction(Invocation& inv) {
  DoctorOptions o;
  o.ConfigPath = inv.String("config");
  o.SkipProbe = true;
  o.TerminalChecks = false;
  doctor::Report d = CollectClientDoctorWith(o);
  WebRTCCheckReport w = CollectWebRTCCheck(inv.String("config"), inv.String("service"));
  std::optional<leakfacts::NetworkProbeReport> n;
  if (inv.Bool("network")) {
    // The time limit covers the network probe alone; the doctor and WebRTC collection above have
    // already run. Cancelling afterwards releases the context as soon as the result has been
    // assessed.
    auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), inv.Dur("network-timeout"));
    auto raw = leakfacts::CollectNetworkProbe(ctx);
    n = leakfacts::AssessNetworkProbe(inv.List("expected-ip"), leakfacts::RunningFakeIPPrefix(), raw);
    cancel({});
  }
  LeakCheckReport r = AssembleLeakCheckReport(d, w, n);
  for (const auto& c : platformcheck::TerminalProxyChecks())
    if (!c.Name.empty()) r.Checks.push_back({c.Name, c.Status, c.Detail, c.Hint});
  // Must follow the loop above: called earlier, it would find none of the platform rows and leave
  // the risk unchanged.
  ApplyPlatformRisk(r);
  // The risk has no effect on the returned error, so a high-risk report still ends the command
  // normally. Scripts have to read "ok" or "risk" from the JSON.
  if (inv.Bool("json")) return WriteJSON(inv.Out(), LeakCheckJSON(r));
  for (const auto& l : RenderLeakCheckText(r)) inv.Out() << l << "\n";
  inv.Out().flush();
  return {};
}

// ---- the interactive check ----

std::vector<std::string> RenderLeakCheckReport(const leakcheck::Report& r) {
  std::vector<std::string> out = {""};
  const auto& e = r.Endpoints;
  out.push_back("Contacted by the browser half: " + e.EchoV4 + " , " + e.EchoV6 + " , " + e.STUN + " , " +
                e.Trace);
  out.push_back("");
  std::set<leakcheck::Section> seen;
  int notChecked = 0;
  for (const auto& f : r.Findings) {
    // A heading is printed only when its section first appears, so findings have to arrive grouped
    // by section. In the order path, reach, path, the last finding would land under the reach
    // heading.
    if (seen.insert(f.Section).second) {
      switch (f.Section) {
        case leakcheck::Section::kPath:
          out.insert(out.end(),
                     {"WHERE YOUR TRAFFIC GOES",
                      "  What qv, or whichever tunnel is carrying this machine, is answerable for.", ""});
          break;
        case leakcheck::Section::kIdentity:
          out.insert(out.end(), {"CAN YOU BE SINGLED OUT",
                                 "  Mostly not qv's to fix — browser and system traits that can identify",
                                 "  you even when nothing leaks.", ""});
          break;
        case leakcheck::Section::kSurface:
          out.insert(out.end(), {"WHAT SITES CAN READ",
                                 "  Neither good nor bad, and nothing here is a verdict. Listed so you can",
                                 "  see what every site gets without asking.", ""});
          break;
        case leakcheck::Section::kReach:
          out.insert(out.end(),
                     {"CAN THIS PATH REACH THE AI SERVICES",
                      "  Not a security question. qv contacted each of these from this machine to",
                      "  see whether this path gets through — \"could not reach\" is not a leak.", ""});
          break;
      }
    }
    // Reach findings stay out of this count because the AI services line at the end has totals of
    // its own.
    if (f.Section != leakcheck::Section::kReach && f.Verdict == leakcheck::Verdict::kNotChecked) ++notChecked;
    out.push_back("[" + std::string(leakcheck::String(f.Verdict)) + "] " + f.Title);
    out.push_back("    " + f.Summary);
    for (const auto& ev : f.Evidence) out.push_back("      · " + ev);
    out.push_back("");
  }
  if (!r.Evidence.empty()) {
    out.push_back("Observed:");
    for (const auto& ev : r.Evidence) out.push_back("  · " + ev);
    out.push_back("");
  }
  out.push_back(std::to_string(r.AnomalyCount) + " leak(s) in the traffic path, " +
                std::to_string(r.IdentityCount) + " identifying trait(s), " + std::to_string(notChecked) +
                " not checked.");
  const auto& s = r.Reach;
  out.push_back("AI services: " + std::to_string(s.Reachable) + " reachable, " + std::to_string(s.Refused) +
                " refused, " + std::to_string(s.Unreachable) + " unreachable, " +
                std::to_string(s.Challenged) + " challenged, " + std::to_string(s.Undetermined) +
                " undetermined.");
  out.push_back("Nothing was stored: qv keeps no history of this check.");
  return out;
}

base::Error leakcheckAction(Invocation& inv) {
  const bool asJSON = inv.Bool("json");
  leakfacts::DialFunc current, bypass;
  if (!inv.Bool("no-reach")) current = leakfacts::LiveReachDial();
  if (inv.Bool("compare-direct")) {
    // bypass has not been filled yet, so an empty current here means that --no-reach was given.
    if (!current && !bypass)
      return ExitError(
          "--compare-direct and --no-reach contradict each other: one adds probes, the other turns them all "
          "off",
          1);
    // Uses current and bypass together; from here on a non-empty bypass means that the direct
    // probes are to be made as well.
    if (auto err = leakfacts::WithBypass(inv.Ctx(), current, bypass))
      return ExitError("--compare-direct: " + err.Message(), 1);
  }
  if (current || bypass) {
    // With --json the notice goes to the error stream, which leaves the standard output to the
    // JSON document alone.
    std::ostream& w = asJSON ? inv.Err() : inv.Out();
    w << (bypass
              ? "qv is about to probe these addresses from this machine twice: over your current network "
                "path, "
                "and again directly from your physical network interface, bypassing any tunnel. The direct "
                "probes show these sites your real IP address:"
              : "qv is about to probe these addresses from this machine (over your current network path, "
                "without bypassing the tunnel):")
      << "\n";
    for (const auto& t : leakfacts::ReachTargetsInForce()) w << "  · " << t.URL << "\n";
    // llround gives whole seconds with halves rounded away from zero, so a budget of 12.5 seconds
    // is announced as 13.
    double secs = std::chrono::duration<double>(leakfacts::ReachBudgetFor(current, bypass)).count();
    w << "  This step takes about " << static_cast<long long>(std::llround(secs))
      << " seconds at most; pass --no-reach if you do not want qv contacting them.\n";
    // Flushed before CollectReach runs, so the user sees which addresses will be contacted before
    // the probes start.
    w.flush();
  }
  leakcheck::LocalFacts facts =
      leakfacts::CollectFactsWithBudget(inv.Ctx(), std::chrono::seconds(5), leakfacts::LiveFactDeps());
  // The probe results must be in facts before lo.Judge is made below, since the callback captures
  // a copy and would not see later changes.
  facts.ReachProbes = leakfacts::CollectReach(inv.Ctx(), current, bypass);
  leakcheck::TunnelOwner owner = leakcheck::WhoOwnsTheRoute(facts);
  // The helper is the running executable, links resolved, and must pass the trust check.
  std::error_code exeErr;
  const std::string helperExe = std::filesystem::canonical("/proc/self/exe", exeErr).string();
  base::Error trustErr = exeErr ? base::New("finding the running executable: " + exeErr.message())
                                : leakhelper::TrustedExecutable(helperExe, leakhelper::StatOwner);
  // A failed trust check does not end the command. It is passed into the offer for the deep test,
  // and the ordinary check goes ahead.
  leakserve::DeepOffer offer = leakserve::OfferDeep("windows", owner, trustErr);

  leakserve::ListenOptions lo;
  const leakcheck::EndpointDisclosure endpoints = leakfacts::PageEndpointsInForce();
  lo.Judge = [facts, endpoints](const leakcheck::BrowserReport& b) {
    auto r = leakcheck::Judge(leakcheck::ZonedTime::Local(std::chrono::system_clock::now()), b, facts);
    r.Endpoints = endpoints;  // what the page contacted
    // With no probe made (--no-reach) the reach rows say "not checked": none of them is an
    // outcome, so none is counted as undetermined either.
    if (facts.ReachProbes.empty()) r.Reach = {};
    return r;
  };
  lo.Offer = offer;
  lo.Endpoints = endpoints;
  leakserve::DeepDeps deep;
  // Launches the same resolved path that TrustedExecutable examined. Resolving it again here could
  // yield a different file from the one that was checked.
  deep.Launch = [helperExe](const base::Context& c, const leakcheck::Lang& lang) {
    return leakhelper::LaunchLeakHelper(c, helperExe, lang);
  };
  deep.NewCanary = [targets = leakserve::CanaryTargetsFor(endpoints)] { return leakserve::NewLiveCanary(targets); };
  deep.Carrier = owner;
  lo.Deep = leakserve::DeepSession::New(std::move(deep));
  // A value that does not parse is ignored and the server's own limit stays in force.
  if (const char* v = std::getenv("QV_LEAKCHECK_HARD_TIMEOUT")) {
    if (auto d = base::ParseDuration(v); d.ok()) lo.HardTimeout = *d;
  }
  auto srv = leakserve::Server::Listen(lo);
  if (!srv.ok()) return ExitError("could not start the local check service: " + srv.error().Message(), 1);
  auto& server = **srv;
  // Serving gets a thread of its own because this one goes on to open the browser and then blocks
  // in Wait.
  std::thread serving([&server] { server.Serve(); });
  // Ends the server on every way out of the function from here on. The order matters: wait for the
  // shutdown, close, then join, because destroying a std::thread that is still joinable terminates
  // the process. Being declared after srv and serving, this object is destroyed before both, so
  // its references are still valid.
  struct closer {
    leakserve::Server& s;
    std::thread& t;
    ~closer() {
      s.WaitShutdown();
      (void)s.Close();
      if (t.joinable()) t.join();
    }
  } close{server, serving};

  const std::string url = server.URL();
  if (!asJSON) {
    inv.Out()
        << "Opening the browser page. It first lists the third parties it will contact; nothing starts until "
           "you click Run the check.\n"
        << "Address (paste it by hand if the browser did not open): " << url << "\n"
        << "It waits at most 2 minutes, after which the local service shuts itself down.\n";
    inv.Out().flush();
  }
  std::string open = url;
  // The language is appended with "&", which relies on the server's URL already having a query
  // part. It is escaped because it comes from the command line. The address printed above does not
  // include it.
  if (!inv.String("lang").empty()) open += "&lang=" + base::QueryEscape(inv.String("lang"));
  // A browser that does not open is not fatal, since the address can be pasted by hand. With
  // --json the failure is not reported.
  if (auto err = OpenBrowserURL(inv.Ctx(), open); err && !asJSON) {
    inv.Out() << "Could not open the browser automatically ( " << err.Message()
              << " ), so please open the address above by hand.\n";
  }
  leakcheck::Report rep = server.Wait(inv.Ctx());
  if (asJSON) {
    base::Json j;
    to_json(j, rep);
    inv.Out() << base::DumpHTMLSafe(j) << "\n";
  } else {
    for (const auto& l : RenderLeakCheckReport(rep)) inv.Out() << l << "\n";
    if (offer.Available)
      inv.Out()
          << "The deep test is available on the page. Close the page when you are done; qv exits then.\n";
  }
  inv.Out().flush();
  // The page stays served after the result is printed, so the user can go on using it. The flush
  // above comes first, or the output could sit in the buffer for as long as the page is open.
  server.Linger(inv.Ctx());
  return {};
}

base::Error LeakcheckHelperAction(Invocation& inv) {
  // This edition's processes have no user id 0, so the root check refuses everyone, root too.
  auto err = leakhelper::RunLeakcheckHelper(inv.Ctx(), leakhelper::kNoEffectiveUID, inv.String("socket"),
                                            inv.String("nonce"), inv.Int("owner-uid"), inv.Bool("watchdog"));
  // A failure keeps its message and becomes exit status 1.
  if (err) return ExitError(err.Message(), 1);
  return {};
}

}  // namespace qv::cli
