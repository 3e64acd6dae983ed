// The log window over a file of arbitrary bytes: the result stays within its budget.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diag/report/store.h"

// Writes the input to a temporary file, has LogWindow read it under two source names, and traps
// when the returned lines add up to too much.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::report;
  char path[] = "/tmp/qv-fuzz-logwindow-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  auto from = std::chrono::system_clock::from_time_t(0);
  auto to = std::chrono::system_clock::from_time_t(4102444800);  // 2100
  size_t maxBytes = 2048;
  auto lines = LogWindow({{"core", path}, {"guardian", path}}, from, to, maxBytes);
  // Unlinked before the check, since a trap would leave the file behind.
  unlink(path);
  size_t sum = 0;
  // A first line starting with "… " is left out; the others cost their bytes plus one and may
  // reach 2048 - 64 = 1984.
  for (size_t i = 0; i < lines.size(); ++i)
    if (i > 0 || lines[i].rfind("… ", 0) != 0) sum += lines[i].size() + 1;
  if (sum > maxBytes - 64) __builtin_trap();
  return 0;
}
