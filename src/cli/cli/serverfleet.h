#pragma once
// The server's side of fleet credentials: `qv server fleet-member add|rm --stdin`, run over
// ssh by the fleet's administrator. Credentials come only on standard input, every element is
// checked before anything changes, the store is turned on before a credential is added (never
// for rm), and the sing-box file is rewritten and the server restarted only when something
// changed, under the server file's lock from the read to the confirmed restart.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/srvops/srvops.h"

namespace qv::cli {

// The most standard input the command takes; longer input is refused whole.
inline constexpr size_t kFleetMemberInputMax = 65536;

struct FleetMemberCred {
  std::string UUID;      // trimmed
  std::string Password;  // as given; empty: no hysteria2 part
};

// What the command reads: one object, or (first non-blank "[") a non-empty array of them.
struct FleetMemberInput {
  bool Batch = false;
  std::vector<FleetMemberCred> Creds;
};
base::Result<FleetMemberInput> ParseFleetMemberInput(std::string_view input);

// One credential added to or taken from a sing-box server document.
base::Result<std::string> FleetMemberTransform(const std::string& text, const std::string& uuid,
                                               const std::string& password, bool add);

struct FleetMemberEnv {
  std::string File;  // the live sing-box file
  srvops::ServerHost* Host = nullptr;
  std::function<std::pair<std::string, base::Error>()> StoreHook;
};

// The whole command over input already read (overCap: more than the cap was offered).
base::Error RunFleetMember(std::string_view input, bool overCap, bool add, const FleetMemberEnv& env,
                           std::ostream& out);

}  // namespace qv::cli
