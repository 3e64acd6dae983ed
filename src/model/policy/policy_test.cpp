/*
 * Exercises pattern parsing, rule keys, the hazard check and Apply with literal inputs and whole
 * expected texts. Applied and ApplyErr wrap Apply with validation on, one for edits that must
 * succeed and one for refusals. Tests that need a document config::Parse would turn down call
 * Apply directly with validation off. Expected documents are compared byte for byte, so comments,
 * order, indentation and quoting in the emitted YAML are part of what is fixed here.
 */
#include "model/policy/policy.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace qv::policy {
namespace {

// A server line is needed because Apply validates the document in the helpers below, and
// config::Parse refuses one without it.
const char kBase[] = "server: socks5://127.0.0.1:1080\n";

TEST(Policy, ParsesPatternsToNormalFormAndKey) {
  struct Case {
    const char* in;
    const char* text;
    const char* key;
    bool cidr;
  } cases[] = {
      {"Example.COM.", "example.com", "example.com", false},
      {"*.Example.com", "*.example.com", "example.com", false},
      {" a-b.example.co ", "a-b.example.co", "a-b.example.co", false},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", true},
      {"192.0.2.7", "192.0.2.7", "192.0.2.7/32", true},
      {" 2001:DB8::1 ", "2001:db8::1", "2001:db8::1/128", true},
      {"fe80::1%eth0", "fe80::1", "fe80::1/128", true},
      {"2001:DB8::/32", "2001:db8::/32", "2001:db8::/32", true},
  };
  for (const auto& c : cases) {
    auto p = ParseRulePattern(c.in);
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->Text, c.text) << c.in;
    EXPECT_EQ(p->Key, c.key) << c.in;
    EXPECT_EQ(p->CIDR, c.cidr) << c.in;
  }
  // A wildcard and its plain domain are one rule, whatever the case or a trailing dot.
  EXPECT_EQ(CoverageKey("Example.COM."), CoverageKey("*.example.com"));
  EXPECT_EQ(CoverageKey("exa mple.com"), "exa mple.com");  // any text has a key
}

TEST(Policy, RefusesMalformedPatterns) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"", "rule pattern is empty"},
      {"   ", "rule pattern is empty"},
      {"...", "rule pattern is empty"},
      {"localhost", "rule \"localhost\" is neither a domain, a *.domain, nor an IP/CIDR"},
      {"a_b.example.com", "rule \"a_b.example.com\" is neither a domain, a *.domain, nor an IP/CIDR"},
      {"*.*.example.com", "rule \"*.*.example.com\" is neither a domain, a *.domain, nor an IP/CIDR"},
      {"example.com/24", "rule \"example.com/24\" is neither a domain, a *.domain, nor an IP/CIDR"},
      {"[::1]", "rule \"[::1]\" is neither a domain, a *.domain, nor an IP/CIDR"},
      {"example.c0m", "rule \"example.c0m\" is neither a domain, a *.domain, nor an IP/CIDR"},
      {"例子.com", "rule \"例子.com\" is neither a domain, a *.domain, nor an IP/CIDR"},
      {"exa mple.com", "rule \"exa mple.com\" contains whitespace or quotes — a domain has neither"},
      {"'example.com'", "rule \"'example.com'\" contains whitespace or quotes — a domain has neither"},
  };
  // "..." counts as empty because normalizing leaves nothing of it, and "example.com/24" fails as
  // a prefix first and then as a domain because of the slash.
  for (const auto& c : cases) {
    auto p = ParseRulePattern(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(Policy, RuleCIDRKeepsHostBitsAndDropsZones) {
  auto p = RuleCIDR(" 10.1.2.3/8 ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  auto z = RuleCIDR("fe80::1%eth0");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->String(), "fe80::1/128");
  EXPECT_FALSE(RuleCIDR("10.0.0.0/33"));
  EXPECT_FALSE(RuleCIDR("example.com"));
  // A zone is dropped from a bare address but refused in a prefix.
  EXPECT_FALSE(RuleCIDR("fe80::/10%eth0"));
}

TEST(Policy, DirectRuleHazardOnOpenSubdomainPlatforms) {
  for (const char* t : {"github.io", "*.github.io", "me.github.io", " ME.GitHub.IO. ",
                        "x.blob.core.windows.net", "bucket.myqcloud.com"}) {
    // Case, outer spaces, one trailing dot and a leading "*." make no difference, and a host below
    // a listed platform is as risky as the platform.
    auto h = DirectRuleHazard(t);
    EXPECT_TRUE(h.Risky) << t;
    EXPECT_EQ(
        h.Reason,
        "Anyone can register a subdomain on this platform, and a qv direct rule covers every subdomain of "
        "what you write — so a stranger could make your real IP leave outside the tunnel.");
    EXPECT_EQ(
        h.Advice,
        "Naming the exact host you use narrows the exposure but does not remove it, because that rule still "
        "covers its subdomains. Add --force if you really control that host.");
  }
  // "notgithub.io" shares only letters and not a whole label, "core.windows.net" is above the
  // listed "blob.core.windows.net", and "*." has no host left to look up.
  for (const char* t : {"example.com", "notgithub.io", "core.windows.net", "", "*."}) {
    auto h = DirectRuleHazard(t);
    EXPECT_FALSE(h.Risky) << t;
    EXPECT_EQ(h.Reason, "");
    EXPECT_EQ(h.Advice, "");
  }
}

// A failed edit is recorded and yields an empty result, so r is not dereferenced and the test can
// go on.
ApplyResult Applied(std::string_view doc, std::string_view mode, std::vector<std::string> add,
                    std::vector<std::string> remove = {}, bool allowRisk = false) {
  auto r = Apply(doc, true, mode, add, remove, allowRisk);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : ApplyResult{};
}

// Mirror of Applied: an unexpected success is recorded and gives an empty error, since there is
// none to read.
base::Error ApplyErr(std::string_view doc, std::string_view mode, std::vector<std::string> add,
                     std::vector<std::string> remove = {}, bool allowRisk = false) {
  auto r = Apply(doc, true, mode, add, remove, allowRisk);
  EXPECT_FALSE(r.ok());
  return r.ok() ? base::Error() : r.error();
}

TEST(Policy, DirectRuleUnderProxyRuleIsRefusedWithTheWholeSentence) {
  std::string doc = std::string(kBase) + "rules:\n    - proxy:\n          - example.com\n";
  // The input has a capital A; the message and Rule carry the normal form.
  auto err = ApplyErr(doc, "direct", {"A.example.com"});
  EXPECT_EQ(
      err.Message(),
      "rule is already covered by the opposite mode: direct rule \"a.example.com\" can never take effect "
      "because the proxy rule \"example.com\" already covers it, and qv consults proxy rules before direct "
      "ones (there is no most-specific-wins). Remove or narrow that proxy rule first: qv proxy rm "
      "example.com");
  EXPECT_TRUE(base::Is(err, ErrRuleCovered));
  const auto* cov = base::As<CoveredError>(err);
  ASSERT_NE(cov, nullptr);
  EXPECT_EQ(cov->Rule, "a.example.com");
  EXPECT_EQ(cov->Covering, "example.com");

  // The covering text is reported as written, trimmed.
  std::string spaced = std::string(kBase) + "rules:\n    - proxy:\n          - \" *.Example.com \"\n";
  base::Error spacedErr = ApplyErr(spaced, "direct", {"a.example.com"});
  cov = base::As<CoveredError>(spacedErr);
  ASSERT_NE(cov, nullptr);
  // Only the outer spaces go; case and wildcard stay as they are in the file.
  EXPECT_EQ(cov->Covering, "*.Example.com");

  // Address rules: a strictly shorter proxy prefix covers, an equal one is moved instead.
  std::string ips = std::string(kBase) + "rules:\n    - proxy:\n          - 10.0.0.0/8\n";
  base::Error ipErr = ApplyErr(ips, "direct", {"10.1.0.0/16"});
  cov = base::As<CoveredError>(ipErr);
  ASSERT_NE(cov, nullptr);
  EXPECT_EQ(cov->Rule, "10.1.0.0/16");
  EXPECT_EQ(cov->Covering, "10.0.0.0/8");
  // 8 < 8 is false, so the equal prefix does not cover; it is taken out of proxy and added to
  // direct.
  EXPECT_TRUE(Applied(ips, "direct", {"10.0.0.0/8"}).Changed);
  EXPECT_TRUE(Applied(ips, "direct", {"2001:db8::/32"}).Changed);  // other family never covered

  // A proxy pattern is never refused by coverage nor checked for hazard.
  std::string direct = std::string(kBase) + "rules:\n    - direct:\n          - example.com\n";
  EXPECT_TRUE(Applied(direct, "proxy", {"a.example.com", "x.github.io"}).Changed);
}

TEST(Policy, DirectRuleEqualToProxyRuleMovesIt) {
  std::string doc = std::string(kBase) +
                    "rules:\n"
                    "    - proxy:\n"
                    "          - example.com\n"
                    "          - other.org\n"
                    "    # second entry\n"
                    "    - proxy:\n"
                    "          - '*.example.com'\n"
                    "      direct:\n"
                    "          - keep.net\n";
  // Both proxy spellings have the key "example.com". The first list keeps other.org, the second is
  // emptied and loses its `proxy` key, but its entry survives through `direct`. The new rule goes
  // into the first entry, not beside keep.net.
  auto r = Applied(doc, "direct", {"Example.com"});
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.Bytes, std::string(kBase) +
                         "rules:\n"
                         "    - proxy:\n"
                         "          - other.org\n"
                         "      direct:\n"
                         "          - example.com\n"
                         "    # second entry\n"
                         "    - direct:\n"
                         "          - keep.net\n");
}

TEST(Policy, RefusalsInTheirOrderAndWithTheirKinds) {
  std::string doc = std::string(kBase) + "rules: []\n";
  EXPECT_EQ(ApplyErr(doc, "Direct", {"a.com"}).Message(), "mode must be direct or proxy");
  EXPECT_EQ(ApplyErr(doc, "direct", {}).Message(), "add or remove is required");
  auto bad = ApplyErr("rules: []\n", "direct", {"a.com"});  // no server: Parse refuses
  EXPECT_NE(bad.Message().find("server"), std::string::npos) << bad.Message();

  auto inv = ApplyErr(doc, "proxy", {"ok.com", "localhost"});
  EXPECT_EQ(inv.Message(),
            "invalid rule pattern: rule \"localhost\" is neither a domain, a *.domain, nor an IP/CIDR");
  EXPECT_TRUE(base::Is(inv, ErrInvalidRulePattern));

  // The error quotes the pattern as typed, not in its normal form.
  auto risky = ApplyErr(doc, "direct", {"*.Me.GitHub.io"});
  EXPECT_EQ(risky.Message(),
            "risky direct rule: direct policy for \"*.Me.GitHub.io\" is risky; require allow_risk");
  EXPECT_TRUE(base::Is(risky, ErrRiskyDirectRule));
  // The last argument, allowRisk, lifts the hazard check alone; the pattern is still parsed.
  EXPECT_TRUE(Applied(doc, "direct", {"*.Me.GitHub.io"}, {}, true).Changed);

  // Checks run pattern by pattern: an invalid one before a risky one is reported first.
  EXPECT_TRUE(base::Is(ApplyErr(doc, "direct", {"bad pattern", "github.io"}), ErrInvalidRulePattern));
  EXPECT_TRUE(base::Is(ApplyErr(doc, "direct", {"github.io", "bad pattern"}), ErrRiskyDirectRule));

  // Validation is off from here on, as config::Parse would refuse these documents for want of a
  // server before the tree checks are reached.
  auto r = Apply("a: [\n", false, "direct", {"a.com"}, {}, false);
  EXPECT_EQ(r.error().Message(), "invalid YAML config");
  r = Apply("", false, "direct", {"a.com"}, {}, false);
  EXPECT_EQ(r.error().Message(), "invalid YAML config");
  r = Apply("- a\n", false, "direct", {"a.com"}, {}, false);
  EXPECT_EQ(r.error().Message(), "invalid YAML config");
  // A `rules` key without a value is present but null, so it is refused rather than filled in.
  r = Apply("rules:\n", false, "direct", {"a.com"}, {}, false);
  EXPECT_EQ(r.error().Message(), "rules must be a sequence");
  r = Apply("rules: {}\n", false, "direct", {"a.com"}, {}, false);
  EXPECT_EQ(r.error().Message(), "rules must be a sequence");
  r = Apply("rules:\n    - a.com\n", false, "direct", {"a.com"}, {}, false);
  EXPECT_EQ(r.error().Message(), "rules entries must be mappings");
  // The one-word value of `direct` is skipped while rules are filtered and caught only when b.com
  // is to be added.
  r = Apply("rules:\n    - direct: a.com\n", false, "direct", {"b.com"}, {}, false);
  EXPECT_EQ(r.error().Message(), "direct must be a sequence");
}

TEST(Policy, NoChangeReturnsTheInputBytes) {
  // Odd spacing and a comment: any rewrite would show.
  std::string doc = std::string(kBase) + "rules:   # mine\n  - direct: [ '*.Example.com' ]\n";
  // Both spellings have the key "example.com", already present through '*.Example.com', so nothing
  // is added.
  auto r = Applied(doc, "direct", {"example.com", "EXAMPLE.com."});
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Bytes, doc);
  r = Applied(doc, "direct", {}, {"nothing.here"});
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Bytes, doc);
  // A remove-only edit of a file without rules adds nothing.
  r = Applied(kBase, "proxy", {}, {"a.com"});
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Bytes, kBase);
}

TEST(Policy, AddsToTheFirstEntryOnceAndAppendsRulesWhenMissing) {
  // "B.example.com" repeats the key of the first pattern and is skipped; "*.c.example.com" has the
  // key "c.example.com" and goes in.
  auto r = Applied(std::string(kBase) + "# tail comment key\nglobal: true\n", "direct",
                   {"b.example.com", "10.0.0.1", "B.example.com", "*.c.example.com"});
  EXPECT_TRUE(r.Changed);
  // The wildcard is quoted because a plain YAML scalar may not begin with "*", which marks an
  // alias. The new key comes after the existing ones.
  EXPECT_EQ(r.Bytes, std::string(kBase) +
                         "# tail comment key\n"
                         "global: true\n"
                         "rules:\n"
                         "    - direct:\n"
                         "          - b.example.com\n"
                         "          - 10.0.0.1\n"
                         "          - \"*.c.example.com\"\n");

  // The same pattern in add and remove is removed, then appended once at the end.
  std::string doc = std::string(kBase) + "rules:\n    - direct:\n          - a.com\n          - b.com\n";
  // Filtering drops a.com before the present keys are gathered, so the addition finds it absent
  // and puts it after b.com.
  r = Applied(doc, "direct", {"a.com"}, {"A.com"});
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.Bytes, std::string(kBase) + "rules:\n    - direct:\n          - b.com\n          - a.com\n");
}

TEST(Policy, RemoveGoesByCoverageKeyAndDropsEmptiedEntries) {
  std::string doc = std::string(kBase) +
                    "egress:\n"
                    "    - name: lab\n"
                    "      socks5: 127.0.0.1:1081\n"
                    "rules:\n"
                    "    - direct:\n"
                    "          - bad entry.com\n"
                    "          - 10.1.2.3/8\n"
                    "    - via: lab\n"
                    "      cidr:\n"
                    "          - 10.9.0.0/16\n"
                    "      direct:\n"
                    "          - '*.Example.com'\n"
                    "    - direct:\n"
                    "          - keep.org\n";
  auto r = Applied(doc, "direct", {}, {"BAD ENTRY.com", "10.0.0.0/8", "example.com"});
  EXPECT_TRUE(r.Changed);
  // The first entry had nothing but the emptied list and goes; the second loses `direct` but keeps
  // `via` and `cidr`.
  EXPECT_EQ(r.Bytes, std::string(kBase) +
                         "egress:\n"
                         "    - name: lab\n"
                         "      socks5: 127.0.0.1:1081\n"
                         "rules:\n"
                         "    - via: lab\n"
                         "      cidr:\n"
                         "          - 10.9.0.0/16\n"
                         "    - direct:\n"
                         "          - keep.org\n");
}

}  // namespace
}  // namespace qv::policy
