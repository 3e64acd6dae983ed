// A request body as the Guardian reads it: every decoder of every request record, and the
// routes that decode bodies served for real (over a stand-in Manager). A body that decodes
// must encode and decode again to the same text, and no input may crash or hang a route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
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
  return 0;
}
