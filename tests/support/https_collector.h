#pragma once
// A small HTTPS server of the test's own, its certificate from a test CA: it answers every
// request with the status it is told to and keeps what it received.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace qv::testing {

struct ReceivedRequest {
  std::string Method;
  std::string Target;
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
  std::string Peer;  // the sender's address
};

class HTTPSCollector {
 public:
  // Listens on bindAddr (IPv4) in the calling thread's network namespace.
  explicit HTTPSCollector(const TestCA& ca, const std::string& bindAddr = "127.0.0.1");
  ~HTTPSCollector();
  bool Ok() const { return listenFd_ >= 0; }
  int Port() const { return port_; }
  std::string URL(const std::string& path = "/v1/reports") const;
  // The statuses of the next answers, in order; once used up every answer is `Default`.
  void Answer(std::vector<int> statuses);
  std::atomic<int> Default{202};
  std::vector<ReceivedRequest> Requests();

 private:
  void serve();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string host_;
  std::mutex mu_;
  std::deque<int> answers_;
  std::vector<ReceivedRequest> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qv::testing
