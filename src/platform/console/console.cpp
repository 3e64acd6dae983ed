#include "platform/console/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qv::platform::console {

namespace {

std::atomic<int> g_fd{-1};
struct termios g_saved;
struct sigaction g_oldInt, g_oldTerm;

void restoreAndRaise(int sig) {
  int fd = g_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
  ::sigaction(SIGINT, &g_oldInt, nullptr);
  ::sigaction(SIGTERM, &g_oldTerm, nullptr);
  ::raise(sig);
}

}  // namespace

bool IsConsole(int fd) {
  return ::isatty(fd) == 1;
}

base::Result<std::string> ReadLineNoEcho(int fd) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0)
    return base::New(std::string("reading the console mode: ") + std::strerror(errno));
  g_saved = t;
  g_fd = fd;
  struct sigaction sa {};
  sa.sa_handler = restoreAndRaise;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_oldInt);
  ::sigaction(SIGTERM, &sa, &g_oldTerm);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    g_fd = -1;
    ::sigaction(SIGINT, &g_oldInt, nullptr);
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
    return base::New(std::string("turning the console echo off: ") + std::strerror(errno));
  }
  std::string line;
  base::Error err;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::New(std::string("reading the console: ") + std::strerror(errno));
      break;
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSANOW, &g_saved);
  g_fd = -1;
  ::sigaction(SIGINT, &g_oldInt, nullptr);
  ::sigaction(SIGTERM, &g_oldTerm, nullptr);
  if (err) return err;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qv::platform::console
