// The confirmed change over the Core's control socket.
#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/coreapi/unix_http.h"
#include "guardian/serverswitch/serverswitch.h"

namespace qv::serverswitch {

using base::Error;
using namespace std::chrono_literals;

namespace {

// A request whose own time ran out (not the connect, not the caller's end).
bool TimedOut(const Error& e) {
  return base::Is(e, base::ErrDeadlineExceeded) && !base::HasPrefix(e.Message(), "dial unix ");
}

Error NotOK(const std::string& route, const coreapi::internal::HttpResponse& r) {
  auto j = base::ParseJson(r.body);
  if (j.ok() && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_string() && !it->get<std::string>().empty())
      return base::Errorf("the control plane %s returned %d: %s", route, r.status, it->get<std::string>());
  }
  return base::Errorf("the control plane %s returned %d", route, r.status);
}

base::Result<coreapi::internal::HttpResponse> Post(const base::Context& ctx, const std::string& socket,
                                                   const std::string& route, const std::string& body) {
  // The caller's context carries the whole request's bound.
  auto left =
      ctx.Deadline()
          ? std::chrono::duration_cast<base::Duration>(*ctx.Deadline() - std::chrono::steady_clock::now())
          : base::Duration(75s);
  if (left < base::Duration(1ms)) left = 1ms;
  auto r = coreapi::internal::UnixHttp(ctx, socket, "POST", route, "application/json", body, 1s, left);
  if (!r.ok() && TimedOut(r.error())) return base::Errorf("%w: %v", ErrCoreTimeout, r.error());
  return r;
}

}  // namespace

Error ControlSocketSwitch::Arm(const base::Context& ctx, const std::string& link, const std::string& udp) {
  base::Json body = base::Json::object();
  body["link"] = link;
  body["udp"] = udp;
  auto r = Post(ctx, socket_path_, "/v0/server", body.dump());
  if (!r.ok()) return r.error();
  if (r->status != 200) return NotOK("/v0/server", *r);
  return {};
}

base::Result<bool> ControlSocketSwitch::TunnelHealthy(const base::Context& ctx) {
  auto r = coreapi::internal::UnixHttp(ctx, socket_path_, "GET", "/v0/status", "", "", 1s, 3s);
  if (!r.ok()) return r.error();
  if (r->status != 200) return base::Errorf("the control plane /v0/status returned %d", r->status);
  auto j = base::ParseJson(r->body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("the Core's status report is not an object");
  auto it = j->find("tunnel_healthy");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

Error ControlSocketSwitch::Commit(const base::Context& ctx) {
  auto r = Post(ctx, socket_path_, "/v0/commit", "");
  if (!r.ok()) return r.error();
  if (r->status != 200) return NotOK("/v0/commit", *r);
  return {};
}

Error ControlSocketSwitch::Rollback(const base::Context& ctx) {
  auto r = Post(ctx, socket_path_, "/v0/rollback", "");
  if (!r.ok()) return r.error();
  if (r->status == 409)
    return base::Errorf("%w (the control plane %s returned %d)", ErrNothingToRollBack, "/v0/rollback", 409);
  if (r->status != 200) return NotOK("/v0/rollback", *r);
  return {};
}

}  // namespace qv::serverswitch
