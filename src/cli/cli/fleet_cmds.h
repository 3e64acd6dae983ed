#pragma once
// The fleet commands' side of the Guardian calls: the client, the time limits, the wording
// of a refused request, and the terminal filter for text that came from elsewhere.
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

class FleetClient {
 public:
  virtual ~FleetClient() = default;
  virtual base::Result<guardianapi::FleetResponse> Fleet(const base::Context& ctx,
                                                         const guardianapi::FleetRequest& req) = 0;
};

// The client every fleet command uses; replaceable.
extern std::function<std::unique_ptr<FleetClient>()> newFleetClient;
// The passphrase reader the backup and restore commands use; replaceable.
extern std::function<base::Result<std::string>(const std::string& prompt)> readPassphrase;

// The default passphrase reader: the console without echo, else one line of piped input.
base::Result<std::string> ReadHiddenLine(const std::string& prompt);

// 180 s for issue, join, members and a refreshing status, else 30 s; failures in words.
base::Result<guardianapi::FleetResponse> FleetCall(const base::Context& ctx, FleetClient& c,
                                                   const guardianapi::FleetRequest& req);
base::Error FleetRequestError(const base::Error& err);
// Text from another device or a server, safe to print: control and format characters gone
// (line feeds and tabs kept when asked, the zero-width joiner always).
std::string FleetTerminalText(const std::string& text, bool keepLineBreaks);

// The one name of a fleet command and the flags written after it (the parser stops reading
// flags at the first argument): exactly one positional argument whose trimmed text is not
// empty, else "usage: " and the usage text. The name comes back trimmed.
struct FleetNamed {
  std::string Name;
  std::map<std::string, std::string> Flags;  // switches read "true"
};
base::Result<FleetNamed> FleetNameArg(const std::vector<std::string>& args, const std::string& usage,
                                      const std::vector<std::string>& valueFlags,
                                      const std::vector<std::string>& switches);

// Asks the Guardian to push the new lists and says how far they got; never fails.
void FleetIssueAndSay(const base::Context& ctx, FleetClient& c, std::ostream& out);

base::Error RunFleetInit(const base::Context& ctx, FleetClient& c, const std::string& admin,
                         std::ostream& out);
base::Error RunFleetBackup(const base::Context& ctx, FleetClient& c, const std::string& file,
                           const std::function<base::Result<std::string>(const std::string&)>& read,
                           std::ostream& out);
base::Error RunFleetRestore(const base::Context& ctx, FleetClient& c, const std::string& file, bool force,
                            const std::function<base::Result<std::string>(const std::string&)>& read,
                            std::ostream& out);

}  // namespace qv::cli
