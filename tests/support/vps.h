#pragma once
// A Linux VPS for server-side tests: one holder process keeps a network namespace (loopback
// up, nothing else) and a private mount namespace in which /etc is an overlay the test owns
// (its own /etc/hosts, CA bundle and /etc/qv), tmpfs lies over /etc/qv, /var/lib/qv,
// /etc/systemd/system and /usr/local/bin, and the systemctl/journalctl stand-ins of
// tests/fixtures/systemd lie over the real ones. The system's real paths are used inside;
// nothing of the host's changes. Every command enters both namespaces (nsenter). Inside, the
// /proc/<pid>/cgroup of every process of a unit the stand-in runs names that unit (a bind
// mount of the VPS's own), so the real ss and /proc tell whose ports are whose.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/run_program.h"

namespace qv::testing {

class Vps {
 public:
  // Needs root; the error says why it cannot run.
  static base::Result<std::unique_ptr<Vps>> Start();
  ~Vps();
  Vps(const Vps&) = delete;
  Vps& operator=(const Vps&) = delete;

  // Runs argv inside the VPS (PATH as a server has it, plus env).
  ProgramResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    int timeoutMs = 60000);
  // A path inside the VPS as seen from the test ("" when missing): through the holder's root.
  std::string Path(const std::string& inside) const;
  std::string Read(const std::string& inside) const;
  bool Exists(const std::string& inside) const;
  pid_t Holder() const { return holder_; }

 private:
  Vps() = default;
  pid_t holder_ = -1;
  std::string tmp_;
};

}  // namespace qv::testing
