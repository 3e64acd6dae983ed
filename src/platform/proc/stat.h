#pragma once
// The fields of /proc/<pid>/stat that process identity rests on. The command name (field 2)
// is whatever the process named itself, spaces, parentheses and line breaks included, so
// the other fields are read after its last ')'.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

struct StatFields {
  std::string Comm;         // field 2, without its parentheses
  char State = 0;           // field 3
  unsigned long Flags = 0;  // field 9
  uint64_t StartTicks = 0;  // field 22: clock ticks since boot
  // Fields 26 and 28: where the program's code and stack were placed. They are set anew by
  // every exec (at random addresses), so a change means the process runs another program.
  // 0 when the kernel gives none (no memory map, or a reader not allowed to see them).
  uint64_t StartCode = 0;
  uint64_t StartStack = 0;
  int ExitCode = 0;         // field 52 in the form waitpid reports; 0 when the kernel gives none
};

// The whole text of the file. Nothing when a field up to the start time is missing or is
// not a decimal number.
std::optional<StatFields> ParseStat(std::string_view text);

// Reads and parses /proc/<pid>/stat; nothing when the process is gone or the text is bad.
std::optional<StatFields> ReadStat(int pid);

}  // namespace qv::platform
