#pragma once
// Rules about the wire records that both the Guardian and its clients apply: the validators
// of the migration, update and recovery requests, the redaction of recovery snapshots, the
// status words derived for people, and the text form of a logs answer.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "guardian/guardianapi/types.h"

namespace qv::guardianapi {

// The snapshot as it may leave the Guardian: no detail, an error code only when it is one of
// the twelve public recovery codes, and "recovery_failed" for a failed one without a code.
RecoverySnapshot RedactRecoverySnapshot(RecoverySnapshot s);

// An IPv4 address in dotted form, not 0.0.0.0 and not multicast; anything else (IPv6, an
// IPv4-mapped IPv6 address, a zone, surrounding space) is "%q is not an IPv4 address".
base::Result<base::IPAddr> ParseUsableIPv4(std::string_view text);

struct ValidMigration {
  std::string Gateway;                    // canonical dotted text
  std::vector<std::string> ServerBypass;  // canonical prefixes, duplicates dropped, first kept
};
// Checks in order and stops at the first failure; see the messages in wire.cpp.
base::Result<ValidMigration> ValidateMigrationRequest(std::string_view gateway,
                                                      const std::vector<std::string>& bypass);

// The normalised request (ids and versions trimmed, the hash trimmed and lower-cased), or
// the one error "update_metadata_invalid".
base::Result<UpdateRequest> ValidateUpdateRequest(UpdateRequest r);
inline const base::Error ErrUpdateMetadataInvalid = base::New("update_metadata_invalid");

// The trimmed reason and generation, or the one error "invalid path recovery request".
base::Result<RecoveryRequest> ValidateRecoveryRequest(std::string_view reason, std::string_view generation);
inline const base::Error ErrInvalidRecoveryRequest = base::New("invalid path recovery request");

// The one word for people that the status route derives from protection_state and core.
std::string DisplayFor(const std::string& protection_state, const std::optional<CoreRuntime>& core);

// The capability words this Guardian offers, in their fixed order; "core_outlives_guardian"
// follows them when the Core outlives the Guardian.
std::vector<std::string> Capabilities(bool core_outlives_guardian);

// The logs as one text: a header line per tail, its lines (or the sentence `unavailable`
// makes of its reason), an empty line between tails; every line ends with eol.
std::string Render(const LogsResponse& logs, std::string_view eol,
                   const std::function<std::string(const std::string&)>& unavailable);

// The code and sentence of the answer to a caller the Guardian has no connection for; a
// client that cannot get a connection at all says the same.
inline constexpr const char* kBusyCode = "connections_busy";
inline constexpr const char* kBusySentence =
    "the Guardian is busy: every connection it allows your user is taken (by your other qv commands and "
    "windows, or by other users'); close those you do not need, or try again in a minute";

}  // namespace qv::guardianapi
