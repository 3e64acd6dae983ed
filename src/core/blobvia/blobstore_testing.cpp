/*
 * A small HTTP server on the loopback address that keeps blobs in memory, for tests of blob
 * clients. One thread accepts connections and gives each its own thread, which reads requests,
 * logs them, passes them to handle and writes the answer. The threads share the blobs, the request
 * log and the thread list under mu_. Blocking waits are cut into 50 ms polls, so that setting
 * stop_ ends all threads soon. The switches noList, garbageList and answerOnly make the server
 * misbehave on purpose.
 */
#include "core/blobvia/blobstore_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qv::blobvia::testing {

namespace {

// Both length bounds are inclusive; capital digits are refused.
bool lowerHex(const std::string& s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    default: return "Status";
  }
}

}  // namespace

BlobStore::BlobStore(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while connections of an earlier server linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // With port 0 the system picks a free one, and getsockname reads it back into a. If a step
  // fails, fd_ becomes -1 and no thread starts.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

BlobStore::~BlobStore() {
  stop_ = true;
  // The accepting thread ends first, so conns_ can no longer grow when it is taken over below.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // Swapped out so that the joins happen without mu_, which the connection threads need to
    // finish their requests.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void BlobStore::Seed(const std::string& id, const std::string& body) {
  std::lock_guard lk(mu_);
  blobs_[id] = {body, ++seq_};
}

bool BlobStore::Has(const std::string& id) {
  std::lock_guard lk(mu_);
  return blobs_.count(id) > 0;
}

std::string BlobStore::Get(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = blobs_.find(id);
  return it == blobs_.end() ? "" : it->second.body;
}

std::vector<std::string> BlobStore::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void BlobStore::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Wakes at least every 50 ms to look at stop_ again.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lk(mu_);
    // Threads that have finished stay in the list until the destructor joins them.
    conns_.emplace_back([this, c] { conn(c); });
  }
}

// Serves requests on one connection until the peer closes, an error occurs, stop_ is set or the
// answer limit is reached. Bytes read past the end of a request stay in data and begin the next
// one.
void BlobStore::conn(int fd) {
  std::string data;
  char buf[65536];
  // Waits for more input and appends it. False means stop, error or end of stream, and the
  // connection is then given up.
  auto fill = [&]() {
    for (;;) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  for (;;) {
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) goto done;
    {
      std::string head = data.substr(0, end);
      size_t len = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // Lowercasing keeps the length, so an offset found in lower also fits head. The name with
      // its colon has 15 characters, and strtoul skips the blank: "Content-Length: 5" gives 5.
      if (auto cl = lower.find("content-length:"); cl != std::string::npos)
        len = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      while (data.size() < end + 4 + len)
        if (!fill()) goto done;
      std::string body = data.substr(end + 4, len);
      data.erase(0, end + 4 + len);
      std::string line = head.substr(0, head.find("\r\n"));
      std::string method = line.substr(0, line.find(' '));
      std::string target = line.substr(method.size() + 1);
      target = target.substr(0, target.find(' '));
      {
        std::lock_guard lk(mu_);
        // Logged before the limit is checked, so a request left without an answer still shows in
        // Requests. With answerOnly = 2, the third request, counted over all connections, is
        // logged and its connection closed; a negative value sets no limit.
        requests_.push_back(method + " " + target + (lower.find("content-type") != std::string::npos ? " typed" : ""));
        if (answerOnly >= 0 && answered_ >= answerOnly) goto done;
        ++answered_;
      }
      // Called after the block above has released mu_, since handle locks it itself.
      answer a = handle(method, target, body);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
      if (!a.type.empty()) out += "Content-Type: " + a.type + "\r\n";
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      size_t off = 0;
      while (off < out.size()) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone into an error instead of a SIGPIPE that would kill the test process.
        ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) goto done;
        off += static_cast<size_t>(w);
      }
    }
  }
done:
  ::close(fd);
}

BlobStore::answer BlobStore::handle(const std::string& method, const std::string& target,
                                    const std::string& body) {
  const std::string text = "text/plain; charset=utf-8";
  if (target.rfind("/v1/list", 0) == 0) {
    if (noList) return {404, text, "404 page not found\n"};
    if (method != "GET") return {405, text, "method not allowed\n"};
    std::string prefix;
    // A missing prefix stays empty and fails the length check below, so it is answered with 400.
    if (auto q = target.find("?prefix="); q != std::string::npos) prefix = target.substr(q + 8);
    if (!lowerHex(prefix, 8, 32)) return {400, text, "bad prefix\n"};
    // Claims JSON but sends HTML, to show how a client copes with a list it cannot parse.
    if (garbageList) return {200, "application/json", "<html>no</html>"};
    std::vector<std::pair<uint64_t, std::string>> found;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, b] : blobs_)
        if (id.compare(0, prefix.size(), prefix) == 0) found.emplace_back(b.seq, id);
    }
    // Newest first by sequence number, so the cut to 1000 below drops the oldest.
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    if (found.size() > 1000) found.resize(1000);
    std::string out = R"({"ids":[)";
    for (size_t i = 0; i < found.size(); ++i) out += (i ? ",\"" : "\"") + found[i].second + "\"";
    return {200, "application/json", out + "]}\n"};
  }
  if (target.rfind("/v1/blob/", 0) != 0) return {404, text, "404 page not found\n"};
  const std::string id = target.substr(9);
  // Checked before the method, so a malformed id gives 400 even for a method that would get 405.
  if (!lowerHex(id, 32, 32)) return {400, text, "bad id\n"};
  std::lock_guard lk(mu_);
  if (method == "GET") {
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return {404, text, "not found\n"};
    return {200, "application/octet-stream", it->second.body};
  }
  if (method == "PUT") {
    if (body.empty()) return {400, text, "empty\n"};
    // Exactly 262144 bytes are still accepted.
    if (body.size() > 262144) return {413, text, "too large\n"};
    // Storing an id again replaces the body and takes a new sequence number, which moves it to the
    // front of the list.
    blobs_[id] = {body, ++seq_};
    return {204, "", ""};
  }
  if (method == "DELETE") {
    // Erasing an unknown id does nothing, and the answer is 204 all the same.
    blobs_.erase(id);
    return {204, "", ""};
  }
  return {405, text, "method not allowed\n"};
}

}  // namespace qv::blobvia::testing
