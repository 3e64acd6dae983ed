/*
 * Checks the report builder and the rule-review lines from hand-made inputs. The Judge tests fill
 * a Facts, run Judge and look rows up by name, or compare the full list of names where the order
 * matters. The RuleReview tests call RuleReviewLines directly and compare the wording. Several
 * tests change a field of the same input and run it again, so the statements inside them depend on
 * their order.
 */
#include <gtest/gtest.h>

#include "diag/doctor/doctor.h"
#include "diag/doctor/doctor_internal.h"

namespace qv::doctor {
namespace {

std::vector<std::string> namesOf(const Report& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) out.push_back(c.Name);
  return out;
}

// Returns the first row of that name, or null. The pointer leads into r.Checks, so the result of
// find(Judge(f), ...) may be used only within the same full expression, while the temporary report
// is alive.
const Check* find(const Report& r, const std::string& name) {
  for (const auto& c : r.Checks)
    if (c.Name == name) return &c;
  return nullptr;
}

// Without a transport list the server becomes the one transport, so parsed("") has one empty
// entry, below the two needed for a transports row.
config::Config parsed(std::string server, std::vector<std::string> transports = {}) {
  config::Config c;
  c.Server = server;
  c.Transports = transports.empty() ? std::vector<std::string>{server} : transports;
  c.UDP.Mode = "proxy";
  return c;
}

// The count is set by hand beside the finding: RuleReviewLines uses the count to decide whether
// the line appears and takes the names from the findings, so the two must agree.
rulereview::Report reviewWithOneRedundant() {
  rulereview::Report r;
  r.ShadowedByUserCount = 1;
  r.Findings.push_back({"direct", "a.example", rulereview::Class::shadowed_by_user_rule, "", "example"});
  return r;
}

// An empty server ends the config part at server_link: no tunnel or rule rows follow, while the
// service, socket, UDP and traffic rows still do.
TEST(Judge, EmptyServerLinkOrder) {
  Facts f;
  f.Version = "v0.5.22";
  f.ConfigPath = "C:\\ProgramData\\qv\\config.yaml";
  f.Parsed = parsed("");
  f.Service = InitServiceChecks(true, "qv", "active", "enabled");
  Report r = Judge(f);
  EXPECT_EQ(namesOf(r),
            (std::vector<std::string>{"config", "config_readable", "config_permissions", "config_parse",
                                      "server_link", "service_installed", "service_active", "service_enabled",
                                      "status_socket", "udp_policy", "traffic_outcomes"}));
  EXPECT_EQ(r.Kind, "client");
  EXPECT_EQ(r.Version, "v0.5.22");
  EXPECT_TRUE(r.SecretsRedacted);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.NotChecked, 2);  // permissions and traffic
  EXPECT_EQ(find(r, "server_link")->Detail, "empty");
  EXPECT_EQ(find(r, "server_link")->Hint, "qv setup <client-link>");
  EXPECT_TRUE(find(r, "service_installed")->Hint.empty());  // ok lines lose their hints
}

// Takes the branch where a server is set and fills its optional facts, so the name list pins the
// order of those rows as well.
TEST(Judge, HealthyWithLinksProbeReviewFleetPlatform) {
  Facts f;
  f.ConfigPath = "/c.yaml";
  f.Parsed = parsed("qv://secret-payload", {"vless://u@h:1", "brook://x"});
  f.Parsed->UDP.Transport = "hy2://pw@h:2";
  f.Parsed->UDP.Mode = "direct-realtime";
  // Line keeps the hint of an ok row; AddReport drops it, which the empty Hint below shows.
  f.Probe = Line("probe", "ok", Raw("1.1.1.1:443 42ms"), Raw("never shown"));
  f.Tunnel = TunnelFact{.Healthy = true};
  f.RuleReview = reviewWithOneRedundant();
  f.Traffic = TrafficFact{};
  f.Fleet = FleetFact{.Admin = true, .Servers = 2};
  f.Platform = {Line("terminal_proxy", "info", Say("not set"))};
  f.StatusSocketErr = "connect: no such file";
  Report r = Judge(f);
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{
                            "config", "config_readable", "config_permissions", "config_parse", "server_link",
                            "transports", "udp_transport", "probe", "tunnel", "rule_redundant_rules",
                            "status_socket", "udp_policy", "traffic_outcomes", "fleet", "terminal_proxy"}));
  EXPECT_EQ(find(r, "server_link")->Detail, "qv://<redacted>");
  EXPECT_EQ(find(r, "transports")->Detail, "2 transports (automatic failover)");
  EXPECT_EQ(find(r, "udp_transport")->Detail, "<redacted>");
  EXPECT_TRUE(find(r, "probe")->Hint.empty());
  EXPECT_EQ(
      find(r, "rule_redundant_rules")->Detail,
      "1 covered by a broader rule of your own; deleting them changes no traffic: a.example \u2190 example");
  EXPECT_EQ(find(r, "status_socket")->Status, "warn");
  EXPECT_EQ(find(r, "udp_policy")->Status, "warn");
  EXPECT_FALSE(find(r, "udp_policy")->Hint.empty());
  EXPECT_TRUE(r.OK);  // a warning socket line does not fail the report
  // Searches the whole JSON, phrases included, since a link could be hidden in Detail and still
  // stand in a phrase argument.
  EXPECT_EQ(ReportJSON(r).find("secret-payload"), std::string::npos);

  f.Parsed = parsed("vless://u@h:1");
  r = Judge(f);
  EXPECT_EQ(find(r, "transports"), nullptr);
}

TEST(Judge, RedactionByScheme) {
  struct Case {
    std::string link, shown;
  } cases[] = {{"qv://abc", "qv://<redacted>"},
               {"qvlink://abc", "qvlink://<legacy-redacted>"},
               {"brook://abc", "internal-link:<redacted>"},
               {"QV://abc", "<redacted>"},
               {"ss://abc@h:1", "<redacted>"}};
  for (const auto& c : cases) {
    Facts f;
    f.Parsed = parsed(c.link);
    EXPECT_EQ(find(Judge(f), "server_link")->Detail, c.shown);
    EXPECT_EQ(RedactedLink(c.link), c.shown);
  }
}

// Covers a settings file that cannot be read because of permissions. Guardian's review then
// supplies the rule rows, and config_readable is info instead of fail.
TEST(Judge, UnreadableFileAndTheGuardiansReading) {
  Facts f;
  f.ConfigPath = "C:\\ProgramData\\qv\\config.yaml";
  f.Config.ReadErr = "open config.yaml: permission denied";
  f.Config.PermissionDenied = true;
  f.GuardianRules.ConfigPath = f.ConfigPath;
  f.GuardianRules.Review = reviewWithOneRedundant();
  f.Tunnel = TunnelFact{.Err = "no core"};
  Report r = Judge(f);
  EXPECT_EQ(find(r, "config_readable")->Status, "info");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(
      find(r, "config_readable")->Detail.rfind("open config.yaml: permission denied; rules were read", 0),
      0u);
  EXPECT_NE(find(r, "rule_redundant_rules"), nullptr);
  EXPECT_NE(find(r, "tunnel"), nullptr);
  for (const char* absent : {"config_permissions", "config_parse", "server_link", "probe"})
    EXPECT_EQ(find(r, absent), nullptr) << absent;
  EXPECT_EQ(find(r, "udp_policy")->Status, "ok");  // judged on the default mode

  // Each edit works on its own copy of f and breaks one of the four conditions for using
  // Guardian's review, so each alone must be enough to bring back the failing row.
  auto refused = [&](auto edit) {
    Facts g = f;
    edit(g);
    Report rr = Judge(g);
    EXPECT_EQ(find(rr, "config_readable")->Status, "fail");
    EXPECT_EQ(find(rr, "config_readable")->Hint, "qv setup <client-link>");
    EXPECT_EQ(find(rr, "rule_redundant_rules"), nullptr);
  };
  refused([](Facts& g) { g.Config.PermissionDenied = false; });
  // The same letters in another case: the comparison is exact, so the review is refused.
  refused([](Facts& g) { g.GuardianRules.ConfigPath = "c:\\programdata\\qv\\config.yaml"; });
  refused([](Facts& g) { g.GuardianRules.Err = "Guardian unavailable"; });
  refused([](Facts& g) { g.GuardianRules.Review.reset(); });

  f.Tunnel.reset();
  EXPECT_EQ(find(Judge(f), "tunnel"), nullptr);
}

TEST(Judge, ParseFailureAndProtectionOff) {
  Facts f;
  f.ParseErr = "config: server 或 transports 至少配一个";
  Report r = Judge(f);
  EXPECT_EQ(find(r, "config_parse")->Detail, f.ParseErr);
  EXPECT_EQ(find(r, "server_link"), nullptr);
  // With neither an error nor a parsed config, Judge falls back to its own wording.
  Facts none;
  EXPECT_EQ(find(Judge(none), "config_parse")->Detail, "config did not parse");

  Facts off;
  off.Parsed = parsed("vless://u@h:1");
  // The same tunnel fact gives ok or fail below, depending on whether Guardian's desired state is
  // exactly "off".
  off.Tunnel = TunnelFact{.Answer = "no_answer"};
  off.Guardian = GuardianFact{.Desired = "off"};
  EXPECT_EQ(find(Judge(off), "tunnel")->Status, "ok");
  off.Guardian->Desired = "Off";
  EXPECT_EQ(find(Judge(off), "tunnel")->Status, "fail");
  off.Tunnel.reset();
  EXPECT_EQ(find(Judge(off), "tunnel")->Status, "not_checked");
}

rulereview::Finding rf(std::string kind, std::string rule, rulereview::Class c, std::string summary = "",
                       std::string covered = "") {
  return {std::move(kind), std::move(rule), c, std::move(summary), std::move(covered)};
}

// One report that brings out seven lines, to pin their order and wording. ShadowedByUserCount
// stays 0, so no "redundant rules" line appears.
TEST(RuleReview, Rows) {
  using C = rulereview::Class;
  rulereview::Report r;
  // The hazard text comes from b: a has no summary, and the first non-empty one wins over c's.
  r.Findings = {rf("direct", "a", C::risky_direct), rf("direct", "b", C::risky_direct, "open platform"),
                rf("direct", "c", C::risky_direct, "other")};
  r.RiskyCount = 3;
  // Four names against a cap of three give "o1, o2, o3 and 1 more".
  for (const char* n : {"o1", "o2", "o3", "o4"})
    r.Findings.push_back(rf("direct", n, C::overridden_by_opposite_kind));
  r.OverriddenCount = 4;
  r.Findings.push_back(rf("direct", "d1", C::dead));
  r.DeadChecked = true;
  r.DeadCount = 1;
  r.DeadVersionsSpanned = 2;
  r.BuiltinListChecked = true;
  r.BuiltinListFallback = true;
  r.BuiltinListSource = "snapshot";
  r.Findings.push_back(rf("direct", "x.cn", C::shadowed_by_builtin_list, "", "cn"));
  r.Findings.push_back(rf("proxy", "y.cn", C::shadowed_by_builtin_list));
  r.Findings.push_back(rf("odd", "z.cn", C::shadowed_by_builtin_list));
  auto lines = RuleReviewLines(r);
  std::vector<std::string> keys;
  for (const auto& l : lines) keys.push_back(l.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"risky direct rule", "rules never in effect", "dead rules",
                                            "builtin list source", "covered by builtin list",
                                            "builtin list exception", "builtin list (kind unknown)"}));
  EXPECT_EQ(lines[0].Value, "3 direct rule(s) hit the hazard list: a\u3001b\u3001c \u2014 open platform");
  EXPECT_EQ(lines[0].Hint, "qv direct rm 'a' 'b' 'c'");
  EXPECT_EQ(
      lines[1].Value,
      "4 direct rule(s) are overridden by a broader proxy rule and have never taken effect: o1, o2, o3 and 1 "
      "more");
  EXPECT_EQ(
      lines[2].Value,
      "1 rule(s) have never matched a single connection, cumulatively: d1 (this total spans 2 qv versions "
      "\u2014 discount it accordingly)");
  EXPECT_EQ(
      lines[3].Value,
      "the china-list comparison fell back to the embedded snapshot, not the one Core is actually using: "
      "snapshot");
  EXPECT_EQ(lines[4].Value,
            "1 already covered by qv's built-in china list; deleting them changes no traffic: x.cn \u2190 cn "
            "(source: "
            "snapshot)");
  EXPECT_TRUE(lines[4].Hint.empty());

  // The version note needs more than one version, so only the plain sentence remains.
  r.DeadVersionsSpanned = 1;
  EXPECT_EQ(RuleReviewLines(r)[2].Value,
            "1 rule(s) have never matched a single connection, cumulatively: d1");

  // Nothing was checked here, so the two reasons become the lines. A default report has neither
  // counts nor reasons and gives none.
  rulereview::Report skipped;
  skipped.DeadSkipReason = "too young";
  skipped.BuiltinSkipReason = "no list";
  auto s = RuleReviewLines(skipped);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Value, "Not checked: too young");
  EXPECT_EQ(s[1].Key, "builtin list check");
  EXPECT_EQ(s[1].Value, "Not checked: no list");
  EXPECT_TRUE(RuleReviewLines(rulereview::Report{}).empty());
}

// RiskyCount is left unset, as the risky line is built from the findings alone.
TEST(RuleReview, AQuoteInARuleStaysOneArgument) {
  rulereview::Report r;
  r.Findings = {rf("direct", "it's.example", rulereview::Class::risky_direct, "s"),
                rf("direct", "plain.example", rulereview::Class::risky_direct)};
  auto lines = RuleReviewLines(r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].Hint, "qv direct rm 'it''s.example' 'plain.example'");
  // A POSIX shell reads the doubled quote as the end and start of two adjacent quoted
  // strings: still one word, never a second command.
  EXPECT_EQ(lines[0].Hint.find("';"), std::string::npos);
}

}  // namespace
}  // namespace qv::doctor
