// The rebinding request over the Core's control socket.
#include <array>

#include "base/format.h"
#include "base/json.h"
#include "core/coreapi/unix_http.h"
#include "guardian/pathrecovery/pathrecovery.h"

namespace qv::pathrecovery {

using namespace std::chrono_literals;

namespace {

std::string Text(const base::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<CoreSnapshot> ControlSocketPath::RecoverPath(const base::Context& ctx, const std::string& reason,
                                                          const std::string& generation) {
  base::Json body = base::Json::object();
  body["reason"] = reason;
  if (!generation.empty()) body["generation"] = generation;
  // No bound but the caller's context: a rebinding may take its time.
  base::Duration total = 60s;
  if (auto dl = ctx.Deadline()) total = std::max<base::Duration>(*dl - std::chrono::steady_clock::now(), 1ms);
  auto r = coreapi::internal::UnixHttp(ctx, socket_path_, "POST", "/v0/path-recovery", "application/json",
                                       body.dump(), 1s, total);
  if (!r.ok()) return r.error();
  auto j = base::ParseJson(r->body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("the Core's path recovery answer is not an object");
  CoreSnapshot s;
  s.recovery_id = Text(*j, "recovery_id");
  s.state = Text(*j, "state");
  s.stage = Text(*j, "stage");
  s.reason = Text(*j, "reason");
  s.generation = Text(*j, "generation");
  s.last_error_code = Text(*j, "last_error_code");
  s.detail = Text(*j, "detail");
  if (auto a = j->find("attempt"); a != j->end() && a->is_number_integer()) s.attempt = a->get<int64_t>();
  if (r->status == 200) return s;
  static const std::array<const char*, 9> kCoreCodes = {
      "capture_invalid",      "capture_missing",       "recovery_failed",
      "network_unavailable",  "verification_failed",   "recovery_unavailable",
      "underlay_unavailable", "transport_unavailable", "underlay_rebind_failed"};
  std::string code = "recovery_failed";
  for (const char* c : kCoreCodes)
    if (s.last_error_code == c) code = c;
  return base::MakeError<CorePathError>(code, s.detail);
}

}  // namespace qv::pathrecovery
