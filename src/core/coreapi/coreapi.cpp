#include "core/coreapi/coreapi.h"
#include "core/coreapi/coreapi_internal.h"
#include "core/coreapi/coreapi_testing.h"

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "core/coreapi/unix_http.h"
#include "platform/paths/paths.h"

namespace qv::coreapi {

using base::Errorf;
using namespace std::chrono_literals;

const base::Error ErrCoreDidNotAnswer = base::New("qv's core did not answer in time");
const base::Error ErrNothingToRollBack = base::New("nothing to roll back");
const base::Error ErrExplainUnsupported = base::New("this Core does not publish /v0/explain");

namespace {

constexpr base::Duration kDial = 1s;
constexpr base::Duration kShort = 3s;
// An exchange bounded only by the caller's context.
constexpr base::Duration kNoLimit = std::chrono::hours(24 * 365);

base::Result<internal::HttpResponse> Exchange(const base::Context& ctx, const std::string& sock,
                                              const std::string& method, const std::string& target,
                                              const std::string& body, bool jsonType, base::Duration limit) {
  return internal::UnixHttp(ctx, sock, method, target, jsonType ? "application/json" : "", body, kDial,
                            limit);
}

// Family 1: a status other than 200 names the route and the status; the body is not read.
base::Result<internal::HttpResponse> Read(const base::Context& ctx, const std::string& sock,
                                          const std::string& target, const std::string& route) {
  auto resp = Exchange(ctx, sock, "GET", target, "", false, kShort);
  if (!resp.ok()) return resp.error();
  if (resp->Status != 200) return Errorf("the control plane %s returned %d", route, resp->Status);
  return resp;
}

// The Core's error text of a refusal, "" when the body has none.
std::string CoreErrorText(const std::string& body) {
  auto c = status::DecodeControlResponse(body);
  return c.ok() ? c->Error : "";
}

base::Error Refusal(const std::string& route, int code, const std::string& coreError) {
  if (coreError.empty()) return Errorf("the control plane %s returned %d", route, code);
  return Errorf("the control plane %s returned %d: %s", route, code, coreError);
}

base::Result<std::string> JSONObjectText(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("json: the answer is not a JSON object");
  return body;
}

// Family 3.
ChangeResult DecodeChange(const internal::HttpResponse& resp, const std::string& path) {
  auto c = status::DecodeControlResponse(resp.Body);
  if (resp.Status == 200) {
    if (!c.ok()) return {"", c.error()};
    return {c->State, {}};
  }
  std::string state = c.ok() ? c->State : "";
  if (path == "/v0/rollback" && resp.Status == 409)
    return {state, Errorf("%w (the control plane %s returned %d)", ErrNothingToRollBack, path, resp.Status)};
  return {state, Refusal(path, resp.Status, c.ok() ? c->Error : "")};
}

const char* const kRecoveryCodes[] = {
    "capture_invalid",      "capture_missing",       "recovery_failed",
    "network_unavailable",  "verification_failed",   "recovery_unavailable",
    "underlay_unavailable", "transport_unavailable", "underlay_rebind_failed"};

base::Result<PathRecoverySnapshot> DecodeSnapshot(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("json: the path recovery answer is not a JSON object");
  PathRecoverySnapshot s;
  try {
    auto text = [&](const char* k, std::string* out) {
      if (auto it = j->find(k); it != j->end() && !it->is_null()) *out = it->get<std::string>();
    };
    auto when = [&](const char* k, base::Time* out) -> base::Error {
      std::string t;
      text(k, &t);
      if (t.empty()) return {};
      auto v = base::ParseRFC3339(t);
      if (!v.ok()) return v.error();
      *out = *v;
      return {};
    };
    text("recovery_id", &s.ID);
    text("state", &s.State);
    text("stage", &s.Stage);
    text("reason", &s.Reason);
    text("generation", &s.Generation);
    if (auto it = j->find("attempt"); it != j->end() && !it->is_null()) s.Attempt = it->get<int>();
    text("last_error_code", &s.ErrorCode);
    text("detail", &s.Detail);
    if (auto e = when("started_at", &s.StartedAt)) return e;
    if (auto e = when("updated_at", &s.UpdatedAt)) return e;
  } catch (const std::exception& e) {
    return base::New(std::string("json: ") + e.what());
  }
  return s;
}

// Family 4.
PathRecoveryResult DoPathRecovery(const base::Context& ctx, const std::string& sock,
                                  const std::string& method, const std::string& body, base::Duration limit) {
  auto resp = Exchange(ctx, sock, method, "/v0/path-recovery", body, !body.empty(), limit);
  if (!resp.ok()) return {{}, resp.error()};
  auto snap = DecodeSnapshot(resp->Body);
  if (!snap.ok()) return {{}, snap.error()};
  if (resp->Status == 200) return {*snap, {}};
  std::string code = "recovery_failed";
  for (const char* known : kRecoveryCodes)
    if (snap->ErrorCode == known) code = known;
  snap->ErrorCode = code;
  snap->Detail.clear();  // the Core's detail never reaches the caller
  return {*snap, base::MakeError<PathRecoveryError>(code, "")};
}

}  // namespace

bool IsRecoveryCode(const std::string& code) {
  for (const char* known : kRecoveryCodes)
    if (code == known) return true;
  return false;
}

std::string PathRecoverySnapshotJSON(const PathRecoverySnapshot& s) {
  base::Json j = base::Json::object();
  j["recovery_id"] = s.ID;
  j["state"] = s.State;
  j["stage"] = s.Stage;
  j["reason"] = s.Reason;
  if (!s.Generation.empty()) j["generation"] = s.Generation;
  j["attempt"] = s.Attempt;
  if (!s.ErrorCode.empty()) j["last_error_code"] = s.ErrorCode;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  j["started_at"] = base::FormatRFC3339Nano(s.StartedAt);
  j["updated_at"] = base::FormatRFC3339Nano(s.UpdatedAt);
  return base::DumpHTMLSafe(j);
}

std::string DefaultSocketPath() {
  return platform::MapWindowsPath("C:\\ProgramData\\qv\\qv.sock");
}

std::string PFTokenPath(const std::string& socketPath) {
  return (std::filesystem::path(socketPath).parent_path() / "pf.token").string();
}

base::Result<Report> FetchStatusReportContext(const base::Context& ctx, const std::string& socketPath) {
  auto resp = Read(ctx, socketPath, "/v0/status", "/v0/status");
  if (!resp.ok()) return resp.error();
  return status::DecodeReport(resp->Body);
}

base::Result<std::string> FetchStatusReportJSON(const base::Context& ctx, const std::string& socketPath) {
  auto resp = Read(ctx, socketPath, "/v0/status", "/v0/status");
  if (!resp.ok()) return resp.error();
  if (auto j = base::ParseJson(resp->Body); !j.ok()) return j.error();
  return resp->Body;
}

base::Result<RuntimeState> FetchRuntimeStateContext(const base::Context& ctx, const std::string& socketPath) {
  auto resp = Read(ctx, socketPath, "/v0/runtime", "/v0/runtime");
  if (!resp.ok()) return resp.error();
  return status::DecodeRuntimeState(resp->Body);
}

base::Result<RuntimeState> FetchRuntimeState(const std::string& socketPath) {
  return FetchRuntimeStateContext(base::Context::Background(), socketPath);
}

base::Result<AppTrafficResponse> FetchAppTraffic(const std::string& socketPath) {
  auto resp = Read({}, socketPath, "/v0/apps?subscribe=1", "/v0/apps");
  if (!resp.ok()) return resp.error();
  return appattr::DecodeAppTrafficResponse(resp->Body);
}

base::Result<AppTrafficResponse> FetchAppTrafficAppsWindow(const std::string& socketPath) {
  auto resp = Read({}, socketPath, "/v0/apps?subscribe=1&window=" + base::QueryEscape("long"), "/v0/apps");
  if (!resp.ok()) return resp.error();
  return appattr::DecodeAppTrafficResponse(resp->Body);
}

base::Result<bool> SupportsSafeReconnect(const std::string& socketPath) {
  auto resp = Read({}, socketPath, "/v0/capabilities", "/v0/capabilities");
  if (!resp.ok()) return resp.error();
  auto j = base::ParseJson(resp->Body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("json: the capabilities answer is not a JSON object");
  auto it = j->find("safe_reconnect");
  if (it == j->end() || it->is_null()) return false;
  if (!it->is_boolean()) return base::New("json: safe_reconnect is not a flag");
  return it->get<bool>();
}

base::Result<ExplainResponse> FetchExplain(const std::string& socketPath, const std::string& target) {
  auto resp =
      Exchange({}, socketPath, "GET", "/v0/explain?target=" + base::QueryEscape(target), "", false, kShort);
  if (!resp.ok()) return resp.error();
  if (resp->Status == 404 || resp->Status == 501) return ErrExplainUnsupported;
  if (resp->Status != 200) return Refusal("/v0/explain", resp->Status, CoreErrorText(resp->Body));
  auto text = JSONObjectText(resp->Body);
  if (!text.ok()) return text.error();
  return ExplainResponse{*text};
}

base::Error ShutdownControl(const base::Context& ctx, const std::string& socketPath, int expectedPID) {
  if (expectedPID <= 0) return base::New("expected Core PID must be positive");
  base::Json body = base::Json::object();
  body["expected_pid"] = expectedPID;
  auto resp = Exchange(ctx, socketPath, "POST", "/v0/shutdown", base::DumpHTMLSafe(body), true, kShort);
  if (!resp.ok()) return resp.error();
  auto c = status::DecodeControlResponse(resp->Body);
  if (resp->Status == 200) return c.ok() ? base::Error{} : c.error();
  return Refusal("/v0/shutdown", resp->Status, c.ok() ? c->Error : "");
}

base::Result<ProbeResult> ProbeControlContext(const base::Context& ctx, const std::string& socketPath,
                                              const std::string& host, int port) {
  base::Json body = base::Json::object();
  body["host"] = host;
  body["port"] = port;
  auto resp = Exchange(ctx, socketPath, "POST", "/v0/probe", base::DumpHTMLSafe(body), true, 12s);
  if (!resp.ok()) return resp.error();
  if (resp->Status != 200) return Refusal("/v0/probe", resp->Status, CoreErrorText(resp->Body));
  auto j = base::ParseJson(resp->Body);
  if (!j.ok()) return j.error();
  ProbeResult r;
  try {
    if (!j->is_object()) return base::New("json: the probe answer is not a JSON object");
    r.Host = j->value("host", "");
    r.Port = j->value("port", 0);
    r.Reachable = j->value("reachable", false);
    r.RTTMS = j->value("rtt_ms", int64_t{0});
    r.Error = j->value("error", "");
    r.ErrorCode = j->value("error_code", "");
  } catch (const std::exception& e) {
    return base::New(std::string("json: ") + e.what());
  }
  return r;
}

ChangeResult PostControlBodyWithin(const std::string& socketPath, const std::string& path,
                                   const std::string& bodyJSON, base::Duration limit) {
  auto resp = Exchange({}, socketPath, "POST", path, bodyJSON, true, limit);
  if (!resp.ok()) {
    if (base::Is(resp.error(), base::ErrDeadlineExceeded))
      return {"", Errorf("%w: %v", ErrCoreDidNotAnswer, resp.error())};
    return {"", resp.error()};
  }
  return DecodeChange(*resp, path);
}

ChangeResult postControl(const std::string& socketPath, const std::string& path) {
  auto resp = Exchange({}, socketPath, "POST", path, "", true, kShort);
  if (!resp.ok()) return {"", resp.error()};
  return DecodeChange(*resp, path);
}

ChangeResult CommitControl(const std::string& socketPath) {
  return postControl(socketPath, "/v0/commit");
}

ChangeResult RollbackControl(const std::string& socketPath) {
  return PostControlBodyWithin(socketPath, "/v0/rollback", "", 75s);
}

ChangeResult SetServerControl(const std::string& socketPath, const std::string& link,
                              const std::string& udpLink) {
  base::Json body = base::Json::object();
  body["link"] = link;
  body["udp"] = udpLink;
  return PostControlBodyWithin(socketPath, "/v0/server", base::DumpHTMLSafe(body), 75s);
}

ChangeResult ReconnectControlContext(const base::Context& ctx, const std::string& socketPath) {
  auto resp = Exchange(ctx, socketPath, "POST", "/v0/reconnect", "", false, kNoLimit);
  if (!resp.ok()) return {"", resp.error()};
  return DecodeChange(*resp, "/v0/reconnect");
}

bool NoCoreListening(const base::Error& err) {
  auto* dial = base::As<internal::DialError>(err);
  return dial && (dial->Errno == ENOENT || dial->Errno == ECONNREFUSED || dial->Errno == ENOTDIR);
}

PathRecoveryResult RecoverPathControl(const base::Context& ctx, const std::string& socketPath,
                                      const std::string& reason, const std::string& generation) {
  base::Json body = base::Json::object();
  body["reason"] = reason;
  if (!generation.empty()) body["generation"] = generation;
  return DoPathRecovery(ctx, socketPath, "POST", base::DumpHTMLSafe(body), kNoLimit);
}

PathRecoveryResult FetchPathRecovery(const base::Context& ctx, const std::string& socketPath) {
  return DoPathRecovery(ctx, socketPath, "GET", "", kShort);
}

}  // namespace qv::coreapi
