#pragma once
// Small helpers that many commands share: the JSON writer behind every --json, the step
// lines of the lifecycle commands, the default config path, flags written after the
// arguments, and the sentence of a command whose subsystem this build does not have.
#include <cstdio>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/cli/app.h"

namespace qv::cli {

// The Windows path of the client configuration (the default of every config flag).
inline constexpr const char* kDefaultConfigPath = "C:\\ProgramData\\qv\\config.yaml";
inline constexpr const char* kGuardianSocketPath = "C:\\ProgramData\\qv\\guardian.sock";
inline constexpr const char* kReportsDir = "C:\\ProgramData\\qv\\state\\reports";


// `value` as JSON indented by two spaces, with < > & as they are, and a newline.
base::Error WriteJSON(std::ostream& out, const base::Json& value);

// "• %-8s %s" and "✓ %-8s %s" on standard output.
void StepLine(std::ostream& out, const std::string& label, const std::string& text);
void StepDone(std::ostream& out, const std::string& label, const std::string& text);

// Each entry trimmed, empty ones dropped, later duplicates dropped, first order kept.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list);

// True when the file is a character device (a console); false for none or on any failure.
bool FdIsTerminal(FILE* f);

struct FlagsAfter {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;  // name → value ("true"/"false" for bool flags)
};
// Reads flags written after positional arguments, which the parser leaves as arguments.
// A value flag takes "=value" or the next argument; a bool flag takes "true", or the value
// after "=" when it reads as a truth value (anything else is refused).
base::Result<FlagsAfter> FlagsAfterArgs(const std::vector<std::string>& args,
                                        const std::vector<std::string>& valueFlags,
                                        const std::vector<std::string>& boolFlags);

// A connectivity check's --target: a host and a port from 1 to 65535 that the check can dial.
// Every command that takes one refuses a bad one before it probes or writes anything, so that a
// typo is not reported as a server that does not answer.
base::Error CheckTarget(const std::string& target);

// The default config path falls back to ~/.config/qv/config.yaml when it cannot be read
// and that file exists; every other path is returned as given.
std::string ResolveConfigPath(const std::string& path);

// A path as given on the command line (a Windows path or this machine's) as this machine
// opens it.
std::string LocalPath(const std::string& path);

// Appends the process's standard output, standard error and logger to `path` (0600,
// administrators only).
base::Error RedirectProcessOutput(const std::string& path);

// Opens a URL in the user's browser through the shell and waits for the launcher.
base::Error OpenBrowserURL(const base::Context& ctx, const std::string& url);

}  // namespace qv::cli
