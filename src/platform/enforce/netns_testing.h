#pragma once
// Test-only helpers for the enforcing mode: namespaces of the test's own, entered by
// the calling thread, and shell steps run in them. Every name carries the test's pid.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::platform::enforce::testing {

inline int Sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

inline std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Moves the calling thread into the named namespace (or, for "", back to the one the
// process started in).
inline bool EnterNetns(const std::string& name) {
  static int original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = name.empty() ? dup(original) : open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  return rc == 0;
}

// Why these tests cannot run here, or "" when they can: root and network namespaces.
inline std::string CannotRun() {
  if (geteuid() != 0) return "needs root";
  std::string probe = "qvprobe" + std::to_string(getpid());
  if (Sh("ip netns add " + probe + " >/dev/null 2>&1") != 0) return "network namespaces unavailable";
  Sh("ip netns del " + probe);
  if (Sh("iptables-nft-restore --version >/dev/null 2>&1") != 0) return "iptables-nft is not installed";
  return "";
}

}  // namespace qv::platform::enforce::testing
