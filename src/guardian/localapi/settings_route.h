#pragma once
// /v1/settings: the UDP mode and the named egresses in config.yaml, and automatic updates in
// settings.json. A change that really altered config.yaml restarts the Core behind the
// barrier when that can be done now; otherwise it waits for the Core's next start.
#include <cstdint>
#include <mutex>
#include <string>

#include "guardian/localapi/http.h"

namespace qv::localapi {

class SettingsController;

struct SettingsRoute {
  std::string ConfigPath;
  std::string SettingsPath;  // settings.json
  uint32_t OwnerUID = 0;
  SettingsController* Controller = nullptr;  // none: changes wait for the next start
  // Held around every read-modify-write of config.yaml and settings.json, so that two edits
  // that both answered "changed" both stand.
  std::mutex* ConfigEdit = nullptr;
};

Response ServeSettings(Request& r, const SettingsRoute& route);

}  // namespace qv::localapi
