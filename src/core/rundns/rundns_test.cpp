/*
 * Checks the resolvers and the DNS assembly against peers on loopback. DNSPeer answers UDP and TCP
 * queries from its own thread, DoHPeer starts an HTTPS server as a child process with a
 * certificate made for the run, and RecordingDialer notes the destinations its hook sees, which
 * shows that lookups use the given dialer. Sync drives each coroutine to its end. The assembly
 * tests take fixed server addresses from Deps and read captured log lines to see which overrides
 * and routes were applied.
 */
#include "core/rundns/rundns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/rundns/resolver.h"
#include "core/rundns/resolver_testing.h"
#include "core/rundns/rundns_internal.h"
#include "core/startfailure/startfailure.h"
#include "outbound/netconn/run_sync.h"
#include "support/rig.h"
#include "support/testpeers.h"

namespace qv::rundns {
namespace {

namespace asio = boost::asio;

// A dialer whose every socket is seen by its hook, as the direct dialer's are.
struct RecordingDialer {
  std::mutex mu;  // guards seen
  std::vector<std::string> seen;
  // The hook captures this, so the struct must outlive connections made through the dialer.
  // Returning an empty error lets the socket go on. The lock is needed because the HTTPS resolver
  // calls the hook on a pool thread.
  std::shared_ptr<netconn::NetDialer> dialer = std::make_shared<netconn::NetDialer>(
      std::chrono::seconds(5), [this](int, bool, const std::string& dest) -> base::Error {
        std::lock_guard lk(mu);
        seen.push_back(dest);
        return {};
      });
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// A DNS server on loopback, over UDP and TCP on one port. Names: v4.test (A 192.0.2.1,
// AAAA 2001:db8::1), big.test (truncated over UDP, A 192.0.2.7 over TCP), none.test (no
// records), nx.test (no such name).
class DNSPeer {
 public:
  DNSPeer() {
    // A port free for one protocol may be taken for the other meanwhile: try another.
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = testpeers::FreePort(true);
      udp_ = Bind(SOCK_DGRAM);
      tcp_ = Bind(SOCK_STREAM);
      // Both sockets must hold the same port, since the resolver turns to TCP at the address it
      // used for UDP.
      if (udp_ >= 0 && tcp_ >= 0) break;
      if (udp_ >= 0) close(udp_);
      if (tcp_ >= 0) close(tcp_);
    }
    EXPECT_GE(udp_, 0);
    EXPECT_GE(tcp_, 0);
    if (udp_ < 0 || tcp_ < 0) return;
    listen(tcp_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~DNSPeer() {
    stop_ = true;
    // The thread is joined before the sockets are closed, so serve() does not poll closed
    // descriptors.
    if (thread_.joinable()) thread_.join();
    close(udp_);
    close(tcp_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int TCPQueries() const { return tcp_queries_.load(); }

 private:
  int Bind(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Reads the labels that start after the 12-byte header and sets end just past the question. For
  // v4.test the lengths 2 and 4 stand at 12 and 15 and the closing zero at 20, so end is 25: the
  // zero, two bytes of type, two of class. It expects a well-formed query, as the resolver sends.
  static std::string Name(const std::vector<uint8_t>& q, size_t* end) {
    std::string name;
    size_t i = 12;
    while (i < q.size() && q[i] != 0) {
      if (!name.empty()) name += ".";
      name.append(reinterpret_cast<const char*>(&q[i + 1]), q[i]);
      i += q[i] + 1;
    }
    *end = i + 5;
    return name;
  }

  // Starts from a copy of the query's header and question, so the ID matches by itself, and
  // whatever followed the question is dropped. The type lies at end - 4 and end - 3, for v4.test
  // at 21 and 22.
  static std::vector<uint8_t> Answer(const std::vector<uint8_t>& q, bool overTCP) {
    size_t end = 0;
    std::string name = Name(q, &end);
    uint16_t type = static_cast<uint16_t>(q[end - 4] << 8 | q[end - 3]);
    std::vector<uint8_t> a(q.begin(), q.begin() + static_cast<long>(end));
    // These two bytes mark a response with recursion desired and available and code 0. The answer,
    // authority and additional counts are then cleared, while the question count stays.
    a[2] = 0x81;
    a[3] = 0x80;
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    auto add = [&](uint16_t t, std::vector<uint8_t> data) {
      a[7]++;
      // 0xc0 0x0c is a compression pointer to offset 12, the name in the question. Type, class 1,
      // a lifetime of 60 s and a two-byte length follow; a[7] is the low byte of the answer count.
      a.insert(a.end(), {0xc0, 0x0c, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 1, 0, 0, 0, 60,
                         0, static_cast<uint8_t>(data.size())});
      a.insert(a.end(), data.begin(), data.end());
    };
    if (name == "v4.test" && type == 1) add(1, {192, 0, 2, 1});
    if (name == "v4.test" && type == 28)
      add(28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Over UDP the reply has the truncation bit and no record, so the address can only come from
    // the TCP answer.
    if (name == "big.test" && type == 1) {
      if (overTCP)
        add(1, {192, 0, 2, 7});
      else
        a[2] |= 0x02;  // truncated
    }
    // The low four bits are the response code; 3 means that the name does not exist.
    if (name == "nx.test") a[3] = 0x83;
    return a;
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The 50 ms timeout lets the loop notice stop_ even when no query arrives.
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        std::vector<uint8_t> q(512);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 12) {
          q.resize(static_cast<size_t>(n));
          auto a = Answer(q, false);
          sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (p[1].revents & POLLIN) {
        int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Counts accepted connections, before the query is read.
        tcp_queries_++;
        uint8_t len[2];
        if (recv(c, len, 2, MSG_WAITALL) == 2) {
          std::vector<uint8_t> q(static_cast<size_t>(len[0] << 8 | len[1]));
          if (recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
            auto a = Answer(q, true);
            uint8_t hdr[2] = {static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // could end the test process.
            send(c, hdr, 2, MSG_NOSIGNAL);
            send(c, a.data(), a.size(), MSG_NOSIGNAL);
          }
        }
        close(c);
      }
    }
  }

  uint16_t port_ = 0;
  int udp_ = -1, tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> tcp_queries_{0};
  std::thread thread_;
};

// Each call gets a new event loop. One resolver can serve several calls because its lookups run on
// the executor of the coroutine that awaits them.
template <class T>
T Sync(asio::awaitable<T> op) {
  asio::io_context io;
  return netconn::RunSync(io, std::move(op));
}

std::vector<std::string> Texts(const std::vector<base::IPAddr>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.String());
  return out;
}

TEST(PlainResolver, AsksThroughTheDialerAndFallsBackToTCP) {
  DNSPeer peer;
  RecordingDialer rd;
  auto r = NewResolver(peer.Addr(), rd.dialer);
  base::Context ctx;

  auto all = Sync(r->ResolveAll(ctx, "v4.test"));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The order is fixed: ResolveAll asks for A before AAAA, which is also why Resolve gives the
  // IPv4 address.
  EXPECT_EQ(Texts(*all), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  auto one = Sync(r->Resolve(ctx, "v4.test"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->String(), "192.0.2.1");
  EXPECT_FALSE(rd.Seen().empty());
  for (const auto& s : rd.Seen()) EXPECT_EQ(s, peer.Addr());

  // The A query comes back truncated over UDP and is repeated over TCP, giving 192.0.2.7. The AAAA
  // query gets an empty answer without truncation, which adds nothing and is no error.
  auto big = Sync(r->Resolve(ctx, "big.test"));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->String(), "192.0.2.7");
  EXPECT_GE(peer.TCPQueries(), 1);

  // A name without records is a success for ResolveAll with an empty list, but an error for
  // Resolve, which has no address to give.
  auto none = Sync(r->Resolve(ctx, "none.test"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no addresses resolved for none.test");
  auto noneAll = Sync(r->ResolveAll(ctx, "none.test"));
  ASSERT_TRUE(noneAll.ok());
  EXPECT_TRUE(noneAll->empty());

  auto nx = Sync(r->Resolve(ctx, "nx.test"));
  ASSERT_FALSE(nx.ok());
  EXPECT_NE(nx.error().Message().find("no such host"), std::string::npos) << nx.error().Message();

  // A literal is answered without a query, and its IPv4-mapped form is reduced to IPv4.
  auto lit = Sync(r->Resolve(ctx, "::ffff:192.0.2.9"));
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(lit->String(), "192.0.2.9");
}

// The socket is bound but not read, so queries arrive and get no reply, not even a
// port-unreachable error that would end the read early.
TEST(PlainResolver, ASilentServerEndsWithTheCallersDeadline) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  // Port 0 was bound, so the port that the system chose has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  auto r =
      NewResolver("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::make_shared<netconn::NetDialer>());
  // The attempt's context derives from this one, so the read ends after 300 ms and the lookup
  // stops without a retry. The bound of 3 s lies below one 5 s attempt, so a resolver that ignored
  // the caller's deadline would fail the test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto got = Sync(r->Resolve(ctx, "v4.test"));
  cancel({});
  close(fd);
  EXPECT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The HTTPS endpoint: a child with a certificate of a test authority that the resolver
// is told to trust.
class DoHPeer {
 public:
  explicit DoHPeer(const std::string& answers) {
    char t[] = "/tmp/qv-doh-XXXXXX";
    // mkdtemp replaces the X characters in t itself, so t must be a writable array.
    dir_ = mkdtemp(t);
    std::ofstream(dir_ + "/answers.json") << answers;
    // The certificate is self-signed and so serves as its own authority. Its alternative name is
    // the IP address, because the client checks the host in the URL against it.
    std::string gen =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
    ok_ = std::system(gen.c_str()) == 0;
    if (!ok_) return;
    // QV_SOURCE_DIR must be set in the environment; a std::string cannot be made from a null
    // pointer.
    std::string script = std::string(std::getenv("QV_SOURCE_DIR")) + "/tests/fixtures/doh/doh_server.py";
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // exec replaces the shell, so the spawned process is the server itself and not its parent.
    auto c = testpeers::Child::Spawn({"/bin/sh", "-c",
                                      "exec " + py + " " + script + " 127.0.0.1 " + dir_ + "/cert.pem " +
                                          dir_ + "/key.pem " + dir_ + "/answers.json " + dir_ + "/port " +
                                          dir_ + "/requests.log"});
    ok_ = c.ok();
    if (!ok_) return;
    child_ = std::move(*c);
    // The port file tells that the server is up; the wait gives up after 500 x 10 ms = 5 s, and a
    // port still 0 then makes ok() false.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(dir_ + "/port") >> port_;
    ok_ = port_ != 0;
    internal::SetDoHCAFileForTest(dir_ + "/cert.pem");
  }
  // The trusted path is cleared first because it names a file in dir_, and the directory goes
  // last, after the child has been released.
  ~DoHPeer() {
    internal::SetDoHCAFileForTest("");
    child_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string Requests() const {
    std::ifstream in(dir_ + "/requests.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
  bool ok_ = false;
  int port_ = 0;
  std::unique_ptr<testpeers::Child> child_;
};

TEST(DoHResolver, AnswersAndErrorsOfTheJSONForm) {
  // Maps each name to the HTTP status and body to send. The bodies are JSON held in JSON strings,
  // hence the escaped quotes.
  DoHPeer peer(R"({
    "a.test": {"http": 200, "body": "{\"Status\":0,\"Answer\":[{\"type\":5,\"data\":\"x.test.\"},{\"type\":1,\"data\":\"192.0.2.10\"},{\"type\":1,\"data\":\"192.0.2.11\"}]}"},
    "six.test": {"http": 200, "body": "{\"Status\":0,\"Answer\":[{\"type\":28,\"data\":\"2001:db8::5\"},{\"type\":1,\"data\":\"192.0.2.5\"}]}"},
    "mapped.test": {"http": 200, "body": "{\"Status\":0,\"Answer\":[{\"type\":28,\"data\":\"::ffff:192.0.2.6\"}]}"},
    "nx.test": {"http": 200, "body": "{\"Status\":3}"},
    "cname.test": {"http": 200, "body": "{\"Status\":0,\"Answer\":[{\"type\":5,\"data\":\"other.test.\"}]}"},
    "junk.test": {"http": 200, "body": "not json"},
    "down.test": {"http": 503, "body": "{}"}
  })");
  if (!peer.ok()) QV_RIG_UNAVAILABLE("no python3 or openssl for the HTTPS endpoint");
  RecordingDialer rd;
  // The scheme in capitals is still DNS over HTTPS, and the text is used as written.
  auto r = NewResolver("HTTPS://127.0.0.1:" + std::to_string(peer.port()) + "/Dns-Query", rd.dialer);
  base::Context ctx;

  // An empty err means that want is the expected address. Otherwise only the start of the message
  // is compared, since the text after a prefix such as the one for junk.test is not fixed here.
  struct Case {
    std::string name, want, err;
  } cases[] = {
      {"a.test", "192.0.2.10", ""},
      {"six.test", "2001:db8::5", ""},  // the first address record, although A was asked
      {"mapped.test", "192.0.2.6", ""},
      {"nx.test", "", "DoH resolution failed, Status=3"},
      {"cname.test", "", "the DoH answer had no A/AAAA records"},
      {"junk.test", "", "the DoH response was not valid JSON: "},
      {"down.test", "", "DoH returned 503"},
  };
  for (const auto& c : cases) {
    auto got = Sync(r->Resolve(ctx, c.name));
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << " got " << got->String() << "\n" << peer.Requests();
      EXPECT_EQ(got.error().Message().substr(0, c.err.size()), c.err) << c.name;
    }
  }
  auto all = Sync(r->ResolveAll(ctx, "a.test"));
  ASSERT_TRUE(all.ok());
  // The CNAME record in front is skipped, and both A records keep their order.
  EXPECT_EQ(Texts(*all), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));

  auto log = peer.Requests();
  // The path keeps its capitals, so only the choice of resolver used a lower-cased copy.
  EXPECT_NE(log.find("/Dns-Query?name=a.test&type=A accept=application/dns-json"), std::string::npos) << log;
  ASSERT_FALSE(rd.Seen().empty());  // the connection came from the dialer's hook
  EXPECT_EQ(rd.Seen()[0], "127.0.0.1:" + std::to_string(peer.port()));

  // Nothing is expected to listen on this port, so the connection fails. The rest of the message
  // is libcurl's, so only the 13 characters of the prefix are compared.
  auto refused =
      NewResolver("https://127.0.0.1:" + std::to_string(testpeers::FreePort()) + "/dns-query", rd.dialer);
  auto err = Sync(refused->Resolve(ctx, "a.test"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message().substr(0, 13), "DoH request: ");
}

TEST(DNSServerAddr, Normalised) {
  // The cases cover each way through the function: blank text, a port given, missing or empty, and
  // IPv6 with and without brackets.
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},
               {"  ", ""},
               {"10.0.0.1", "10.0.0.1:53"},
               {" 10.0.0.1:5353 ", "10.0.0.1:5353"},
               {"fd00::1", "[fd00::1]:53"},
               {"[fd00::1]", "[fd00::1]:53"},
               {"[fd00::1]:54", "[fd00::1]:54"},
               {"dns.corp", "dns.corp:53"},
               {"10.0.0.1:", "10.0.0.1:53"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeDNSServerAddr(c.in), c.want) << c.in;
}

// The capitals in the server's host matter: AssemblesTheResponder overrides the lower-case name
// and expects it to be recognised as the same host.
config::Config BaseConfig() {
  config::Config cfg;
  cfg.Server = "ss://aes-128-gcm:pw@Proxy.Example.com:8388";
  cfg.DNS.FakeipCIDR = "198.18.0.0/15";
  cfg.DNS.China = "127.0.0.1";
  return cfg;
}

RunDNSDeps Deps(std::vector<std::string>* undo, asio::io_context& io) {
  RunDNSDeps d;
  d.DirectDialer = [] { return std::make_shared<netconn::NetDialer>(); };
  d.ResolveServers = [] {
    return base::Result<HostAddrs>(HostAddrs{{"Proxy.Example.com", {"203.0.113.5"}}});
  };
  d.Executor = io.get_executor();
  // Runs the undo step at once after noting its name, so a listener opened by a test is closed
  // while io still exists.
  d.RegisterUndo = [undo](const std::string& name, std::function<void()> f) {
    undo->push_back(name);
    f();
  };
  return d;
}

TEST(PrepareRunDNS, AssemblesTheResponder) {
  asio::io_context io;
  std::vector<std::string> undo;
  auto cfg = BaseConfig();
  // The first entry differs from the server's host in case and by a final dot, yet it must be
  // ignored. The second is an ordinary name and must be applied.
  cfg.Hosts = {{"proxy.example.com.", "10.0.0.1"}, {"nas.home", "192.168.1.20"}};
  cfg.DNS.Split = {{{"corp.test"}, "", {"10.1.1.1:53"}}};
  cfg.UDP = {"proxy", "ss://aes-128-gcm:pw@udp.example.com:8389"};
  auto deps = Deps(&undo, io);
  deps.MachineSplit = [] {
    return std::vector<config::SplitRule>{{{"*.ad.corp", "ad.corp"}, "", {"10.2.2.2:53"}}};
  };
  overlay::Tenant mesh;
  mesh.Name = "mesh";
  mesh.DNSSuffixes = {"ts.net"};
  mesh.Resolver = "100.100.100.100";
  deps.Overlays = {mesh};
  base::LogCaptureStart();
  auto d = PrepareRunDNS(cfg, "", deps);
  std::string log = base::LogCaptureTake();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->ServerHost, "Proxy.Example.com");
  EXPECT_TRUE(d->UDPEnabled);
  EXPECT_FALSE(d->Listening);
  EXPECT_TRUE(undo.empty());
  EXPECT_EQ(d->StaticA, (HostAddrs{{"Proxy.Example.com", {"203.0.113.5"}}, {"nas.home", {"192.168.1.20"}}}));
  EXPECT_TRUE(d->SplitDirect->Contains(*base::IPAddr::Parse("192.168.1.20")));
  EXPECT_NE(log.find("hosts_override_ignored host=proxy.example.com reason=transport_server"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("hosts_override_applied host=nas.home addr=192.168.1.20"), std::string::npos) << log;
  EXPECT_NE(log.find("overlay coexistence: *.ts.net is resolved by 100.100.100.100:53"), std::string::npos)
      << log;
  // One rule from the configuration, one from MachineSplit and one overlay suffix make 3.
  EXPECT_NE(log.find("split-DNS enabled: 3 rule(s)"), std::string::npos) << log;
}

TEST(PrepareRunDNS, ListenerAndFailures) {
  asio::io_context io;
  std::vector<std::string> undo;
  auto cfg = BaseConfig();
  base::LogCaptureStart();
  // Port 0 lets the system choose a free port, so the log check below stops before the number.
  auto d = PrepareRunDNS(cfg, "127.0.0.1:0", Deps(&undo, io));
  std::string log = base::LogCaptureTake();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->Listening);
  EXPECT_EQ(undo, (std::vector<std::string>{"close DNS listener"}));
  EXPECT_NE(log.find("local DNS listening on udp://127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("split-DNS enabled"), std::string::npos) << log;
  EXPECT_FALSE(d->UDPEnabled);

  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string prefix;
    bool unusable;
  } cases[] = {
      {"no host", [](config::Config& c) { c.Server = "ss://"; }, "resolving the server IP: ", true},
      {"bad pool", [](config::Config& c) { c.DNS.FakeipCIDR = "nonsense"; },
       "building the fake-IP pool: ", true},
      {"bad hosts",
       [](config::Config& c) {
         c.Hosts = {{"x.test", "not-an-ip"}};
       },
       "applying the hosts overrides: ", true},
  };
  // Each case changes one setting of a fresh configuration, so the failure can only come from the
  // step that reads it.
  for (const auto& c : cases) {
    auto bad = BaseConfig();
    c.change(bad);
    auto r = PrepareRunDNS(bad, "", Deps(&undo, io));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message().substr(0, c.prefix.size()), c.prefix)
        << c.name << ": " << r.error().Message();
    EXPECT_EQ(startfailure::StartFailureCode(r.error()), c.unusable ? "config_unusable" : "other") << c.name;
  }
  // This error must come back word for word, without the prefix that the configuration errors get.
  auto failing = Deps(&undo, io);
  failing.ResolveServers = [] { return base::Result<HostAddrs>(base::New("resolving every server failed")); };
  auto r = PrepareRunDNS(cfg, "", failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "resolving every server failed");
  // 256 is too large for an IPv4 octet, so opening the listener fails.
  auto listen = PrepareRunDNS(cfg, "256.1.1.1:53", Deps(&undo, io));
  EXPECT_FALSE(listen.ok());
}

}  // namespace
}  // namespace qv::rundns
