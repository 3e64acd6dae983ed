// A service's command line comes from older programs and hand edits. Whatever it holds:
// splitting it never fails; a line the migration takes over yields a Guardian def that
// passes its own check and whose written line the service manager splits back into exactly
// the definition's arguments; a line read as the Guardian's names the fields it was split into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/install/install.h"
#include "platform/scm/scm.h"

namespace install = qv::install;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto fields = install::CommandLineFields(line);
  if (auto def =
          install::LegacyRunSpecFor(true, line, install::kInstalledExe, install::kDefaultConfigPath)) {
    if (def->Validate()) std::abort();
    if (fields.size() < 2 || fields[1] != "run") std::abort();
    std::string written;
    for (const auto& a : def->Args()) written += (written.empty() ? "" : " ") + install::QuoteWindowsArg(a);
    if (qv::platform::scm::SplitCommandLine(written) != def->Args()) std::abort();
  }
  auto parsed = install::ParseWindowsGuardianCommand(line);
  if (parsed.ok() && (fields.size() < 4 || parsed->first != fields[0] || parsed->second != fields[3]))
    std::abort();
  return 0;
}
