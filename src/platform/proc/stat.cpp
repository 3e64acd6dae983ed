/*
 * Turns the text of a process's stat file into a StatFields. ReadStat collects the bytes until the
 * read ends and hands them to ParseStat, which cuts out the name first and then takes the
 * remaining fields by position. Failure yields nullopt, so a caller never gets a half-filled
 * result.
 */
#include "platform/proc/stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace qv::platform {
namespace {

template <class T>
bool Number(std::string_view field, T* out) {
  // The kernel prints a negative exit code or nice value with a sign.
  if (!field.empty() && field.front() == '+') return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *out);
  // The number must fill the whole field: "12ab" stops at 'a' and is refused. An unsigned target
  // also refuses "-5".
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::optional<StatFields> ParseStat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields out;
  out.Comm = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;  // fields[0] is field 3
  std::string_view rest = text.substr(close + 1);
  for (size_t at = 0; at < rest.size();) {
    at = rest.find_first_not_of(" \n", at);
    if (at == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = rest.size();
    fields.push_back(rest.substr(at, end - at));
    at = end;
  }
  // Field n sits at index n - 3, so the start time, field 22, is fields[19] and needs 20 entries.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  out.State = fields[0][0];
  if (!Number(fields[6], &out.Flags) || !Number(fields[19], &out.StartTicks)) return std::nullopt;
  // Shorter texts keep the zero defaults; a field that is present must still parse.
  if (fields.size() >= 26 && (!Number(fields[23], &out.StartCode) || !Number(fields[25], &out.StartStack)))
    return std::nullopt;
  if (fields.size() >= 50 && !Number(fields[49], &out.ExitCode)) return std::nullopt;
  return out;
}

std::optional<StatFields> ReadStat(int pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseStat(text);
}

}  // namespace qv::platform
