/*
 * Checks how transport links and a table of resolved host addresses turn into endpoints of
 * address, protocol and port. The first three tests call the pure function on a Config built in
 * memory and compare the entire result, order included. The fourth writes a configuration file and
 * goes through bypass::WireBypass, where an edit of the file followed by Refresh has to reach the
 * store's plan. The last covers the guard remover's success result.
 */
#include "core/routermode/routermode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::routermode {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
base::IPAddr A(const char* s) {
  return *base::IPAddr::Parse(s);
}

// Keeps the order of eps, so comparing two flattened lists also checks sorting and duplicates.
std::vector<std::tuple<std::string, std::string, int>> Flat(const std::vector<gateway::ServerEndpoint>& eps) {
  std::vector<std::tuple<std::string, std::string, int>> out;
  for (const auto& e : eps) out.emplace_back(e.Addr, e.Proto, e.Port);
  return out;
}

TEST(RouterServerEndpoints, ProtocolsFollowTheLinkKind) {
  // host is the key put into the server table and must equal the host the link yields; want is the
  // complete list in its sorted order.
  struct Case {
    const char* link;
    const char* host;
    std::vector<std::tuple<std::string, std::string, int>> want;
  };
  const Case cases[] = {
      {"ss://aes-128-gcm:pw@203.0.113.7:8388", "203.0.113.7",
       {{"203.0.113.7", "tcp", 8388}, {"203.0.113.7", "udp", 8388}}},
      {"hy2://pw@hy.example:443", "hy.example", {{"198.51.100.4", "udp", 443}}},
      {"hysteria2://pw@hy.example:443", "hy.example", {{"198.51.100.4", "udp", 443}}},
      {"vless://id@v.example:443?security=reality", "v.example", {{"198.51.100.4", "tcp", 443}}},
      {"trojan://pw@t.example:8443", "t.example", {{"198.51.100.4", "tcp", 8443}}},
      // Not in the prefix table, so a brook link: both protocols.
      {"brook://server?server=b.example%3A9999&password=x", "b.example",
       {{"198.51.100.4", "tcp", 9999}, {"198.51.100.4", "udp", 9999}}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Transports = {c.link};
    // A literal address needs a table entry like a name does, because a host without one gives no
    // endpoint. It maps to itself here, and the named hosts map to 198.51.100.4.
    bypass::ServerTable table{{c.host, {std::string(c.host) == "203.0.113.7" ? A("203.0.113.7") : A("198.51.100.4")}}};
    auto got = Flat(RouterServerEndpoints(cfg, table));
    EXPECT_EQ(got, c.want) << c.link;
  }
}

TEST(RouterServerEndpoints, AddressesNumericDedupedAndIPv4Only) {
  config::Config cfg;
  cfg.Servers = {{"a", "trojan://pw@a.example:443", "hy2://pw@a.example:443"},
                 {"b", "trojan://pw@b.example:443", ""},
                 {"dup", "trojan://pw@a.example:443", ""},
                 {"six", "trojan://pw@six.example:443", ""},
                 {"missing", "trojan://pw@nowhere.example:443", ""}};
  // Only "a" is current, yet the endpoint of "b" is expected too: the list covers the servers that
  // are not selected as well.
  cfg.Current = "a";
  bypass::ServerTable table{
      {"a.example", {A("10.0.0.10"), A("::ffff:10.0.0.3")}},
      {"b.example", {A("10.0.0.2"), A("2001:db8::1")}},
      {"six.example", {A("2001:db8::2")}},
  };
  auto got = Flat(RouterServerEndpoints(cfg, table));
  std::vector<std::tuple<std::string, std::string, int>> want{
      {"10.0.0.2", "tcp", 443},
      {"10.0.0.3", "tcp", 443},
      {"10.0.0.3", "udp", 443},
      {"10.0.0.10", "tcp", 443},
      {"10.0.0.10", "udp", 443},
  };
  EXPECT_EQ(got, want);
}

TEST(RouterServerEndpoints, PortsAscendForOneAddressAndProtocol) {
  config::Config cfg;
  // The higher port comes first so that input order cannot pass for sorting. The link without a
  // host is expected to add nothing.
  cfg.Transports = {"trojan://pw@s.example:8443", "trojan://pw@s.example:443", "trojan://pw@:1"};
  bypass::ServerTable table{{"s.example", {A("192.0.2.1")}}};
  auto got = Flat(RouterServerEndpoints(cfg, table));
  std::vector<std::tuple<std::string, std::string, int>> want{{"192.0.2.1", "tcp", 443},
                                                              {"192.0.2.1", "tcp", 8443}};
  EXPECT_EQ(got, want);
}

// The refresher keeps the endpoints beside the bypass, and a change of them alone (a server
// that moved to another port on the same address) counts as a change.
TEST(RouterServerEndpoints, AChangeOfEndpointsIsAChangeOfTheBypass) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/qv-routermode-XXXXXX";
  const std::string dir = mkdtemp(tmpl), path = dir + "/config.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next Refresh reads it.
  auto write = [&](int port) {
    std::ofstream(path) << "servers:\n  - name: a\n    link: \"ss://aes-128-gcm:pw@203.0.113.7:" << port
                        << "\"\ncurrent: a\n";
  };
  write(8388);
  const bypass::ServerTable startup{{"203.0.113.7", {A("203.0.113.7")}}};
  auto w = bypass::WireBypass(path, true, startup, {}, {}, {}, "", RouterServerEndpoints);
  auto changed = w.Refresh(base::Context::Background(), {});
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_TRUE(*changed);  // the store started without endpoints
  EXPECT_EQ(Flat(w.Store->RouterPlan().RouterEndpoints),
            (std::vector<std::tuple<std::string, std::string, int>>{{"203.0.113.7", "tcp", 8388},
                                                                    {"203.0.113.7", "udp", 8388}}));
  // Nothing was edited in between, so the flag must be false: it reports a difference, not that a
  // refresh ran.
  changed = w.Refresh(base::Context::Background(), {});
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  write(9000);
  changed = w.Refresh(base::Context::Background(), {});
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(w.Store->CIDRs(), std::vector<std::string>{"203.0.113.7/32"});
  EXPECT_EQ(w.Store->RouterPlan().RouterEndpoints.front().Port, 9000);

  // Outside router mode no endpoints are kept.
  auto host = bypass::WireBypass(path, false, startup, {}, {}, {}, "", RouterServerEndpoints);
  ASSERT_TRUE(host.Refresh(base::Context::Background(), {}).ok());
  EXPECT_TRUE(host.Store->RouterPlan().RouterEndpoints.empty());
  std::filesystem::remove_all(dir);
}

TEST(RemoveRouterGuard, NothingToRemove) {
  // An Error tests true when it holds a failure, so false means success.
  EXPECT_FALSE(RemoveRouterGuard());
}

}  // namespace
}  // namespace qv::routermode
