// /proc/<pid>/stat carries a name that any process chooses for itself: whatever the text,
// parsing reads only the text, and what parses writes back to a line that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proc/stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto st = qv::platform::ParseStat(in);
  if (!st) return 0;
  std::string line = "1 (" + st->Comm + ") " + st->State;
  for (int f = 4; f <= 52; ++f) {
    line += ' ';
    line += f == 9    ? std::to_string(st->Flags)
            : f == 22 ? std::to_string(st->StartTicks)
            : f == 52 ? std::to_string(st->ExitCode)
                      : "0";
  }
  auto again = qv::platform::ParseStat(line + "\n");
  if (!again || again->Comm != st->Comm || again->State != st->State || again->Flags != st->Flags ||
      again->StartTicks != st->StartTicks || again->ExitCode != st->ExitCode)
    std::abort();
  return 0;
}
