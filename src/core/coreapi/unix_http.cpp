/*
 * Sends one HTTP/1.1 request over a fresh non-blocking Unix socket and reads the answer until its
 * body is complete. UnixHttp connects, writes and then receives into one growing buffer, which it
 * parses again after each read with ParseHead, HeaderValue and Dechunk. Whenever the socket would
 * block, WaitFd waits for it under a deadline and the context. A failed connect comes back as a
 * DialError, so a caller can tell it from a failure later in the exchange.
 */
#include "core/coreapi/unix_http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/format.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::coreapi::internal {

using base::Error;
using base::Errorf;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for events on fd until the deadline or the context's end (checked every 50 ms).
Error WaitFd(int fd, short events, Clock::time_point deadline, const base::Context& ctx) {
  // Success means only that poll reported something, which may be a hang-up or an error on the
  // socket; the caller's next socket call brings that to light.
  for (;;) {
    if (Error e = ctx.Err()) return e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::ErrDeadlineExceeded;
    struct pollfd p = {fd, events, 0};
    // The cap lets a cancelled context be noticed without a wake-up of its own: with 120 ms left
    // and no event, the waits are about 50, 50 and 20 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return platform::ErrnoError(errno, "poll");
  }
}

// Takes the status line and headers, including the CRLF after the last header. A status that is
// not a number reads as 0 and fails the final range check.
bool ParseHead(const std::string& head, int* status, std::string* lowerHeaders) {
  if (head.compare(0, 5, "HTTP/") != 0) return false;
  auto sp = head.find(' ');
  if (sp == std::string::npos) return false;
  *status = std::atoi(head.c_str() + sp + 1);
  *lowerHeaders = head;
  std::transform(lowerHeaders->begin(), lowerHeaders->end(), lowerHeaders->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return *status >= 100;
}

// Expects name in lower case, as the headers have been lowered. The leading CRLF ties the match to
// the start of a line, so "length" cannot match inside "content-length". A missing header and an
// empty value both give an empty string.
std::string HeaderValue(const std::string& lowerHeaders, const std::string& name) {
  auto pos = lowerHeaders.find("\r\n" + name + ":");
  if (pos == std::string::npos) return {};
  // Skips the CRLF and the colon, three characters, besides the name.
  pos += name.size() + 3;
  auto end = lowerHeaders.find("\r\n", pos);
  std::string v = lowerHeaders.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

enum class Chunks { kIncomplete, kDone, kMalformed };

// Decodes a chunked body. A size line without a hex number, or a size that would reach past
// any data at all, is malformed rather than read as the last chunk or wrapped around.
Chunks Dechunk(const std::string& raw, std::string* out) {
  // Each call decodes the whole body from its start, so output from an earlier, incomplete pass
  // has to go.
  out->clear();
  size_t pos = 0;
  for (;;) {
    auto eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return Chunks::kIncomplete;
    if (!std::isxdigit(static_cast<unsigned char>(raw[pos]))) return Chunks::kMalformed;
    errno = 0;
    // Parsing stops at the first character that is not a hex digit, so an extension after the size
    // is ignored: "1a;x" gives 26.
    unsigned long long size = std::strtoull(raw.c_str() + pos, nullptr, 16);
    if (errno == ERANGE) return Chunks::kMalformed;
    pos = eol + 2;
    // The zero-size line ends the body at once; trailers after it are not waited for.
    if (size == 0) return Chunks::kDone;
    // Subtracting from the bytes at hand avoids an overflow that pos + size could have. For
    // "5\r\nhello\r\n0\r\n", pos is 3 and 10 of 13 bytes remain: 5 for the data and 5 more, enough
    // for its CRLF. The next size line then starts at 10.
    if (size > raw.size() - pos || raw.size() - pos - size < 2) return Chunks::kIncomplete;
    if (raw.compare(pos + size, 2, "\r\n") != 0) return Chunks::kMalformed;
    out->append(raw, pos, size);
    pos += size + 2;
  }
}

}  // namespace

base::Result<HttpResponse> UnixHttp(const base::Context& ctx, const std::string& socketPath,
                                    const std::string& method, const std::string& target,
                                    const std::string& contentType, const std::string& body,
                                    base::Duration connectLimit, base::Duration totalLimit) {
  if (Error e = ctx.Err()) return e;
  auto start = Clock::now();
  auto total = start + totalLimit;
  // The connect limit can shorten the total limit for dialing but never extend it.
  auto connectBy = std::min(total, start + connectLimit);
  // What a failed dial says reaches people and agents: the socket by its Windows path.
  const std::string shown = platform::WindowsPathOf(socketPath);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path entirely is refused too, which leaves room for the terminating zero
  // that the zeroed struct provides.
  if (socketPath.size() >= sizeof addr.sun_path) return Errorf("dial unix %s: socket path too long", shown);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return platform::ErrnoError(errno, "socket");
  if (::connect(s.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err != EINPROGRESS && err != EAGAIN)
      return base::MakeError<DialError>(
          Errorf("dial unix %s: %w", shown, platform::ErrnoError(err, "connect")), err);
    if (Error e = WaitFd(s.get(), POLLOUT, connectBy, ctx))
      return base::MakeError<DialError>(Errorf("dial unix %s: %w", shown, e), 0);
    // Being writable does not say whether the connect succeeded; SO_ERROR holds its result.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0)
      return base::MakeError<DialError>(
          Errorf("dial unix %s: %w", shown, platform::ErrnoError(soerr, "connect")), soerr);
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: local\r\nConnection: close\r\n";
  if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
  // A POST without a body still states a length of 0, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t off = 0;
  Error writeErr;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, handled below, where SIGPIPE would
    // by default end the process. A short send is normal; off keeps the place.
    ssize_t n = ::send(s.get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        if (Error e = WaitFd(s.get(), POLLOUT, total, ctx)) return e;
        continue;
      }
      // A server that refused the connection may have answered before it closed: read that.
      if (errno == EPIPE || errno == ECONNRESET) {
        writeErr = platform::ErrnoError(errno, "write");
        break;
      }
      return platform::ErrnoError(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  std::string data;
  HttpResponse resp;
  std::string headers;
  size_t headEnd = std::string::npos;
  char buf[8192];
  for (;;) {
    // Once found, headEnd stays put, so the head is parsed only once however many reads the body
    // takes.
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      // headEnd + 2 keeps the last header's CRLF but drops the blank line.
      if (headEnd != std::string::npos && !ParseHead(data.substr(0, headEnd + 2), &resp.Status, &headers))
        return base::New("malformed HTTP response");
    }
    if (headEnd != std::string::npos) {
      std::string raw = data.substr(headEnd + 4);
      // Chunked coding is tested first, so a Content-Length beside it has no say in where the body
      // ends.
      if (HeaderValue(headers, "transfer-encoding").find("chunked") != std::string::npos) {
        auto chunks = Dechunk(raw, &resp.Body);
        if (chunks == Chunks::kDone) return resp;
        if (chunks == Chunks::kMalformed) return base::New("malformed chunked HTTP response body");
      } else if (auto len = HeaderValue(headers, "content-length"); !len.empty()) {
        size_t want = std::strtoul(len.c_str(), nullptr, 10);
        // Bytes beyond the stated length are dropped. A length of 0 returns here without waiting
        // for the server to close.
        if (raw.size() >= want) {
          resp.Body = raw.substr(0, want);
          return resp;
        }
      }
    }
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n == 0) {
      // With no complete head received, the earlier write error tells more than a bare end of
      // stream.
      if (headEnd == std::string::npos && writeErr) return writeErr;
      if (headEnd == std::string::npos) return base::New("unexpected EOF reading HTTP response");
      // A length or chunked coding would have returned above if the body were complete, so closing
      // here means it was cut short. With neither header, the close itself marks the end of the
      // body.
      if (!HeaderValue(headers, "content-length").empty() ||
          HeaderValue(headers, "transfer-encoding").find("chunked") != std::string::npos)
        return base::New("unexpected EOF reading HTTP response body");
      resp.Body = data.substr(headEnd + 4);
      return resp;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        if (Error e = WaitFd(s.get(), POLLIN, total, ctx)) return e;
        continue;
      }
      if (writeErr) return writeErr;
      return platform::ErrnoError(errno, "read");
    }
    data.append(buf, static_cast<size_t>(n));
    // The cap of 16 MiB, 16,777,216 bytes, covers the head and chunk framing as well as the body,
    // and bounds the memory that an endless answer can take.
    if (data.size() > (16u << 20)) return base::New("HTTP response too large");
  }
}

}  // namespace qv::coreapi::internal
