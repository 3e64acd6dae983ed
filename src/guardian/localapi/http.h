#pragma once
// The request and answer the socket server hands between the wire and the route table, and
// the identity of the calling process. Kept free of HTTP library types, so that the route
// table is plain code and its tests need no socket.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

namespace qv::platform {
class ConnectedCaller;
}  // namespace qv::platform

namespace qv::localapi {

// Who called, as this system counts users: uid 0 is root (LocalSystem or an elevated token),
// 65533 the owner recorded in config.yaml, 65534 anyone else. Got is false when the caller
// could not be identified (UID is then 0, which must never pass for root on its own).
inline constexpr uint32_t kRootUID = 0;
inline constexpr uint32_t kOwnerUID = 65533;
inline constexpr uint32_t kOtherUID = 65534;

struct PeerCredentials {
  uint32_t UID = 0;
  bool Got = false;
  int PID = 0;  // 0 when unknown
};

// Identifies the caller at the other end of a connected Unix-domain socket: the user the
// kernel recorded when it connected, and its process as it was then. owner_sid empty means
// no owner is configured. A caller whose process had already ended, changed user or started
// another program by the time it was accepted is not identified.
PeerCredentials IdentifyPeer(int fd, const std::string& owner_sid);
// The classification of a caller captured at accept.
PeerCredentials IdentifyCaller(const platform::ConnectedCaller& caller, const std::string& owner_sid);

struct Request {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // the unescaped path, without the query
  std::vector<std::pair<std::string, std::string>> Query;
  std::string Body;
  // The connection's caller; none means unidentified.
  std::optional<PeerCredentials> Peer;
  // The program the caller's process ran when it connected ("" when unknown).
  std::string PeerExe;
  // Ends when the caller disconnects or the server is closed hard.
  base::Context Ctx;
  // The serving process's lifetime: work a request leaves running ends with it, not with the
  // caller (a context that never ends when the server was given none).
  base::Context Lifetime;

  // The first value of a query key ("" when absent) and whether it was present.
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
};

// Splits a request target into the unescaped path and the query pairs; malformed pairs are
// skipped.
void ParseTarget(Request& r);

struct Response {
  int Status = 200;
  std::string ContentType;  // empty: no body type
  std::string Body;
  // Run by the server once the answer has been written (or the write failed).
  std::function<void()> AfterWrite;
};

// A value from a caller for a log line: as it is when it is a plain word, else quoted, so
// that no caller can start a line of its own.
std::string LogWord(const std::string& v);

// A JSON answer: the encoded document and one newline.
Response JSONText(int status, std::string encoded);

// A JSON answer of a document, as base::JSONAnswerBody writes it.
Response JSONAnswer(int status, const nlohmann::ordered_json& body);

// A plain-text answer (the body gets a trailing newline).
Response PlainText(int status, std::string_view text);

}  // namespace qv::localapi
