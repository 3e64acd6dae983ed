#pragma once
// server deploy's parts, apart for tests: the ssh options, the runner of the OpenSSH
// programs, the deployment shared by both modes, the executable's two roads, the password
// line, and the menu mode's events and server-list record.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "guardian/guardianapi/types.h"
#include "install/releasemanifest/releasemanifest.h"
#include "server/deploy/deploy.h"

namespace qv::cli {

std::vector<std::string> DeploySSHOptions(int64_t sshPort, const std::string& controlDir, bool perHost,
                                          const std::string& knownHosts, bool password, bool menu);
// %AppData%\qv\known_hosts (its folder made 0700), for the menu mode only.
base::Result<std::string> DeployKnownHostsPath();
void ForgetDeployHostKey(const std::string& path, const std::string& target, int64_t port);

// How long one remote command may print nothing, and how long it may run in all. The
// environment (QV_DEPLOY_IDLE_LIMIT, QV_DEPLOY_TOTAL_LIMIT, durations) can only shorten them.
inline constexpr std::chrono::seconds kDeployIdleLimit{120};
inline constexpr std::chrono::minutes kDeployTotalLimit{30};
base::Duration DeployIdleLimit();
base::Duration DeployTotalLimit();

// Starts ssh, scp or ssh-keygen (from PATH) with Env added to this process's environment.
// Interactive: the terminal's standard input, and standard error shown as well as kept;
// otherwise no input and the tail of the kept standard error appended to a failure. A child
// that prints nothing on either stream for Idle, or still runs after Total, is killed and the
// run fails with deploy::ErrRemoteTimeout ("timed out after <bound>: …").
struct DeployRunner {
  struct Output {
    std::string Out;
    base::Error Err;
  };
  std::vector<std::string> Env;
  bool Interactive = false;
  base::Duration Idle = DeployIdleLimit();
  base::Duration Total = DeployTotalLimit();
  Output Exec(const std::optional<std::string>& input, const std::string& program,
              const std::vector<std::string>& args) const;
};

struct DeployOptions {
  std::string Host;  // as typed: user@host or an alias
  std::string Protocol, SNI;
  int64_t Port = 0;
  bool Force = false;
  std::string Name;
  std::vector<std::string> SSHOptions;
  std::string Password;
};

struct DeployDeps {
  std::function<DeployRunner::Output(const std::string& program, const std::vector<std::string>& args)> Run;
  std::function<DeployRunner::Output(const std::string& input, const std::string& program,
                                     const std::vector<std::string>& args)>
      RunInput;
  std::function<void(const std::string&)> Step;
  std::ostream* Out = nullptr;  // standard output when none
  bool HasTTY = false;
  std::function<base::Result<std::string>(const std::string& arch)> FetchBinary;  // a local file
  std::function<base::Error(const std::string& arch, const deploy::Runner& remote,
                            const std::string& stageDir)>
      RemoteFetch;
  std::function<base::Error(const std::string& setupLine)> WriteLocalConfig;
  std::function<void(const deploy::Result&)> OnResult;
};

base::Error RunServerDeploy(const DeployOptions& o, const DeployDeps& d);
base::Result<std::string> ReadPasswordLine(std::FILE* in);

base::Result<releasemanifest::Asset> LinuxAssetFor(const releasemanifest::Manifest& m,
                                                   const std::string& arch);
base::Error VerifyAssetBytes(const std::string& bytes, const releasemanifest::Asset& asset);
base::Result<std::string> BuildLinuxBinary(
    const releasemanifest::Manifest& m,
    const std::function<base::Result<std::string>(const std::string&)>& download, const std::string& arch,
    const std::string& tag);
base::Result<std::string> FetchLinuxBinary(const base::Context& ctx, const std::string& arch);
base::Error RemoteFetchBinary(const base::Context& ctx, const std::string& arch, const deploy::Runner& remote,
                              const std::string& stageDir, std::ostream* out);

std::pair<std::string, std::string> SplitDeployedLink(const std::string& line);
base::Error ApplyDeployedLink(const std::string& line, const std::string& name, std::ostream& out);

// What the menu mode asks of the Guardian's server list.
class DeployLister {
 public:
  virtual ~DeployLister() = default;
  virtual base::Result<guardianapi::ServerListResponse> ListServers(const base::Context& ctx) const = 0;
  virtual base::Result<guardianapi::ServerListResponse> ProbeServers(const base::Context& ctx) const = 0;
  virtual base::Error AddServer(const base::Context& ctx, const std::string& name, const std::string& link,
                                const std::string& udp) const = 0;
  virtual base::Error ReplaceServer(const base::Context& ctx, const std::string& name,
                                    const std::string& link, const std::string& udp) const = 0;
};

struct DeployRecord {
  std::string Name, Host;
  bool Replaced = false, Current = false;
  std::optional<guardianapi::ProbeReport> Probe;
};
base::Result<DeployRecord> RecordDeployedServer(const base::Context& ctx, const DeployLister& g,
                                                const std::string& name, const std::string& link, bool reused,
                                                const std::string& udp, const std::string& address);

struct DeployEventFields {
  std::string Event, Step, Name, Host;
  bool Added = false, Replaced = false, Reused = false, Current = false;
  std::optional<guardianapi::ProbeReport> Probe;
  bool NotSetUp = false;
  std::string Link, UDP, PhoneLink, Code, Detail;
};
base::Json DeployEvent(const DeployEventFields& f);
base::Error RunDeployForMenu(const DeployLister& g, const std::function<void(const base::Json&)>& write,
                             const DeployOptions& o, DeployDeps d);

}  // namespace qv::cli
