#pragma once
// The gate in front of a loopback web page server: a random per-run token in the query
// parameter "t", the exact Host the server answers on, and an Origin of that same place.
// A browser page on another site can make the user's browser send requests to loopback;
// the gate makes those requests fail without reading anything.
#include <optional>
#include <string>

namespace qv::loopbackgate {

// What the gate reads of a request.
struct Request {
  std::string Method;
  std::string Host;
  std::optional<std::string> Origin;  // absent when the header is missing
  std::optional<std::string> Token;   // the first value of the query parameter t
};

// A refused request: the status and the plain-text message (without its line feed).
struct Refusal {
  int Status = 0;
  std::string Text;
};

class Gate {
 public:
  // A fresh token: 32 secure random bytes in unpadded URL-safe Base64 (empty when the random
  // source failed, and then every request is refused with 503).
  static Gate New();
  void BindTo(std::string addr) { addr_ = std::move(addr); }
  const std::string& Token() const { return token_; }
  const std::string& Addr() const { return addr_; }
  // Empty when the request may proceed.
  std::optional<Refusal> Allow(const Request& r, bool requireOrigin) const;

 private:
  std::string token_;
  std::string addr_;
};

// An origin is required unless the method is exactly GET or HEAD.
bool RequiresOrigin(const std::string& method);

}  // namespace qv::loopbackgate
