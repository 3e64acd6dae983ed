/*
 * Serves the leak check page on a loopback port and passes the first judged report to the command
 * blocked in Wait. Each connection runs through handle, which reads requests in a loop, lets route
 * decide the answer and writes it. The report, the shutdown flags and one condition variable sit
 * in State behind a single mutex. Listen must succeed before Serve, and Serve needs its own thread
 * because Wait, Linger and WaitShutdown block their caller. After a report the server drains and
 * closes itself, unless a deep test is on offer; then Linger decides when to close.
 */
#include "leakcheck/leakserve/leakserve.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/httpserve/httpserve.h"
#include "base/syserr.h"
#include "base/url.h"
#include "leakcheck/leakcheck/deep.h"

namespace qv::leakserve {

// Connections open at once: the page makes a handful; more are some other program's.
constexpr size_t kMaxConnections = 32;
// One bound for three waits in handle: a request's header, the idle time between requests, and the
// draining of an oversized body.
constexpr std::chrono::seconds kHeaderTimeout{5};

// An available offer has an empty Reason, so its copy keeps Why empty whatever the language.
DeepOffer DeepOffer::Localized(const leakcheck::Lang& lang) const {
  DeepOffer o = *this;
  if (!o.Reason.empty()) o.Why = leakcheck::DeepOfferReason(o.Reason, lang);
  return o;
}

// Empty fields are left out, so an available offer is just {"available":true}.
void to_json(base::Json& j, const DeepOffer& o) {
  j = base::Json::object();
  j["available"] = o.Available;
  if (!o.Reason.empty()) j["reason"] = o.Reason;
  if (!o.Why.empty()) j["why"] = o.Why;
}

// The first matching rule wins: "windows" without a tunnel gives "unsupported_os", not "no_vpn".
// trustErr counts only once a tunnel is found. Why starts in English; the offer route renders it
// again for the page.
DeepOffer OfferDeep(const std::string& os, leakcheck::TunnelOwner owner, const base::Error& trustErr) {
  auto no = [](const char* reason) {
    return DeepOffer{false, reason, leakcheck::DeepOfferReason(reason, std::string(leakcheck::kLangEnglish))};
  };
  if (os != "darwin") return no("unsupported_os");
  if (owner == leakcheck::TunnelOwner::kNone) return no("no_vpn");
  if (owner == leakcheck::TunnelOwner::kQVTun || owner == leakcheck::TunnelOwner::kOtherTunnel) {
    if (trustErr) return no("untrusted_binary");
    return DeepOffer{true, "", ""};
  }
  return no("unknown_route");
}

// mu guards report and the four flags. opts, gate, listenFd and hostPort are filled in by Listen
// before any thread runs and are read without the lock, so they must not change afterwards.
struct Server::State {
  ListenOptions opts;
  loopbackgate::Gate gate;
  int listenFd = -1;
  std::string hostPort;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<leakcheck::Report> report;  // the queue of one
  bool closed = false;
  bool draining = false;
  bool shutdownDone = false;
  bool shutdownStarted = false;
  // The callback holds this, so State must stay at one address. Declared after mu and cv, the
  // acceptor is destroyed before them, while connection threads may still be using both.
  httpserve::Acceptor acceptor{
      httpserve::AcceptOptions{kMaxConnections, [this](httpserve::Conn& c) { handle(c); }}};
  std::thread shutdownThread;

  // A judged report comes back in *judged; handle gives it to the command once its answer is out.
  PageResponse route(const PageRequest& r, std::optional<leakcheck::Report>* judged);
  bool offered() const { return opts.Deep && opts.Offer.Available; }
  void handle(httpserve::Conn& c);
  void startShutdown();
  base::Error close();
};

namespace {

PageResponse plain(int status, const std::string& text) {
  PageResponse p;
  p.Status = status;
  p.ContentType = "text/plain; charset=utf-8";
  p.Body = text + "\n";
  p.NoSniff = true;
  return p;
}

PageResponse json(const base::Json& j) {
  PageResponse p;
  p.ContentType = "application/json";
  p.Body = base::DumpHTMLSafe(j) + "\n";
  p.NoStore = true;
  return p;
}

std::string firstQuery(const base::URL& u, const std::string& key, bool* present = nullptr) {
  auto q = u.Query();
  if (present) *present = q.Has(key);
  return q.Get(key);
}

}  // namespace

// The gate comes before any path is looked at, so even an unknown path without a token gets 403
// rather than 404. No lock is held here, so opts.Judge may run on several connection threads at
// once.
PageResponse Server::State::route(const PageRequest& r, std::optional<leakcheck::Report>* judged) {
  auto u = base::ParseURL(r.Target);
  base::URL url = u.ok() ? *u : base::URL{};
  loopbackgate::Request gr{r.Method, r.Host, r.Origin, std::nullopt};
  bool hasT = false;
  std::string t = firstQuery(url, "t", &hasT);
  // Without a t parameter Token stays unset, which keeps a missing token apart from an empty one.
  if (hasT) gr.Token = t;
  if (auto refused = gate.Allow(gr, loopbackgate::RequiresOrigin(r.Method)))
    return plain(refused->Status, refused->Text);
  const std::string lang = leakcheck::ParseLang(firstQuery(url, "lang"));
  const std::string& path = url.Path;

  if (path == "/report") {
    if (r.Method != "POST") return plain(405, "method not allowed");
    if (r.BodyTooLarge) return plain(400, "bad request");
    auto b = leakcheck::DecodeBrowserReport(r.Body);
    if (!b.ok()) return plain(400, "bad request");
    // A report counts as activity, so Linger measures its silence from here.
    if (opts.Deep) opts.Deep->Touch();
    leakcheck::Report rep = opts.Judge(*b);
    base::Json j;
    // Only the page's copy is localised; rep itself goes to the command as judged.
    to_json(j, leakcheck::Localize(lang, rep));
    PageResponse out = json(j);
    out.NoStore = false;
    *judged = std::move(rep);
    return out;
  }
  if (path == "/deep/offer") {
    if (r.Method != "GET") return plain(405, "method not allowed");
    base::Json j;
    to_json(j, opts.Offer.Localized(lang));
    return json(j);
  }
  if (path == "/deep/state" || path == "/deep/start" || path == "/deep/stop") {
    bool wantGet = path == "/deep/state";
    // The method is checked before the offer: GET /deep/start is 405 even when no deep test is
    // offered.
    if (r.Method != (wantGet ? "GET" : "POST")) return plain(405, "method not allowed");
    if (!offered()) return plain(404, "404 page not found");
    if (path == "/deep/state") {
      opts.Deep->Touch();
      base::Json j;
      to_json(j, opts.Deep->State(lang));
      return json(j);
    }
    PageResponse accepted;
    accepted.Status = 202;
    if (path == "/deep/stop") {
      opts.Deep->Stop();
      return accepted;
    }
    if (opts.Deep->Start(lang)) return plain(409, "already running");
    return accepted;
  }
  if (path != "/") return plain(404, "404 page not found");
  PageResponse p;
  p.ContentType = "text/html; charset=utf-8";
  p.NoStore = true;
  // An absent language is passed on as empty instead of as ParseLang's default.
  std::string rawLang = firstQuery(url, "lang");
  p.Body = RenderPage(gate.Token(), opts.Endpoints, rawLang.empty() ? "" : leakcheck::ParseLang(rawLang));
  return p;
}

void Server::State::handle(httpserve::Conn& c) {
  httpserve::Limits limits;
  limits.HeaderTimeout = kHeaderTimeout;
  limits.IdleTimeout = kHeaderTimeout;
  limits.BodyLimit = kReportBodyLimit;
  httpserve::Reader reader(c, limits);
  for (;;) {
    httpserve::Request h;
    auto got = reader.Next(&h);
    if (got == httpserve::Reader::Status::kBad) {
      httpserve::Response bad;
      bad.Status = 400;
      bad.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      bad.Body = "400 Bad Request";
      bad.KeepAlive = false;
      c.Write(bad);
    }
    // A bad request also leaves the loop here, after its 400.
    if (got != httpserve::Reader::Status::kRequest) break;
    PageRequest r;
    r.Method = h.Method;
    r.Target = h.Target;
    r.Host = h.Header("Host").value_or("");
    r.Origin = h.Header("Origin");
    r.BodyTooLarge = h.BodyTooLarge;
    r.Body = std::move(h.Body);
    bool keep = h.KeepAlive;
    std::optional<leakcheck::Report> judged;
    PageResponse out = route(r, &judged);
    httpserve::Response res;
    res.Status = out.Status;
    if (!out.ContentType.empty()) res.Headers.emplace_back("Content-Type", out.ContentType);
    if (out.NoStore) res.Headers.emplace_back("Cache-Control", "no-store");
    if (out.NoSniff) res.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    // With a deep test on offer the page goes on using the server; Linger closes it.
    bool reported =
        r.Method == "POST" && out.Status == 200 && out.ContentType == "application/json" && !offered();
    {
      // Of the POST routes only /report can answer 200 with JSON, as start and stop answer 202;
      // that is what makes reported a sound test.
      std::lock_guard l(mu);
      if (draining || closed || reported) keep = false;
    }
    res.KeepAlive = keep;
    res.Body = std::move(out.Body);
    bool sent = c.Write(res);
    // The answer has been written whole before the shutdown begins, and the shutdown has begun
    // before the command holds the report: the command closes the server once it has it.
    if (reported) startShutdown();
    // The report is handed over even if writing the answer failed or a deep test keeps the server
    // open.
    if (judged) {
      std::lock_guard l(mu);
      if (!report) report = std::move(judged);  // the command takes the first; later ones are answered only
      cv.notify_all();
    }
    if (r.BodyTooLarge) {
      // Read what the client still sends, so that closing does not reset the answer away;
      // bounded in size and time, and given up when a newcomer needs the place.
      c.Lingering();
      ::shutdown(c.Fd(), SHUT_WR);
      char sink[16384];
      size_t drained = 0;
      auto until = std::chrono::steady_clock::now() + kHeaderTimeout;
      while (drained < 4 * kReportBodyLimit && std::chrono::steady_clock::now() < until) {
        pollfd p{c.Fd(), POLLIN, 0};
        // Polling in 200 ms steps brings the loop back to its deadline even when the client sends
        // nothing.
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::read(c.Fd(), sink, sizeof sink);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
      }
    }
    if (!sent || !keep) break;
  }
}

void Server::State::startShutdown() {
  std::lock_guard l(mu);
  // Two connections may each deliver a report; a second assignment to a running shutdownThread
  // would terminate the process.
  if (shutdownStarted || closed) return;
  shutdownStarted = true;
  draining = true;
  ::shutdown(listenFd, SHUT_RDWR);  // stop accepting: a newcomer is refused, not queued
  acceptor.Stop();
  acceptor.ShutWaiting();
  // The wait needs its own thread: the caller is a connection thread, and WaitEmpty would be
  // waiting for that very connection.
  shutdownThread = std::thread([this] {
    acceptor.WaitEmpty(std::chrono::steady_clock::now() + kShutdownGrace);
    (void)close();
    // Taken only after close(), which locks the same non-recursive mutex.
    std::lock_guard l(mu);
    shutdownDone = true;
    cv.notify_all();
  });
}

// Leaves the descriptor itself open, since Serve may still be using it; the destructor closes it.
base::Error Server::State::close() {
  std::lock_guard l(mu);
  if (closed) return {};
  closed = true;
  ::shutdown(listenFd, SHUT_RDWR);
  acceptor.Stop();
  acceptor.ShutAll();
  cv.notify_all();
  return {};
}

base::Result<std::unique_ptr<Server>> Server::Listen(ListenOptions o) {
  auto s = std::make_unique<State>();
  if (o.HardTimeout.count() <= 0) o.HardTimeout = kDefaultHardTimeout;
  if (o.LingerTick.count() <= 0) o.LingerTick = std::chrono::seconds(1);
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
  s->opts = std::move(o);
  s->gate = loopbackgate::Gate::New();
  int port = 0;
  auto fd = httpserve::ListenTCP("127.0.0.1:0", 64, &port);
  if (!fd.ok()) return fd.error();
  s->listenFd = *fd;
  s->hostPort = "127.0.0.1:" + std::to_string(port);
  // The gate can be bound only now, because the system has just picked the port that Host must
  // carry.
  s->gate.BindTo(s->hostPort);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::Server(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Serve must have returned before this runs, as it works on State. Once Close has set closed,
// startShutdown can no longer create a thread, so the joinable check is final.
Server::~Server() {
  (void)Close();
  if (s_->shutdownThread.joinable()) s_->shutdownThread.join();
  const int listenFd = s_->listenFd;
  s_.reset();  // joins the connections' threads before the listener goes
  ::close(listenFd);
}

void Server::Serve() {
  // Returns once the server is closed or draining; a listener failure ends serving too.
  (void)s_->acceptor.Run(s_->listenFd);
}

std::string Server::URL() const {
  return "http://" + s_->hostPort + "/?t=" + s_->gate.Token();
}
const std::string& Server::Token() const {
  return s_->gate.Token();
}
const std::string& Server::HostPort() const {
  return s_->hostPort;
}

leakcheck::Report Server::Wait(const base::Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + s_->opts.HardTimeout;
  // Taking mu before notifying keeps the wake-up from falling between Wait's check of ctx and its
  // sleep.
  uint64_t id = ctx.OnDone([st = s_.get()] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock l(s_->mu);
  bool got = s_->cv.wait_until(l, deadline, [&] { return s_->report.has_value() || ctx.Done(); });
  // A report wins even if the context has ended too. It is copied, so a later Wait gets it again.
  std::optional<leakcheck::Report> r = got && s_->report ? s_->report : std::nullopt;
  // Close below locks mu itself and would deadlock if it were still held.
  l.unlock();
  if (id) ctx.RemoveOnDone(id);
  if (r) return *r;
  (void)Close();
  return s_->opts.Judge(leakcheck::BrowserReport{});
}

base::Error Server::Close() {
  return s_->close();
}

void Server::WaitShutdown() {
  std::unique_lock l(s_->mu);
  if (!s_->shutdownStarted) return;
  // One second beyond the 5 s grace leaves the shutdown thread time to close what remains and set
  // the flag.
  s_->cv.wait_for(l, kShutdownGrace + std::chrono::seconds(1), [&] { return s_->shutdownDone; });
}

void Server::Linger(const base::Context& ctx) {
  if (!s_->offered()) return;
  const auto& o = s_->opts;
  const auto start = o.Now();
  while (ctx.WaitFor(o.LingerTick)) {
    const auto now = o.Now();
    // Silence must exceed 15 s, while the total ends at exactly 600 s: started at 1000 and polled
    // throughout, it stops at 1600. LastTouch is compared with o.Now, so the session must run on
    // the same clock.
    if (now - o.Deep->LastTouch() > std::chrono::seconds(15) || now - start >= std::chrono::seconds(600))
      break;
  }
  o.Deep->Shutdown();
  (void)Close();
}

}  // namespace qv::leakserve
