/*
 * Looks host names up for the Core, through an HTTPS endpoint that answers in JSON or through one
 * DNS server over UDP and TCP; NewResolver picks the kind from the upstream text. An HTTPS lookup
 * hands a blocking libcurl request to a two-thread pool, waits on a timer of the caller's
 * executor, then parses the reply into addresses. A plain lookup stays in coroutines: it asks for
 * A, then for AAAA, and moves to TCP when a UDP answer is truncated. The certificate file's path
 * is shared by the whole process under its own lock.
 */
#include "core/rundns/resolver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ldns/ldns.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "core/rundns/resolver_testing.h"
#include "outbound/netconn/neterr.h"

namespace qv::rundns {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto kDoHLimit = std::chrono::seconds(5);
constexpr size_t kDoHBodyMax = 64 * 1024;
// Covers one attempt as a whole, the UDP exchange and a TCP one after it. With two attempts and
// two record types, a silent server holds a lookup for about 2 x 2 x 5 = 20 s unless the caller's
// context ends first.
constexpr auto kDNSAttempt = std::chrono::seconds(5);
constexpr int kUDPAttempts = 2;

std::mutex ca_mu;  // guards ca_file
std::string ca_file;

std::string caFile() {
  std::lock_guard lk(ca_mu);
  return ca_file;
}

std::vector<base::IPAddr> Unmapped(std::vector<base::IPAddr> in) {
  for (auto& a : in)
    if (a.Is4In6()) a = a.Unmap();
  return in;
}

// ---- DNS over HTTPS ----

// One blocking request; runs on the resolver's own threads, never on an I/O thread.
class dohClient {
 public:
  dohClient(std::shared_ptr<netconn::NetDialer> dialer) : dialer_(std::move(dialer)) {
    // libcurl's global set-up must run once before handles are used on several threads, so all
    // clients share this flag.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~dohClient() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  struct Reply {
    base::Error err;  // transport error
    long status = 0;
    std::string body;
  };

  // Options are set again on each call, because a handle from take() keeps those of its previous
  // request, among them pointers to that call's locals.
  Reply Get(const std::string& url, const base::Context& ctx) {
    CURL* h = take();
    Reply r;
    Call call{this, &ctx, &r.body, false, {}};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/dns-json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDoHLimit).count();
    if (auto dl = ctx.Deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now())
              .count();
      // libcurl reads a timeout of 0 as no limit, so a deadline already reached is raised to 1 ms.
      // With 1200 ms left the limit is 1200, with 8000 left it stays 5000, with -30 left it
      // becomes 1.
      limit = std::max<long long>(1, std::min<long long>(limit, left));
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
    // Keeps libcurl from using signals for timeouts, which does not suit requests on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &dohClient::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    // libcurl calls the progress function only while NOPROGRESS is 0; without this a cancelled
    // context would not stop a running request.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &dohClient::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    if (dialer_ && dialer_->Control()) {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &dohClient::openSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &call);
    }
    std::string ca = caFile();
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    // A write error caused by onBody's own cut counts as success: the caller gets the status and
    // the first 64 KiB. For other failures the context's error comes first, since an abort from
    // onProgress is only its consequence, then the socket hook's error, then libcurl's text.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && call.full)) {
      if (auto e = ctx.Err())
        r.err = e;
      else if (!call.socketErr.empty())
        r.err = base::New(call.socketErr);
      else
        r.err = base::New(errbuf[0] ? errbuf : curl_easy_strerror(rc));
      curl_easy_cleanup(h);  // its connection may be half-used
      return r;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    give(h);
    return r;
  }

 private:
  // Lives on Get's stack; its raw pointers hold because curl_easy_perform blocks until the
  // transfer has ended.
  struct Call {
    dohClient* self;
    const base::Context* ctx;
    std::string* body;
    bool full;
    std::string socketErr;
  };

  // body never grows past kDoHBodyMax, so the subtraction for room cannot wrap. With 65000 bytes
  // stored and 1000 arriving, room is 536: those are kept, and returning 0 instead of 1000 makes
  // libcurl stop with CURLE_WRITE_ERROR.
  static size_t onBody(char* p, size_t size, size_t n, void* data) {
    auto* c = static_cast<Call*>(data);
    size_t len = size * n;
    size_t room = kDoHBodyMax - c->body->size();
    if (len > room) {
      c->body->append(p, room);
      c->full = true;
      return 0;  // the rest is never read
    }
    c->body->append(p, len);
    return len;
  }

  static int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Call*>(data)->ctx->Done() ? 1 : 0;
  }

  // Every connection the client opens goes through the dialer's own socket hook, so it
  // leaves by the same interface as the dialer's connections.
  static curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* addr) {
    auto* c = static_cast<Call*>(data);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    char ip[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    bool v6 = addr->family == AF_INET6;
    if (v6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
      port = ntohs(sa->sin6_port);
    } else {
      auto* sa = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
      port = ntohs(sa->sin_port);
    }
    // Control is set here, because Get installs this callback only after checking it. The hook
    // sees the socket before it connects. On refusal the descriptor is still ours to close; once
    // returned it belongs to libcurl.
    if (auto err = c->self->dialer_->Control()(fd, v6, base::JoinHostPort(ip, std::to_string(port)))) {
      c->socketErr = err.Message();
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  CURL* take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lk(mu_);
    idle_.push_back(h);
  }

  std::shared_ptr<netconn::NetDialer> dialer_;
  std::mutex mu_;            // guards idle_
  std::vector<CURL*> idle_;  // handles keep their connections for the next request
};

// Joins a blocking client to coroutine callers. At most two requests run at once; a third waits in
// the pool, and the 5 s limit starts only when a thread picks it up.
class dohResolver final : public RunResolver {
  struct handOver {
    std::mutex mu;  // guards reply and abandoned
    dohClient::Reply reply;
    bool abandoned = false;
    std::shared_ptr<asio::steady_timer> done;
  };
  // Runs on every way out of lookup, a normal return included. The lock settles the race with the
  // pool task: either its post to the executor is already made, or it sees abandoned and makes
  // none.
  struct abandonOnExit {
    std::shared_ptr<handOver> h;
    ~abandonOnExit() {
      std::lock_guard lk(h->mu);
      h->abandoned = true;
      h->done.reset();  // the timer goes with its executor's frame, never on a pool thread
    }
  };

 public:
  dohResolver(std::string url, std::shared_ptr<netconn::NetDialer> dialer)
      : url_(std::move(url)), client_(std::make_shared<dohClient>(std::move(dialer))) {}
  // Waits for all posted requests, queued ones included, so destroying a resolver can block until
  // they end.
  ~dohResolver() override { pool_.join(); }

  asio::awaitable<base::Result<base::IPAddr>> Resolve(base::Context ctx, std::string host) override {
    auto all = co_await lookup(std::move(ctx), std::move(host));
    if (!all.ok()) co_return all.error();
    // An empty list cannot get here: parseDoHAnswer turns an answer without addresses into an
    // error.
    co_return all->front();
  }
  asio::awaitable<base::Result<std::vector<base::IPAddr>>> ResolveAll(base::Context ctx,
                                                                      std::string host) override {
    co_return co_await lookup(std::move(ctx), std::move(host));
  }

 private:
  asio::awaitable<base::Result<std::vector<base::IPAddr>>> lookup(base::Context ctx, std::string host) {
    std::string url = url_ + "?name=" + base::QueryEscape(host) + "&type=A";
    // The request blocks in the HTTP library, so it runs on the resolver's own threads; the
    // caller waits on a timer of its own executor that the request cancels when it is done.
    // A caller whose loop goes away first (its frame destroyed while it waits) marks the
    // hand-over abandoned, so the request never touches that executor afterwards.
    auto ex = co_await asio::this_coro::executor;
    auto h = std::make_shared<handOver>();
    // A timer set to max() does not fire by itself; the wait ends when the pool task has it
    // cancelled.
    h->done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    abandonOnExit mark{h};
    asio::post(pool_, [client = client_, url, ctx, h, ex] {
      // The request runs outside the lock, so a caller that gives up does not wait for it. The
      // reply is stored before the cancel is posted, so the woken coroutine finds it. The cancel
      // goes through the caller's executor because a timer must not be used from two threads at
      // once.
      auto r = client->Get(url, ctx);
      std::lock_guard lk(h->mu);
      h->reply = std::move(r);
      if (!h->abandoned) asio::post(ex, [done = h->done] { done->cancel(); });
    });
    auto timer = h->done;
    co_await timer->async_wait(netconn::use_tuple);
    dohClient::Reply got;
    {
      std::lock_guard lk(h->mu);
      got = std::move(h->reply);
    }
    dohClient::Reply* reply = &got;
    if (reply->err) co_return base::Errorf("DoH request: %w", reply->err);
    if (reply->status != 200) co_return base::Errorf("DoH returned %d", reply->status);
    co_return parseDoHAnswer(reply->body);
  }

 public:
  // A missing or non-integer Status is no error; the answers decide then. Records of other types,
  // such as CNAME (5), and those with unusable data are skipped without spoiling the rest.
  static base::Result<std::vector<base::IPAddr>> parseDoHAnswer(const std::string& body) {
    auto parsed = base::ParsePlainJson(body);
    if (!parsed.ok())
      return base::Errorf("the DoH response was not valid JSON: %w", base::New("invalid JSON document"));
    const nlohmann::json& j = *parsed;
    // The status is read whole: one cut to an int could turn a failure into 0.
    if (j.is_object() && j.contains("Status") && j["Status"].is_number_integer()) {
      const auto& status = j["Status"];
      // The JSON library stores non-negative and negative integers as different types, so each is
      // read in its own 64-bit form. 4294967296, for example, would be 0 in 32 bits.
      if (status.is_number_unsigned()) {
        if (auto v = status.get<uint64_t>(); v != 0)
          return base::Errorf("DoH resolution failed, Status=%d", v);
      } else if (auto v = status.get<int64_t>(); v != 0) {
        return base::Errorf("DoH resolution failed, Status=%d", v);
      }
    }
    std::vector<base::IPAddr> out;
    if (j.is_object() && j.contains("Answer") && j["Answer"].is_array()) {
      for (const auto& rr : j["Answer"]) {
        if (!rr.is_object() || !rr.contains("type") || !rr["type"].is_number_integer()) continue;
        int type = rr["type"].get<int>();
        if (type != 1 && type != 28) continue;
        if (!rr.contains("data") || !rr["data"].is_string()) continue;
        if (auto a = base::IPAddr::Parse(rr["data"].get<std::string>()))
          out.push_back(a->Is4In6() ? a->Unmap() : *a);
      }
    }
    if (out.empty()) return base::New("the DoH answer had no A/AAAA records");
    return out;
  }

 private:
  const std::string url_;
  std::shared_ptr<dohClient> client_;
  // Requests block in the HTTP library, so they wait here and not on an I/O thread.
  asio::thread_pool pool_{2};
};

// ---- plain DNS ----

uint16_t RandomID() {
  // The generator changes with each call and is shared by all plain resolvers, hence the lock.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return static_cast<uint16_t>(rng());
}

// The final dot makes the name absolute: v4.test becomes "v4.test.", and a name that ends in one
// is left alone. Text that ldns cannot turn into a domain name fails here, before anything is
// sent.
base::Result<Bytes> BuildQuery(const std::string& name, ldns_rr_type type, uint16_t id) {
  std::string fqdn = name.ends_with('.') ? name : name + ".";
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (!owner) return base::Errorf("lookup %s: the name is not a valid domain name", name);
  ldns_pkt* pkt = ldns_pkt_query_new(owner, type, LDNS_RR_CLASS_IN, LDNS_RD);
  if (!pkt) return base::Errorf("lookup %s: building the query failed", name);
  ldns_pkt_set_id(pkt, id);
  uint8_t* wire = nullptr;
  size_t len = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &len);
  // Also frees owner, which the packet took over when it was built.
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) return base::Errorf("lookup %s: %s", name, ldns_get_errorstr_by_id(st));
  Bytes out(wire, wire + len);
  free(wire);
  return out;
}

struct Parsed {
  uint16_t id = 0;
  bool truncated = false;
  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
  std::vector<base::IPAddr> addrs;
};

// Reads the message without judging it: matching the ID and acting on truncated and rcode are the
// caller's part. Both A and AAAA records are taken whatever was asked, and other types, such as
// CNAME, are skipped.
base::Result<Parsed> ParseReply(std::span<const uint8_t> data) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data.data(), data.size()) != LDNS_STATUS_OK)
    return base::New("cannot unmarshal DNS message");
  Parsed p;
  p.id = ldns_pkt_id(pkt);
  p.truncated = ldns_pkt_tc(pkt);
  p.rcode = ldns_pkt_get_rcode(pkt);
  ldns_rr_list* ans = ldns_pkt_answer(pkt);
  for (size_t i = 0; ans && i < ldns_rr_list_rr_count(ans); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(ans, i);
    ldns_rr_type t = ldns_rr_get_type(rr);
    if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) < 1) continue;
    ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    if (auto a = base::IPAddr::FromBytes({ldns_rdf_data(rd), ldns_rdf_size(rd)})) p.addrs.push_back(*a);
  }
  // ans, rr and rd point into pkt, so it is freed only after the loop.
  ldns_pkt_free(pkt);
  return p;
}

class dnsResolver final : public RunResolver {
 public:
  dnsResolver(std::string upstream, std::shared_ptr<netconn::NetDialer> dialer)
      : server_(serverAddr(upstream)), dialer_(std::move(dialer)) {}

  // A is asked first, so an IPv4 address wins when a name has both kinds. A name that exists
  // without addresses comes back from ResolveAll as an empty success, so front() needs the check
  // before it.
  asio::awaitable<base::Result<base::IPAddr>> Resolve(base::Context ctx, std::string host) override {
    auto all = co_await ResolveAll(ctx, host);
    if (!all.ok()) co_return all.error();
    if (all->empty()) co_return base::Errorf("no addresses resolved for %s", host);
    co_return all->front();
  }

  asio::awaitable<base::Result<std::vector<base::IPAddr>>> ResolveAll(base::Context ctx,
                                                                      std::string host) override {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (auto lit = base::IPAddr::Parse(h))
      co_return std::vector<base::IPAddr>{lit->Is4In6() ? lit->Unmap() : *lit};
    std::vector<base::IPAddr> out;
    base::Error first;
    bool any = false;
    // One failed type does not fail the lookup: if A times out and AAAA answers, the AAAA
    // addresses are returned. The first error is returned only when no type succeeded. A finished
    // context stops the loop, but addresses already found are kept.
    for (ldns_rr_type t : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
      auto r = co_await lookupType(ctx, h, t);
      if (!r.ok()) {
        if (!first) first = r.error();
        if (ctx.Done()) break;
        continue;
      }
      any = true;
      out.insert(out.end(), r->begin(), r->end());
    }
    if (!any) co_return first;
    co_return Unmapped(std::move(out));
  }

 private:
  // Port 53 of a bare address or name; an address that carries its own port keeps it.
  static std::string serverAddr(const std::string& upstream) {
    std::string u = upstream;
    if (auto hp = base::SplitHostPort(u); hp.ok() && !hp->second.empty())
      return base::JoinHostPort(hp->first, hp->second);
    if (u.size() > 2 && u.front() == '[' && u.back() == ']') u = u.substr(1, u.size() - 2);
    return base::JoinHostPort(u, "53");
  }

  // Only a failed exchange is tried again, with a new ID. An answer that matches is final:
  // NXDOMAIN and other error codes return at once, and a success may carry no addresses.
  asio::awaitable<base::Result<std::vector<base::IPAddr>>> lookupType(base::Context ctx, std::string name,
                                                                      ldns_rr_type type) {
    base::Error last;
    for (int attempt = 0; attempt < kUDPAttempts; ++attempt) {
      uint16_t id = RandomID();
      auto q = BuildQuery(name, type, id);
      if (!q.ok()) co_return q.error();
      auto [actx, cancel] = base::WithTimeout(ctx, kDNSAttempt);
      auto r = co_await exchange(actx, "udp", *q, id);
      // The same query goes out again over TCP under the same context, so both exchanges share one
      // 5 s attempt.
      if (r.ok() && r->truncated) r = co_await exchange(actx, "tcp", *q, id);
      cancel({});
      if (!r.ok()) {
        last = r.error();
        // Tells the caller's context from the attempt's: when only actx ran out, the next attempt
        // may still succeed.
        if (ctx.Done()) co_return ctx.Err();
        continue;
      }
      if (r->rcode == LDNS_RCODE_NXDOMAIN) co_return netconn::DNSErr("no such host", name, server_, true);
      if (r->rcode != LDNS_RCODE_NOERROR)
        co_return netconn::DNSErr("server misbehaving", name, server_, false);
      co_return std::move(r->addrs);
    }
    co_return base::WrapAs(last, base::Sprintf("lookup %s on %s: %v", name, server_, last));
  }

  // Each exchange has a connection of its own. conn stays in this frame until the inner coroutine
  // is done, since overUDP and overTCP hold only a reference.
  asio::awaitable<base::Result<Parsed>> exchange(base::Context ctx, std::string network, Bytes query,
                                                 uint16_t id) {
    auto conn = co_await dialer_->DialContext(ctx, network, server_);
    if (!conn.ok()) co_return conn.error();
    auto& c = **conn;
    // Each branch names its own operation: GCC 12 mishandles a conditional of two awaitables.
    base::Result<Parsed> r = base::New("no exchange");
    if (network == "udp")
      r = co_await netconn::WithContext<Parsed>(ctx, overUDP(c, query, id));
    else
      r = co_await netconn::WithContext<Parsed>(ctx, overTCP(c, query, id));
    (void)c.Close();
    co_return r;
  }

  static asio::awaitable<base::Result<Parsed>> overUDP(netconn::Conn& c, Bytes query, uint16_t id) {
    auto w = co_await c.Write(query);
    if (!w.ok()) co_return w.error();
    Bytes buf(65535);
    // The loop has no limit of its own; a read error or the context that exchange passes to
    // WithContext ends it.
    for (;;) {
      auto n = co_await c.Read(buf);
      if (!n.ok()) co_return n.error();
      auto p = ParseReply({buf.data(), *n});
      if (!p.ok() || p->id != id) continue;  // a stray or forged datagram: keep waiting
      co_return p;
    }
  }

  static asio::awaitable<base::Result<Parsed>> overTCP(netconn::Conn& c, Bytes query, uint16_t id) {
    // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query
    // is preceded by 1 and 44, and the same bytes in an answer read back as 1 * 256 + 44 = 300.
    Bytes framed(2 + query.size());
    framed[0] = static_cast<uint8_t>(query.size() >> 8);
    framed[1] = static_cast<uint8_t>(query.size());
    std::copy(query.begin(), query.end(), framed.begin() + 2);
    if (auto e = co_await netconn::WriteAll(c, framed)) co_return e;
    uint8_t len[2];
    if (auto e = co_await netconn::ReadFull(c, len)) co_return e;
    Bytes buf(static_cast<size_t>(len[0]) << 8 | len[1]);
    if (auto e = co_await netconn::ReadFull(c, buf)) co_return e;
    auto p = ParseReply(buf);
    // Only one message is read from the connection, so a wrong ID is an error here and no reason
    // to keep waiting.
    if (p.ok() && p->id != id) co_return base::New("the DNS answer did not match the query");
    co_return p;
  }

  const std::string server_;
  std::shared_ptr<netconn::NetDialer> dialer_;
};

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::shared_ptr<RunResolver> NewResolver(const std::string& upstream,
                                         std::shared_ptr<netconn::NetDialer> dialer) {
  if (Lower(upstream).starts_with("https://"))
    return std::make_shared<dohResolver>(upstream, std::move(dialer));
  // dnsResolver uses its dialer without a null check, while dohClient has one, so only this branch
  // fills it in.
  if (!dialer) dialer = std::make_shared<netconn::NetDialer>();
  return std::make_shared<dnsResolver>(upstream, std::move(dialer));
}

namespace internal {
void SetDoHCAFileForTest(const std::string& path) {
  std::lock_guard lk(ca_mu);
  ca_file = path;
}

base::Result<DNSReply> ParseDNSReply(std::span<const uint8_t> wire) {
  auto p = ParseReply(wire);
  if (!p.ok()) return p.error();
  return DNSReply{
      .ID = p->id, .Truncated = p->truncated, .RCode = static_cast<int>(p->rcode), .Addrs = p->addrs};
}

base::Result<std::vector<base::IPAddr>> ParseDoHAnswer(const std::string& body) {
  return dohResolver::parseDoHAnswer(body);
}
}  // namespace internal

}  // namespace qv::rundns
