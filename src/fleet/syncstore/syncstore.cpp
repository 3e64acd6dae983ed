/*
 * A small HTTP store that keeps each blob as one file named by its id. Start opens the listener
 * and runs an acceptor on its own thread; each connection is served by State::serve, which turns
 * every request into a Handler::Serve call and writes the answer back. The handler works straight
 * on the directory, so the files are the only record of what is stored. Wait returns when
 * accepting ends or the context is done, and Close stops everything in a fixed order.
 */
#include "fleet/syncstore/syncstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/httpserve/httpserve.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace qv::syncstore {
namespace {

// Upper case is refused, so a blob has one spelling and one file name.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool validChars(const std::string& s, size_t lo, size_t hi) {
  return s.size() >= lo && s.size() <= hi && std::all_of(s.begin(), s.end(), isHex);
}

// Ids become file names, and this check keeps slashes and dots out of them.
bool validID(const std::string& s) {
  return validChars(s, 32, 32);
}
// At least 8 characters, so a caller has to know the start of an id and cannot list everything.
bool validPrefix(const std::string& s) {
  return validChars(s, 8, 32);
}

Response refuse(int status, const char* msg) {
  return Response{status, "text/plain; charset=utf-8", std::string(msg) + "\n"};
}

bool writeAtomic(const std::string& dir, const std::string& id, const std::string& data) {
  // Missing parents too, each 0700.
  std::string path;
  // "/var/x" splits into "", "var" and "x", and path grows from "/" to "/var/" to "/var/x/". Empty
  // parts from doubled slashes are passed over. A directory that exists already is no failure.
  for (const auto& part : base::Split(dir, "/")) {
    path += part.empty() && path.empty() ? "/" : part + "/";
    if (part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // No flush before the rename: a blob is cheap to write again, and the rename alone keeps
  // readers from a mix of old and new.
  return !base::WriteFileAtomic(dir + "/" + id, data, base::AtomicWriteOptions{.Mode = 0600, .Sync = false});
}

struct found {
  std::string id;
  struct timespec mod;
};

}  // namespace

Response Handler::Serve(const Request& r) const {
  auto [rawPath, query, hasQuery] = base::Cut(r.Target, "?");
  (void)hasQuery;
  // Unescaping comes after the cut at "?", so an escaped question mark stays part of the path.
  auto path = base::PathUnescape(rawPath);
  if (!path.ok()) return refuse(404, "404 page not found");
  // "/v1/blob/" is 9 characters; whatever follows is taken as the id and checked in blob.
  if (base::HasPrefix(*path, "/v1/blob/")) return blob(r, path->substr(9));
  if (*path == "/v1/list") return list(r);
  return refuse(404, "404 page not found");
}

Response Handler::blob(const Request& r, const std::string& id) const {
  // This has to come before the id is joined to the directory, or "../" could lead out of it.
  if (!validID(id)) return refuse(400, "bad id");
  const std::string file = dir_ + "/" + id;
  if (r.Method == "GET") {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? refuse(404, "not found") : refuse(500, "read failed");
    std::string data;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return refuse(500, "read failed");
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Response{200, "application/octet-stream", std::move(data)};
  }
  if (r.Method == "PUT") {
    // A body that was cut short is refused first, so that part of a blob does not replace a whole
    // one.
    if (r.BodyReadFailed) return refuse(400, "read failed");
    if (r.BodyTooLarge || r.Body.size() > kMaxBlob) return refuse(413, "too large");
    if (r.Body.empty()) return refuse(400, "empty");
    if (!writeAtomic(dir_, id, r.Body)) return refuse(500, "write failed");
    return Response{204, "", ""};
  }
  if (r.Method == "DELETE") {
    // Deleting a blob that is not there succeeds, so a client can repeat a request whose answer it
    // lost.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return refuse(500, "delete failed");
    return Response{204, "", ""};
  }
  return refuse(405, "method not allowed");
}

Response Handler::list(const Request& r) const {
  if (r.Method != "GET") return refuse(405, "method not allowed");
  auto [rawPath, query, hasQuery] = base::Cut(r.Target, "?");
  (void)rawPath;
  (void)hasQuery;
  base::URL u;
  u.RawQuery = std::string(query);
  const std::string prefix = u.Query().Get("prefix");
  if (!validPrefix(prefix)) return refuse(400, "bad prefix");
  std::vector<found> all;
  DIR* d = ::opendir(dir_.c_str());
  // The directory is made by the first PUT, so a missing one means an empty list.
  if (!d) {
    if (errno != ENOENT) return refuse(500, "list failed");
  } else {
    int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!validID(name) || !base::HasPrefix(name, prefix)) continue;
      struct stat st;
      // A file deleted since readdir fails here and is left out, as are symbolic links and
      // anything else that is not a regular file.
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      all.push_back({std::move(name), st.st_mtim});
    }
    ::closedir(d);
  }
  // Newest first, by seconds and then nanoseconds; the id settles ties so that the order does not
  // change between calls.
  std::sort(all.begin(), all.end(), [](const found& a, const found& b) {
    if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
    if (a.mod.tv_nsec != b.mod.tv_nsec) return a.mod.tv_nsec > b.mod.tv_nsec;
    return a.id < b.id;
  });
  // Cutting after the sort drops the oldest blobs.
  if (all.size() > kMaxListed) all.resize(kMaxListed);
  base::Json ids = base::Json::array();
  for (auto& f : all) ids.push_back(std::move(f.id));
  base::Json body = base::Json::object();
  body["ids"] = std::move(ids);
  return Response{200, "application/json", base::DumpHTMLSafe(body) + "\n"};
}

// ---- serving ----

struct Server::State {
  Handler handler;
  ServerOptions opts;
  std::string addr;
  int listenFd = -1;
  std::unique_ptr<httpserve::Acceptor> acceptor;
  std::thread thread;
  std::mutex mu;  // guards done and failure
  bool done = false;
  base::Error failure;
  std::condition_variable cv;
  explicit State(const ServerOptions& o) : handler(o.Dir), opts(o) {}
  // Close joins the accepting thread before State goes, so the descriptor is not closed while Run
  // still uses it.
  ~State() {
    if (listenFd >= 0) ::close(listenFd);
  }

  // The first call decides the result: an error from the acceptor is not wiped out by the empty
  // one from Close, and an end through the context is not turned into a failure later.
  void finish(base::Error e) {
    std::lock_guard<std::mutex> l(mu);
    if (!done) failure = e;
    done = true;
    cv.notify_all();
  }
  void serve(httpserve::Conn& c) const;
};

namespace {

// Each connection holds its socket and, while it answers, one blob file: half the descriptor
// limit, less a few for the listener and the logs, keeps the store from running out of
// descriptors whatever its callers do; and no more threads than a store of a few devices'
// blobs could ever want.
size_t connectionBound() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1024;
  // A limit of 1024 gives (1024 - 32) / 2 = 496 connections and 4096 reaches the ceiling of 1024.
  // At 34 or less the answer is 1, which also keeps the subtraction from going below zero.
  return r.rlim_cur <= 34 ? 1 : static_cast<size_t>(std::min<rlim_t>((r.rlim_cur - 32) / 2, 1024));
}

}  // namespace

void Server::State::serve(httpserve::Conn& c) const {
  httpserve::Limits limits;
  limits.HeaderTimeout = opts.HeaderTimeout;
  limits.IdleTimeout = opts.HeaderTimeout;
  limits.BodyTimeout = opts.RequestTimeout;
  // One byte above the limit, so a body that is too large by a single byte can still arrive and
  // get its 413 from the handler.
  limits.BodyLimit = kMaxBlob + 1;
  limits.Continue = true;
  httpserve::Reader reader(c, limits);
  for (;;) {
    httpserve::Request m;
    auto got = reader.Next(&m);
    // A request whose body broke off still goes to the handler, which answers a PUT with 400; any
    // other status ends the connection.
    if (got != httpserve::Reader::Status::kRequest && got != httpserve::Reader::Status::kBodyCut) return;
    Request req;
    req.Method = std::move(m.Method);
    req.Target = std::move(m.Target);
    req.BodyTooLarge = m.BodyTooLarge;
    req.BodyReadFailed = got == httpserve::Reader::Status::kBodyCut;
    req.Body = std::move(m.Body);
    Response r = handler.Serve(req);
    httpserve::Response out;
    out.Status = r.Status;
    if (!r.ContentType.empty()) out.Headers.emplace_back("Content-Type", r.ContentType);
    if (r.ContentType.rfind("text/plain", 0) == 0)
      out.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    out.KeepAlive = m.KeepAlive;
    out.Body = std::move(r.Body);
    // A HEAD answer says how long the body would be and carries none.
    std::string_view body = req.Method == "HEAD" ? std::string_view() : std::string_view(out.Body);
    if (!c.Write(httpserve::SerializeHead(out), body, opts.RequestTimeout) || !out.KeepAlive) return;
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& o) {
  // The lambdas below hold a raw pointer to State, so it lives on the heap and keeps its address
  // when ownership moves into Server.
  auto s = std::make_unique<State>(o);
  int port = 0;
  auto fd = httpserve::ListenTCP(o.Addr, SOMAXCONN, &port);
  if (!fd.ok()) return fd.error();
  s->listenFd = *fd;
  // The port is the one really bound, so asking for port 0 yields an address that can be used.
  s->addr = o.Addr.substr(0, o.Addr.rfind(':')) + ":" + std::to_string(port);
  httpserve::AcceptOptions ao;
  ao.MaxConnections = o.MaxConnections ? o.MaxConnections : connectionBound();
  ao.Serve = [st = s.get()](httpserve::Conn& c) { st->serve(c); };
  s->acceptor = std::make_unique<httpserve::Acceptor>(std::move(ao));
  // Whatever Run returns goes to finish, which is how an accept failure reaches Wait.
  s->thread = std::thread([st = s.get()] { st->finish(st->acceptor->Run(st->listenFd)); });
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::Server(std::unique_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() {
  Close();
}

const std::string& Server::Addr() const {
  return s_->addr;
}

base::Error Server::Wait(const base::Context& ctx) {
  // A context that ends wakes the wait with no error. The store goes on serving until Close.
  uint64_t id = ctx.OnDone([s = s_.get()] { s->finish({}); });
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
  base::Error e = s_->failure;
  // The callback takes mu in finish, so the lock is given up first; if RemoveOnDone waits for a
  // running callback, holding it would block both.
  l.unlock();
  ctx.RemoveOnDone(id);
  return e;
}

// Stop makes Run return, and only then can the thread be joined. The acceptor goes next, while
// State is still there for the connection threads that use it. A second call finds s_ empty and
// does nothing; Addr and Wait must not be called after this.
void Server::Close() {
  if (!s_) return;
  s_->acceptor->Stop();
  if (s_->thread.joinable()) s_->thread.join();
  s_->acceptor.reset();  // ends the open connections and joins their threads
  s_->finish({});
  s_.reset();
}

}  // namespace qv::syncstore
