#pragma once
// The Core start-failure record, core-start-failure.json: why a Core that failed to start
// gave up, written by the Core's run command and read (then removed) by the Guardian.
// One JSON object: schema_version (1), pid, at (RFC 3339), code.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace qv::corestartfailure {

struct Record {
  int SchemaVersion = 0;
  int PID = 0;
  base::Time At = base::ZeroTime();
  std::string Code;
};

// The refusal of a record of another schema than 1, wrapped as "%w: N" with the number found.
extern const base::Error ErrUnknownSchemaVersion;

// Writes the record through a temporary ".core-start-failure-*" file in the same folder
// (mode 0600, flushed), renamed over path; `at` is written in the local offset. Only a
// temporary file that cannot be created fails with "create core start failure record: %w".
base::Error Write(const std::string& path, int schemaVersion, int pid, base::Time at,
                  const std::string& code);

// A missing file fails with base::ErrNotExist in the chain; a record that does not decode
// with "parse core start failure record: %w"; another schema than 1 with
// "core start failure record: unknown schema version: N".
base::Result<Record> Read(const std::string& path);

// Whether code is one of the codes a Core writes into the record ("tunnel_unreachable", ...,
// "other"): the Guardian takes no other, and the command line and the local API explain only these.
bool IsKnownCode(std::string_view code);

// Deletes the record; a missing file is no error.
base::Error Remove(const std::string& path);

// Remove, then every leftover ".core-start-failure-*" file beside it (their failures
// ignored). Gives Remove's result.
base::Error Discard(const std::string& path);

}  // namespace qv::corestartfailure
