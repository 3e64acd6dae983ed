// Sends one HTTP request on a connection it inherited and prints the answer's status line's
// code, its effective uid and the body: installed set-user-id root, it is what a caller that
// connected as another user becomes when it execs such a program.
//   setuid_caller <fd> <method> <path> [body]
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int fd = std::atoi(argv[1]);
  std::string body = argc > 4 ? argv[4] : "";
  std::string req =
      std::string(argv[2]) + " " + argv[3] + " HTTP/1.1\r\nHost: local\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  int status = 0;
  std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status);
  auto end = answer.find("\r\n\r\n");
  std::printf("%d euid=%d %s", status, static_cast<int>(::geteuid()),
              end == std::string::npos ? "" : answer.substr(end + 4).c_str());
  return 0;
}
