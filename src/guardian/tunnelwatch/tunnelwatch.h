#pragma once
// The tunnel watch: the Guardian's eye on the data plane while protection is wanted. Every
// tick it asks the Core whether its tunnel is healthy; a tunnel that stays down is published
// as the status's tunnel_down, diagnosed after a minute (the host's network, the server's
// name, address or protocol, or the Core itself) and, when the owner allowed it in
// settings.json (servers_auto_switch), answered by a switch to another configured server,
// published as last_auto_switch. It also finishes server address moves: a current server
// re-added at a new address while the Core still runs the old transport is re-applied
// until the Core runs the new one (the record beside config.yaml, see servermove.h).
//
// Timings of one outage: a tick every 10 s, 3 s for the health question; no cause for the
// first 60 s; a diagnosis (12 s at most, up to five other servers probed in parallel) at
// most every 180 s; an automatic switch attempt (at most three candidates) at most every
// 600 s over the Guardian's life.
//
// Threads: Run and Tick belong to one task. Attach and CurrentDown may be called from any
// thread. The server routes call the address-move hooks while they hold the server-switch
// lock, which the watch only ever tries, so the record sees one writer at a time.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/status/status.h"
#include "guardian/doctorfacts/doctorfacts.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/localapi.h"
#include "guardian/servermove/servermove.h"
#include "guardian/serverswitch/serverswitch.h"
#include "model/tristate/tristate.h"

namespace qv::tunnelwatch {

struct Deps {
  // config.yaml; empty: the address-move record lives in memory only.
  std::string ConfigPath;
  std::string SettingsPath;  // settings.json (servers_auto_switch)
  std::function<std::string()> Desired;
  doctorfacts::TunnelHealthFunc TunnelHealthy;
  doctorfacts::ProbeFunc Probe;
  std::function<tristate::Tristate(const base::Context&)> DirectEgress;  // may be empty
  serverswitch::SwitchFunc Switch;
  std::function<base::Result<status::RuntimeState>(const base::Context&)> Runtime;
  // The fleet administrator who gave a server of that name; empty when none.
  std::function<std::string(const std::string&)> FleetAdminOf;
  std::function<base::Time()> Now;  // the system clock when empty
  // The Guardian-wide server-switch lock (only tried) and the lock of every config.yaml
  // edit (held around each write, taken after the switch lock); own locks when empty.
  std::shared_ptr<std::mutex> SwitchLock;
  std::shared_ptr<std::mutex> ConfigEdit;
  base::Duration Interval = std::chrono::seconds(10);
};

class TunnelWatch : public localapi::TunnelWatch {
 public:
  // Loads the address-move record beside the configuration.
  explicit TunnelWatch(Deps deps);

  // A tick every Interval (the first one Interval after the start) until ctx ends.
  void Run(const base::Context& ctx);
  // One tick at Now(); ctx is the watch's own life.
  void Tick(const base::Context& ctx);

  void Attach(guardianapi::Status& s) override;
  std::optional<guardianapi::TunnelDown> CurrentDown();
  std::optional<guardianapi::AutoSwitchEvent> LastAutoSwitch();

  bool RememberServerAddressMove(const std::string& newName, const std::string& newLink,
                                 const std::string& oldName, const std::string& oldLink,
                                 const std::string& oldUDP, bool wasCurrent) override;
  void NoteServerAddressSwitch(const std::string& name, const std::string& host, bool applied,
                               const std::string& outcome) override;
  void FollowServerRename(const std::string& oldName, const std::string& newName) override;

  std::optional<servermove::ServerAddressMove> AddressMove();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The watch as the Guardian runs it: the Core's socket for health, probes and runtime, the
// live confirmed switch, settings.json of the state directory and the fleet's member state.
Deps LiveWatchDeps(const std::string& configPath, std::function<std::string()> desired,
                   std::shared_ptr<std::mutex> switchLock, std::shared_ptr<std::mutex> configEdit);
std::shared_ptr<TunnelWatch> NewLiveTunnelWatch(const std::string& configPath,
                                                std::function<std::string()> desired,
                                                std::shared_ptr<std::mutex> switchLock,
                                                std::shared_ptr<std::mutex> configEdit);

}  // namespace qv::tunnelwatch
