#pragma once
// How often each transport probes its SOCKS port is decided per run from settings.json:
// sparser on a metered connection, fixed every 5 s when it asks for legacy probing, never
// for a UDP transport.
#include <string>

namespace qv::supervisor {

// The probe policy of settings.json, read once per run.
struct ProbeSettings {
  std::string Metered;  // "on", "off", anything else: automatic
  bool Legacy = false;
};

}  // namespace qv::supervisor
