#pragma once
// The fleet commands' side of the Guardian calls: the client, the time limits, the wording
// of a refused request, and the terminal filter for text that came from elsewhere.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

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

// 180 s for issue, join and members, else 30 s; failures in words.
base::Result<guardianapi::FleetResponse> FleetCall(const base::Context& ctx, FleetClient& c,
                                                   const guardianapi::FleetRequest& req);
base::Error FleetRequestError(const base::Error& err);
// Text from another device or a server, safe to print: control and format characters gone
// (line feeds and tabs kept when asked, the zero-width joiner always).
std::string FleetTerminalText(const std::string& text, bool keepLineBreaks);

base::Error RunFleetInit(const base::Context& ctx, FleetClient& c, const std::string& admin,
                         std::ostream& out);
base::Error RunFleetBackup(const base::Context& ctx, FleetClient& c, const std::string& file,
                           const std::function<base::Result<std::string>(const std::string&)>& read,
                           std::ostream& out);
base::Error RunFleetRestore(const base::Context& ctx, FleetClient& c, const std::string& file, bool force,
                            const std::function<base::Result<std::string>(const std::string&)>& read,
                            std::ostream& out);

}  // namespace qv::cli
