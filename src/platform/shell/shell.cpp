#include "platform/shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "platform/paths/paths.h"

namespace qv::platform::shell {

namespace {

std::string logPath() {
  return SharedFacilityDir("shell") + "/launches.jsonl";
}

}  // namespace

RunResult Run(const base::Context& ctx, const std::vector<std::string>& argv) {
  if (auto e = ctx.Err()) return {e, ""};
  if (argv.empty()) return {base::New("exec: no command"), ""};
  bool browser = base::EqualFold(argv[0], "rundll32") && argv.size() == 3 &&
                 base::EqualFold(argv[1], "url.dll,FileProtocolHandler");
  bool notepad = base::EqualFold(argv[0], "notepad") && argv.size() == 2;
  if (!browser && !notepad)
    return {base::Errorf("exec: %q: executable file not found in %%PATH%%", argv[0]), ""};
  // One line per launch, appended whole so concurrent launches never interleave.
  std::string line = base::Json(argv).dump() + "\n";
  int fd = ::open(logPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {base::Errorf("exec: %q: %w", argv[0], base::ErrnoError(errno)), ""};
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return {base::Errorf("exec: %q: short write", argv[0]), ""};
  return {};
}

base::Error Start(const std::vector<std::string>& argv) {
  return Run(base::Context::Background(), argv).Error;
}

std::vector<std::vector<std::string>> Launches() {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(logPath());
  std::string line;
  while (std::getline(in, line)) {
    auto j = base::ParseJson(line);
    if (!j.ok() || !j->is_array()) continue;
    out.push_back(j->get<std::vector<std::string>>());
  }
  return out;
}

}  // namespace qv::platform::shell
