#pragma once
// qv server doctor: the VPS side's configuration, its sing-box file and hardening, whether
// its port listens, the REALITY camouflage site, the qv-server.service unit and every user
// share. Two routines that differ in names and checks: the text mode prints as it goes, the
// JSON mode builds a doctor report of kind "server".
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "diag/doctor/doctor.h"
#include "server/srvconf/srvconf.h"

namespace qv::cli {

struct ShareInfo {
  std::string Name;  // the file name without ".yaml"
  srvconf::ServerConfig Config;
};
// The share records of a directory (regular *.yaml files), by name in byte order. A missing
// directory has none; any other failure of the directory or of one record fails the whole.
base::Result<std::vector<ShareInfo>> ReadShares(const std::string& dir);

// Whether a TCP connection to 127.0.0.1, then [::1], on that port succeeds within 300 ms each.
bool IsListening(const std::string& port);

// The service manager's state of a unit: "active"/"inactive" for "is-active",
// "enabled"/"disabled" for "is-enabled", "unknown" for anything it cannot tell.
std::string ServerUnitState(const std::string& verb, const std::string& unit);
// "ok", "warn" (unknown state) or "fail" for a state of that verb.
std::string ServiceStatusOf(const std::string& verb, const std::string& state);

// The file's nine permission bits equal mode; false when it cannot be looked up.
bool ModeCheck(const std::string& path, unsigned mode);

struct ServerDoctorPaths {
  std::string Singbox = srvconf::kSingboxServerFile;
  std::string Unit = srvconf::kServerUnitPath;
};

doctor::Report CollectServerDoctor(const std::string& configPath, const std::string& sharesDir,
                                   const ServerDoctorPaths& paths = {});
void ServerDoctorText(std::ostream& out, const std::string& configPath, const std::string& sharesDir,
                      const ServerDoctorPaths& paths = {});

}  // namespace qv::cli
