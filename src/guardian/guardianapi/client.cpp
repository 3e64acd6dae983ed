/*
 * Sends requests to the Guardian as HTTP/1.1 over a Unix socket, one new connection per call, and
 * blocks the calling thread until the answer or a failure. The public methods check their input
 * where a validator exists, describe the request in a Call and pass it to Send. Send runs
 * DoExchange and sorts what went wrong into error kinds: not reachable, closed without an answer,
 * a refusing status, or a recovery that may have been accepted. Decode then reads the first JSON
 * value of the body. Each exchange owns its io_context, socket and timer, so calls share no
 * connection state.
 */
#include "guardian/guardianapi/client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/guardianapi/wire.h"
#include "platform/paths/paths.h"

namespace qv::guardianapi {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Error;
using base::Result;
using local = asio::local::stream_protocol;

// The base is initialised before the members, so message is still whole when ErrorRep reads it and
// may be moved afterwards. Message is the full composed text, while Detail keeps only the
// Guardian's own sentence.
HTTPError::HTTPError(std::string message, int status, const FailureBody& body)
    : ErrorRep(message),
      Message(std::move(message)),
      Status(status),
      Code(body.Code),
      CoreStartFailure(body.CoreStartFailure),
      BlockedBy(body.BlockedBy),
      Detail(body.Error) {}

// The cause is kept in Err for direct use and in Causes for code that walks the error chain.
UnavailableError::UnavailableError(Error err) : ErrorRep("Guardian unavailable: " + err.Message()), Err(err) {
  Causes.push_back(err);
}

// For failures after which the request may still have taken effect; a caller must not conclude
// that nothing happened.
AmbiguousRecoveryError::AmbiguousRecoveryError(Error err)
    : ErrorRep("Guardian recovery request may have been accepted: " + err.Message()), Err(err) {
  Causes.push_back(err);
}

namespace {

using Clock = std::chrono::steady_clock;
// DoExchange dials for this long or for the call's whole timeout, whichever is shorter.
constexpr auto kDialTimeout = std::chrono::seconds(1);
constexpr auto kDefaultTimeout = std::chrono::seconds(30);
// 64 shifted by 20 bits is 67,108,864 bytes, or 64 MiB; the parser fails on a longer body.
constexpr size_t kAnswerLimit = 64u << 20;

// What the socket dialler returns, so that a call can tell a dial failure from any other
// failure of the exchange. Its text is the dial failure's own.
struct GuardianDialError : base::ErrorRep {
  // Send reads the original failure back with Causes.front(), so the cause has to stay the first
  // entry.
  explicit GuardianDialError(Error cause) : ErrorRep(cause.Message()) { Causes.push_back(cause); }
};

// The Guardian closed the connection without an answer: it stopped or restarted meanwhile.
// Its text says so; the socket's own error is kept as the cause.
struct ClosedError : base::ErrorRep {
  explicit ClosedError(Error cause)
      : ErrorRep(
            "the Guardian closed the connection without answering (it stopped or restarted meanwhile); "
            "run qv status to see whether protection is on, and qv logs for why it stopped") {
    Causes.push_back(cause);
  }
};

// body_err can be set beside a valid status, because the header had already arrived; Send
// therefore looks at the status first.
struct Answer {
  int status = 0;
  std::string body;
  Error body_err;  // the answer's body was cut short
};

// One exchange's I/O state. The caller's context may end on any thread; its callback keeps
// this alive and only posts to the io_context, whose own thread does the closing.
struct Exchange {
  // Declared first because the socket and the timer are built on it, and destroyed last for the
  // same reason.
  asio::io_context ioc;
  local::socket sock{ioc};
  asio::steady_timer deadline{ioc};
  // Both flags are set just before the socket is closed, so that the aborted operation can be told
  // from a real socket failure. They need no lock: their handlers run inside Run, on the thread
  // that later reads them.
  bool timed_out = false;
  bool canceled = false;

  // Closing makes a pending read or write finish with an error, which is how a timeout or
  // cancellation gets Run to return. Closing again is harmless.
  void Close() {
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  // Runs one asynchronous operation to its end.
  template <class Start>
  boost::system::error_code Run(Start&& start) {
    // The handler writes to these locals by reference, so Run may not return before it has run.
    // The same loop also runs the deadline and cancellation handlers, which is what lets them
    // interrupt the operation.
    bool done = false;
    boost::system::error_code result;
    // The trailing pack takes the byte count that Beast passes after the error code.
    start([&](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) ioc.run_one();
    return result;
  }
};

enum class Dialled { kConnected, kQueueFull, kCanceled, kFailed };

// Connects, waiting in the kernel for a place in the listen queue while it is full. (A
// non-blocking connect fails there at once with EAGAIN, which asio takes for a connection
// still on its way and then for success, so the request would go to a socket never
// connected.) Waits in slices, so that the context's end is seen within one.
Dialled ConnectQueued(local::socket& sock, const std::string& path, Clock::time_point deadline,
                      const base::Context& ctx, boost::system::error_code* ec) {
  // The socket is still blocking after open, so the plain connect below can wait in the kernel;
  // asio makes it non-blocking once asynchronous work starts.
  sock.open(local(), *ec);
  if (*ec) return Dialled::kFailed;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Leaves room for the closing zero, which the zeroed structure supplies. On Linux, where
  // sun_path has 108 bytes, the longest accepted path has 107.
  if (path.size() >= sizeof a.sun_path) {
    *ec = asio::error::name_too_long;
    return Dialled::kFailed;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = sock.native_handle();
  for (;;) {
    if (ctx.Done()) return Dialled::kCanceled;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Must come before the timeout is set: a send timeout of zero means wait without limit. A
    // remainder under one microsecond is rounded down to zero and ends here as well.
    if (left.count() <= 0) return Dialled::kQueueFull;
    // With a second left the slice is 100 ms, giving {0, 100000}; with 30 ms left it is {0,
    // 30000}, so the last slice does not overrun the deadline.
    auto slice = std::min<std::chrono::microseconds>(left, std::chrono::milliseconds(100));
    timeval tv{static_cast<time_t>(slice.count() / 1000000), static_cast<suseconds_t>(slice.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // EISCONN means that an attempt reported as interrupted was completed after all.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EISCONN) break;
    // A slice that ran out or a signal only leads back to the top, where cancellation and deadline
    // are checked again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    *ec = boost::system::error_code(errno, boost::system::system_category());
    return Dialled::kFailed;
  }
  // Takes the slice's timeout off the socket again, so that it does not carry over to the
  // request's writes.
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return Dialled::kConnected;
}

Result<Answer> DoExchange(const std::string& socket_path, base::Duration timeout, const base::Context& ctx,
                          const std::string& method, const std::string& target,
                          const std::optional<std::string>& body) {
  auto ex = std::make_shared<Exchange>();
  // The deadline handler is stored inside the io_context that Exchange owns; a strong pointer
  // there would form a cycle and keep the exchange alive.
  std::weak_ptr<Exchange> weak = ex;
  // This callback may run on another thread, so it holds the exchange strongly to have a living
  // io_context to post to. The posted handler holds it weakly, since it may stay in the queue
  // without being run and would otherwise keep its own owner alive.
  uint64_t watch = ctx.OnDone([ex] {
    asio::post(ex->ioc, [weak = std::weak_ptr<Exchange>(ex)] {
      if (auto e = weak.lock()) {
        e->canceled = true;
        e->Close();
      }
    });
  });
  // Removes the callback on every way out of the function, so a long-lived context does not
  // collect callbacks of finished calls.
  struct Unwatch {
    const base::Context& ctx;
    uint64_t id;
    ~Unwatch() {
      if (id) ctx.RemoveOnDone(id);
    }
  } unwatch{ctx, watch};

  // The clock starts before the dial, so time spent connecting counts against the timeout. The
  // handler itself can run only inside Run, which is why the dial has a bound of its own.
  ex->deadline.expires_after(timeout);
  ex->deadline.async_wait([weak](boost::system::error_code ec) {
    // An error here means the timer was cancelled, not that time ran out.
    if (ec) return;
    if (auto e = weak.lock()) {
      e->timed_out = true;
      e->Close();
    }
  });

  // Dial, bounded by its own second.
  boost::system::error_code ec;
  switch (ConnectQueued(ex->sock, socket_path, Clock::now() + std::min<base::Duration>(kDialTimeout, timeout),
                        ctx, &ec)) {
    case Dialled::kConnected:
      break;
    case Dialled::kQueueFull: {
      // Every place in the Guardian's listen queue stayed taken: it is as busy as when it
      // turns a connection away itself, and the caller hears the same.
      base::Json busy;
      busy["code"] = kBusyCode;
      busy["error"] = kBusySentence;
      // Returned as an answer and not as an error, so that it takes the same way through Send and
      // GuardianHTTPError as a 503 received from the Guardian.
      return Answer{503, busy.dump(), {}};
    }
    case Dialled::kCanceled:
    case Dialled::kFailed: {
      // ec is set only when opening or connecting failed; a cancelled dial leaves it clear and
      // gets the fixed text.
      std::string why = ec ? "connect: " + ec.message() : "operation was canceled";
      // Read by a person or an agent: the socket by its Windows path.
      Error dial = base::New(base::Sprintf("dial unix %s: %s", platform::WindowsPathOf(socket_path), why));
      return base::MakeError<GuardianDialError>(dial);
    }
  }

  // Cancellation and timeout are looked at before the socket's error, because both work by closing
  // the socket and the resulting error would only say that the operation was aborted.
  auto cut = [&](const char* what, boost::system::error_code e) -> Error {
    if (ex->canceled) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
    if (ex->timed_out)
      return base::New(base::Sprintf("guardian exchange timed out after %s", base::FormatDuration(timeout)));
    return base::New(base::Sprintf("%s: %s", what, e.message()));
  };

  // The 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> req{method == "GET" ? http::verb::get : http::string_to_verb(method),
                                       target, 11};
  // HTTP/1.1 requires a Host header, and a Unix socket has no host name to put there.
  req.set(http::field::host, "local");
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  // Sets the length header from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  auto writeEc = ex->Run([&](auto h) { http::async_write(ex->sock, req, h); });
  // A Guardian that turned the connection away answers before it closes; that answer
  // is still there to read after the write failed.
  bool wroteAll = !writeEc;
  // Only errors that mean the other side closed let the call go on to read. Any other, including
  // the abort caused by a timeout or cancellation, ends it here.
  if (writeEc && writeEc != asio::error::broken_pipe && writeEc != asio::error::connection_reset &&
      writeEc != asio::error::not_connected)
    return cut("write request", writeEc);

  // Reading the header may already pull in part of the body. Those bytes stay in buf, so the later
  // body read must use the same buffer and parser.
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  ec = ex->Run([&](auto h) { http::async_read_header(ex->sock, buf, parser, h); });
  // When no answer could be read either, the write's error is reported, since it came first.
  if (ec && !wroteAll) ec = writeEc;
  // A close by the other side before a full header becomes ClosedError. The flags keep out the
  // case where this side closed the socket; that goes to cut below.
  if (ec && !ex->canceled && !ex->timed_out &&
      (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::broken_pipe ||
       ec == asio::error::connection_reset || ec == asio::error::not_connected))
    return base::MakeError<ClosedError>(
        base::New(base::Sprintf("%s: %s", wroteAll ? "read answer" : "write request", ec.message())));
  if (ec) return cut("read answer", ec);
  Answer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  // A short answer may be complete after the header read, and then there is nothing more to wait
  // for.
  if (!parser.is_done()) {
    ec = ex->Run([&](auto h) { http::async_read(ex->sock, buf, parser, h); });
    // A broken body does not fail the exchange: the status is known and may matter more to the
    // caller than the transport error.
    if (ec) answer.body_err = cut("read answer body", ec);
  }
  answer.body = parser.get().body();
  ex->Close();
  ex->deadline.cancel();
  return answer;
}

// Describes one request and how Send is to judge its outcome. Exactly one status counts as
// success. With context_check, a failure after the context has ended is returned as the context's
// own error; without it, a cancelled dial counts as a failure to reach the Guardian.
struct Call {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  int success = 200;
  bool context_check = false;
  bool dial_unavailable = true;  // false for Update
  bool recovery = false;
  std::string error_path;  // the path named in an HTTPError, when not `path`
};

// For other methods the result points into m, so it is valid only as long as the caller's string.
const char* MethodTitle(const std::string& m) {
  if (m == "GET") return "Get";
  if (m == "POST") return "Post";
  return m.c_str();
}

// Builds the text piece by piece: status 409 on /v1/up with error "busy" and code "x" gives
// "Guardian /v1/up returned 409: busy (code=x)". A body that cannot be decoded leaves fb empty, so
// only path and status remain.
Error GuardianHTTPError(const std::string& path, int status, const std::string& body) {
  FailureBody fb;
  if (auto parsed = UnmarshalFirst<FailureBody>(body); parsed.ok()) fb = *parsed;
  // A connection turned away for want of a slot: the Guardian's own sentence says it all.
  if (status == 503 && fb.Code == "connections_busy" && !fb.Error.empty())
    return base::MakeError<HTTPError>(fb.Error, status, fb);
  std::string msg = base::Sprintf("Guardian %s returned %d", path, status);
  if (!fb.Error.empty()) msg += ": " + fb.Error;
  if (!fb.Code.empty()) msg += base::Sprintf(" (code=%s)", fb.Code);
  // Only a 500 gets the hint for its code and the pointer to the logs; other statuses end after
  // the code.
  if (status == 500) {
    if (std::string hint = FailureHint(fb.Code); !hint.empty()) msg += ". " + hint;
    msg +=
        ". To dig in: qv doctor; the full reason is in the Guardian log, Get-Content -Tail 50 "
        "C:\\ProgramData\\qv\\qv-guard.err.log (in an administrator PowerShell) (qv logs shows it together "
        "with the Core log)";
  }
  return base::MakeError<HTTPError>(msg, status, fb);
}

}  // namespace

Client::Client(std::string socket_path) : socket_path_(std::move(socket_path)) {}

// The timeout covers the whole exchange. A client made without one leaves timeout_ unset and
// QV_SEND falls back to 30 seconds.
Client Client::WithTimeout(std::string socket_path, base::Duration timeout) {
  Client c(std::move(socket_path));
  c.timeout_ = timeout;
  return c;
}

namespace {

// Sends one call and gives the success answer's body, or the call's error kind.
Result<std::string> Send(const std::string& socket_path, base::Duration timeout, const base::Context& ctx,
                         const Call& call) {
  auto answer = DoExchange(socket_path, timeout, ctx, call.method, call.path, call.body);
  if (!answer.ok()) {
    Error err = answer.error();
    // Comes before the other kinds, so that a dial given up because the context ended is not
    // reported as an unreachable Guardian.
    if (call.context_check && ctx.Done()) return ctx.Err();
    Error wrapped = base::Errorf("%s %q: %w", MethodTitle(call.method), "http://local" + call.path, err);
    // Tested before the recovery case: when the dial failed no request was sent, so nothing can
    // have been accepted and the outcome is not in doubt.
    if (base::As<GuardianDialError>(err) && call.dial_unavailable)
      return base::MakeError<UnavailableError>(base::As<GuardianDialError>(err)->Causes.front());
    // From here on the connection stood, so the request may have arrived even though no answer
    // came back.
    if (call.recovery) return base::MakeError<AmbiguousRecoveryError>(wrapped);
    if (base::As<ClosedError>(err)) return err;  // already one whole sentence
    return wrapped;
  }
  // The status goes first, so a refusal whose body was cut is still reported with its status.
  if (answer->status != call.success)
    return GuardianHTTPError(call.error_path.empty() ? call.path : call.error_path, answer->status,
                             answer->body);
  if (answer->body_err) {
    // The status is known but the body was cut: decoding what arrived fails.
    Error err = base::Errorf("unexpected EOF: %w", answer->body_err);
    // The path limits this to the request that starts a recovery. CurrentRecovery also sets the
    // recovery flag, but it only reads, and a cut body there stays a plain error.
    if (call.recovery && call.path == "/v1/recoveries") return base::MakeError<AmbiguousRecoveryError>(err);
    return err;
  }
  return std::move(answer->body);
}

template <class T>
Result<T> Decode(const Result<std::string>& body, bool ambiguous = false) {
  // A failed call passes through with the kind Send gave it. Only a decoding failure is wrapped as
  // ambiguous, because by then the success status has shown that the request was accepted.
  if (!body.ok()) return body.error();
  auto v = UnmarshalFirst<T>(*body);
  if (!v.ok() && ambiguous) return base::MakeError<AmbiguousRecoveryError>(v.error());
  return v;
}

Result<Status> FinishStatus(Result<Status> s) {
  if (!s.ok()) return s;
  // Redaction happens before the status reaches a caller, and the generation below is taken from
  // the redacted snapshot.
  s->Recovery = RedactRecoverySnapshot(s->Recovery);
  // Fills the top-level generation from the recovery snapshot only when the answer left it empty.
  if (s->NetworkGeneration.empty()) s->NetworkGeneration = s->Recovery.Generation;
  return s;
}

Call Get(std::string path, bool context_check = false) {
  Call c;
  c.method = "GET";
  c.path = std::move(path);
  c.context_check = context_check;
  return c;
}

// A missing body and an empty string differ: without a body DoExchange sets no content type.
Call Post(std::string path, std::optional<std::string> body = std::nullopt, bool context_check = false) {
  Call c;
  c.method = "POST";
  c.path = std::move(path);
  c.body = std::move(body);
  c.context_check = context_check;
  return c;
}

// Server-list bodies built by hand: text values with their keys in alphabetical order.
std::string TextObject(const std::map<std::string, std::string>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw. Removing
  // "a" gives {"action":"remove","name":"a"}.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Uses the members socket_path_ and timeout_ and a parameter that must be called ctx, so it works
// only inside Client methods; it is undefined again after the last of them.
#define QV_SEND(call) Send(socket_path_, timeout_.value_or(kDefaultTimeout), ctx, call)

Result<Status> Client::GetStatus(const base::Context& ctx) const {
  return FinishStatus(Decode<Status>(QV_SEND(Get("/v1/status"))));
}

// Generation 7 asks for /v1/status?wait=7. The client's timeout still applies, so a wait that
// lasts longer ends as a timeout error.
Result<Status> Client::StatusWatch(const base::Context& ctx, uint64_t generation) const {
  return FinishStatus(Decode<Status>(QV_SEND(Get(base::Sprintf("/v1/status?wait=%d", generation)))));
}

Result<Status> Client::Up(const base::Context& ctx) const {
  return FinishStatus(Decode<Status>(QV_SEND(Post("/v1/up"))));
}

Result<Status> Client::Down(const base::Context& ctx) const {
  return FinishStatus(Decode<Status>(QV_SEND(Post("/v1/down"))));
}

// Takes the same path as Down; only the reason in the query tells the Guardian the two apart.
Result<Status> Client::DownForUpgrade(const base::Context& ctx) const {
  return FinishStatus(Decode<Status>(QV_SEND(Post("/v1/down?reason=upgrade"))));
}

Result<Status> Client::Migrate(const base::Context& ctx, const MigrationRequest& req) const {
  // An absent bypass list is checked as an empty one. A refused request returns here without
  // opening a connection.
  auto valid = ValidateMigrationRequest(req.Gateway, req.ServerBypass.value_or(std::vector<std::string>{}));
  if (!valid.ok()) return valid.error();
  // Sends the validator's values and not the caller's originals.
  MigrationRequest body{valid->Gateway, valid->ServerBypass};
  return FinishStatus(Decode<Status>(QV_SEND(Post("/v1/migrate", Marshal(body)))));
}

Result<UpdateResult> Client::Update(const base::Context& ctx, const UpdateRequest& req) const {
  auto valid = ValidateUpdateRequest(req);
  if (!valid.ok()) return valid.error();
  Call c = Post("/v1/update", Marshal(*valid));
  // A failed dial therefore comes back as the general wrapped error and not as UnavailableError.
  c.dial_unavailable = false;
  return Decode<UpdateResult>(QV_SEND(c));
}

// Three outcomes count as possibly accepted: the exchange failing after the dial, a body that was
// cut, and a 202 whose body cannot be decoded.
Result<RecoverySnapshot> Client::RequestRecovery(const base::Context& ctx, const RecoveryRequest& req) const {
  auto valid = ValidateRecoveryRequest(req.Reason, req.Generation);
  if (!valid.ok()) return valid.error();
  Call c = Post("/v1/recoveries", Marshal(*valid), true);
  // A 200 would be treated as a failure here, because Send compares with this one status.
  c.success = 202;
  c.recovery = true;
  auto snap = Decode<RecoverySnapshot>(QV_SEND(c), true);
  if (!snap.ok()) return snap;
  return RedactRecoverySnapshot(*snap);
}

Result<RecoverySnapshot> Client::CurrentRecovery(const base::Context& ctx) const {
  Call c = Get("/v1/recoveries/current", true);
  // An exchange that fails after the dial gives AmbiguousRecoveryError here too, unless the
  // context has ended; a body that cannot be decoded keeps its plain decoding error.
  c.recovery = true;
  auto snap = Decode<RecoverySnapshot>(QV_SEND(c));
  if (!snap.ok()) return snap;
  return RedactRecoverySnapshot(*snap);
}

Result<RuleList> Client::Rules(const base::Context& ctx) const {
  return Decode<RuleList>(QV_SEND(Get("/v1/rules", true)));
}

Result<RuleList> Client::ChangeRules(const base::Context& ctx, const RuleChange& change) const {
  return Decode<RuleList>(QV_SEND(Post("/v1/rules", Marshal(change), true)));
}

Result<Settings> Client::GetSettings(const base::Context& ctx) const {
  return Decode<Settings>(QV_SEND(Get("/v1/settings", true)));
}

Result<Settings> Client::ChangeSettings(const base::Context& ctx, const SettingsChange& change) const {
  return Decode<Settings>(QV_SEND(Post("/v1/settings", Marshal(change), true)));
}

Result<ServerListResponse> Client::ListServers(const base::Context& ctx) const {
  return Decode<ServerListResponse>(QV_SEND(Get("/v1/servers")));
}

Result<ServerListResponse> Client::AddServerList(const base::Context& ctx, const std::string& name,
                                                 const std::string& link, const std::string& udp) const {
  // The same request as in AddServer; the two differ only in that this one decodes the list in the
  // answer.
  std::string body = TextObject({{"action", "add"}, {"link", link}, {"name", name}, {"udp", udp}});
  return Decode<ServerListResponse>(QV_SEND(Post("/v1/servers", body)));
}

Error Client::AddServer(const base::Context& ctx, const std::string& name, const std::string& link,
                        const std::string& udp) const {
  std::string body = TextObject({{"action", "add"}, {"link", link}, {"name", name}, {"udp", udp}});
  auto r = QV_SEND(Post("/v1/servers", body));
  // The body is not decoded, so the expected status and a fully received body are enough for
  // success.
  return r.ok() ? Error{} : r.error();
}

Error Client::ReplaceServer(const base::Context& ctx, const std::string& name, const std::string& link,
                            const std::string& udp) const {
  std::string body = TextObject({{"action", "replace"}, {"link", link}, {"name", name}, {"udp", udp}});
  auto r = QV_SEND(Post("/v1/servers", body));
  return r.ok() ? Error{} : r.error();
}

Result<ServerListResponse> Client::RemoveServer(const base::Context& ctx, const std::string& name) const {
  return Decode<ServerListResponse>(
      QV_SEND(Post("/v1/servers", TextObject({{"action", "remove"}, {"name", name}}))));
}

Result<ServerSwitchResponse> Client::SwitchServer(const base::Context& ctx, const std::string& name) const {
  // Switching sends no action key: a body with nothing but the name is the request to switch.
  return Decode<ServerSwitchResponse>(QV_SEND(Post("/v1/servers", TextObject({{"name", name}}))));
}

Result<ServerListResponse> Client::SetServersAutoSwitch(const base::Context& ctx, bool on) const {
  // Uses the typed request because Enabled is a boolean and TextObject can carry only strings.
  ServersRequest r;
  r.Action = "auto_switch";
  r.Enabled = on;
  return Decode<ServerListResponse>(QV_SEND(Post("/v1/servers", Marshal(r))));
}

Result<ServerListResponse> Client::NameSingleServer(const base::Context& ctx,
                                                    const std::string& new_name) const {
  ServersRequest r;
  r.Action = "name_single";
  r.NewName = new_name;
  return Decode<ServerListResponse>(QV_SEND(Post("/v1/servers", Marshal(r))));
}

Result<ServerListResponse> Client::ProbeServers(const base::Context& ctx) const {
  ServersRequest r;
  r.Action = "probe";
  return Decode<ServerListResponse>(QV_SEND(Post("/v1/servers", Marshal(r))));
}

namespace {
Result<std::string> RawJSON(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  // Only the first JSON value is used, so for {"a":1} followed by other text the rest is cut off.
  // If no end is found, the whole body is parsed and the parser's error reports what is wrong.
  auto end = FirstValueEnd(*body);
  auto parsed = base::ParseJson(end ? std::string_view(*body).substr(0, *end) : std::string_view(*body));
  if (!parsed.ok()) return parsed.error();
  // Written out again in compact form, so white space from the answer is lost, unlike in Raw.
  return parsed->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

Result<std::string> Client::AppTraffic(const base::Context& ctx) const {
  return RawJSON(QV_SEND(Get("/v1/apps")));
}

Result<std::string> Client::AppSockets(const base::Context& ctx) const {
  return RawJSON(QV_SEND(Get("/v1/apps/sockets")));
}

Result<LogsResponse> Client::Logs(const base::Context& ctx, int lines) const {
  Call c = Get(base::Sprintf("/v1/logs?lines=%d", lines), true);
  // Keeps the query out of error texts, which then name /v1/logs whatever number of lines was
  // asked for.
  c.error_path = "/v1/logs";
  return Decode<LogsResponse>(QV_SEND(c));
}

Result<FleetResponse> Client::Fleet(const base::Context& ctx, const FleetRequest& req) const {
  return Decode<FleetResponse>(QV_SEND(Post("/v1/fleet", Marshal(req), true)));
}

Result<RouterConsolePair> Client::RouterPair(const base::Context& ctx, const std::string& role) const {
  RouterConsolePairRequest r{role};
  return Decode<RouterConsolePair>(QV_SEND(Post("/v1/router/pair", Marshal(r), true)));
}

// The request body is parsed and sent in compact form, so malformed JSON is refused before a
// connection is opened. An empty body is sent as none at all.
Result<std::string> Client::Raw(const base::Context& ctx, const std::string& method, const std::string& path,
                                std::string_view body) const {
  Call c;
  c.method = method;
  c.path = path;
  c.context_check = true;
  if (!body.empty()) {
    auto parsed = base::ParseJson(body);
    if (!parsed.ok()) return parsed.error();
    c.body = parsed->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  // The answer goes on as the Guardian wrote it (its first value, checked to be JSON), so a
  // caller that only passes it along changes nothing in it.
  auto answer = QV_SEND(c);
  if (!answer.ok()) return answer.error();
  auto end = FirstValueEnd(*answer);
  std::string_view first = end ? std::string_view(*answer).substr(0, *end) : std::string_view(*answer);
  // Parsed only as a check; the parsed value is dropped and the original bytes are returned, with
  // their spacing.
  if (auto parsed = base::ParseJson(first); !parsed.ok()) return parsed.error();
  return std::string(first);
}

#undef QV_SEND

// Gives an empty string for a code without a hint, which GuardianHTTPError takes as nothing to
// add. The transparent comparator lets find take the string_view without building a string.
std::string FailureHint(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> kHints = {
      {"core_ownership_uncertain",
       "Guardian could not rule out a second qv Core running, so it did not start another (two Cores fight "
       "over "
       "the default route). Every qv up re-verifies this, so retrying can help; quit any qv run open in "
       "another "
       "terminal first. qv down followed by qv up starts over the same way. If it is still refused, a Core "
       "really "
       "is running or the scan cannot answer: Get-Content -Tail 50 C:\\ProgramData\\qv\\qv-guard.err.log (in "
       "an "
       "administrator PowerShell) shows which (guardian_core_scan)"},
      {"intent_unreadable",
       "the maintenance-hold file cannot be read, and protection will not come back on its own: look at "
       "C:\\ProgramData\\qv\\state\\maintenance-hold.json (it is only a temporary marker left by an upgrade, "
       "so "
       "deleting it is fine), then qv up"},
      {"maintenance_hold_clear_failed",
       "the maintenance hold could not be cleared, so protection was not turned on (while the hold stands, a "
       "Core "
       "that exits is never brought back): check that C:\\ProgramData\\qv\\state\\maintenance-hold.json and "
       "its "
       "directory are writable, delete that file in an administrator PowerShell if need be, then retry qv "
       "up"},
      {"update_runtime_refresh_failed",
       "Guardian refused the update because the running Core did not report a healthy runtime in time — "
       "nothing "
       "was installed and protection was left exactly as it was. Which condition failed is on the "
       "guardian_mutation_failed line: Get-Content -Tail 50 C:\\ProgramData\\qv\\qv-guard.err.log (in an "
       "administrator PowerShell). If it names a runtime flag rather than the tunnel, qv down followed by qv "
       "up "
       "restarts the Core and clears it, after which the update can be retried"},
      {"update_needs_attention",
       "an earlier qv update stopped partway and needs a person, so Guardian will not start protection on "
       "its own "
       "(the installed files may be half replaced). qv down still works. The record is "
       "C:\\ProgramData\\qv\\state\\update\\transaction.json; its last_error and the "
       "guardian_startup_recovery_failed line in Get-Content -Tail 50 C:\\ProgramData\\qv\\qv-guard.err.log "
       "(in "
       "an administrator PowerShell) say where it stopped. Reinstalling qv puts complete files back; only "
       "then "
       "move that record aside and run qv up"},
      {"recovery_incomplete",
       "the last startup recovery did not finish, so Guardian has locked out what follows (both up and down "
       "return "
       "on their very first line). Run qv down: Guardian will refuse it, but the CLI then falls through to "
       "the "
       "forced teardown and stops the Guardian service, and this latch only lives in that process's memory — "
       "the "
       "next Guardian runs startup recovery again. This is NOT a promise: if recovery fails once more it "
       "locks "
       "again, and at that point start with Get-Content -Tail 50 C:\\ProgramData\\qv\\qv-guard.err.log (in "
       "an "
       "administrator PowerShell) and read the guardian_startup_recovery_failed line (it names why recovery "
       "failed), before deciding what to do next"},
  };
  auto it = kHints.find(code);
  return it == kHints.end() ? std::string() : it->second;
}

// Maps failure codes of the server-list requests to sentences for the user. The map is built on
// first use and lives until the program exits, so the reference may be kept; a code can be absent,
// and the caller must handle that.
const std::map<std::string, std::string>& ServerErrorTexts() {
  static const std::map<std::string, std::string> kTexts = {
      {"servers_remove_current",
       "that is the server your traffic uses right now; switch to another one first (qv server use <name>), "
       "then "
       "remove it"},
      {"servers_unknown_name", "that server is not in your list (see qv server list)"},
      {"servers_remove_failed", "qv could not remove that server from the config file; see qv logs"},
      {"servers_replace_failed", "qv could not save that link; check that you pasted a complete qv link"},
      {"servers_read_failed", "qv could not read the config file, so nothing was changed; see qv logs"},
      {"servers_name_exists", "a server with that name is already in your list; pick another name"},
      {"servers_add_failed",
       "qv could not add that server; check the link, and use only letters, digits, dots, underscores or "
       "hyphens "
       "in the name"},
      {"servers_fleet_managed", "your fleet's admin manages that server; changes to it come from them"},
      {"servers_bad_name", "use only letters, digits, dots, underscores or hyphens in the name (at most 32)"},
      {"servers_rename_failed", "qv could not save the new name in the config file; see qv logs"},
  };
  return kTexts;
}

}  // namespace qv::guardianapi
