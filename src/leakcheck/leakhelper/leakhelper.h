#pragma once
// The deep leak test's privileged helper and its one connection: the line protocol, the
// helper's session with its limits and the restore that always follows it, the watchdog
// process that restores the network when the helper dies, and the caller's client.
//
// The caller listens on a private Unix socket and the helper connects; then the caller
// speaks first: a token line, then one JSON request per line. The helper answers each
// request with one JSON object and a line feed, in the order the operations finish.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "leakcheck/leakcheck/deep.h"

namespace qv::leakhelper {

// Every refusal of a request wraps this one error: "refused: <detail>".
inline const base::Error ErrRefused = base::New("refused");
// Whatever way the helper was lost, callers see this one error.
inline const base::Error ErrHelperGone = base::New("the deep-test helper is no longer running");
inline const base::Error ErrNoCleanupReport = base::New("the helper did not report its cleanup");
// The platform's answer where the operations do not exist.
inline const base::Error ErrUnsupported = base::New("unsupported operation");

inline constexpr int kMaxBlockSeconds = 30;
inline constexpr int kMaxWifiSeconds = 5;

struct Request {
  int64_t ID = 0;
  std::string Op;  // "quit", "capture_start", "capture_stop", "block", "wifi_cycle"
  std::string Iface;
  std::string IP;
  int64_t Seconds = 0;
  std::string Device;
};

struct RestoreReport {
  bool OK = false;
  std::vector<std::string> Commands;  // what the user can run by hand when OK is false
  bool operator==(const RestoreReport&) const = default;
};

struct Response {
  int64_t ID = 0;
  bool OK = false;
  std::string Err;
  std::vector<leakcheck::OutPacket> Packets;
  bool Complete = false;
  std::optional<RestoreReport> Restore;
};

void to_json(base::Json& j, const Request& r);
void to_json(base::Json& j, const RestoreReport& r);
void to_json(base::Json& j, const Response& r);
// One request line's object; anything that is not one is an error.
base::Result<Request> DecodeRequest(std::string_view line);
base::Result<Response> ResponseFromJSON(const base::Json& j);

// The session token: trimmed of surrounding white space and compared byte for byte; an
// empty expected token matches nothing.
bool TokenMatches(std::string_view line, const std::string& expected);

using InterfaceCheck = std::function<bool(const std::string&)>;
using WifiCheck = std::function<bool(const std::string&)>;
// Checks a request before anything is done; the first failing test decides.
base::Error Validate(const Request& r, const InterfaceCheck& ifaceExists, const WifiCheck& isWifi);

// The platform's operations behind the protocol.
class Ops {
 public:
  virtual ~Ops() = default;
  virtual base::Error Block(const base::Context& ctx, const base::IPAddr& ip, std::chrono::nanoseconds d) = 0;
  virtual base::Error CaptureStart(const base::Context& ctx, const std::string& iface) = 0;
  virtual std::pair<std::vector<leakcheck::OutPacket>, bool> CaptureStop() = 0;
  // Undoes whatever the others left; must be safe to run more than once.
  virtual RestoreReport Restore(const base::Context& ctx) = 0;
  virtual base::Error WifiCycle(const base::Context& ctx, const std::string& device,
                                std::chrono::nanoseconds d) = 0;
};

// This edition's operations: none of them exists, and there is nothing to restore.
std::shared_ptr<Ops> UnsupportedOps();
// The machine's Wi-Fi device; this edition has none ("").
std::string SystemWifiDevice(const base::Context& ctx);

// A context that ends once the given time has passed (tests end theirs by hand).
using AfterFunc = std::function<base::Context(std::chrono::nanoseconds)>;
AfterFunc RealAfter();

struct Limits {
  std::chrono::nanoseconds MaxLife{std::chrono::seconds(600)};
  std::chrono::nanoseconds CaptureCap{std::chrono::seconds(120)};
  AfterFunc After;  // empty: real timers
};

// One session over fd (which it owns and closes), then the report of its final restore.
RestoreReport ServeWith(const base::Context& ctx, int fd, const std::string& token, std::shared_ptr<Ops> ops,
                        InterfaceCheck ifaceExists, Limits limits, WifiCheck isWifi);
// The helper's own session: the machine's interfaces, 600 s, 120 s and its Wi-Fi device.
RestoreReport Serve(const base::Context& ctx, int fd, const std::string& token, std::shared_ptr<Ops> ops);

// The watchdog: reads its input until it ends, then restores once.
void RunWatchdog(int inputFd, std::shared_ptr<Ops> ops);
// Starts `exe leakcheck-helper --watchdog` reading a pipe this process alone writes; the
// returned function closes that pipe, and so does the end of this process.
base::Result<std::function<void()>> StartWatchdog(const std::string& exe);

// What the deep test's session needs of a helper.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual bool Alive() = 0;
  virtual base::Result<Response> Do(const base::Context& ctx, Request r) = 0;
  virtual base::Result<RestoreReport> Quit(const base::Context& ctx) = 0;
};

// The caller's end of the connection; safe for many tasks at once.
class Client : public Helper {
 public:
  // Writes the token line first; when that fails the connection is closed.
  static base::Result<std::shared_ptr<Client>> Dial(int fd, const std::string& token);
  ~Client() override;
  bool Alive() override;
  base::Result<Response> Do(const base::Context& ctx, Request r) override;
  base::Result<RestoreReport> Quit(const base::Context& ctx) override;
  // Ends the connection without waiting: a quit numbered 0 is sent when the helper is alive.
  base::Error Close();

  struct State;

 private:
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// --- Launching the helper and the helper command --------------------------------------

// The password prompt was cancelled or never answered.
inline const base::Error ErrNotAuthorized = base::New("not authorized");

struct FileOwner {
  int64_t UID = -1;
  uint32_t Mode = 0;
};
using StatFunc = std::function<base::Result<FileOwner>(const std::string&)>;
// The file-status query of the platform; this edition has none.
base::Result<FileOwner> StatOwner(const std::string& path);
// The executable and every directory above it up to "/" are root's and writable by no one else.
base::Error TrustedExecutable(const std::string& path, const StatFunc& stat);

std::string ShellQuote(std::string_view s);
std::string AppleScriptString(std::string_view s);
std::string LeakHelperScript(const std::string& exe, const std::string& socket, const std::string& token,
                             int64_t uid, const leakcheck::Lang& lang);
bool PasswordPromptCancelled(std::string_view output);

struct LaunchOptions {
  std::string Runner = "/usr/bin/osascript";
  std::chrono::nanoseconds Wait{std::chrono::seconds(120)};  // until the helper connects
  std::string TempDir;                                       // empty: the system's
};
// Asks for the password, starts the helper as root and returns the connected client.
base::Result<std::shared_ptr<Helper>> LaunchLeakHelper(const base::Context& ctx, const std::string& exe,
                                                       const leakcheck::Lang& lang, LaunchOptions o = {});

// This edition's processes have no user id 0, so the helper never runs here.
inline constexpr int64_t kNoEffectiveUID = -1;

base::Error SocketDirBelongsTo(const std::string& dir, int64_t uid, const StatFunc& stat);
struct HelperDeps {
  StatFunc Stat;                    // empty: StatOwner
  std::shared_ptr<Ops> Operations;  // empty: UnsupportedOps
  std::string RunDir = "/var/run/qv-leaktest";
  std::function<base::Result<std::string>()> Executable;  // empty: the running executable
};
base::Error RunLeakcheckHelper(const base::Context& ctx, int64_t euid, const std::string& socket,
                               const std::string& token, int64_t ownerUID, bool watchdog, HelperDeps deps = {});

}  // namespace qv::leakhelper
