#pragma once
// The live server on a VPS: every change of the running sing-box file goes through one safe
// rewrite (ports checked, written, restarted, confirmed, the old file put back when the server
// does not come back); hardening at start and on request; the hidden serve command; install,
// up, start, stop, status, logs and uninstall of qv-server.service.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/srvconf/srvconf.h"
#include "server/srvgen/srvgen.h"

namespace qv::srvops {

struct PortHolder {
  int PID = 0;
  std::string Process;
  std::string Unit;            // "" when unknown
  std::string String() const;  // "sing-box (pid 812, qv-server.service)"
};

// What the safe rewrite asks of the machine.
class ServerHost {
 public:
  virtual ~ServerHost() = default;
  virtual base::Result<std::vector<PortHolder>> Holders(const srvgen::Listener& l) = 0;
  virtual base::Error Restart() = 0;
  virtual base::Result<std::vector<std::string>> RetryingSingboxUnits() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// ss, /proc/<pid>/cgroup, systemctl and a real sleep.
class SystemServerHost : public ServerHost {
 public:
  base::Result<std::vector<PortHolder>> Holders(const srvgen::Listener& l) override;
  base::Error Restart() override;
  base::Result<std::vector<std::string>> RetryingSingboxUnits() override;
  void Sleep(std::chrono::milliseconds d) override;
};
// The host every live caller passes; replaceable.
extern std::shared_ptr<ServerHost> LiveServerHost;
// Where Holders reads /<pid>/cgroup (a test may move it).
extern std::string ProcRoot;

std::vector<PortHolder> ParseSSListeners(const std::string& ssOutput, int port);
std::string UnitFromCgroup(const std::string& cgroup);

// One exclusive lock per server file (on "<file>.lock"), held by every read-modify-write of
// it from reading the old bytes to the end of the confirmation; two holders in one process
// exclude each other too.
class ConfigLock {
 public:
  // Waits for the lock.
  static base::Result<ConfigLock> Acquire(const std::string& file);
  // Takes it only when free; an empty lock (Held() false) when another holds it.
  static base::Result<ConfigLock> TryAcquire(const std::string& file);
  ConfigLock(ConfigLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ConfigLock& operator=(ConfigLock&&) = delete;
  ~ConfigLock();
  bool Held() const { return fd_ >= 0; }

  // Owns a descriptor that holds the lock (-1: nothing held).
  explicit ConfigLock(int fd) : fd_(fd) {}

 private:
  int fd_ = -1;
};

// Hold the file's ConfigLock around these. The old bytes stay in "<file>.previous" (0600)
// until the rewrite ends, so a command killed in the middle leaves them beside the file.
base::Error RewriteServerConfigSafely(const std::string& file, const std::string& oldBytes,
                                      const std::string& newBytes, ServerHost& host);
base::Error CheckBeforeServerRestart(const std::vector<srvgen::Listener>& ls, ServerHost& host);
base::Error RestartAndConfirm(const std::vector<srvgen::Listener>& ls, ServerHost& host);
std::string ServerPortProblem(const std::vector<srvgen::Listener>& ls, ServerHost& host);

using ConfigCheck = std::function<base::Error(const std::string& path)>;
// At server start: harden a file without route rules, checked by sing-box first; a note.
std::string HardenServerConfigAtStart(const std::string& file, const ConfigCheck& check);
// `server harden`: the note and the error.
std::pair<std::string, base::Error> HardenServerConfig(const std::string& file, ServerHost& host);

// The doctor's "hardened" row; an empty Status when the file or its state cannot be read.
struct HardenCheckRow {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Hint;
};
HardenCheckRow ServerHardenCheck(const std::string& file);

// ---- serve ----

inline constexpr const char* kSingboxVersion = "1.14.3";
inline constexpr const char* kBrookVersion = "v20270101";
// `<sing-box> check -c <file>`: "<error>: <output>" on failure.
base::Error SingboxConfigCheck(const std::string& singbox, const std::string& file);
// Runs the record's proxy program until it ends.
base::Error Serve(const std::string& configPath, std::ostream& err);

// ---- install and lifecycle ----

// The unit text of qv-server.service for these paths.
std::string ServerUnitText(const std::string& executable, const std::string& configPath);
// A path as systemd reads one word of ExecStart: as it is when plain, else quoted with
// backslashes, quotes and "%" escaped.
std::string SystemdExecWord(const std::string& path);

base::Error ServerInstall(const srvconf::InstallFlags& f, std::ostream& out, std::ostream& err);
base::Error ServerUp(const srvconf::InstallFlags& f, std::ostream& out, std::ostream& err);
base::Error ServerStart(std::ostream& out);
base::Error ServerStop(std::ostream& out);
base::Error ServerStatus(std::ostream& out);
std::string ServerStatusSummary(int shares, const srvconf::ServerConfig& c);
base::Error ServerUninstall(std::ostream& out, std::ostream& err);
base::Error ServerHarden(std::ostream& out);
// The share records' file names (*.yaml, not directories) of a directory; empty when it
// cannot be read.
std::vector<std::string> ShareFiles(const std::string& dir);

}  // namespace qv::srvops
