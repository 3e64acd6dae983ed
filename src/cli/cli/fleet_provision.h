#pragma once
// The administrator's provisioning over ssh: one set of ssh sessions per command, the probe
// that tells whether a fleet server takes credentials (and whether sudo is needed there), the
// hand-over of one credential or a batch, and the commands built on them: fleet server add and
// repair, member add and rm, device add, rm and rename. Every loop over servers goes on after a
// server fails and ends with a sentence that says running the same command again is safe.
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/cli/deploy_cmd.h"
#include "cli/cli/fleet_cmds.h"
#include "guardian/guardianapi/types.h"
#include "server/deploy/deploy.h"
#include "server/srvshare/srvshare.h"

namespace qv::cli {

// The remote program every fleet server runs the credential command with.
inline constexpr const char* kFleetRemoteQv = "/usr/local/bin/qv";
// The probe, as the server sees it: uid, whether sudo asks nothing, the answer to "{}".
inline constexpr const char* kFleetProbeCommand =
    "id -u; if [ \"$(id -u)\" = 0 ] || sudo -n true 2>/dev/null; then echo qv-fleet-sudo=ok; else echo "
    "qv-fleet-sudo=no; fi; echo '{}' | /usr/local/bin/qv server fleet-member add --stdin 2>&1; true";

// One probed fleet server.
struct FleetRemote {
  std::string Name;
  std::shared_ptr<deploy::Session> S;
  bool Sudo = false;

  base::Error Member(bool add, const std::string& uuid, const std::string& password) const;
  // All of them, in batches that each fit the server's input cap; a server that predates
  // batches gets them one by one (stopping at the first failure).
  base::Error Members(bool add, const std::vector<guardianapi::FleetCredential>& creds) const;
  // The input lines Members sends for these, one ssh call each, with how many each holds.
  struct Batch {
    std::string Line;
    size_t Count = 0;
  };
  static std::vector<Batch> Batches(const std::vector<guardianapi::FleetCredential>& creds);
};

base::Result<FleetRemote> ProbeFleetServer(const std::string& name, std::shared_ptr<deploy::Session> s);

// The sessions of one command: every ssh run gets the same options, `--` and the target.
class FleetSSH {
 public:
  static base::Result<std::unique_ptr<FleetSSH>> New();
  ~FleetSSH();
  // Never fails; nothing is contacted until the session runs a command.
  std::shared_ptr<deploy::Session> Dial(const std::string& target);
  // An exit request per dialled target (repeats kept), then the control directory goes.
  void Close();
  const std::vector<std::string>& Options() const { return options_; }
  std::vector<std::string> Used();

  // The program ssh is (a test may point it elsewhere).
  std::string Program = "ssh";

 private:
  FleetSSH() = default;
  std::string controlDir_;
  std::vector<std::string> options_;
  DeployRunner runner_;
  std::mutex mu_;  // guards used_
  std::vector<std::string> used_;
  bool closed_ = false;
};

// What every provisioning runner is given.
struct FleetAdminDeps {
  FleetClient* Client = nullptr;
  std::function<std::shared_ptr<deploy::Session>(const std::string& target)> Dial;
  std::ostream* Out = nullptr;
  srvshare::QREncoder QR;

  base::Result<FleetRemote> Connect(const guardianapi::FleetServer& s) const;
};

// Runs f with a fresh set of sessions, a client from newFleetClient, standard output (or out)
// and the QR encoder; the sessions are closed afterwards whatever f answered.
base::Error WithFleetSSH(const std::function<base::Error(FleetAdminDeps&)>& f, std::ostream* out = nullptr);

base::Error RunFleetServerAdd(const base::Context& ctx, FleetAdminDeps& d, const std::string& name,
                              const std::string& target);
base::Error RunFleetServerRepair(const base::Context& ctx, FleetAdminDeps& d);
base::Error RunFleetMemberAdd(const base::Context& ctx, FleetAdminDeps& d, const std::string& name,
                              const std::string& format, bool invert);
base::Error RunFleetMemberRm(const base::Context& ctx, FleetAdminDeps& d, const std::string& name);
base::Result<guardianapi::FleetCredential> FleetCredIn(const std::string& name,
                                                       const guardianapi::FleetResponse& r);
base::Error RenderFleetCode(FleetAdminDeps& d, const std::string& name, const std::string& code,
                            const std::string& format, bool invert);

// ---- devices ----

// The servers of this machine's list that no ssh login is known for.
struct FleetNeedsSSHRep : base::ErrorRep {
  std::vector<std::string> Servers;
  explicit FleetNeedsSSHRep(std::vector<std::string> s);
};

using FleetPrompt = std::function<base::Result<std::string>(const std::string& server)>;
// The names of this machine's server list (replaceable).
extern std::function<base::Result<std::vector<std::string>>(const base::Context&)> deviceServerNames;

struct FleetDeviceAdded {
  std::string Member, Device, Code;
};
base::Result<FleetDeviceAdded> RunFleetDeviceAdd(const base::Context& ctx, FleetAdminDeps& d,
                                                 const std::vector<std::string>& serverNames,
                                                 const std::string& person, const std::string& deviceName,
                                                 const std::string& adminName,
                                                 const std::map<std::string, std::string>& logins,
                                                 const FleetPrompt& prompt);
base::Error ProvisionDeviceSlots(const base::Context& ctx, FleetAdminDeps& d, const std::string& person);
base::Error RunFleetDeviceRm(const base::Context& ctx, FleetAdminDeps& d, const std::string& person,
                             const std::string& device);

// The administrator's name: the chosen account's full name, its user name, or "me"; the sudo
// account is chosen when there is one.
struct FleetAccount {
  std::string Name, FullName;
};
std::string AdminNameFrom(const FleetAccount& account, const FleetAccount* sudoAccount);
std::string LocalAdminName();

}  // namespace qv::cli
