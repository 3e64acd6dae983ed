#pragma once
// One failure report as it is stored and uploaded, and the redaction that cleans it
// before it leaves the Guardian's hands.
#include <string>
#include <vector>

#include "base/json.h"

namespace qv::report {

struct Failure {
  std::string Code;
  std::string Stage;      // omitted when empty
  std::string ErrorCode;  // omitted when empty
};

// One protection state entered, at is RFC 3339 UTC with whole seconds.
struct Transition {
  std::string At;
  std::string State;
  std::string Code;  // omitted when empty
};

// A doctor check reduced to its English texts.
struct Check {
  std::string Name;
  std::string Status;
  std::string Detail;  // omitted when empty
  std::string Hint;    // omitted when empty
};

struct Window {
  std::string From;
  std::string To;
};

struct Bundle {
  int Schema = 1;
  std::string InstallID;
  std::string QVVersion;
  std::string OS;
  std::string Arch;          // omitted when empty
  std::string MacOSVersion;  // omitted when empty
  std::string OccurredAt;
  std::string Signature;
  report::Failure Failure;
  std::vector<Transition> Protection;
  std::vector<Check> Doctor;
  std::vector<std::string> LogTail;
  bool HasWindow = false;
  report::Window Window;
  std::string ProtectionAfter;
  std::vector<Check> DoctorAfter;
};

// The bundle as a JSON document, keys in field order, empty optional fields left out.
base::Json BundleJSON(const Bundle& b);
// The file form: two-space indentation, "<", ">" and "&" escaped, no final line break.
std::string EncodeBundle(const Bundle& b);

// A copy of b with every free text that may carry an address, a link, a credential or a
// host name replaced by a placeholder: the checks' details and hints, the log lines and
// the failure's error code. Addresses are numbered per call, in order of first appearance.
Bundle Redact(Bundle b);

}  // namespace qv::report
