/*
 * Checks the rule edits against real files: a test puts a config in place, makes a call and
 * compares the resulting text, or a Stamp taken before and after. Equal stamps mean the file was
 * not replaced, which a comparison of text alone could not show. EditRules must leave the file
 * alone when it refuses or has nothing to change, whereas ApplyGroup rewrites it even when
 * enabling adds nothing. The expected texts also fix the order, quoting and place of new lists, so
 * a change in how the document is emitted shows up here too.
 */
#include "core/setup/rules.h"

#include "core/setup/edit_fixture_test.h"
#include "core/setup/setup_internal.h"
#include "model/policy/policy.h"

namespace qv::setup {
namespace {

using RulesTest = ConfigFileTest;

TEST(RulePattern, ValidateGivesTheStoredFormAndPlainErrors) {
  EXPECT_EQ(ValidateRulePattern(" *.Example.ORG. ").value_or(""), "*.example.org");
  EXPECT_EQ(ValidateRulePattern("10.1.2.3/8").value_or(""), "10.1.2.3/8");
  auto bad = ValidateRulePattern("localhost");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "rule \"localhost\" is neither a domain, a *.domain, nor an IP/CIDR");
  EXPECT_FALSE(base::Is(bad.error(), policy::ErrInvalidRulePattern));
  EXPECT_FALSE(validateKind("proxy"));
  EXPECT_EQ(validateKind("Direct").Message(), "a rule kind must be direct or proxy, got \"Direct\"");
}

// Listing does not normalize or drop duplicates: the space and capital in ' A.com' survive and
// b.com appears twice. An entry without either list adds nothing, and a nested list inside direct
// still takes a place, as an empty text.
TEST_F(RulesTest, ListRulesAsStoredInFileOrder) {
  Put(kServer +
      "rules:\n    - direct: [b.com, ' A.com']\n      proxy: [p.org]\n    - via: lab\n      cidr: "
      "[10.0.0.0/8]\n"
      "    - direct:\n          - b.com\n          - [nested]\n");
  auto l = ListRules(path_);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->Direct, (std::vector<std::string>{"b.com", " A.com", "b.com", ""}));
  EXPECT_EQ(l->Proxy, (std::vector<std::string>{"p.org"}));

  // Rules that are missing, a mapping or null count as no rules, not as an error.
  for (const char* doc : {"server: x\n", "server: x\nrules: {a: b}\n", "server: x\nrules:\n"}) {
    Put(doc);
    l = ListRules(path_);
    ASSERT_TRUE(l.ok()) << doc;
    EXPECT_TRUE(l->Direct.empty() && l->Proxy.empty()) << doc;
  }
  // A top-level sequence is valid YAML, but it has no keys to look up, so loading refuses it.
  Put("- a\n- b\n");
  EXPECT_EQ(ListRules(path_).error().Message(), "the config " + path_ + " is not a YAML mapping");
}

TEST_F(RulesTest, EditRulesRefusalsAndNoOpsLeaveTheFileAlone) {
  Put(kServer + "rules:\n    - proxy:\n          - example.com\n      direct:\n          - keep.net\n");
  // This one stamp serves the calls on path_ below: if any of them wrote the file, the comparison
  // after the no-op edit would fail.
  Stamp before = Take();

  // The proxy rule example.com also covers a.example.com and is consulted first, so the direct
  // rule would have no effect and is refused.
  auto r = EditRules(path_, "direct", {"a.example.com"}, {}, false);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(
      r.Error.Message(),
      "rule is already covered by the opposite mode: direct rule \"a.example.com\" can never take effect "
      "because the proxy rule \"example.com\" already covers it, and qv consults proxy rules before direct "
      "ones (there is no most-specific-wins). Remove or narrow that proxy rule first: qv proxy rm "
      "example.com");
  EXPECT_TRUE(base::Is(r.Error, policy::ErrRuleCovered));
  // The typed error must stay reachable through the wrapping, since it carries the covering
  // pattern as data and not only in the message.
  ASSERT_NE(base::As<policy::CoveredError>(r.Error), nullptr);
  EXPECT_EQ(base::As<policy::CoveredError>(r.Error)->Covering, "example.com");

  r = EditRules(path_, "proxy", {"localhost"}, {}, false);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Error.Message(),
            "invalid rule pattern: rule \"localhost\" is neither a domain, a *.domain, nor an IP/CIDR");
  EXPECT_TRUE(base::Is(r.Error, policy::ErrInvalidRulePattern));

  // allowRisk is false here, so a risky direct pattern is refused with its own error kind.
  r = EditRules(path_, "direct", {"x.github.io"}, {}, false);
  EXPECT_TRUE(base::Is(r.Error, policy::ErrRiskyDirectRule));

  // "KEEP.net." normalizes to keep.net, which is already listed, and absent.org is not there to
  // remove. Neither is an error, and with nothing changed no write happens.
  r = EditRules(path_, "direct", {"KEEP.net."}, {"absent.org"}, false);
  EXPECT_FALSE(r.Changed);
  EXPECT_FALSE(r.Error);
  EXPECT_TRUE(Take() == before);

  r = EditRules(dir_ + "/missing.yaml", "direct", {"a.com"}, {}, false);
  EXPECT_FALSE(r.Changed);
  // Only the start of the message is compared, because the rest is the cause reported by the
  // system.
  EXPECT_EQ(r.Error.Message().rfind("reading the config " + dir_ + "/missing.yaml: ", 0), 0u)
      << r.Error.Message();
}

TEST_F(RulesTest, EditRulesMovesAndWrites) {
  Put(kServer +
      "# my rules\nrules:\n    - proxy:\n          - example.com # was proxied\n          - other.org\n");
  // Adding a pattern to one mode takes it out of the other: example.com leaves proxy together with
  // its trailing comment, and the new direct list is created in the same entry. The comment above
  // rules belongs to untouched text and stays.
  auto r = EditRules(path_, "direct", {"Example.com"}, {}, false);
  EXPECT_TRUE(r.Changed);
  EXPECT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(Get(), kServer +
                       "# my rules\n"
                       "rules:\n"
                       "    - proxy:\n"
                       "          - other.org\n"
                       "      direct:\n"
                       "          - example.com\n");
  // The write replaces the file, so the mode must come out as 0600 whatever the earlier file had.
  struct stat st {};
  stat(path_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RulesTest, ApplyGroupChecksBeforeReading) {
  // An empty group succeeds before the file is opened; otherwise the absent path would give a
  // reading error.
  EXPECT_FALSE(ApplyGroup(dir_ + "/absent.yaml", "direct", {}, true));
  EXPECT_EQ(ApplyGroup(path_, "both", {"a.com"}, true).Message(),
            "a rule kind must be direct or proxy, got \"both\"");
  Put(kServer);
  Stamp before = Take();
  // One bad pattern refuses the whole group, so the valid *.ok.com before it is not written
  // either.
  EXPECT_EQ(ApplyGroup(path_, "direct", {"*.ok.com", "exa mple.com"}, true).Message(),
            "rule \"exa mple.com\" contains whitespace or quotes — a domain has neither");
  EXPECT_TRUE(Take() == before);
}

TEST_F(RulesTest, ApplyGroupEnableQuotesAndAppends) {
  Put(kServer + "global: true\n");
  // The first and third patterns share one normal form, so only one is stored. It needs quotes
  // because a plain YAML scalar cannot begin with *, which marks an alias.
  ASSERT_FALSE(ApplyGroup(path_, "direct", {"*.Example.com", "steam.example.net", "*.example.com"}, true));
  const std::string once = kServer +
                           "global: true\n"
                           "rules:\n"
                           "    - direct:\n"
                           "          - '*.example.com'\n"
                           "          - steam.example.net\n";
  EXPECT_EQ(Get(), once);

  // Enabling again adds nothing but still rewrites the file.
  Stamp first = Take();
  ASSERT_FALSE(ApplyGroup(path_, "direct", {"*.example.com", "steam.example.net"}, true));
  Stamp second = Take();
  EXPECT_EQ(second.bytes, once);
  // The text is the same but the inode differs, because a write renames a new file into place.
  EXPECT_NE(second.ino, first.ino);

  // Only the first list of the kind counts as present; proxy lists and other entries play no part.
  Put(kServer +
      "rules: oops\n"
      "extra: 1\n");
  // A rules value that is not a sequence is replaced by a new one at the end of the mapping, hence
  // after extra.
  ASSERT_FALSE(ApplyGroup(path_, "direct", {"*.a.com"}, true));
  EXPECT_EQ(Get(), kServer + "extra: 1\nrules:\n    - direct:\n          - '*.a.com'\n");

  Put(kServer +
      "rules:\n"
      "    - proxy:\n"
      "          - '*.example.org'\n"
      "    - direct:\n"
      "          - '*.Example.org'\n"
      "          - example.org\n"
      "    - direct:\n"
      "          - '*.b.org'\n");
  // '*.Example.org' in the first direct list counts as present despite its capital and keeps its
  // spelling. '*.b.org' stands only in the second direct list, so it is still appended to the
  // first.
  ASSERT_FALSE(ApplyGroup(path_, "direct", {"*.example.org", "*.b.org"}, true));
  EXPECT_EQ(Get(), kServer +
                       "rules:\n"
                       "    - proxy:\n"
                       "          - '*.example.org'\n"
                       "    - direct:\n"
                       "          - '*.Example.org'\n"
                       "          - example.org\n"
                       "          - '*.b.org'\n"
                       "    - direct:\n"
                       "          - '*.b.org'\n");
}

TEST_F(RulesTest, ApplyGroupDisableRemovesEverywhereAndKeepsEmptiedLists) {
  Put(kServer +
      "rules:\n"
      "    - direct:\n"
      "          - ' *.Example.org '\n"
      "    - direct:\n"
      "          - keep.org\n"
      "          - '*.example.org'\n"
      "          - retired.example.net\n"
      "      proxy:\n"
      "          - '*.example.org'\n");
  // Stored patterns are compared in normal form, so ' *.Example.org ' matches despite its spaces
  // and capital. The emptied list stays as [], and the same pattern under proxy is not touched.
  ASSERT_FALSE(ApplyGroup(path_, "direct", {"*.example.org", "retired.example.net"}, false));
  EXPECT_EQ(Get(), kServer +
                       "rules:\n"
                       "    - direct: []\n"
                       "    - direct:\n"
                       "          - keep.org\n"
                       "      proxy:\n"
                       "          - '*.example.org'\n");

  Put(kServer + "rules: {}\n");
  Stamp before = Take();
  // Without a rules sequence there is nothing to disable: the call succeeds and leaves the file as
  // it was.
  ASSERT_FALSE(ApplyGroup(path_, "direct", {"*.example.org"}, false));
  EXPECT_TRUE(Take() == before);
}

}  // namespace
}  // namespace qv::setup
