/*
 * Drives the Dialer through its public calls and compares, line by line and in order, what it asks
 * of its collaborators. One Journal plays the counter, the app recorder and the resolver, and the
 * Recording dialers write to it too, so counting, recording, lookups and dials share a single
 * sequence. A Rig rebuilds the Dialer when a test changes an option or dependency and replays the
 * setters on it. The DialerTest fixture wires these together, runs each dial to its end on its own
 * io_context and lets the dials land on a loopback echo server.
 */
#include "outbound/dialer/dialer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/neterr.h"
#include "outbound/netconn/run_sync.h"
#include "outbound/socks5/socks5.h"
#include "outbound/splitdns/splitdns.h"
#include "support/testpeers.h"

// Debug lines are switched on once, before anything reads the switch.
static const int debug_on = setenv("QV_DEBUG", "1", 1);

namespace qv::dialer {
namespace {

using route::Meta;

// Dereferences the parse result unchecked, so the text must be a valid literal address.
base::IPAddr IP(std::string_view s) {
  return *base::IPAddr::Parse(s);
}
// Only a view: the characters behind s must outlive the span. The callers pass string literals.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every call the dialer makes on its collaborators, in one ordered log.
struct Journal : DecisionCounter, AppRecorder, Resolver {
  std::mutex mu;  // guards lines, next, names
  std::vector<std::string> lines;
  // The last id handed out. Record increments before it returns, so the first id is 1 and 0, which
  // means not recorded, is not used.
  uint64_t next = 0;
  std::map<std::string, std::string> names;  // resolver answers

  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  // Empties the log but leaves next alone, so ids go on counting through a test: the second
  // connection closes as "ConnClosed 2" even after the first one's lines were taken.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  void Blocked() override { Add("Blocked"); }
  void Direct() override { Add("Direct"); }
  void DirectFailed() override { Add("DirectFailed"); }
  void Proxy() override { Add("Proxy"); }
  void ProxyFailed() override { Add("ProxyFailed"); }
  void UDPBlocked() override { Add("UDPBlocked"); }
  void RuleAttempt(std::string_view s, std::string_view r) override {
    Add("RuleAttempt " + std::string(s) + " " + std::string(r));
  }
  void RuleFailure(std::string_view s, std::string_view r, std::string_view k) override {
    Add("RuleFailure " + std::string(s) + " " + std::string(r) + " " + std::string(k));
  }
  uint64_t Record(uint16_t port, bool udp, std::string_view path, std::string_view source,
                  std::string_view rule, std::string_view dest) override {
    std::lock_guard lk(mu);
    lines.push_back(
        base::Sprintf("Record %d %s %s %s %s %s", port, udp ? "udp" : "tcp", path, source, rule, dest));
    return ++next;
  }
  void ConnClosed(uint64_t id) override { Add("ConnClosed " + std::to_string(id)); }
  // The lookup is logged before the answer is known, so a failed one shows in the sequence too. A
  // host absent from names gives a no-such-host error, which the Dialer counts as dns_nxdomain.
  asio::awaitable<base::Result<base::IPAddr>> Resolve(base::Context, std::string host) override {
    Add("Resolve " + host);
    std::string ans;
    {
      std::lock_guard lk(mu);
      auto it = names.find(host);
      if (it == names.end()) co_return netconn::DNSErr("no such host", host, "", true);
      ans = it->second;
    }
    co_return *base::IPAddr::Parse(ans);
  }
};

// A dialer that notes what it was asked and opens a real connection somewhere else
// on loopback (or fails with a set error), so no test reaches an address it did not make.
struct Recording : ContextDialer {
  // j is kept as a raw pointer, so the Journal must outlive this dialer; the fixture declares the
  // journal before its Recordings and so destroys it after them.
  Recording(std::string n, Journal* j, std::string tcp, std::string udp)
      : name(std::move(n)), journal(j), tcp_to(std::move(tcp)), udp_to(std::move(udp)) {}
  std::string name;
  Journal* journal;
  // The real targets, which can differ from the address that is logged. A test may change them
  // between dials without causing a new Dialer to be built, since the Dialer holds this same
  // object.
  std::string tcp_to, udp_to;
  // While set, a dial is still logged but returns this error without opening a socket.
  base::Error fail;
  netconn::NetDialer real{std::chrono::seconds(2)};
  asio::awaitable<base::Result<ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                     std::string address) override {
    journal->Add("dial " + name + " " + network + " " + address);
    if (fail) co_return fail;
    co_return co_await real.DialContext(ctx, network, network == "udp" ? udp_to : tcp_to);
  }
};

// The rule lists of a test router. Designated initializers must follow the declaration order, so
// moving a field here breaks the tests that name several of them. An egress pair is the egress
// name followed by its address range.
struct RouterSpec {
  std::vector<std::string> user_direct, user_proxy, china_domain, user_direct_ip, china_cidr;
  std::vector<std::pair<std::string, std::string>> egress;
};

// Installs each domain and address set even when its list is empty, but leaves UserEgress null
// unless a test names an egress. The set constructors that can fail are dereferenced unchecked, so
// a range in a test must be well formed.
std::shared_ptr<const route::Router> MakeRouter(const RouterSpec& s) {
  auto r = std::make_shared<route::Router>();
  r->UserDirect = std::make_shared<route::DomainSet>(route::NewDomainSet(s.user_direct));
  r->UserProxy = std::make_shared<route::DomainSet>(route::NewDomainSet(s.user_proxy));
  r->ChinaDomain = std::make_shared<route::DomainSet>(route::NewDomainSet(s.china_domain));
  r->UserDirectIP = std::make_shared<route::CIDRSet>(*route::NewCIDRSet(s.user_direct_ip));
  r->ChinaCIDR = std::make_shared<route::CIDRSet>(*route::NewCIDRSet(s.china_cidr));
  if (!s.egress.empty()) r->UserEgress = std::make_shared<route::EgressSet>(*route::NewEgressSet(s.egress));
  return r;
}

// The Dialer under test, built again from these fields whenever one of them has changed,
// with the router, transports, egresses and server predicate set so far.
struct Rig {
  // Tests assign these fields directly. Nothing happens at that moment; get() notices the
  // difference at the next dial or explanation.
  std::shared_ptr<fakeip::Pool> Fake;
  std::shared_ptr<dialer::Resolver> Resolver;
  netconn::DialerPtr Direct;
  std::shared_ptr<DecisionCounter> Stats;
  std::shared_ptr<dialer::AppRecorder> AppRecorder;
  std::shared_ptr<splitdns::Set> SplitDirect;
  bool Killswitch = false;
  std::string UDPMode;

  // The setters capture their argument by value, because the stored function runs again on each
  // Dialer built later, long after the caller's argument is gone.
  void SetRouter(std::shared_ptr<const route::Router> r) {
    apply([r](Dialer& d) { d.SetRouter(r); });
  }
  void SetTransport(Transport t) {
    apply([t](Dialer& d) { d.SetTransport(t); });
  }
  void SetUDPTransport(Transport t) {
    apply([t](Dialer& d) { d.SetUDPTransport(t); });
  }
  void SetEgresses(const EgressMap& m) {
    apply([m](Dialer& d) { d.SetEgresses(m); });
  }
  void SetServerAddresses(ServerPredicate p) {
    apply([p](Dialer& d) { d.SetServerAddresses(p); });
  }
  Outcome Explain(const route::Meta& m) { return get().Explain(m); }
  // Not a coroutine itself: get() runs at the call, and the returned awaitable then refers to that
  // Dialer. The dial must finish before a field is changed and get() is called again, since a
  // rebuild destroys the Dialer.
  asio::awaitable<base::Result<ConnPtr>> DialWithInitial(base::Context ctx, route::Meta m,
                                                         std::string_view i) {
    return get().DialWithInitial(std::move(ctx), std::move(m), i);
  }

  // Builds lazily and compares the fields with those of the last build, shared pointers by
  // identity. Changing the contents of a pointed-to object, such as the pool or a Recording,
  // therefore keeps the Dialer, while assigning a different Killswitch or UDPMode replaces it
  // along with its private state, such as the flag for the one-time warning.
  Dialer& get() {
    auto key = std::make_tuple(Fake, Resolver, Direct, Stats, AppRecorder, SplitDirect, Killswitch, UDPMode);
    if (!built || key != builtWith) {
      built = std::make_unique<Dialer>(Dialer::Deps{Fake, Resolver, Direct, Stats, AppRecorder, SplitDirect},
                                       Dialer::Options{Killswitch, UDPMode});
      builtWith = key;
      // Replayed in the order they were made, so when a test set the same thing twice the later
      // value wins, as it did on the earlier Dialer.
      for (auto& s : setters) s(*built);
    }
    return *built;
  }

 private:
  // A Dialer that exists gets the change at once; in either case it is saved for later builds. f
  // is called before it is moved into the list, as it would be empty afterwards.
  void apply(std::function<void(Dialer&)> f) {
    if (built) f(*built);
    setters.push_back(std::move(f));
  }
  std::unique_ptr<Dialer> built;
  // Holds references and not just addresses: an old dependency stays alive while it is remembered
  // here, so a new object cannot reuse its address and pass for the same one.
  std::tuple<std::shared_ptr<fakeip::Pool>, std::shared_ptr<dialer::Resolver>, netconn::DialerPtr,
             std::shared_ptr<DecisionCounter>, std::shared_ptr<dialer::AppRecorder>,
             std::shared_ptr<splitdns::Set>, bool, std::string>
      builtWith;
  std::vector<std::function<void(Dialer&)>> setters;
};

// The common setup: an empty router, a healthy main transport, UDP mode "proxy", the kill switch
// off and no dedicated UDP transport or egress. Each test changes only what it is about.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::LogCaptureStart();  // debug lines are on; keep them out of the test output
    journal = std::make_shared<Journal>();
    // All four Recordings lead to the same echo server, so the journal and not the peer tells
    // which way a connection went.
    std::string tcp = "127.0.0.1:" + std::to_string(echo.tcp_port());
    std::string udp = "127.0.0.1:" + std::to_string(echo.udp_port());
    direct = std::make_shared<Recording>("direct", journal.get(), tcp, udp);
    proxy = std::make_shared<Recording>("proxy", journal.get(), tcp, udp);
    udpProxy = std::make_shared<Recording>("udpproxy", journal.get(), tcp, udp);
    egress = std::make_shared<Recording>("egress", journal.get(), tcp, udp);
    pool = *fakeip::New("198.18.0.0/15");
    d.Fake = pool;
    d.Resolver = journal;
    d.Direct = direct;
    d.Stats = journal;
    d.AppRecorder = journal;
    d.UDPMode = "proxy";
    d.SplitDirect = std::make_shared<splitdns::Set>();
    d.SetRouter(MakeRouter({}));
    // Reads mainHealthy through this at each health check, so a test can bring the tunnel up or
    // down without a new Dialer.
    d.SetTransport(Transport{proxy, [this] { return mainHealthy; }});
  }

  void TearDown() override { base::LogCaptureTake(); }

  // Blocks until the dial is complete, which keeps the bytes behind initial valid for the whole
  // call.
  base::Result<ConnPtr> DialMeta(Meta m, std::string_view initial = {}) {
    return netconn::RunSync(io, d.DialWithInitial({}, std::move(m), initial));
  }
  // Dials, closes what it got, and answers the journal.
  std::vector<std::string> Run(Meta m, std::string_view initial = {}, base::Error* err = nullptr) {
    // Closing a successful connection is what adds its "ConnClosed" line; for a failed or refused
    // dial the Dialer reports that line itself. err is written only on failure, so after a success
    // it keeps its earlier value.
    auto r = DialMeta(std::move(m), initial);
    if (r.ok()) {
      (void)(*r)->Close();
    } else if (err) {
      *err = r.error();
    }
    return journal->Take();
  }

  // Members are destroyed in reverse order: the Rig goes first, with its Dialer, then the pool,
  // the Recordings, the journal, the io_context and the echo server they made use of.
  testpeers::EchoServer echo;
  asio::io_context io;
  std::shared_ptr<Journal> journal;
  std::shared_ptr<Recording> direct, proxy, udpProxy, egress;
  std::shared_ptr<fakeip::Pool> pool;
  bool mainHealthy = true;
  Rig d;
};

using Lines = std::vector<std::string>;

// A direct dial must look the name up itself, so a "Resolve" line comes before a dial to
// 127.0.0.1. The tunnel gets the name as it is, other.example:443, with no lookup on this side.
// The attempt is counted and recorded before either step.
TEST_F(DialerTest, FakeAddressRoutedByItsName) {
  d.SetRouter(MakeRouter({.user_direct = {"example.com"}}));
  journal->names["www.example.com"] = "127.0.0.1";
  auto fake = pool->Alloc("www.example.com");
  EXPECT_EQ(Run({.IP = fake, .Port = 443, .SrcPort = 5000}),
            (Lines{"Direct", "RuleAttempt user_direct example.com",
                   "Record 5000 tcp direct user_direct example.com www.example.com",
                   "Resolve www.example.com", "dial direct tcp 127.0.0.1:443", "ConnClosed 1"}));
  auto other = pool->Alloc("other.example");
  // No rule matches, so the source is "default" and the rule is empty, which leaves a trailing
  // space in the expected "RuleAttempt default ".
  EXPECT_EQ(Run({.IP = other, .Port = 443, .SrcPort = 5001}),
            (Lines{"Proxy", "RuleAttempt default ", "Record 5001 tcp tunnel default  other.example",
                   "dial proxy tcp other.example:443", "ConnClosed 2"}));
}

// The Host header supplies a name for an address that is not a fake one. The name picks the rule
// and is what gets recorded, but the dial keeps the original address, so no "Resolve" line
// appears.
TEST_F(DialerTest, SniffedNameDecidesButTheAddressIsDialled) {
  d.SetRouter(MakeRouter({.user_direct = {"example.com"},
                          .user_proxy = {"proxied.example"},
                          .user_direct_ip = {"192.0.2.0/24"}}));
  const std::string req = "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
  EXPECT_EQ(Run({.IP = IP("198.51.100.7"), .Port = 80, .SrcPort = 1}, req),
            (Lines{"Direct", "RuleAttempt user_direct example.com",
                   "Record 1 tcp direct user_direct example.com www.example.com",
                   "dial direct tcp 198.51.100.7:80", "ConnClosed 1"}));
  // No domain rule: the address rules decide again.
  EXPECT_EQ(
      Run({.IP = IP("192.0.2.7"), .Port = 80, .SrcPort = 2}, "GET / HTTP/1.1\r\nHost: plain.example\r\n\r\n"),
      (Lines{"Direct", "RuleAttempt user_direct_ip ", "Record 2 tcp direct user_direct_ip  plain.example",
             "dial direct tcp 192.0.2.7:80", "ConnClosed 2"}));
  EXPECT_EQ(Run({.IP = IP("198.51.100.8"), .Port = 80, .SrcPort = 3},
                "GET / HTTP/1.1\r\nHost: proxied.example\r\n\r\n"),
            (Lines{"Proxy", "RuleAttempt user_proxy proxied.example",
                   "Record 3 tcp tunnel user_proxy proxied.example proxied.example",
                   "dial proxy tcp 198.51.100.8:80", "ConnClosed 3"}));
  // Without a pool nothing is sniffed.
  d.Fake = nullptr;
  // The same address and request as in the first case, with the example.com rule still installed:
  // without a name it falls to the default and is recorded by its address. The id goes on to 4
  // because the new Dialer uses the same journal.
  EXPECT_EQ(Run({.IP = IP("198.51.100.7"), .Port = 80, .SrcPort = 4}, req),
            (Lines{"Proxy", "RuleAttempt default ", "Record 4 tcp tunnel default  198.51.100.7",
                   "dial proxy tcp 198.51.100.7:80", "ConnClosed 4"}));
}

// Four dials cover the cases: an IPv4 address outside the pool logs a miss, an IPv6 address does
// not, a sniffed name is logged in lower case, and with no pool there is no miss line.
TEST_F(DialerTest, DebugLines) {
  base::LogCaptureStart();
  Run({.IP = IP("198.51.100.9"), .Port = 80});
  Run({.IP = IP("2001:db8::9"), .Port = 80});
  Run({.IP = IP("198.51.100.9"), .Port = 80}, "GET / HTTP/1.1\r\nHost: Seen.Example\r\n\r\n");
  d.Fake = nullptr;
  Run({.IP = IP("198.51.100.10"), .Port = 80});
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("fake-ip miss: ip=198.51.100.9 port=80 udp=false"), std::string::npos) << log;
  EXPECT_EQ(log.find("fake-ip miss: ip=2001:db8::9"), std::string::npos) << log;
  EXPECT_EQ(log.find("fake-ip miss: ip=198.51.100.10"), std::string::npos) << log;
  EXPECT_NE(log.find("domain sniffed: ip=198.51.100.9 domain=\"seen.example\" port=80 udp=false"),
            std::string::npos);
  // An IPv6 target is bracketed before the port is added, so that the port can be told from the
  // address.
  EXPECT_NE(log.find("dial proxy: domain=\"\" ip=2001:db8::9 target=[2001:db8::9]:80 udp=false"),
            std::string::npos);
}

TEST_F(DialerTest, ThroughARealSocksServer) {
  auto ms = testpeers::StartMicrosocks();
  ASSERT_TRUE(ms.ok()) << ms.error().Message();
  d.SetTransport(Transport{*socks5::NewDialer((*ms)->Addr()), [] { return true; }});
  // A fake address whose name is asked of the proxy, and a plain loopback address.
  auto fake = pool->Alloc("localhost");
  // For the fake address the proxy is given the name localhost and looks it up; the second round
  // hands it a plain address. Both must reach the same echo port.
  for (auto ip : {fake, IP("127.0.0.1")}) {
    auto c = DialMeta({.IP = ip, .Port = echo.tcp_port(), .SrcPort = 7});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_TRUE(netconn::RunSync(io, netconn::WriteAll(**c, Bytes("through the tunnel"))).ok());
    // "through the tunnel" is 18 bytes. ReadFull waits for all of them, as the echo may arrive in
    // pieces.
    std::vector<uint8_t> buf(18);
    ASSERT_TRUE(netconn::RunSync(io, netconn::ReadFull(**c, buf)).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "through the tunnel");
    EXPECT_TRUE((*c)->Close().ok());
    EXPECT_TRUE((*c)->Close().ok());  // reported once
  }
  // No "Resolve" line, as the proxy did the lookup, and no "dial" line, as the SOCKS5 dialer is
  // not a Recording. Each connection was closed twice but has one "ConnClosed".
  EXPECT_EQ(journal->Take(), (Lines{"Proxy", "RuleAttempt default ", "Record 7 tcp tunnel default  localhost",
                                    "ConnClosed 1", "Proxy", "RuleAttempt default ",
                                    "Record 7 tcp tunnel default  127.0.0.1", "ConnClosed 2"}));
  // A target the proxy cannot reach fails and is counted after the attempt.
  base::Error err;
  testpeers::ReservedPort closed;
  auto lines = Run({.IP = IP("127.0.0.1"), .Port = closed.Port(), .SrcPort = 8}, {}, &err);
  // rfind with position 0 is a prefix test: the reply code that follows is left open.
  EXPECT_EQ(err.Message().rfind("socks5 reply code", 0), 0u) << err.Message();
  // The proxy itself answered, so its error reply is counted under the kind "other" and not
  // "refused". A failed dial still ends its record with "ConnClosed".
  EXPECT_EQ(lines, (Lines{"Proxy", "RuleAttempt default ", "Record 8 tcp tunnel default  127.0.0.1",
                          "ProxyFailed", "RuleFailure default  other", "ConnClosed 3"}));
}

TEST_F(DialerTest, KillSwitch) {
  d.Killswitch = true;
  mainHealthy = false;
  d.SetRouter(MakeRouter({.user_direct = {"direct.example"}}));
  base::Error err;
  // A kill switch refusal counts "Blocked" with no "RuleAttempt", although the record names the
  // source that led to it.
  EXPECT_EQ(Run({.IP = IP("198.51.100.1"), .Port = 443, .SrcPort = 9}, {}, &err),
            (Lines{"Blocked", "Record 9 tcp blocked default  198.51.100.1", "ConnClosed 1"}));
  EXPECT_TRUE(err.SameAs(ErrBlocked));
  EXPECT_EQ(err.Message(), "blocked by killswitch");
  // Direct decisions still connect.
  journal->names["direct.example"] = "127.0.0.1";
  auto c = DialMeta({.IP = pool->Alloc("direct.example"), .Port = 80});
  ASSERT_TRUE(c.ok());
  (void)(*c)->Close();
  // Drops the lines of the direct dial. It used id 2, so the next connection closes as 3.
  journal->Take();
  // A transport server goes direct whatever the rules or the kill switch say, addressed as received.
  d.SetServerAddresses([](const base::IPAddr& a) { return a == IP("192.0.2.99"); });
  EXPECT_EQ(Run({.IP = IP("::ffff:192.0.2.99"), .Port = 443, .SrcPort = 10}),
            (Lines{"Direct", "RuleAttempt server ", "Record 10 tcp direct server  ::ffff:192.0.2.99",
                   "dial direct tcp [::ffff:192.0.2.99]:443", "ConnClosed 3"}));
  d.UDPMode = "block";
  // Mode "block" refuses UDP that has no explicit rule, but the server check comes before the
  // mode, so this flow goes direct.
  EXPECT_EQ(Run({.IP = IP("192.0.2.99"), .Port = 443, .UDP = true, .SrcPort = 11}),
            (Lines{"Direct", "RuleAttempt server ", "Record 11 udp direct server  192.0.2.99",
                   "dial direct udp 192.0.2.99:443", "ConnClosed 4"}));
  // No health function counts as down; with the kill switch off an unhealthy transport is used.
  d.SetTransport(Transport{proxy, nullptr});
  // The kill switch is still on from the start of the test. Turning it off next builds a new
  // Dialer, and the replay ends with this same transport, so only the switch differs between the
  // two dials.
  EXPECT_FALSE(DialMeta({.IP = IP("198.51.100.1"), .Port = 443}).ok());
  d.Killswitch = false;
  EXPECT_TRUE(DialMeta({.IP = IP("198.51.100.1"), .Port = 443}).ok());
}

TEST_F(DialerTest, Failures) {
  d.SetRouter(MakeRouter({.user_direct = {"example.com"}}));
  base::Error err;
  // The name of a direct dial does not resolve.
  EXPECT_EQ(Run({.IP = pool->Alloc("nx.example.com"), .Port = 80, .SrcPort = 1}, {}, &err),
            (Lines{"Direct", "RuleAttempt user_direct example.com",
                   "Record 1 tcp direct user_direct example.com nx.example.com", "Resolve nx.example.com",
                   "DirectFailed", "RuleFailure user_direct example.com dns_nxdomain", "ConnClosed 1"}));
  EXPECT_EQ(err.Message(), "lookup nx.example.com: no such host");
  // A refused direct dial.
  journal->names["www.example.com"] = "127.0.0.1";
  testpeers::ReservedPort closed;
  direct->tcp_to = closed.Addr();
  EXPECT_EQ(Run({.IP = pool->Alloc("www.example.com"), .Port = 80, .SrcPort = 2}, {}, &err),
            (Lines{"Direct", "RuleAttempt user_direct example.com",
                   "Record 2 tcp direct user_direct example.com www.example.com", "Resolve www.example.com",
                   "dial direct tcp 127.0.0.1:80", "DirectFailed",
                   "RuleFailure user_direct example.com refused", "ConnClosed 2"}));
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos);
}

TEST_F(DialerTest, NamedEgresses) {
  d.Killswitch = true;
  mainHealthy = false;
  d.SetRouter(MakeRouter({.egress = {{"office", "203.0.113.0/25"}, {"home", "203.0.113.128/25"}}}));
  base::Error err;
  // Before any egress is installed, and for an egress left unwired: refused, never sent elsewhere.
  Lines unwired = {"Blocked", "RuleAttempt user_egress office",
                   "RuleFailure user_egress office egress_unwired",
                   "Record 1 tcp blocked user_egress office 203.0.113.5", "ConnClosed 1"};
  // Unlike a kill switch refusal, an unwired egress counts an attempt and a failure for its rule,
  // and both come before the record, as there is no dial to wait for.
  EXPECT_EQ(Run({.IP = IP("203.0.113.5"), .Port = 22, .SrcPort = 1}, {}, &err), unwired);
  EXPECT_TRUE(err.SameAs(ErrBlocked));
  // Wires office and leaves home out. The office dials then succeed with the kill switch on and
  // the main transport down, since an egress does not depend on either.
  d.SetEgresses({{"office", egress}});
  EXPECT_EQ(
      Run({.IP = IP("203.0.113.5"), .Port = 22, .SrcPort = 2}),
      (Lines{"Proxy", "RuleAttempt user_egress office", "Record 2 tcp tunnel user_egress office 203.0.113.5",
             "dial egress tcp 203.0.113.5:22", "ConnClosed 2"}));
  EXPECT_EQ(Run({.IP = IP("203.0.113.200"), .Port = 22, .SrcPort = 3}, {}, &err),
            (Lines{"Blocked", "RuleAttempt user_egress home", "RuleFailure user_egress home egress_unwired",
                   "Record 3 tcp blocked user_egress home 203.0.113.200", "ConnClosed 3"}));
  // A UDP flow asks the egress for a datagram connection; a refusal there never counts UDPBlocked.
  EXPECT_EQ(
      Run({.IP = IP("203.0.113.6"), .Port = 53, .UDP = true, .SrcPort = 4}),
      (Lines{"Proxy", "RuleAttempt user_egress office", "Record 4 udp tunnel user_egress office 203.0.113.6",
             "dial egress udp 203.0.113.6:53", "ConnClosed 4"}));
  // The address inside the error is only text; the failure is counted as "refused" from the
  // wrapped ECONNREFUSED.
  egress->fail = netconn::OpErr("dial", "tcp", "127.0.0.1:1", base::ErrnoError(ECONNREFUSED));
  EXPECT_EQ(Run({.IP = IP("203.0.113.5"), .Port = 22, .SrcPort = 5}),
            (Lines{"Proxy", "RuleAttempt user_egress office",
                   "Record 5 tcp tunnel user_egress office 203.0.113.5", "dial egress tcp 203.0.113.5:22",
                   "ProxyFailed", "RuleFailure user_egress office refused", "ConnClosed 5"}));
}

TEST_F(DialerTest, UDPModes) {
  d.SetRouter(MakeRouter({.user_direct = {"direct.example"},
                          .user_proxy = {"proxy.example"},
                          .china_domain = {"cn"},
                          .china_cidr = {"198.51.100.0/24"}}));
  journal->names["direct.example"] = "127.0.0.1";
  journal->names["realtime.example"] = "127.0.0.2";
  Meta flow{.IP = IP("192.0.2.1"), .Port = 443, .UDP = true, .SrcPort = 1};
  base::Error err;

  // proxy without a dedicated transport: through the main one.
  EXPECT_EQ(Run(flow), (Lines{"RuleAttempt udp_no_change ", "Proxy", "RuleAttempt udp_proxy_fallback ",
                              "Record 1 udp tunnel udp_proxy_fallback  192.0.2.1",
                              "dial proxy udp 192.0.2.1:443", "ConnClosed 1"}));
  bool udpHealthy = false;
  // Captures the local flag by reference, so the assignments below change the transport's health
  // on the same Dialer.
  d.SetUDPTransport(Transport{udpProxy, [&] { return udpHealthy; }});
  d.Killswitch = true;
  auto cn = flow;
  cn.IP = pool->Alloc("video.cn");
  // The dedicated transport is down and the main one up, so the flow falls back to the main one,
  // even with the kill switch on.
  EXPECT_EQ(Run(cn), (Lines{"RuleAttempt udp_would_flip_domain ", "Proxy", "RuleAttempt udp_proxy_fallback ",
                            "Record 1 udp tunnel udp_proxy_fallback  video.cn", "dial proxy udp video.cn:443",
                            "ConnClosed 2"}));
  udpHealthy = true;
  auto cidr = flow;
  cidr.IP = IP("198.51.100.3");
  EXPECT_EQ(Run(cidr), (Lines{"RuleAttempt udp_would_flip_cidr ", "Proxy", "RuleAttempt udp_proxy ",
                              "Record 1 udp tunnel udp_proxy  198.51.100.3",
                              "dial udpproxy udp 198.51.100.3:443", "ConnClosed 3"}));
  udpHealthy = false;
  mainHealthy = false;
  // Both transports are down now and the kill switch refuses the flow. The record keeps the label
  // of the path it would have taken, and UDP refusals add "UDPBlocked" after "Blocked".
  EXPECT_EQ(Run(flow, {}, &err),
            (Lines{"RuleAttempt udp_no_change ", "Blocked", "UDPBlocked",
                   "Record 1 udp blocked udp_proxy_fallback  192.0.2.1", "ConnClosed 4"}));
  EXPECT_TRUE(err.SameAs(ErrBlocked));
  // A fake address that the pool no longer knows.
  auto unknown = flow;
  unknown.IP = IP("198.18.200.1");
  // Only the bucket matters here. The flow still takes id 5, so the next connection closes as 6.
  EXPECT_EQ(Run(unknown)[0], "RuleAttempt udp_undecidable ");

  // An explicit rule decides whatever the mode: direct resolves the name.
  auto ruled = flow;
  ruled.IP = pool->Alloc("direct.example");
  EXPECT_EQ(Run(ruled), (Lines{"Direct", "RuleAttempt user_direct direct.example",
                               "Record 1 udp direct user_direct direct.example direct.example",
                               "Resolve direct.example", "dial direct udp 127.0.0.1:443", "ConnClosed 6"}));
  // An explicit proxy rule with the kill switch off and the dedicated transport down uses the main one.
  d.Killswitch = false;
  auto proxied = flow;
  proxied.IP = pool->Alloc("proxy.example");
  // The main transport is down as well, but with the kill switch off its health does not stop the
  // flow.
  EXPECT_EQ(Run(proxied), (Lines{"Proxy", "RuleAttempt user_proxy proxy.example",
                                 "Record 1 udp tunnel user_proxy proxy.example proxy.example",
                                 "dial proxy udp proxy.example:443", "ConnClosed 7"}));

  // direct-realtime: refused while the kill switch is on and the tunnel is down, else direct
  // with one warning for the Dialer's life.
  d.UDPMode = "direct-realtime";
  d.Killswitch = true;
  EXPECT_EQ(Run(flow, {}, &err),
            (Lines{"RuleAttempt udp_no_change ", "Blocked", "UDPBlocked",
                   "Record 1 udp blocked udp_direct_realtime  192.0.2.1", "ConnClosed 8"}));
  mainHealthy = true;
  base::LogCaptureStart();
  auto rt = flow;
  rt.IP = pool->Alloc("realtime.example");
  EXPECT_EQ(Run(rt), (Lines{"RuleAttempt udp_no_change ", "Direct", "RuleAttempt udp_direct_realtime ",
                            "Record 1 udp direct udp_direct_realtime  realtime.example",
                            "Resolve realtime.example", "dial direct udp 127.0.0.2:443", "ConnClosed 9"}));
  // No Rig field has changed since the previous dial, so this runs on the same Dialer; a rebuilt
  // one would be free to warn again.
  Run(flow);
  std::string log = base::LogCaptureTake();
  const std::string warn = "⚠ direct-realtime: 所有 UDP(含境外 QUIC/HTTP3)以真实 IP 直连,牺牲匿名换低延迟";
  ASSERT_NE(log.find(warn), std::string::npos) << log;
  // Searches again from one character past the first match, so any hit is a second warning.
  EXPECT_EQ(log.find(warn, log.find(warn) + 1), std::string::npos) << "warned twice";

  // Modes are compared exactly: "Proxy" with a capital and the empty string block UDP just as
  // "block" does.
  for (const char* mode : {"block", "Proxy", ""}) {
    d.UDPMode = mode;
    auto lines = Run(flow, {}, &err);
    // The bucket, "Blocked", "UDPBlocked", the record and the close. ASSERT ends the test on
    // another count, before the lines are indexed.
    ASSERT_EQ(lines.size(), 5u) << mode;
    EXPECT_EQ(lines[1], "Blocked");
    EXPECT_EQ(lines[2], "UDPBlocked");
    EXPECT_EQ(lines[3].substr(0, 33), "Record 1 udp blocked udp_block  1") << lines[3];
  }
}

TEST_F(DialerTest, ExplainHasNoSideEffect) {
  d.SetRouter(MakeRouter({.user_direct = {"direct.example"}, .egress = {{"lab", "203.0.113.0/24"}}}));
  d.Killswitch = true;
  mainHealthy = false;
  auto fake = pool->Alloc("site.example");

  auto o = d.Explain({.IP = fake, .Port = 443});
  EXPECT_EQ(o.Domain, "site.example");
  EXPECT_TRUE(o.FakeIPResolved);
  EXPECT_EQ(String(o.Effective), "blocked");
  EXPECT_EQ(o.BlockedBy, "killswitch");
  EXPECT_EQ(o.Source, "default");
  EXPECT_EQ(String(o.TunnelHealth), "unhealthy");
  // No dedicated UDP transport is set, which is reported as unknown and not as unhealthy.
  EXPECT_EQ(String(o.UDPTransportHealth), "unknown");

  o = d.Explain({.IP = pool->Alloc("direct.example"), .Port = 443});
  EXPECT_EQ(String(o.Effective), "direct");
  EXPECT_EQ(o.Source, "user_direct");
  EXPECT_EQ(o.Reason.Rule, "direct.example");

  o = d.Explain({.IP = IP("198.18.99.99"), .Port = 443});  // a fake address the pool does not know
  EXPECT_EQ(o.Domain, "");
  EXPECT_FALSE(o.FakeIPResolved);

  o = d.Explain({.IP = IP("203.0.113.4"), .Port = 22});  // an egress that is not wired
  EXPECT_EQ(String(o.Effective), "via");
  EXPECT_EQ(o.Egress, "lab");
  EXPECT_EQ(o.Source, "user_egress");

  d.UDPMode = "block";
  o = d.Explain({.IP = IP("192.0.2.1"), .Port = 443, .UDP = true});
  EXPECT_EQ(o.Source, "udp_block");
  EXPECT_EQ(String(o.Effective), "blocked");
  // The kill switch is on and the tunnel is down here too, but the mode is named as the cause.
  // Decision and Reason below keep the router's own answer, proxy by default, apart from what
  // finally happens.
  EXPECT_EQ(o.BlockedBy, "udp_mode_block");
  EXPECT_EQ(route::String(o.Decision), "proxy");
  EXPECT_EQ(route::String(o.Reason.Source), "default");

  d.UDPMode = "proxy";
  mainHealthy = true;
  d.SetUDPTransport(Transport{proxy, [] { return true; }});  // the same transport in both places
  // The health functions differ but the Proxy object is the same, so the UDP transport does not
  // count as a dedicated one and the flow has the fallback label, not udp_proxy.
  EXPECT_EQ(d.Explain({.IP = IP("192.0.2.1"), .Port = 443, .UDP = true}).Source, "udp_proxy_fallback");

  d.SetServerAddresses([](const base::IPAddr& a) { return a == IP("192.0.2.50"); });
  o = d.Explain({.IP = IP("::ffff:192.0.2.50"), .Port = 443, .UDP = true});
  EXPECT_EQ(o.Source, "server");
  EXPECT_EQ(String(o.Effective), "direct");

  // Nothing is set, not even a router: the explanation must say so instead of guessing a route.
  Rig bare;
  o = bare.Explain({.IP = IP("192.0.2.1"), .Port = 443});
  EXPECT_TRUE(o.RouterMissing);
  EXPECT_EQ(String(o.Effective), "unknown");
  // A value outside the enumerators maps to "unknown" as well.
  EXPECT_EQ(String(static_cast<Effective>(9)), "unknown");

  EXPECT_TRUE(journal->Take().empty());  // nothing counted, recorded or resolved
}

// Explain and the dial follow one decision: for each case the explanation names the path
// and the source the dial then takes and counts. (Via is explained as via whether or not the
// egress is wired; the dial refuses an unwired one.)
TEST_F(DialerTest, ExplainAndDialAgree) {
  // effective is what Explain must answer and dialPath what the dial must record; source must be
  // the same in both. The paths differ by design only for an egress, explained as "via" but
  // recorded as "tunnel" or "blocked".
  struct Case {
    std::string name;
    Meta meta;
    bool killswitch, mainUp;
    std::string udpMode;
    std::string effective, source, dialPath;
  };
  d.SetRouter(MakeRouter({.user_direct = {"direct.example"},
                          .user_proxy = {"proxy.example"},
                          .china_cidr = {"198.51.100.0/24"},
                          .egress = {{"lab", "203.0.113.0/25"}, {"loose", "203.0.113.128/25"}}}));
  d.SetEgresses({{"lab", egress}});
  d.SetServerAddresses([](const base::IPAddr& a) { return a == IP("192.0.2.99"); });
  // Changes the set in place. The Rig compares only the pointer, and the Dialer sees the address
  // through its shared reference.
  d.SplitDirect->Add(IP("192.0.2.44"));
  journal->names["direct.example"] = "127.0.0.1";
  auto named = [&](std::string n, bool udp = false) {
    return Meta{.IP = pool->Alloc(n), .Port = 443, .UDP = udp, .SrcPort = 1};
  };
  auto at = [](std::string ip, bool udp = false) {
    return Meta{.IP = IP(ip), .Port = 443, .UDP = udp, .SrcPort = 1};
  };
  const std::vector<Case> cases = {
      {"tcp default", at("192.0.2.1"), false, true, "proxy", "tunnel", "default", "tunnel"},
      {"tcp default, tunnel down", at("192.0.2.1"), true, false, "proxy", "blocked", "default", "blocked"},
      {"tcp direct rule", named("direct.example"), true, false, "proxy", "direct", "user_direct", "direct"},
      {"tcp proxy rule", named("proxy.example"), false, true, "proxy", "tunnel", "user_proxy", "tunnel"},
      {"tcp china cidr", at("198.51.100.9"), false, true, "proxy", "direct", "china_cidr", "direct"},
      {"tcp wired egress", at("203.0.113.5"), true, false, "proxy", "via", "user_egress", "tunnel"},
      {"tcp unwired egress", at("203.0.113.200"), false, true, "proxy", "via", "user_egress", "blocked"},
      {"tcp split dns", at("192.0.2.44"), false, true, "proxy", "direct", "split_dns", "direct"},
      {"tcp server", at("192.0.2.99"), true, false, "block", "direct", "server", "direct"},
      {"udp server", at("192.0.2.99", true), true, false, "block", "direct", "server", "direct"},
      {"udp proxy mode", at("192.0.2.1", true), false, true, "proxy", "tunnel", "udp_proxy_fallback",
       "tunnel"},
      {"udp proxy mode, tunnel down", at("192.0.2.1", true), true, false, "proxy", "blocked",
       "udp_proxy_fallback", "blocked"},
      {"udp block mode", at("192.0.2.1", true), false, true, "block", "blocked", "udp_block", "blocked"},
      {"udp realtime", at("192.0.2.1", true), false, true, "direct-realtime", "direct", "udp_direct_realtime",
       "direct"},
      {"udp realtime, tunnel down", at("192.0.2.1", true), true, false, "direct-realtime", "blocked",
       "udp_direct_realtime", "blocked"},
      {"udp direct rule in block mode", named("direct.example", true), true, false, "block", "direct",
       "user_direct", "direct"},
      {"udp proxy rule, tunnel down", named("proxy.example", true), true, false, "proxy", "blocked",
       "user_proxy", "blocked"},
      {"udp wired egress", at("203.0.113.6", true), false, true, "block", "via", "user_egress", "tunnel"},
  };
  for (const auto& c : cases) {
    d.Killswitch = c.killswitch;
    mainHealthy = c.mainUp;
    d.UDPMode = c.udpMode;
    // Asked before the dial, under the same switches and health, so that both decide from equal
    // input.
    auto o = d.Explain(c.meta);
    EXPECT_EQ(String(o.Effective), c.effective) << c.name;
    EXPECT_EQ(o.Source, c.source) << c.name;
    journal->Take();
    std::string record;
    for (const auto& l : Run(c.meta))
      if (l.rfind("Record ", 0) == 0) record = l;
    std::istringstream in(record);
    std::string word, port, net, path, source;
    in >> word >> port >> net >> path >> source;
    EXPECT_EQ(path, c.dialPath) << c.name << ": " << record;
    EXPECT_EQ(source, c.source) << c.name << ": " << record;
  }
}

// Without a recorder there is no close to report, so the caller gets the dialer's own TCPConn,
// which the cast proves. Without a counter too, only the Recording's own line is left.
TEST_F(DialerTest, NoRecorderNoWrapping) {
  d.AppRecorder = nullptr;
  auto c = DialMeta({.IP = IP("198.51.100.1"), .Port = 80});
  ASSERT_TRUE(c.ok());
  EXPECT_NE(dynamic_cast<netconn::TCPConn*>(c->get()), nullptr);
  d.Stats = nullptr;
  journal->Take();
  EXPECT_EQ(Run({.IP = IP("198.51.100.1"), .Port = 80}), (Lines{"dial proxy tcp 198.51.100.1:80"}));
}

// Each setter replaces one half of the shared pair and must carry the other half over. Two threads
// set them at once, and 200 rounds give the race many chances to interleave. Nothing is dialled,
// so empty dependencies are enough.
TEST(DialerSetters, TransportHalvesNeverLoseEachOther) {
  for (int round = 0; round < 200; round++) {
    Dialer d({}, {.UDPMode = "proxy"});
    auto a = std::make_shared<netconn::NetDialer>();
    auto b = std::make_shared<netconn::NetDialer>();
    std::thread t1([&] { d.SetTransport(Transport{a, nullptr}); });
    std::thread t2([&] { d.SetUDPTransport(Transport{b, nullptr}); });
    t1.join();
    t2.join();
    // The explanation sees both: the dedicated UDP transport is not the main one.
    d.SetRouter(std::make_shared<route::Router>());
    // A transport without a health function does not count as up, so the UDP half is set again
    // with one that answers true before udp_proxy is expected. The main half has none either, yet
    // it is explained as the tunnel because the kill switch is off.
    d.SetUDPTransport(Transport{b, [] { return true; }});
    ASSERT_EQ(d.Explain({.IP = IP("192.0.2.1"), .UDP = true}).Source, "udp_proxy");
    ASSERT_EQ(String(d.Explain({.IP = IP("192.0.2.1")}).Effective), "tunnel");
  }
}

}  // namespace
}  // namespace qv::dialer
