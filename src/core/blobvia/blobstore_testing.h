#pragma once
// A fleet server's blob store for tests, on a loopback port of its own: the HTTP interface
// the relay speaks (/v1/blob/<id> and /v1/list), with knobs for the older and broken stores
// the relay must cope with.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::blobvia::testing {

class BlobStore {
 public:
  // On a free loopback port, or on the given one.
  explicit BlobStore(uint16_t port = 0);
  ~BlobStore();
  // False when the port could not be had.
  bool Listening() const { return fd_ >= 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Puts a blob as it is, past the store's own size check (a store that once kept more).
  void Seed(const std::string& id, const std::string& body);
  bool Has(const std::string& id);
  std::string Get(const std::string& id);
  // The request lines the store has seen, in order.
  std::vector<std::string> Requests();

  std::atomic<bool> noList{false};  // a store that predates listing: 404 on /v1/list
  // Requests answered before the store starts hanging up without an answer; < 0: never.
  std::atomic<int> answerOnly{-1};
  std::atomic<bool> garbageList{false};  // /v1/list answers 200 with a body that is no list

 private:
  void serve();
  void conn(int fd);
  struct answer {
    int status;
    std::string type;
    std::string body;
  };
  answer handle(const std::string& method, const std::string& target, const std::string& body);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards everything below, and conns_
  struct blob {
    std::string body;
    uint64_t seq;
  };
  std::map<std::string, blob> blobs_;
  uint64_t seq_ = 0;
  int answered_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::thread> conns_;
};

}  // namespace qv::blobvia::testing
