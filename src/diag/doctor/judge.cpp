/*
 * Turns the facts collected about a client into one diagnostic report, row by row in a fixed
 * order. The settings file decides the first branch: an unreadable one may still get rule rows
 * from Guardian's review, a readable one is parsed and checked further. Service, socket, UDP,
 * traffic, fleet and platform rows follow on either branch. Paths are rewritten and the totals
 * taken only after the last row is in, since both steps walk the whole list.
 */
#include "diag/doctor/doctor_internal.h"

#include <memory>

#include "platform/paths/paths.h"

namespace qv::doctor {

namespace {

// Spaces in a key become underscores, so the key "redundant rules" is reported as
// rule_redundant_rules.
void addRuleLines(Report& rep, const rulereview::Report& review) {
  for (const auto& f : RuleReviewLines(review)) {
    std::string name = "rule_" + f.Key;
    for (char& c : name)
      if (c == ' ') c = '_';
    rep.AddLine(std::move(name), f.Status, f.ValuePhrase, f.HintPhrase);
  }
}

// Rebuilds the phrase with its arguments converted, descending into nested phrases. The key is the
// template and is left alone. Nested phrases are held as const, so a new one is made for each
// instead of editing it in place.
Phrase windowsPathsIn(const Phrase& p) {
  Phrase out{p.Key, {}};
  for (const auto& a : p.Args)
    out.Args.push_back({platform::WindowsPathsIn(a.Text),
                        a.Phrase ? std::make_shared<const Phrase>(windowsPathsIn(*a.Phrase)) : nullptr});
  return out;
}

// The rows are read by people, pages and agents: the files and sockets they name (the
// config, an OS error's path) are named as Windows names them.
void showWindowsPaths(Report& rep) {
  for (auto& c : rep.Checks) {
    // Detail and Hint were rendered when the row was made, so text and phrase are converted
    // separately to keep them in step.
    c.Detail = platform::WindowsPathsIn(c.Detail);
    c.Hint = platform::WindowsPathsIn(c.Hint);
    if (c.DetailPhrase) c.DetailPhrase = windowsPathsIn(*c.DetailPhrase);
    if (c.HintPhrase) c.HintPhrase = windowsPathsIn(*c.HintPhrase);
  }
}

}  // namespace

Report Judge(const Facts& f) {
  Report rep;
  rep.Kind = "client";
  rep.Version = f.Version;
  rep.SecretsRedacted = true;

  // Only the exact lower-case word counts: "Off" leaves the tunnel check judging as if protection
  // were on.
  bool protectionOff = f.Guardian && f.Guardian->Desired == "off";
  Tristate directEgress = f.Traffic ? f.Traffic->DirectEgress : Tristate::Unknown();
  // Stands when the file cannot be read or parsed, so the udp_policy row is still judged, on this
  // default.
  std::string udpMode = "proxy";

  rep.AddLine("config", std::string(kInfo), Raw(f.ConfigPath));
  if (!f.Config.ReadErr.empty()) {
    const auto& g = f.GuardianRules;
    // Guardian's review stands in only for a permission error, and only if it was made for the
    // same path, compared character by character.
    bool usable = g.Err.empty() && f.Config.PermissionDenied && g.ConfigPath == f.ConfigPath && g.Review;
    if (!usable) {
      rep.AddLine("config_readable", std::string(kFail), Raw(f.Config.ReadErr), setupHint());
    } else {
      rep.AddLine(
          "config_readable", std::string(kInfo),
          Say("{0}; rules were read through Guardian instead (owner-authorized, no root needed); the other "
              "config-dependent checks (permissions, parsing, server link, udp policy) are absent this "
              "round \u2014 run with sudo to get them",
              f.Config.ReadErr));
      addRuleLines(rep, *g.Review);
    }
    // Here a missing tunnel fact gives no row; on the readable branch with a server set,
    // TunnelCheck is asked even without one and reports not_checked.
    if (f.Tunnel) rep.AddReport(TunnelCheck(f.Tunnel, protectionOff, directEgress));
  } else {
    rep.AddLine("config_readable", std::string(kOK), Say("settings file found"));
    if (f.Config.Mode0600 == Tristate::True())
      rep.AddLine("config_permissions", std::string(kOK), Raw("0600"));
    else if (f.Config.Mode0600 == Tristate::False())
      rep.AddLine("config_permissions", std::string(kWarn), Say("not 0600"),
                  Say("chmod 600 {0}", f.ConfigPath));
    else
      rep.AddLine("config_permissions", std::string(kNotChecked),
                  Say("this platform has no POSIX permission bits (it uses ACLs)"));

    if (!f.ParseErr.empty() || !f.Parsed) {
      rep.AddLine("config_parse", std::string(kFail),
                  f.ParseErr.empty() ? Say("config did not parse") : Raw(f.ParseErr));
    } else {
      const config::Config& cfg = *f.Parsed;
      rep.AddLine("config_parse", std::string(kOK), Say("settings file is valid"));
      // Taken before the server check, so a config with an empty server still has its UDP mode
      // judged.
      udpMode = cfg.UDP.Mode;
      if (cfg.Server.empty()) {
        rep.AddLine("server_link", std::string(kFail), Say("empty"), setupHint());
      } else {
        rep.AddLine("server_link", std::string(kOK), Raw(RedactedLink(cfg.Server)));
        if (cfg.Transports.size() > 1)
          rep.AddLine(
              "transports", std::string(kOK),
              Say("{0} transports (automatic failover)", static_cast<int64_t>(cfg.Transports.size())));
        if (!cfg.UDP.Transport.empty())
          rep.AddLine("udp_transport", std::string(kOK), Raw(RedactedLink(cfg.UDP.Transport)));
        if (f.Probe) rep.AddReport(*f.Probe);
        rep.AddReport(TunnelCheck(f.Tunnel, protectionOff, directEgress));
        if (f.RuleReview) addRuleLines(rep, *f.RuleReview);
      }
    }
  }

  for (const auto& c : f.Service) rep.AddReport(c);

  if (!f.StatusSocketErr.empty())
    rep.AddLine("status_socket", std::string(kWarn), Say("qv is not running: {0}", f.StatusSocketErr),
                Say("turn protection on (qv up)"));
  else
    rep.AddLine("status_socket", std::string(kOK), Say("qv is running"));

  auto udp = UDPPolicyPhrases(udpMode);
  rep.AddLine("udp_policy", udp.Status, udp.Detail, udp.Hint);

  // The macOS lines (Guardian DNS, network recovery, bypass routes) have no counterpart on
  // this platform: no collector sets Darwin here.

  for (auto& c : trafficChecks(f.Traffic)) rep.AddReport(std::move(c));
  if (auto fleet = FleetCheck(f.Fleet)) rep.AddReport(std::move(*fleet));
  for (const auto& c : f.Platform) rep.AddReport(c);

  showWindowsPaths(rep);
  rep.Finish();
  return rep;
}

}  // namespace qv::doctor
