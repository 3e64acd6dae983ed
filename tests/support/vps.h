#pragma once
// A Linux VPS for server-side tests: one holder process keeps a network namespace (loopback
// up, nothing else) and a private mount namespace in which /etc and /var/lib are overlays the
// test owns (its own /etc/hosts, CA bundle and /etc/qv), tmpfs lies over /etc/qv, /var/lib/qv,
// /etc/systemd/system and /usr/local/bin, and the systemctl/journalctl stand-ins of
// tests/fixtures/systemd lie over the real ones. The system's real paths are used inside;
// nothing of the host's changes. Every command enters both namespaces (nsenter). Inside, the
// /proc/<pid>/cgroup of every process of a unit the stand-in runs names that unit (a bind
// mount of the VPS's own), so the real ss and /proc tell whose ports are whose.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/run_program.h"
#include "support/trees.h"

namespace qv::testing {

class Vps {
 public:
  // Needs root; the error says why it cannot run.
  static base::Result<std::unique_ptr<Vps>> Start();
  ~Vps();
  Vps(const Vps&) = delete;
  Vps& operator=(const Vps&) = delete;

  // The accounts StartSshd makes beside root.
  static constexpr const char* kSudoUser = "deployer";
  static constexpr const char* kPasswordUser = "pwuser";

  // Joins the VPS to the named namespace ns by a veth pair: outsideDev there with
  // outsideCidr, "eth0" inside with insideCidr, and the VPS's default route through gateway
  // when one is given.
  base::Error Join(const std::string& ns, const std::string& outsideDev, const std::string& outsideCidr,
                   const std::string& insideCidr, const std::string& gateway = "");

  // Starts sshd -D on port with a fresh host key, the accounts above, an ed25519 key pair
  // (ClientKey, readable from the test) that root and kSudoUser accept, and kPasswordUser's
  // password (Password). setEnv lines ("NAME=value") reach every session's environment.
  base::Error StartSshd(int port = 22, const std::vector<std::string>& setEnv = {});
  // The private key's path as the test sees it, and the password user's password.
  const std::string& ClientKey() const { return clientKey_; }
  const std::string& Password() const { return password_; }
  // A reinstalled server: sshd again with a fresh host key.
  base::Error NewHostKey();
  // A server whose ssh is down for a while: sshd stopped, then again with the same host key.
  void StopSshd();
  base::Error ResumeSshd();
  // The host key's public line (type and key), as a known-hosts entry needs it.
  std::string HostKey() const;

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
  base::Error launchSshd();
  pid_t holder_ = -1;
  std::string tmp_;
  std::string keys_;  // a folder of the test's own: the client key pair
  std::string clientKey_, password_;
  pid_t sshd_ = -1;
  int joins_ = 0;
  int sshdPort_ = 22;
};

// A test with a VPS of its own, started before each test (the test is skipped when none can
// be), and the program under test run inside it.
class VpsTest : public ::testing::Test {
 protected:
  explicit VpsTest(std::string exe) : exe_(std::move(exe)) {}
  void SetUp() override;
  // The program with args inside the VPS, env set on top of its environment.
  ProgramResult qv(std::vector<std::string> args, std::map<std::string, std::string> env = {});

  std::unique_ptr<Vps> vps;

 private:
  std::string exe_;
};

}  // namespace qv::testing
