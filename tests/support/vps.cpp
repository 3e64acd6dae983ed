#include "support/vps.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"

namespace qv::testing {

namespace {

std::string fixtureDir() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/systemd";
}

// Runs in the holder after unshare; returns why it failed, "" when the VPS stands.
std::string build(const std::string& tmp) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private";
  if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, "mode=0755") != 0) return "tmpfs over " + tmp;
  for (const char* d : {"/up", "/work"}) mkdir((tmp + d).c_str(), 0755);
  std::string opts = "lowerdir=/etc,upperdir=" + tmp + "/up,workdir=" + tmp + "/work";
  if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return "overlay over /etc";
  mkdir("/etc/qv", 0755);
  for (const char* d : {"/etc/qv", "/var/lib/qv", "/etc/systemd/system", "/usr/local/bin"})
    if (mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return std::string("tmpfs over ") + d;
  for (const char* tool : {"systemctl", "journalctl"}) {
    std::string from = fixtureDir() + "/" + tool, to = std::string("/usr/bin/") + tool;
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return "binding " + from;
  }
  // A private hosts file: names the test gives resolve only inside.
  FILE* h = fopen("/etc/hosts", "w");
  if (!h) return "writing /etc/hosts";
  fputs("127.0.0.1 localhost\n::1 localhost\n", h);
  fclose(h);
  mkdir("/etc/systemd/standin", 0755);
  if (system("ip link set lo up") != 0) return "loopback up";
  return "";
}

}  // namespace

base::Result<std::unique_ptr<Vps>> Vps::Start() {
  if (geteuid() != 0) return base::New("the VPS needs root (namespaces and mounts)");
  std::unique_ptr<Vps> v(new Vps());
  char t[] = "/tmp/qv-vps-XXXXXX";
  if (!mkdtemp(t)) return base::New("mkdtemp");
  v->tmp_ = t;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::New("pipe");
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    std::string why = unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? build(v->tmp_) : "unshare";
    if (!why.empty()) {
      (void)!write(p[1], why.data(), why.size());
      _exit(1);
    }
    (void)!write(p[1], "", 0);
    close(p[1]);
    for (;;) pause();
  }
  close(p[1]);
  char buf[256];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  v->holder_ = child;
  if (n > 0) return base::New("the VPS could not be built: " + std::string(buf, static_cast<size_t>(n)));
  return v;
}

Vps::~Vps() {
  if (holder_ > 0) {
    // Units end before the namespaces go.
    Run({"systemctl", "__teardown"}, {}, 30000);
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
  }
  std::error_code ec;
  if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
}

ProgramResult Vps::Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       int timeoutMs) {
  std::vector<std::string> full = {"/usr/bin/nsenter",
                                   "-t",
                                   std::to_string(holder_),
                                   "-n",
                                   "-m",
                                   "--",
                                   "env",
                                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const auto& [k, val] : env) full.push_back(k + "=" + val);
  full.insert(full.end(), argv.begin(), argv.end());
  ProgramOptions o;
  o.timeoutMs = timeoutMs;
  return RunProgram(full, o);
}

std::string Vps::Path(const std::string& inside) const {
  return "/proc/" + std::to_string(holder_) + "/root" + inside;
}
std::string Vps::Read(const std::string& inside) const {
  return Slurp(Path(inside));
}
bool Vps::Exists(const std::string& inside) const {
  struct stat st {};
  return stat(Path(inside).c_str(), &st) == 0;
}

}  // namespace qv::testing
