#pragma once
// /v1/rules: the direct and proxy patterns of config.yaml with the preset groups, the rules a
// fleet administrator shares, the rule review and the applications rules were added from;
// changes go through the configuration's rule editor and are followed by a Core reload.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "diag/rulereviewsrc/rulereviewsrc.h"
#include "guardian/localapi/http.h"
#include "model/rulereview/rulereview.h"

namespace qv::localapi {

struct RulesRoute {
  std::string ConfigPath;
  std::string OriginsPath;  // rule-origins.json; empty: no origins kept or shown
  uint32_t OwnerUID = 0;
  std::function<base::Error()> Reload;  // the Core's rule reload; none: a restart is needed
  std::function<void()> FleetIssueSoon;
  std::mutex* ConfigEdit = nullptr;  // shared with every other edit of config.yaml
  // The Core's counters for the review; none: /v0/status on the Core's socket.
  rulereviewsrc::StatusSource CoreStatus{};
};

Response ServeRules(Request& r, const RulesRoute& route);

// The rule review of the configuration at the path (none when it cannot be read or parsed),
// against the China list the Core uses and the Core's counters from source (none: the Core's
// /v0/status with a fresh context).
std::optional<rulereview::Report> ReviewRulesAt(const std::string& configPath,
                                                const rulereviewsrc::StatusSource& source = nullptr);

// An application name as kept with a rule: trimmed, 1 to 64 code points, no control
// character; the flag says whether it is usable.
std::pair<std::string, bool> CleanRuleOriginApp(const std::string& app);

// POST /v0/reload on the Core's control socket (3 s); an answer other than 200 is an error.
base::Error ReloadCoreRulesAt(const std::string& socket_path);

}  // namespace qv::localapi
