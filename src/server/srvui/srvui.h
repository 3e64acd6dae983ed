#pragma once
// The server's web admin page: a loopback-only HTTP front over the share operations, meant to
// be reached through an SSH tunnel. Every API request carries the per-run token of the URL the
// command printed, and the POST routes also a loopback Host and the Origin of the place it names.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::srvui {

inline constexpr const char* kDefaultListen = "127.0.0.1:8787";
// The header the page sends the token in.
inline constexpr const char* kTokenHeader = "X-QV-Token";

// host:port whose host is "localhost" or an address in 127.0.0.0/8 or ::1.
bool IsLoopbackListen(const std::string& addr);

// Whether a Host header is a loopback name ("localhost", an address in 127.0.0.0/8, "[::1]")
// with any port or none.
bool IsLoopbackHost(std::string_view host);

struct Settings {
  std::string Listen;      // --listen; when set (served), every request's Host must be a loopback name
  std::string Host;        // --host
  std::string SharesDir;   // --dir
  std::string ConfigPath;  // "" reads /etc/qv/server.yaml
  std::string Token;
};

struct Request {
  std::string Method;
  std::string Target;                          // path and query
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};
struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  bool NoStore = false;
};

// One request through the routes.
Response Handle(const Settings& s, const Request& r);

// The fields of a request: its form body (urlencoded or multipart) first, then its query.
std::map<std::string, std::string> FormFields(const Request& r);

// Refuses a non-loopback address; prints the URL with its token, then serves until serving
// fails.
base::Error ServeUI(const std::string& listen, const std::string& host, const std::string& dir,
                    std::ostream& out);

}  // namespace qv::srvui
