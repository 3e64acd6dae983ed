#pragma once
// The one client of the Guardian's local API. It speaks HTTP/1.1 over the Guardian's
// Unix-domain socket (host name "local"), sends and reads the records of types.h, and turns
// every failure into one of a few kinds its callers tell apart by unwrapping (base::As):
//   - HTTPError: the Guardian answered with a failure status (its code, its sentence);
//   - UnavailableError: the socket could not be dialled, so nothing reached the Guardian;
//   - AmbiguousRecoveryError: a recovery request may or may not have been taken;
//   - the caller's context error, for the calls that check it (Rules, Logs, recoveries...);
//   - anything else: a failure after the socket was reached, a validation or decoding error.
// Update is the exception: it returns a dial failure as the exchange's own error.
//
// No connection is kept between calls; every dial is bounded by 1 s, the whole exchange by
// the client's timeout (30 s unless made with another). A Client is never changed by its
// calls, so one may serve several threads at once.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardian/guardianapi/types.h"

namespace qv::guardianapi {

struct HTTPError : base::ErrorRep {
  std::string Message;  // also the error's text
  int Status = 0;
  std::string Code;
  std::string CoreStartFailure;
  std::string BlockedBy;
  std::string Detail;  // the Guardian's own error sentence
  HTTPError(std::string message, int status, const FailureBody& body);
};

struct UnavailableError : base::ErrorRep {
  base::Error Err;  // the dial failure
  explicit UnavailableError(base::Error err);
};

struct AmbiguousRecoveryError : base::ErrorRep {
  base::Error Err;
  explicit AmbiguousRecoveryError(base::Error err);
};

// The hint added to the message of a 500 answer with this code ("" when there is none).
std::string FailureHint(std::string_view code);
// Sentences for people for the server-list codes; the command line shows one in place of the
// error when the code is in the table.
const std::map<std::string, std::string>& ServerErrorTexts();

class Client {
 public:
  // Every call makes its own transport with a 30 s budget.
  explicit Client(std::string socket_path);
  // Calls share one transport whose whole exchange is bounded by timeout.
  static Client WithTimeout(std::string socket_path, base::Duration timeout);

  const std::string& SocketPath() const { return socket_path_; }

  base::Result<Status> GetStatus(const base::Context& ctx) const;
  base::Result<Status> StatusWatch(const base::Context& ctx, uint64_t generation) const;
  base::Result<Status> Up(const base::Context& ctx) const;
  base::Result<Status> Down(const base::Context& ctx) const;
  base::Result<Status> DownForUpgrade(const base::Context& ctx) const;
  base::Result<Status> Migrate(const base::Context& ctx, const MigrationRequest& req) const;
  base::Result<UpdateResult> Update(const base::Context& ctx, const UpdateRequest& req) const;
  base::Result<RecoverySnapshot> RequestRecovery(const base::Context& ctx, const RecoveryRequest& req) const;
  base::Result<RecoverySnapshot> CurrentRecovery(const base::Context& ctx) const;
  base::Result<RuleList> Rules(const base::Context& ctx) const;
  base::Result<RuleList> ChangeRules(const base::Context& ctx, const RuleChange& change) const;
  base::Result<Settings> GetSettings(const base::Context& ctx) const;
  base::Result<Settings> ChangeSettings(const base::Context& ctx, const SettingsChange& change) const;
  base::Result<ServerListResponse> ListServers(const base::Context& ctx) const;
  base::Result<ServerListResponse> AddServerList(const base::Context& ctx, const std::string& name,
                                                 const std::string& link, const std::string& udp) const;
  base::Error AddServer(const base::Context& ctx, const std::string& name, const std::string& link,
                        const std::string& udp) const;
  base::Error ReplaceServer(const base::Context& ctx, const std::string& name, const std::string& link,
                            const std::string& udp) const;
  base::Result<ServerListResponse> RemoveServer(const base::Context& ctx, const std::string& name) const;
  base::Result<ServerSwitchResponse> SwitchServer(const base::Context& ctx, const std::string& name) const;
  base::Result<ServerListResponse> SetServersAutoSwitch(const base::Context& ctx, bool on) const;
  base::Result<ServerListResponse> NameSingleServer(const base::Context& ctx,
                                                    const std::string& new_name) const;
  base::Result<ServerListResponse> ProbeServers(const base::Context& ctx) const;
  // The Core's reports as they come, raw JSON text.
  base::Result<std::string> AppTraffic(const base::Context& ctx) const;
  base::Result<std::string> AppSockets(const base::Context& ctx) const;
  base::Result<LogsResponse> Logs(const base::Context& ctx, int lines) const;
  base::Result<FleetResponse> Fleet(const base::Context& ctx, const FleetRequest& req) const;
  base::Result<RouterConsolePair> RouterPair(const base::Context& ctx, const std::string& role) const;
  // Any route: the body (JSON, sent in compact form; none when empty) and the 200 answer as
  // raw JSON text.
  base::Result<std::string> Raw(const base::Context& ctx, const std::string& method, const std::string& path,
                                std::string_view body) const;

 private:
  std::string socket_path_;
  std::optional<base::Duration> timeout_;  // set: a shared transport with this budget
};

}  // namespace qv::guardianapi
