#pragma once
// The one client of the Core's control API on qv.sock: HTTP/1.1 with JSON bodies over the
// Unix socket, host name "local". Free functions, one per operation, holding no state:
// each call opens its own connection (1 s to connect), sends one request, reads one
// answer and closes everything before it returns. Requests carry no credentials; the
// Core knows the caller by the process at the other end of the socket.
//
// Time limits for the whole exchange are those of each operation below; "no limit" means
// only the caller's context bounds it. Errors of the connection itself (no socket, refused,
// time limit, context ended) come back as they are. The fixed errors are compared by
// identity (base::Is), never by text.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/appattr/appattr.h"
#include "core/status/status.h"

namespace qv::coreapi {

using RuntimeState = status::RuntimeState;
using Report = status::Report;
using ControlResponse = status::ControlResponse;
using AppTrafficResponse = appattr::AppTrafficResponse;
using AppFanoutResponse = appattr::AppFanoutResponse;

// "qv's core did not answer in time": a change request whose exchange timed out.
extern const base::Error ErrCoreDidNotAnswer;
// "nothing to roll back": the Core answered a rollback with 409.
extern const base::Error ErrNothingToRollBack;
// "this Core does not publish /v0/explain".
extern const base::Error ErrExplainUnsupported;

// The error kind of path recovery; its text is always "<Code>: <Detail>".
struct PathRecoveryError : base::ErrorRep {
  PathRecoveryError(std::string code, std::string detail)
      : base::ErrorRep(code + ": " + detail), Code(std::move(code)), Detail(std::move(detail)) {}
  std::string Code;
  std::string Detail;
};

struct PathRecoverySnapshot {
  std::string ID;                           // recovery_id
  std::string State;                        // state
  std::string Stage;                        // stage
  std::string Reason;                       // reason
  std::string Generation;                   // generation, omitted when empty
  int Attempt = 0;                          // attempt
  std::string ErrorCode;                    // last_error_code, omitted when empty
  std::string Detail;                       // detail, omitted when empty
  base::Time StartedAt = base::ZeroTime();  // started_at
  base::Time UpdatedAt = base::ZeroTime();  // updated_at
};

// The body of POST /v0/path-recovery.
struct PathRecoveryRequest {
  std::string Reason;      // reason, required
  std::string Generation;  // generation, omitted when empty
};

// Whether code is one of the recovery codes a snapshot may carry.
bool IsRecoveryCode(const std::string& code);
// The snapshot as the Core answers it (keys in the order of the record).
std::string PathRecoverySnapshotJSON(const PathRecoverySnapshot& s);

struct ProbeResult {
  std::string Host;        // host
  int Port = 0;            // port
  bool Reachable = false;  // reachable
  int64_t RTTMS = 0;       // rtt_ms, omitted when 0
  std::string Error;       // error, omitted when empty
  std::string ErrorCode;   // error_code, omitted when empty
};

// Answers whose records belong to engines of their own; until those records are typed
// here, the answer's JSON text is handed over whole (checked to be a JSON object).
struct ExplainResponse {
  std::string JSON;
};

// --- Readers. A status other than 200 gives "the control plane <path> returned %d". ---

// GET /v0/status; 3 s.
base::Result<Report> FetchStatusReportContext(const base::Context& ctx, const std::string& socketPath);
// GET /v0/status as the JSON text the Core answered (checked to be JSON), for callers that
// pass it on whole; 3 s.
base::Result<std::string> FetchStatusReportJSON(const base::Context& ctx, const std::string& socketPath);
// GET /v0/runtime; 3 s.
base::Result<RuntimeState> FetchRuntimeState(const std::string& socketPath);
base::Result<RuntimeState> FetchRuntimeStateContext(const base::Context& ctx, const std::string& socketPath);
// GET /v0/apps?subscribe=1 (and &window=long); 3 s.
base::Result<AppTrafficResponse> FetchAppTraffic(const std::string& socketPath);
base::Result<AppTrafficResponse> FetchAppTrafficAppsWindow(const std::string& socketPath);
// GET /v0/capabilities; 3 s. False with the error when the Core does not answer 200.
base::Result<bool> SupportsSafeReconnect(const std::string& socketPath);

// --- Readers that pass the Core's own error text on:
//     "the control plane <path> returned %d: <the Core's error>" (or without ": ..."). ---

// GET /v0/explain?target=<target>; 3 s. 404 and 501 give ErrExplainUnsupported.
base::Result<ExplainResponse> FetchExplain(const std::string& socketPath, const std::string& target);
// POST /v0/shutdown {"expected_pid": pid}; 3 s. Success means the Core accepted and ends on
// its own. An id of 0 or less fails with "expected Core PID must be positive" and sends nothing.
base::Error ShutdownControl(const base::Context& ctx, const std::string& socketPath, int expectedPID);
// POST /v0/probe {"host","port"}; 12 s.
base::Result<ProbeResult> ProbeControlContext(const base::Context& ctx, const std::string& socketPath,
                                              const std::string& host, int port);

// --- Change operations: the answer's state, beside an error as well when the answer
//     carried one. A rollback answered 409 wraps ErrNothingToRollBack; otherwise a refusal
//     reads "the control plane <path> returned %d[: <the Core's error>]". ---

struct ChangeResult {
  std::string State;
  base::Error Err;
};

// POST /v0/commit (empty body); 3 s.
ChangeResult CommitControl(const std::string& socketPath);
// POST /v0/rollback (empty body); 75 s, a time-out wraps ErrCoreDidNotAnswer.
ChangeResult RollbackControl(const std::string& socketPath);
// POST /v0/server {"link","udp"} (udp always sent, "" to follow the main link); 75 s.
ChangeResult SetServerControl(const std::string& socketPath, const std::string& link,
                              const std::string& udpLink);
// POST /v0/reconnect without a body; no limit of its own.
ChangeResult ReconnectControlContext(const base::Context& ctx, const std::string& socketPath);

// Whether a call failed because no Core listens on its socket: the socket file is missing,
// or nothing accepts on it. A Core that is there but slow to accept is not counted.
bool NoCoreListening(const base::Error& err);

// --- Path recovery. A status other than 200 gives a snapshot holding only a known
//     recovery code (else "recovery_failed") and a PathRecoveryError with that code. ---

struct PathRecoveryResult {
  PathRecoverySnapshot Snapshot;
  base::Error Err;
};
// POST /v0/path-recovery {"reason","generation"}; no limit of its own.
PathRecoveryResult RecoverPathControl(const base::Context& ctx, const std::string& socketPath,
                                      const std::string& reason, const std::string& generation);
// GET /v0/path-recovery; 3 s.
PathRecoveryResult FetchPathRecovery(const base::Context& ctx, const std::string& socketPath);

// C:\ProgramData\qv\qv.sock on this machine.
std::string DefaultSocketPath();
// pf.token beside the control socket (a file of another platform's packet filter; nothing
// reads or writes it here).
std::string PFTokenPath(const std::string& socketPath);

}  // namespace qv::coreapi
