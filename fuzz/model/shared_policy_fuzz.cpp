// The fleet's shared-policy.json arrives from the administrator's servers and is read by the
// Core's router build and the Guardian's rules route. Whatever the file holds, reading it
// never fails (bad files are ignored), and the rules it gives build a router that decides.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "core/routerbuild/routerbuild.h"
#include "model/fleetfile/fleetfile.h"

namespace {

// A folder of the run's own with the fleet folder in it, removed at exit.
struct Folder {
  std::string dir, config;
  Folder() {
    char tmpl[] = "/tmp/qv-fuzz-shared-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir + "/fleet");
    config = dir + "/config.yaml";
  }
  ~Folder() { std::filesystem::remove_all(dir); }
};

const std::string& ConfigPath() {
  static Folder folder;
  return folder.config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& config = ConfigPath();
  {
    std::ofstream f(qv::fleetfile::SharedPolicyPath(config), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qv::base::LogCaptureStart();
  auto rules = qv::fleetfile::LoadSharedRules(config);
  (void)qv::base::LogCaptureTake();
  if (rules.size() > 1) std::abort();
  qv::config::Config cfg;
  cfg.SharedRules = rules;
  auto router = qv::routerbuild::Build(cfg, {}, {});
  if (!router.ok()) std::abort();
  for (const auto& r : rules)
    for (const auto* list : {&r.Direct, &r.Proxy})
      for (const auto& text : *list) {
        qv::route::Meta m;
        m.Domain = text;
        m.Port = 443;
        (void)(*router)->Explain(m);
        if (auto ip = qv::base::IPAddr::Parse(text)) (void)(*router)->ExplainIP(*ip);
      }
  return 0;
}
