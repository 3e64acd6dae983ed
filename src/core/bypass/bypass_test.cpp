/*
 * Checks the bypass from link selection through resolution to refreshes of a live store. The plain
 * tests call the functions directly with a table-driven resolver that counts its questions. The
 * fixture writes a real configuration file to a temporary directory, wires a store to it and then
 * edits the file or the resolver's table between refreshes. Log capture lets the tests confirm
 * skipped servers, kept addresses and discarded answers, which do not appear as errors.
 */
#include "core/bypass/bypass.h"
#include "core/bypass/bypass_internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"

namespace qv::bypass {
namespace {

using base::IPAddr;

// Dereferences the parse result unchecked, so it must be given a valid address literal.
IPAddr IP(const char* s) {
  return *IPAddr::Parse(s);
}

// A resolver from a table; every question is counted.
struct Names {
  std::map<std::string, std::vector<IPAddr>> table;
  // Stays empty when no lookup was made, which is how the literal-host test proves that the
  // resolver was not consulted.
  std::map<std::string, int> asked;
  // The returned function points back to this object, which must therefore outlive it; later edits
  // to the table take effect at the next question.
  LookupFunc Lookup() {
    return [this](const std::string& host) {
      ++asked[host];
      auto it = table.find(host);
      return it == table.end() ? std::vector<IPAddr>{} : it->second;
    };
  }
  // Unlike Lookup, an unknown host is an error here, as with a resolver that reports a missing
  // name. The refresher has to turn that into an unresolved host.
  ResolveAllFunc ResolveAll() {
    return [this](const base::Context&, const std::string& host) -> base::Result<std::vector<IPAddr>> {
      ++asked[host];
      auto it = table.find(host);
      if (it == table.end()) return base::New("no such host");
      return it->second;
    };
  }
};

// Servers a and c share a host but differ in port, which exercises the one-lookup-per-host rule; a
// also has a UDP link on a second host.
config::Config Servers() {
  config::Config c;
  c.Servers = {{"a", "trojan://pw@a.example:443", "trojan://pw@a-udp.example:443"},
               {"b", "trojan://pw@b.example:443", ""},
               {"c", "trojan://pw@a.example:8443", ""}};
  c.Current = "a";
  return c;
}

std::vector<std::string> Texts(const std::vector<IPAddr>& l) {
  std::vector<std::string> out;
  for (const auto& a : l) out.push_back(a.String());
  return out;
}

// Server c stays optional although it shares its host with the current server, because the
// required mark belongs to the link and not to the host.
TEST(BypassLinks, TheCurrentServersLinksAreRequiredAndTheRestAreNot) {
  EXPECT_EQ(BypassLinks(Servers()), (std::vector<BypassLink>{{"trojan://pw@a.example:443", true},
                                                             {"trojan://pw@a-udp.example:443", true},
                                                             {"trojan://pw@b.example:443", false},
                                                             {"trojan://pw@a.example:8443", false}}));
  config::Config t;
  t.Transports = {"trojan://pw@t1.example:443", "trojan://pw@t2.example:443"};
  t.UDP.Transport = "trojan://pw@u.example:443";
  t.UDP.Mode = "proxy";
  EXPECT_EQ(BypassLinks(t), (std::vector<BypassLink>{{"trojan://pw@t1.example:443", true},
                                                     {"trojan://pw@t2.example:443", true},
                                                     {"trojan://pw@u.example:443", true}}));
  // In a mode other than "proxy" the UDP transport link is left out, so two links remain of the
  // three.
  t.UDP.Mode = "direct-realtime";
  EXPECT_EQ(BypassLinks(t).size(), 2u);
}

TEST(BypassLinks, InUseLinksBecomeRequiredOrAreAppendedOnce) {
  const std::vector<BypassLink> links = {{"x", false}, {"y", true}, {"z", false}};
  EXPECT_EQ(unionRequired(links, {}), links);
  // z is already listed and becomes required, the empty text is ignored, and w is appended once
  // although given twice. y keeps the mark it had.
  EXPECT_EQ(unionRequired(links, {"z", "", "w", "w"}),
            (std::vector<BypassLink>{{"x", false}, {"y", true}, {"z", true}, {"w", true}}));
}

TEST(Resolution, OneAnswerPerHostAndOnlyTheRequiredMayFail) {
  Names n;
  // b.example is missing from the table on purpose: it belongs to an optional server, so its
  // failure should be logged and not returned.
  n.table = {{"a.example", {IP("203.0.113.1"), IP("2001:db8::1")}}, {"a-udp.example", {IP("203.0.113.2")}}};
  base::LogCaptureStart();
  auto r = ResolveServerBypassWith(Servers(), n.Lookup());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The addresses follow link order: two from a.example, then one from a-udp.example. Server c
  // adds nothing because its host is already in the table.
  EXPECT_EQ(Texts(r->Addrs), (std::vector<std::string>{"203.0.113.1", "2001:db8::1", "203.0.113.2"}));
  EXPECT_EQ(r->Servers.size(), 2u);
  EXPECT_EQ(n.asked["a.example"], 1);  // servers a and c share the host
  EXPECT_NE(
      base::LogCaptureTake().find(
          "skipping a server bypass (it is not the selected one and cannot be switched to right now): the "
          "transport server \"b.example\" could not be resolved to an IP (the bypass needs one, or the "
          "tunnel "
          "loops back on itself)"),
      std::string::npos);

  // The UDP link of the current server is required just like its main link, so losing this host
  // fails the whole resolution.
  n.table.erase("a-udp.example");
  r = ResolveServerBypassWith(Servers(), n.Lookup());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().Message(),
      "the transport server \"a-udp.example\" could not be resolved to an IP (the bypass needs one, or the "
      "tunnel loops back on itself)");

  config::Config bad;
  // A link with an empty host fails in host extraction, before any lookup, and so carries the
  // other error prefix.
  bad.Transports = {"trojan://pw@:443"};
  r = ResolveServerBypassWith(bad, n.Lookup());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("getting the transport server: ", 0), 0u) << r.error().Message();

  config::Config none = Servers();
  // With no current server all links are optional. Each failure is skipped, and the error comes
  // from the final check for an empty address list.
  none.Current = "";
  // This lookup finds nothing for any host, so no link can supply an address.
  r = ResolveServerBypassWith(none, [](const std::string&) { return std::vector<IPAddr>{}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no transport server IP could be resolved (the bypass needs one)");
}

TEST(Resolution, LiteralHostsAreUsedWithoutALookup) {
  config::Config c;
  c.Transports = {"ss://aes-128-gcm:pw@127.0.0.1:8388", "trojan://pw@[2001:db8::9]:443"};
  Names n;
  auto r = ResolveServerBypassWith(c, n.Lookup());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Texts(r->Addrs), (std::vector<std::string>{"127.0.0.1", "2001:db8::9"}));
  EXPECT_TRUE(n.asked.empty());
  // A literal returns before getaddrinfo is called, so this check needs no network.
  EXPECT_EQ(SystemLookup("192.0.2.7"), std::vector<IPAddr>{IP("192.0.2.7")});
}

TEST(Resolution, TheGuardiansListIsIPv4Only) {
  config::Config c;
  c.Transports = {"trojan://pw@six.example:443", "trojan://pw@both.example:443"};
  Names n;
  // The mapped address must come out as plain IPv4, while both real IPv6 addresses drop out of the
  // list.
  n.table = {{"six.example", {IP("2001:db8::1")}},
             {"both.example", {IP("::ffff:203.0.113.5"), IP("2001:db8::2")}}};
  auto l = ConfiguredServerBypass(c, n.Lookup());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(*l, std::vector<std::string>{"203.0.113.5/32"});
  // The server does resolve, so the call succeeds; the list is empty because its one address is
  // IPv6.
  c.Transports = {"trojan://pw@six.example:443"};
  l = ConfiguredServerBypass(c, n.Lookup());
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
}

TEST(Helpers, FlattenSortsAndSetsCompareWithCounts) {
  ServerTable t = {{"x", {IP("2001:db8::1"), IP("::ffff:192.0.2.9")}},
                   {"y", {IP("192.0.2.9"), IP("10.0.0.1")}}};
  EXPECT_EQ(Texts(flattenServerAddrs(t)), (std::vector<std::string>{"10.0.0.1", "192.0.2.9", "2001:db8::1"}));
  EXPECT_TRUE(equalStringSets({"a", "b", "a"}, {"a", "a", "b"}));
  // Both lists have three entries and the same distinct values, so telling them apart depends on
  // the counts.
  EXPECT_FALSE(equalStringSets({"a", "b", "b"}, {"a", "a", "b"}));
  EXPECT_FALSE(equalStringSets({"a"}, {"a", "a"}));
}

TEST(Helpers, ResolveAllTriesTheFullAnswerThenTheSingleOne) {
  int calls = 0;
  Resolver r;
  // An empty answer without an error is what makes resolveAll go on to the single lookup; an error
  // here would end it.
  r.ResolveAll = [&](const base::Context&, const std::string&) -> base::Result<std::vector<IPAddr>> {
    ++calls;
    return std::vector<IPAddr>{};
  };
  r.Resolve = [&](const base::Context&, const std::string& h) -> base::Result<IPAddr> {
    ++calls;
    if (h == "bad.example") return base::New("DoH resolution failed, Status=3");
    return IP("::ffff:192.0.2.4");
  };
  auto f = resolveAll(r);
  auto ctx = base::Context::Background();
  EXPECT_EQ(Texts(*f(ctx, "[2001:db8::5]")), std::vector<std::string>{"2001:db8::5"});
  // A bracketed literal must be answered without calling either callback.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Texts(*f(ctx, "ok.example")), std::vector<std::string>{"192.0.2.4"});
  // The single lookup's error reaches the caller with its text unchanged.
  EXPECT_EQ(f(ctx, "bad.example").error().Message(), "DoH resolution failed, Status=3");
}

// Holds the configuration file, the resolver's table and the last static address table handed out.
// The wired functions refer to members of the fixture, so they must not be called after the test
// ends.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // dir_ is read from it afterwards.
    char tmpl[] = "/tmp/qv-bypass-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.yaml";
    Write("a");
    names_.table = {{"a.example", {IP("203.0.113.1")}}, {"b.example", {IP("203.0.113.2")}}};
    base::LogCaptureStart();
  }
  void TearDown() override {
    (void)base::LogCaptureTake();
    std::filesystem::remove_all(dir_);
  }
  // Overwrites the file, so it can be called again to switch the current server. The hosts part
  // has one override for a server, written with other letter case and a trailing dot, and one for
  // an ordinary name.
  void Write(const std::string& current) {
    std::ofstream(path_) << "servers:\n"
                         << "  - name: a\n    link: \"trojan://pw@a.example:443\"\n"
                         << "  - name: b\n    link: \"trojan://pw@b.example:443\"\n"
                         << "current: " << current << "\n"
                         << "hosts:\n  B.example.: 192.0.2.50\n  nas.lan: 192.168.1.10\n";
  }
  // The start-up table matches what names_ answers at first, so an immediate refresh finds nothing
  // new. One of the extra ranges repeats a server's prefix to test that it is dropped.
  WiredBypass Wire(std::string fake = "") {
    Resolver r;
    r.ResolveAll = names_.ResolveAll();
    return WireBypass(
        path_, false, {{"a.example", {IP("203.0.113.1")}}, {"b.example", {IP("203.0.113.2")}}},
        [] {
          return std::vector<std::string>{"100.64.0.0/10", "203.0.113.1/32"};
        },
        r, [this](const std::map<std::string, std::vector<IPAddr>>& m) { static_ = m; }, fake);
  }
  // Server a counts as in use unless a test says otherwise, which leaves b free to keep its old
  // addresses.
  base::Result<bool> Run(WiredBypass& w, std::vector<std::string> inUse = {"trojan://pw@a.example:443"}) {
    return w.Refresh(base::Context::Background(), inUse);
  }

  std::string dir_, path_;
  Names names_;
  // Assigned by the static address callback; a test clears it to find out whether a later refresh
  // called back.
  std::map<std::string, std::vector<IPAddr>> static_;
};

TEST_F(Refresh, TheStoreStartsFromTheStartupTableAndFollowsAMovedServer) {
  auto w = Wire();
  EXPECT_EQ(w.Store->CIDRs(),
            (std::vector<std::string>{"203.0.113.1/32", "203.0.113.2/32", "100.64.0.0/10"}));
  EXPECT_TRUE(w.Store->IsServer(IP("::ffff:203.0.113.2")));
  EXPECT_FALSE(w.Store->IsServer(IP("203.0.113.3")));

  // The same addresses again: no change. The hosts override of a server's own name is ignored.
  auto changed = Run(w);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_FALSE(*changed);
  EXPECT_NE(base::LogCaptureTake().find("hosts_override_ignored host=b.example reason=transport_server"),
            std::string::npos);
  EXPECT_EQ(Texts(static_["b.example"]), std::vector<std::string>{"203.0.113.2"});
  EXPECT_EQ(Texts(static_["nas.lan"]), std::vector<std::string>{"192.168.1.10"});

  // b moves to a new IPv4 address and gains an IPv6 one, so its old prefix must vanish and two new
  // ones appear ahead of the extra range.
  names_.table["b.example"] = {IP("203.0.113.9"), IP("2001:db8::9")};
  changed = Run(w);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(w.Store->CIDRs(), (std::vector<std::string>{"203.0.113.1/32", "203.0.113.9/32", "2001:db8::9/128",
                                                        "100.64.0.0/10"}));
  // The runtime list reads the refreshed store and leaves out both the IPv6 address and the extra
  // range.
  EXPECT_EQ(w.RuntimeIPv4(), (std::vector<std::string>{"203.0.113.1/32", "203.0.113.9/32"}));
}

TEST_F(Refresh, AServerNotInUseKeepsItsLastAddressesAndOneInUseThatFailsChangesNothing) {
  auto w = Wire();
  names_.table.erase("b.example");
  auto changed = Run(w);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_FALSE(*changed);
  EXPECT_NE(base::LogCaptureTake().find(
                "bypass refresh: \"b.example\" did not resolve this round, so the previously "
                "resolved address is kept (dropping out of the bypass would loop the tunnel)"),
            std::string::npos);
  EXPECT_TRUE(w.Store->IsServer(IP("203.0.113.2")));

  // b is the one in use now: a failure fails the refresh and leaves the store as it was.
  const auto before = w.Store->CIDRs();
  // Emptied so that the last check can show the callback did not run during the failed refresh.
  static_.clear();
  // Marking b as in use makes its link required and also bars the fallback to its stored address,
  // although that address is still there.
  changed = Run(w, {"trojan://pw@b.example:443"});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Message(),
            "the transport server \"b.example\" could not be resolved to an IP (the bypass needs one, or the "
            "tunnel "
            "loops back on itself)");
  EXPECT_EQ(w.Store->CIDRs(), before);
  EXPECT_TRUE(static_.empty());
}

TEST_F(Refresh, AnswersFromTheFakeIPRangeNeverEnterTheBypass) {
  auto w = Wire();  // the configuration's default range, 198.18.0.0/15
  // The first address is discarded and the second is kept, which equals the start-up state, so the
  // refresh reports no change.
  names_.table["b.example"] = {IP("198.18.0.7"), IP("203.0.113.2")};
  auto changed = Run(w);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_NE(
      base::LogCaptureTake().find("bypass refresh discarded a fake-IP answer host=b.example addr=198.18.0.7 "
                                  "(the resolver was pointing at qv itself)"),
      std::string::npos);
  EXPECT_FALSE(w.Store->IsServer(IP("198.18.0.7")));

  auto given = Wire("10.99.0.0/16");  // a given range wins over the configuration's
  names_.table["b.example"] = {IP("10.99.0.7"), IP("198.18.0.7")};
  ASSERT_TRUE(Run(given).ok());
  EXPECT_FALSE(given.Store->IsServer(IP("10.99.0.7")));
  EXPECT_TRUE(given.Store->IsServer(IP("198.18.0.7")));
}

TEST_F(Refresh, AConfigThatCannotBeReadLeavesTheStoreAlone) {
  auto w = Wire();
  const auto before = w.Store->CIDRs();
  // The unclosed list is a YAML syntax error: the file can be read but not parsed. Removing the
  // file below tests the read failure, which carries the same prefix.
  std::ofstream(path_) << "servers: [\n";
  auto r = Run(w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("re-reading the config: ", 0), 0u) << r.error().Message();
  std::filesystem::remove(path_);
  r = Run(w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("re-reading the config: ", 0), 0u) << r.error().Message();
  // Neither failure may have touched the store, so one comparison after both is enough.
  EXPECT_EQ(w.Store->CIDRs(), before);

  // An empty path is rejected before the resolver or the store is used, so wiring with absent
  // callbacks and an empty table is enough here.
  auto nopath = WireBypass("", false, {}, nullptr, {}, nullptr, "");
  r = nopath.Refresh(base::Context::Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "the config path is unknown, so the bypass cannot be refreshed");
}

}  // namespace
}  // namespace qv::bypass
