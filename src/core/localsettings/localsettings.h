#pragma once
// settings.json: the few machine-wide preferences that are not part of config.yaml. The
// Guardian is the only writer; the Guardian, the update scheduler and the Core read it.
// A missing file means every default; a broken one is an error and is never replaced by
// an update.
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::localsettings {

struct Settings {
  std::optional<bool> AutoUpdate;  // auto_update; absent means on
  bool ServersAutoSwitch = false;  // servers_auto_switch
  std::string MeteredNetwork;      // metered_network: "on", "off", else automatic
  std::string TunnelProbe;         // tunnel_probe: "legacy" selects fixed 5 s probing

  bool AutoUpdateOn() const { return AutoUpdate.value_or(true); }
};

// C:\ProgramData\qv\state\settings.json
std::string Path();

// A missing file gives empty settings and no error; any other failure gives empty
// settings and the error as the file system or the JSON reader gave it.
base::Result<Settings> Load(const std::string& path);

// Read, change, write atomically (mode 0600, the directory made 0700 when missing). A file
// that does not load is left untouched and its error returned. Only the four keys are written.
base::Error Update(const std::string& path, const std::function<void(Settings&)>& change);

// The written form: two-space indent, unset keys left out.
std::string Encode(const Settings& s);

}  // namespace qv::localsettings
