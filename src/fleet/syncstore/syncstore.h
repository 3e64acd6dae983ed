#pragma once
// A server's blob store: a flat map from 32-hex-character ids to opaque blobs of 1 to
// 256 KiB, one file per blob in a data directory, served over HTTP on loopback only. It
// never reads what it keeps (every writer seals its blobs) and has no authentication of its
// own: clients reach it only through their tunnel, whose far end connects to the server's
// own loopback.
//
//   GET|PUT|DELETE /v1/blob/<id>     the id is checked before the method
//   GET /v1/list?prefix=<8-32 hex>   {"ids":[...]}: newest first, ties by id, at most 1000
//
// Refusals are plain text: the message and a line feed. Writes go through a temporary
// file (".<id>.<random>", never a valid id) renamed over the id, so a reader sees the old
// blob or the new one. The directory is the whole state: no index, no expiry, no locks.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::syncstore {

inline constexpr size_t kMaxBlob = 262144;
inline constexpr size_t kMaxListed = 1000;

struct Request {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Body;    // at most kMaxBlob + 1 bytes
  bool BodyTooLarge = false;
  bool BodyReadFailed = false;
};

struct Response {
  int Status = 200;
  std::string ContentType;  // empty with no body
  std::string Body;
};

// The store of one data directory; keeps no state between requests.
class Handler {
 public:
  explicit Handler(std::string dir) : dir_(std::move(dir)) {}
  Response Serve(const Request& r) const;

 private:
  Response blob(const Request& r, const std::string& id) const;
  Response list(const Request& r) const;
  std::string dir_;
};

struct ServerOptions {
  std::string Addr;  // "127.0.0.1:51781"; port 0 picks a free one
  std::string Dir;   // the data directory
  base::Duration HeaderTimeout = std::chrono::seconds(10);
  base::Duration RequestTimeout = std::chrono::seconds(30);  // the body after its header; each answer
  // How many connections may be open at once; 0 takes what the descriptor limit leaves room
  // for. Anyone on the server can connect to its loopback: at the bound, a caller waiting to be
  // accepted takes the place of the connection that has waited on its peer longest.
  size_t MaxConnections = 0;
};

// The handler served over HTTP/1.1, each connection on a thread of its own.
class Server {
 public:
  // Listens and serves on a thread of its own; the listen error is returned.
  static base::Result<std::unique_ptr<Server>> Start(const ServerOptions& o);
  ~Server();  // Close()
  // The address it listens on, with the port it got.
  const std::string& Addr() const;
  // Blocks until serving fails (the error) or ctx ends (none).
  base::Error Wait(const base::Context& ctx);
  void Close();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qv::syncstore
