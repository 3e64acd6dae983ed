#pragma once
// The router's LAN API: HTTPS on port 8091 of each IPv4 LAN address of a router, admitting only
// clients of its LAN networks. A phone reads the router's state without credentials, pairs by a
// 6-digit code shown at the router's console, and, once its key is trusted, manages the router
// with requests signed by its own P-256 key over a single-use nonce.
//
// ServeHTTP is the whole request logic and takes plain request values, so tests can call it
// without sockets; Run keeps one TLS listener per LAN address and feeds it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "guardian/lanapi/identity.h"
#include "guardian/lanapi/trust.h"
#include "host/gateway/gateway.h"
#include "model/config/config.h"

namespace qv::lanapi {

inline constexpr uint16_t kPort = 8091;

struct Request {
  std::string Method;
  std::string Path;    // without the query
  std::string Remote;  // "ip:port" or "[ip]:port"
  std::string Body;
  base::Context Ctx;
};

struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Header(std::string_view name) const;
};

// What the LAN API reads of the Guardian's status.
struct StatusView {
  std::string Desired;          // "on" or "off"
  std::string ProtectionState;  // the Guardian's protection_state
};

// What the LAN API reads of the Core.
struct CoreView {
  bool Reachable = false;
  std::optional<bool> TunnelHealthy;
  std::string Server;
};

struct ServerList {
  std::vector<std::string> Names;  // in configuration order
  std::string Current;
};

// A live server switch's answer, written to the phone as it is.
struct SwitchAnswer {
  int Status = 200;
  std::string JSONBody;
};

// What the daemon turns on and off: the Guardian's Manager.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual base::Error Up(const base::Context& ctx) = 0;
  virtual base::Error Down(const base::Context& ctx) = 0;
};

struct Deps {
  RouterIdentity Identity;
  std::function<StatusView()> Status;
  std::function<base::Result<CoreView>(const base::Context&)> Core;
  std::vector<std::string> LANCIDRs;  // router.lan_cidrs as written
  // The trusted keys; none when the LAN API was built without a controller (only the router
  // information route is then served).
  std::shared_ptr<TrustStore> Trust;
  std::function<base::Error(const base::Context&, bool on)> SetMode;
  std::function<base::Result<ServerList>()> ListServers;
  std::function<SwitchAnswer(const base::Context&, const std::string& name, const std::string& actor)>
      SwitchServer;
  // The Guardian-wide server-switch lock; only ever tried. A private one when absent.
  std::shared_ptr<std::mutex> ServerSwitchLock;
  std::function<base::Time()> Now;  // the system clock when absent
  // The router's screen; the pairing code reaches the person at the router only through it.
  std::function<base::Error(const base::Context&, const std::vector<std::string>& words)> Display;
  // Runs fn after d (the phone session's expiry timer); Run's own timer when absent.
  std::function<void(std::chrono::seconds d, std::function<void()> fn)> After;
  // The host's interface addresses; the system's when absent.
  std::function<std::vector<gateway::IfaceCIDR>()> IfaceAddrs;
  std::chrono::seconds RescanEvery{30};
  uint16_t Port = kPort;
  std::string Version;  // the Guardian's version text
};

struct ConsolePair {
  std::string Code;
  int ExpiresIn = 120;
  std::string RouterID;
};

// The errors of StartConsolePairing that the console route tells apart, by their codes.
inline const base::Error ErrPairRole = base::NewCoded("lan_bad_request", "role must be manager or viewer");
inline const base::Error ErrPairLocked =
    base::NewCoded("pair_locked", "pairing is locked after too many wrong codes; try again in 10 minutes");
inline const base::Error ErrPairBusy = base::NewCoded("pair_busy", "another pairing is in progress");

class LANAPI {
 public:
  explicit LANAPI(Deps d);
  ~LANAPI();

  const std::string& RouterID() const { return d_.Identity.RouterID; }
  const RouterIdentity& Identity() const { return d_.Identity; }
  Response ServeHTTP(const Request& r);
  // Keeps one TLS listener per LAN address, re-scanned every RescanEvery, until ctx ends.
  void Run(const base::Context& ctx);
  // The console's pairing start (the local API's router pairing hook).
  base::Result<ConsolePair> StartConsolePairing(const std::string& role);
  // Whether a client is admitted (it lies in one of the LAN prefixes of the last scan).
  bool FromLAN(std::string_view remote);
  // Replaces the admitted prefixes (what a scan does); for tests that serve without Run.
  void SetClients(std::vector<base::IPPrefix> clients);

  struct State;

 private:
  // The timer Run offers the phone sessions while it runs (none otherwise).
  void SetRunTimer(std::function<void(std::chrono::seconds, std::function<void()>)> after);

  Deps d_;
  std::unique_ptr<State> s_;
};

// The addresses to serve and, at the same positions, the prefixes that admitted them.
struct ListenPlan {
  std::vector<base::IPAddr> Addrs;
  std::vector<base::IPPrefix> Clients;
};
ListenPlan LANListenAddrs(const std::vector<gateway::IfaceCIDR>& ifaces,
                          const std::vector<std::string>& lanCIDRs);

// Every address with a mask of every interface that is up.
std::vector<gateway::IfaceCIDR> SystemIfaceAddrs();

// The cleaned device name a phone gave: trimmed, without control or format characters, at most
// 40 characters; "iPhone" when nothing remains.
std::string PairDeviceName(std::string_view name);

// Whether bytes are a DER SubjectPublicKeyInfo of an ECDSA key on P-256.
bool IsP256SPKI(std::string_view der);

// The text a phone signs for a management request.
std::string SignedText(std::string_view routerID, std::string_view nonce, std::string_view action,
                       std::string_view arg);

// The LAN API for a configuration: none unless mode is "router" and the path is set; an identity
// that cannot be loaded is logged and gives none. Without a controller only the router information
// is served.
std::unique_ptr<LANAPI> LANAPIFor(const config::Config* cfg, const std::string& configPath, Deps base,
                                  Controller* controller);

// The screen hook of this platform: there is none, so it always fails.
base::Error RouterHookRunner(const base::Context&, const std::vector<std::string>&);

}  // namespace qv::lanapi
