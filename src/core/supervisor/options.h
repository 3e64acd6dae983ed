#pragma once
// The run options of the Core, filled by the run command from its flags.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace qv::tunnel {
class Tunnel;
}

namespace qv::supervisor {

// Builds one transport: (link, slot name, private HTTP listener wanted).
using TunnelBuildFunc = std::function<base::Result<std::shared_ptr<tunnel::Tunnel>>(
    const std::string& link, const std::string& slot, bool wantPrivate)>;

inline constexpr const char* kDefaultProbe = "1.1.1.1:443";

struct Options {
  std::string TunName = "qv0";
  std::string TunAddr = "198.51.100.1/30";
  uint32_t MTU = 1500;
  std::string BrookBin;
  std::string ChinaDomainPath;
  std::string ChinaCIDRPath;
  std::string Probe = kDefaultProbe;
  base::Duration HealthTimeout = std::chrono::seconds(20);
  base::Duration Deadman{0};
  bool Global = false;
  std::string DNSListen;
  std::string ConfigPath;
  bool NoHijack = false;
  std::string PFReset = "on";
  // Replaces the transport builder when set (tests).
  TunnelBuildFunc BuildTunnel;
};

}  // namespace qv::supervisor
