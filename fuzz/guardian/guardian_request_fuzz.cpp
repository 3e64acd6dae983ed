// A request body as the Guardian reads it: every decoder of every request record, and the
// routes that decode bodies served for real (over a stand-in Manager). A body that decodes
// must encode and decode again to the same text, and no input may crash or hang a route.
// The fleet route works on a fleet made once; a refused body must leave its admin.json as it
// was.
#include <stdlib.h>
#include <cstddef>
#include <cstdint>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/atomic_file.h"
#include "base/log.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/decode.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"

namespace {

using namespace qv;

template <class T>
void RoundTrip(std::string_view body) {
  for (auto r : {localapi::DecodeStrict<T>(body, 64 * 1024), localapi::DecodeLenient<T>(body, 64 * 1024),
                 localapi::DecodeFirstRefusingUnknown<T>(body, 64 * 1024)}) {
    if (!r.ok()) continue;
    std::string once = guardianapi::Marshal(*r);
    auto again = guardianapi::UnmarshalValue<T>(once, guardianapi::UnknownFields::kRefuse);
    if (!again.ok() || guardianapi::Marshal(*again) != once) std::abort();
  }
}

localapi::LocalAPI& API() {
  static bool quiet = (base::LogCaptureStart(), true);  // the routes' log lines are not the point here
  (void)base::LogCaptureTake();
  (void)quiet;
  static localapi::testing::FakeManager manager;
  static localapi::LocalAPI api(localapi::ControllersOf(manager), localapi::LocalAPIOptions{});
  return api;
}

struct Fleet {
  std::string config, admin, bytes;
  fleetadmin::HandlerDeps deps;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

localapi::Response ServeFleet(const Fleet& f, std::string body) {
  localapi::Request r;
  r.Method = "POST";
  r.Target = "/v1/fleet";
  r.Body = std::move(body);
  r.Peer = localapi::PeerCredentials{localapi::kOwnerUID, true, 0};
  localapi::ParseTarget(r);
  return fleetadmin::ServeFleet(r, f.deps);
}

Fleet& TheFleet() {
  static Fleet f = [] {
    Fleet f;
    static char dirName[] = "/tmp/qv-fuzz-fleet-XXXXXX";
    if (!::mkdtemp(dirName)) std::abort();
    std::atexit([] { std::filesystem::remove_all(dirName); });
    std::string dir = dirName;
    f.config = dir + "/config.yaml";
    std::ofstream(f.config) << "servers:\n    - name: tokyo\n      link: "
                               "\"vless://11111111-2222-4333-8444-555555555555@192.0.2.1:443"
                               "?security=reality&pbk=PK&sid=0a&sni=www.example.com\"\ncurrent: tokyo\n";
    f.deps.OwnerUID = localapi::kOwnerUID;
    f.deps.ConfigPath = f.config;
    f.admin = fleetstate::AdminStatePath(f.config);
    if (ServeFleet(f, R"({"action":"init","admin":"Ann"})").Status != 200 ||
        ServeFleet(f, R"({"action":"member_add","name":"Bea"})").Status != 200)
      std::abort();
    f.bytes = Slurp(f.admin);
    return f;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  RoundTrip<guardianapi::MigrationRequest>(body);
  RoundTrip<guardianapi::UpdateRequest>(body);
  RoundTrip<guardianapi::RecoveryRequest>(body);
  RoundTrip<guardianapi::ServersRequest>(body);
  RoundTrip<guardianapi::RuleChange>(body);
  RoundTrip<guardianapi::SettingsChange>(body);
  RoundTrip<guardianapi::FleetRequest>(body);
  RoundTrip<guardianapi::RouterConsolePairRequest>(body);
  for (const char* path : {"/v1/migrate", "/v1/update", "/v1/recoveries"}) {
    localapi::Request r;
    r.Method = "POST";
    r.Target = path;
    r.Body = std::string(body);
    r.Peer = localapi::PeerCredentials{localapi::kRootUID, true, 0};
    localapi::ParseTarget(r);
    localapi::Response resp = API().Serve(r);
    if (resp.Status != 200 && resp.Status != 202 && resp.Status != 400 && resp.Status != 500) std::abort();
  }
  // The fleet's actions that derive a key from a passphrase cost a scrypt each; the backup
  // itself is fuzzed apart.
  auto fleet = localapi::DecodeLenient<guardianapi::FleetRequest>(body, 1 << 20);
  if (!fleet.ok() || (fleet->Action != "backup" && fleet->Action != "restore")) {
    base::LogCaptureStart();
    Fleet& f = TheFleet();
    localapi::Response resp = ServeFleet(f, std::string(body));
    (void)base::LogCaptureTake();
    if (resp.Status != 200 && resp.Status != 400 && resp.Status != 404 && resp.Status != 409 &&
        resp.Status != 500 && resp.Status != 501)
      std::abort();
    std::string now = Slurp(f.admin);
    if (resp.Status >= 400 && now != f.bytes) std::abort();
    if (now != f.bytes && base::WriteFileAtomic(f.admin, f.bytes, 0600)) std::abort();
  }
  return 0;
}
