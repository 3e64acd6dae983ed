// What the control-API client reads back from a Core's socket (the command line and the
// Guardian ask it): the input is the whole answer. It is read or refused, never read past,
// and a body it returns is the one the answer carries: by its length, by its chunks (each of
// the size its line gives, a size line that is no hex number refused), or up to the close.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "core/coreapi/unix_http.h"

namespace {

std::string g_path;

void RemoveSocket() {
  ::unlink(g_path.c_str());
}

int Listener() {
  static int fd = [] {
    g_path = "/tmp/qv_fuzz_control_answer_" + std::to_string(::getpid()) + ".sock";
    ::unlink(g_path.c_str());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, g_path.c_str(), g_path.size());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) abort();
    std::atexit(RemoveSocket);
    return s;
  }();
  return fd;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The strict reading of a chunked body; nullopt when it is cut or malformed.
std::optional<std::string> Chunked(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos || eol == pos || !std::isxdigit(static_cast<unsigned char>(raw[pos])))
      return std::nullopt;
    size_t digits = pos;
    unsigned long long size = 0;
    while (digits < eol && std::isxdigit(static_cast<unsigned char>(raw[digits]))) {
      if (size >> 60) return std::nullopt;
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[digits++])));
      size = size * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    pos = eol + 2;
    if (size == 0) return out;
    if (size > raw.size() - pos || raw.size() - pos - size < 2 || raw.compare(pos + size, 2, "\r\n") != 0)
      return std::nullopt;
    out.append(raw, pos, size);
    pos += size + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  int l = Listener();
  std::thread server([l, &answer] {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    for (size_t off = 0; off < answer.size();) {
      ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  });
  auto r = qv::coreapi::internal::UnixHttp(qv::base::Context::Background(), g_path, "GET", "/v0/status", "",
                                           "", std::chrono::seconds(2), std::chrono::seconds(5));
  server.join();
  if (!r.ok()) return 0;
  size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string::npos || r->Status < 100) abort();
  const std::string head = Lower(answer.substr(0, headEnd + 2)), raw = answer.substr(headEnd + 4);
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    auto at = head.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    return head.substr(at + name.size() + 3, head.find("\r\n", at + 2) - at - name.size() - 3);
  };
  if (auto te = header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    auto want = Chunked(raw);
    if (!want || *want != r->Body) abort();
  } else if (header("content-length")) {
    if (r->Body.size() > raw.size() || raw.compare(0, r->Body.size(), r->Body) != 0) abort();
  } else if (r->Body != raw) {
    abort();
  }
  return 0;
}
