// The hidden serve command: the record's proxy program put in place and run as the only child.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "outbound/embedded/embedded.h"
#include "outbound/provision/provision.h"
#include "server/srvops/srvops.h"
#include "server/srvops/srvops_internal.h"

extern char** environ;

namespace qv::srvops {

base::Error SingboxConfigCheck(const std::string& singbox, const std::string& file) {
  std::string out;
  if (auto e = runCaptured({singbox, "check", "-c", file}, &out, true))
    return base::Errorf("%s: %s", e.Message(), std::string(base::TrimSpace(out)));
  return {};
}

namespace {

// The child shares this process's standard output and error; its outcome is the command's.
base::Error runChild(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, p.data(), environ);
  if (rc != 0) return base::Errorf("fork/exec %s: %s", args[0], std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Errorf("exit status %d", WEXITSTATUS(status));
  return base::Errorf("signal: %d", WTERMSIG(status));
}

}  // namespace

base::Error Serve(const std::string& configPath, std::ostream& err) {
  auto [rec, readErr] = srvconf::ReadServerConfig(configPath);
  if (readErr) return readErr;
  if (rec.Type == "reality" || rec.Type == "hysteria2") {
    auto sb = provision::EnsureServerSingbox(srvconf::kDataDir, embedded::Singbox(),
                                             std::string(base::TrimSpace(kSingboxVersion)));
    if (!sb.ok()) return base::Errorf("preparing sing-box: %w", sb.error());
    std::string singbox = *sb;
    std::string note = HardenServerConfigAtStart(
        srvconf::kSingboxServerFile, [&](const std::string& f) { return SingboxConfigCheck(singbox, f); });
    if (!note.empty()) err << note << "\n" << std::flush;
    return runChild({singbox, "run", "-c", srvconf::kSingboxServerFile});
  }
  auto brook = provision::EnsureServerBrook(srvconf::kDataDir, embedded::BrookImage(),
                                            std::string(base::TrimSpace(kBrookVersion)));
  if (!brook.ok()) return base::Errorf("preparing the runtime: %w", brook.error());
  return runChild({*brook, "server", "-l", rec.Listen, "-p", rec.Password});
}

}  // namespace qv::srvops
