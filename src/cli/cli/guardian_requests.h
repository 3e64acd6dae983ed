#pragma once
// What the rule, settings and server-list commands share when they ask the Guardian: the
// client on the Guardian's socket, the wording of a failed request, the settings change with
// its note on when it takes effect, and the yes/no question.
#include <cstdio>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

// The Guardian's socket on this machine.
std::string GuardianSocket();
// A client whose every exchange is bounded by `timeout` (and by the caller's context).
guardianapi::Client GuardianClient(base::Duration timeout);

// A failed Guardian request in words for people: an unreachable Guardian, a server-list
// code's sentence, 403 and 404; anything else unchanged.
base::Error SettingsRequestError(const base::Error& err);
// A failed settings change: the editor's refusal, a failed restart, else as above.
base::Error SettingsChangeError(const base::Error& err);

// Sends the change; prints "nothing changed", or the success line and the note for how it
// was applied.
base::Error ChangeSettings(const base::Context& ctx, const guardianapi::Client& client,
                           const std::string& success, std::ostream& out,
                           const guardianapi::SettingsChange& change);

// The error confirmPrompt gives when it cannot ask (compared by identity).
inline const base::Error ErrNonInteractive =
    base::New("non-interactive environment; the upgrade cannot be confirmed");
bool ConfirmationAccepted(const std::string& answer);
// Asks `question` [y/N] when interactive; otherwise writes it and answers no with
// ErrNonInteractive.
base::Result<bool> ConfirmPrompt(FILE* in, bool interactive, std::ostream& out, const std::string& question);
base::Result<bool> ConfirmOnTTY(std::ostream& out, const std::string& question);

// ---- the server list as the commands show it ----

struct ServerListView {
  std::vector<guardianapi::ServerEntry> Entries;
  std::string Current;  // selected in the configuration
  std::string Running;  // what the Core uses, when the Guardian said
  bool Asked = false;   // false: the view comes from the configuration
  bool Measured = false;
  std::optional<guardianapi::ServerEntry> Single;  // a configuration without a list
  std::string ConfigPath;                          // as the user names it: its Windows path
};

// The Guardian when it answers within 5 s (60 s with test: the probe), else config.yaml.
ServerListView GatherServerList(const std::string& config_path, bool test);
std::string RenderServerList(const ServerListView& v);
std::string ServerMetrics(const guardianapi::ServerEntry& e);
std::string HumanAge(int64_t seconds);
std::string SwitchOutcomeMessage(const std::string& name, const std::string& host, bool applied,
                                 const std::string& outcome);
std::string ServerAddOutcome(const guardianapi::ServerListResponse& r);

// What server add asks of the Guardian.
class ServerAdder {
 public:
  virtual ~ServerAdder() = default;
  virtual base::Result<guardianapi::ServerListResponse> AddServerList(const base::Context& ctx,
                                                                      const std::string& name,
                                                                      const std::string& link,
                                                                      const std::string& udp) const = 0;
  virtual base::Result<guardianapi::ServerSwitchResponse> SwitchServer(const base::Context& ctx,
                                                                       const std::string& name) const = 0;
};
// The add, and for a moved current server the switch to its new address.
base::Error AddServerThroughGuardian(const base::Context& ctx, const ServerAdder& g, const std::string& name,
                                     const std::string& link, const std::string& udp, std::ostream& out);

// The egress list, each entry marked listening or not.
std::string RenderEgressList(const std::vector<guardianapi::Egress>& entries,
                             const std::map<std::string, bool>& listening);

}  // namespace qv::cli
