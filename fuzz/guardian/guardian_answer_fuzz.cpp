// An answer body as the API client reads it: every answer record, the failure body, the
// redaction the client applies and the text form of a logs answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "guardian/guardianapi/codec.h"
#include "guardian/guardianapi/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::guardianapi;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto s = UnmarshalFirst<Status>(body); s.ok()) {
    s->Recovery = RedactRecoverySnapshot(s->Recovery);
    (void)Marshal(*s);
    (void)DisplayFor(s->ProtectionState, s->Core);
  }
  if (auto r = UnmarshalFirst<RecoverySnapshot>(body); r.ok()) (void)Marshal(RedactRecoverySnapshot(*r));
  if (auto l = UnmarshalFirst<LogsResponse>(body); l.ok())
    (void)Render(*l, "\r\n", [](const std::string& why) { return why; });
  (void)UnmarshalFirst<FailureBody>(body);
  (void)UnmarshalFirst<ServerListResponse>(body);
  (void)UnmarshalFirst<ServerSwitchResponse>(body);
  (void)UnmarshalFirst<RuleList>(body);
  (void)UnmarshalFirst<Settings>(body);
  (void)UnmarshalFirst<FleetResponse>(body);
  (void)UnmarshalFirst<UpdateResult>(body);
  (void)UnmarshalFirst<RouterConsolePair>(body);
  return 0;
}
