#include "core/localsettings/localsettings.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/atomic_file.h"
#include "platform/paths/paths.h"

namespace qv::localsettings {

std::string Path() {
  return platform::StateDir() + "/settings.json";
}

base::Result<Settings> Load(const std::string& path) {
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return Settings{};
    return data.error();
  }
  if (auto err = base::CheckJSONDepth(*data)) return err;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*data);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  if (!doc.is_object()) return base::New("settings: the file does not hold a JSON object");
  Settings s;
  auto field = [&](const char* key, nlohmann::json::value_t want) -> const nlohmann::json* {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    bool ok = want == nlohmann::json::value_t::boolean ? it->is_boolean() : it->is_string();
    if (!ok)
      throw std::runtime_error(std::string("settings: ") + key + " has the wrong type (" + it->type_name() +
                               ")");
    return &*it;
  };
  try {
    if (auto* v = field("auto_update", nlohmann::json::value_t::boolean)) s.AutoUpdate = v->get<bool>();
    if (auto* v = field("servers_auto_switch", nlohmann::json::value_t::boolean))
      s.ServersAutoSwitch = v->get<bool>();
    if (auto* v = field("metered_network", nlohmann::json::value_t::string))
      s.MeteredNetwork = v->get<std::string>();
    if (auto* v = field("tunnel_probe", nlohmann::json::value_t::string))
      s.TunnelProbe = v->get<std::string>();
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  return s;
}

std::string Encode(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (s.AutoUpdate) j["auto_update"] = *s.AutoUpdate;
  if (s.ServersAutoSwitch) j["servers_auto_switch"] = true;
  if (!s.MeteredNetwork.empty()) j["metered_network"] = s.MeteredNetwork;
  if (!s.TunnelProbe.empty()) j["tunnel_probe"] = s.TunnelProbe;
  return j.dump(2);
}

base::Error Update(const std::string& path, const std::function<void(Settings&)>& change) {
  auto s = Load(path);
  if (!s.ok()) return s.error();
  if (change) change(*s);
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::MakeDirs(path.substr(0, slash), 0700);
  return base::WriteFileAtomic(path, Encode(*s), 0600);
}

}  // namespace qv::localsettings
