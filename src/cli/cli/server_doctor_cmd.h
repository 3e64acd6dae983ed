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
#include "server/srvshare/srvshare.h"

namespace qv::cli {

// The share records, as the per-person links keep them.
using srvshare::ShareInfo;
using srvshare::ReadShares;

// Whether a TCP connection to 127.0.0.1, then [::1], on that port (as text) succeeds within
// 300 ms each; a port that is no number is not listening.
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
