#include "server/sshpass/sshpass.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/strings.h"

namespace qv::sshpass {

namespace {

using Clock = std::chrono::steady_clock;

// Reads up to a line feed (without it) before the deadline, at most max bytes.
bool readLine(int fd, Clock::time_point deadline, size_t max, std::string* line) {
  char buf[4096];
  while (line->size() < max) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // Byte by byte past what is buffered would cost little here: a line is short. Peek so
    // that nothing after the line feed is taken.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) return false;
    const char* nl = static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : static_cast<size_t>(n);
    if (recv(fd, buf, take, 0) != static_cast<ssize_t>(take)) return false;
    line->append(buf, nl ? take - 1 : take);
    if (nl) return true;
  }
  return false;
}

bool writeAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string flatten(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n') c = ' ';
  return s;
}

}  // namespace

bool IsPasswordPrompt(std::string_view prompt) {
  std::string p = base::ToLower(prompt);
  return base::Contains(p, "password") && !base::Contains(p, "passphrase") &&
         !base::Contains(p, "new password");
}

base::Result<std::unique_ptr<Server>> Server::Serve(const std::string& password, const std::string& askpass) {
  std::unique_ptr<Server> s(new Server());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvpwXXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    return base::New(std::string("making the askpass directory: ") + strerror(errno));
  s->dir_ = tmpl;
  auto fail = [&](const std::string& what) {
    std::error_code ec;
    std::filesystem::remove_all(s->dir_, ec);
    return base::New(what);
  };
  if (chmod(s->dir_.c_str(), 0700) != 0)
    return fail(std::string("securing the askpass directory: ") + strerror(errno));
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("the random source failed");
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : raw) {
    s->nonce_ += hex[b >> 4];
    s->nonce_ += hex[b & 15];
  }
  s->sock_ = s->dir_ + "/s";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (s->sock_.size() >= sizeof a.sun_path) return fail("the askpass socket path is too long");
  memcpy(a.sun_path, s->sock_.c_str(), s->sock_.size() + 1);
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0) {
    std::string why = strerror(errno);
    if (l >= 0) close(l);
    return fail("listening on the askpass socket: " + why);
  }
  s->listener_ = l;
  s->password_ = password;
  s->askpass_ = askpass;
  s->accepting_ = std::thread([p = s.get()] { p->loop(); });
  return s;
}

Server::~Server() {
  Close();
}

std::vector<std::string> Server::Env() const {
  return {"SSH_ASKPASS=" + askpass_, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=qv", "QV_ASKPASS_SOCKET=" + sock_,
          "QV_ASKPASS_NONCE=" + nonce_};
}

void Server::loop() {
  for (;;) {
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      close(c);
      return;
    }
    handlers_.emplace_back([this, c] { handle(c); });
  }
}

void Server::handle(int fd) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string line;
  if (!readLine(fd, deadline, 4096, &line)) {
    close(fd);
    return;
  }
  writeAll(fd, Answer(line));
  close(fd);
}

std::string Server::Answer(std::string_view line) {
  auto fields = base::SplitN(line, "\t", 3);
  if (fields.size() != 3 || fields[0] != nonce_ || !decimal(fields[1]) || !IsPasswordPrompt(fields[2]))
    return "NO\n";
  long long pid = std::stoll(fields[1]);
  std::string pw;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || !answered_.insert(pid).second) return "NO\n";
    pw = password_;
  }
  return "OK\t" + pw + "\n";
}

void Server::Close() {
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    password_.assign(password_.size(), '\0');
    password_.clear();
    handlers.swap(handlers_);
  }
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (accepting_.joinable()) accepting_.join();
  {
    // A handler the loop started before it saw the close.
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : handlers_) handlers.push_back(std::move(t));
    handlers_.clear();
  }
  for (auto& t : handlers) t.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool IsAskpass() {
  const char* s = std::getenv("QV_ASKPASS_SOCKET");
  const char* n = std::getenv("QV_ASKPASS_NONCE");
  return s && *s && n && *n;
}

std::optional<std::string> AskVia(const std::string& sock, const std::string& nonce, pid_t pid,
                                  const std::string& prompt) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (sock.size() >= sizeof a.sun_path) return std::nullopt;
  memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = poll(&p, 1, 3000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (connected) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string line;
    if (writeAll(fd, nonce + "\t" + std::to_string(pid) + "\t" + flatten(prompt) + "\n") &&
        readLine(fd, deadline, 8192, &line)) {
      auto tab = line.find('\t');
      if (tab != std::string::npos && line.substr(0, tab) == "OK") out = line.substr(tab + 1);
    }
  }
  close(fd);
  return out;
}

int RunAskpass(const std::vector<std::string>& args) {
  std::string prompt = args.size() > 1 ? args[1] : "";
  const char* s = std::getenv("QV_ASKPASS_SOCKET");
  const char* n = std::getenv("QV_ASKPASS_NONCE");
  auto pw = AskVia(s ? s : "", n ? n : "", getppid(), prompt);
  if (!pw) return 1;
  std::string line = *pw + "\n";
  return fwrite(line.data(), 1, line.size(), stdout) == line.size() && fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qv::sshpass
