#include "core/coreapi/coreapi.h"

#include "base/format.h"
#include "base/json.h"
#include "core/coreapi/unix_http.h"
#include "platform/paths/paths.h"

namespace qv::coreapi {

using base::Errorf;
using namespace std::chrono_literals;

namespace {

template <class T>
bool Field(const base::Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    *out = it->get<T>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

base::Result<RuntimeState> DecodeRuntime(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("runtime state is not a JSON object");
  RuntimeState r;
  bool ok = Field(*j, "version", &r.version) && Field(*j, "pid", &r.pid) &&
            Field(*j, "tun_name", &r.tun_name) && Field(*j, "socks_addr", &r.socks_addr) &&
            Field(*j, "server_host", &r.server_host) && Field(*j, "transport_digest", &r.transport_digest) &&
            Field(*j, "server_bypass", &r.server_bypass) && Field(*j, "tunnel_healthy", &r.tunnel_healthy) &&
            Field(*j, "dns_listening", &r.dns_listening) && Field(*j, "dns_upstream", &r.dns_upstream) &&
            Field(*j, "routes_installed", &r.routes_installed) &&
            Field(*j, "udp_required", &r.udp_required) && Field(*j, "udp_ready", &r.udp_ready);
  if (!ok) return base::New("runtime state has a field of the wrong type");
  return r;
}

}  // namespace

std::string DefaultSocketPath() {
  return platform::MapWindowsPath("C:\\ProgramData\\qv\\qv.sock");
}

base::Result<RuntimeState> FetchRuntimeStateContext(const base::Context& ctx, const std::string& socketPath) {
  auto resp = internal::UnixHttp(ctx, socketPath, "GET", "/v0/runtime", "", "", 1s, 3s);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Errorf("the control plane /v0/runtime returned %d", resp->status);
  return DecodeRuntime(resp->body);
}

base::Result<std::string> FetchStatusReportJSON(const base::Context& ctx, const std::string& socketPath) {
  auto resp = internal::UnixHttp(ctx, socketPath, "GET", "/v0/status", "", "", 1s, 3s);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Errorf("the control plane /v0/status returned %d", resp->status);
  if (auto j = base::ParseJson(resp->body); !j.ok()) return j.error();
  return resp->body;
}

base::Result<RuntimeState> FetchRuntimeState(const std::string& socketPath) {
  return FetchRuntimeStateContext(base::Context::Background(), socketPath);
}

base::Error ShutdownControl(const base::Context& ctx, const std::string& socketPath, int expectedPID) {
  if (expectedPID <= 0) return base::New("expected Core PID must be positive");
  base::Json body = base::Json::object();
  body["expected_pid"] = expectedPID;
  auto resp =
      internal::UnixHttp(ctx, socketPath, "POST", "/v0/shutdown", "application/json", body.dump(), 1s, 3s);
  if (!resp.ok()) return resp.error();
  if (resp->status == 200) {
    auto j = base::ParseJson(resp->body);
    if (!j.ok()) return j.error();
    return {};
  }
  auto j = base::ParseJson(resp->body);
  if (j.ok() && j->is_object() && j->contains("error") && (*j)["error"].is_string() &&
      !(*j)["error"].get<std::string>().empty())
    return Errorf("the control plane /v0/shutdown returned %d: %s", resp->status,
                  (*j)["error"].get<std::string>());
  return Errorf("the control plane /v0/shutdown returned %d", resp->status);
}

}  // namespace qv::coreapi
