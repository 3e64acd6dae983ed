#include "support/vps.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/syserr.h"

namespace qv::testing {

namespace {

std::string fixtureDir() {
  return SourceTree() + "/tests/fixtures/systemd";
}

// The folders the VPS lays its own over.
const char* const kCovered[] = {"/tmp",           "/etc/qv", "/var/lib/qv", "/etc/systemd/system",
                                "/usr/local/bin", "/run",    "/home",       "/root"};

// What the holder does once it has its own namespaces, every path, option and byte made
// before the fork: the test forking it may have threads, so the holder only calls the system.
// Each step is a mount (or a folder, a file, a descriptor) and the text that names it when it
// fails.
struct HolderPlan {
  enum Kind { kOpenKept, kMount, kFolder, kFile, kLoopbackUp };
  struct Step {
    Kind kind;
    std::string target, source, type, data;  // kMount: mount(source, target, type, flags, data)
    unsigned long flags = 0;
    int kept = -1;       // kOpenKept: the slot of the descriptor; kMount: binds that slot's tree
    std::string what;    // names the step in the error
    bool withErrno = false;
  };
  std::vector<Step> steps;
};

constexpr size_t kMostKept = 16;

HolderPlan planBuild(const std::string& tmp) {
  HolderPlan plan;
  auto step = [&](HolderPlan::Step s) { plan.steps.push_back(std::move(s)); };
  step({HolderPlan::kMount, "/", "", "", "", MS_REC | MS_PRIVATE, -1, "making / private"});
  // The trees are held open before anything covers them, in this namespace (a bind takes its
  // source from the caller's own), and put back at their paths once all is covered.
  std::vector<std::string> kept;
  for (const auto& t : TestTrees()) {
    bool covered = false;
    for (const char* d : kCovered) covered = covered || PathUnder(t, d);
    if (covered && kept.size() < kMostKept) kept.push_back(t);
  }
  for (size_t i = 0; i < kept.size(); ++i)
    step({HolderPlan::kOpenKept, kept[i], "", "", "", 0, static_cast<int>(i), "opening " + kept[i]});
  // The VPS's /tmp is its own (what its users stage there stays there); its private folder sits
  // inside it at the path the test made.
  step({HolderPlan::kMount, "/tmp", "tmpfs", "tmpfs", "mode=1777", 0, -1, "tmpfs over /tmp"});
  step({HolderPlan::kFolder, tmp, "", "", "", 0, -1, "making " + tmp});
  step({HolderPlan::kMount, tmp, "tmpfs", "tmpfs", "mode=0755", 0, -1, "tmpfs over " + tmp});
  // /etc and /var/lib are overlays the VPS owns: what it writes there, and the folders it lays
  // its own over when the machine has none (a fresh one has no /var/lib/qv), stay inside.
  for (const char* d : {"/etc", "/var/lib"}) {
    std::string up = tmp + "/up" + d, work = tmp + "/work" + d;
    step({HolderPlan::kFolder, up, "", "", "", 0, -1, "making " + up});
    step({HolderPlan::kFolder, work, "", "", "", 0, -1, "making " + work});
    step({HolderPlan::kMount, d, "overlay", "overlay",
          "lowerdir=" + std::string(d) + ",upperdir=" + up + ",workdir=" + work, 0, -1,
          std::string("overlay over ") + d, true});
  }
  for (const char* d : {"/etc/qv", "/var/lib/qv", "/etc/systemd/system"})
    step({HolderPlan::kFolder, d, "", "", "", 0, -1, std::string("making ") + d});
  for (const char* d : {"/etc/qv", "/var/lib/qv", "/etc/systemd/system", "/usr/local/bin", "/run", "/home"})
    step({HolderPlan::kMount, d, "tmpfs", "tmpfs", "mode=0755", 0, -1, std::string("tmpfs over ") + d});
  step({HolderPlan::kMount, "/root", "tmpfs", "tmpfs", "mode=0700", 0, -1, "tmpfs over /root"});
  for (size_t i = 0; i < kept.size(); ++i) {
    step({HolderPlan::kFolder, kept[i], "", "", "", 0, -1, "making " + kept[i]});
    step({HolderPlan::kMount, kept[i], "", "", "", MS_BIND | MS_REC, static_cast<int>(i),
          "binding " + kept[i] + " back", true});
  }
  // sshd's privilege separation needs it, and the VPS's /run is its own.
  step({HolderPlan::kFolder, "/run/sshd", "", "", "", 0, -1, "making /run/sshd"});
  for (const char* tool : {"systemctl", "journalctl"}) {
    std::string from = fixtureDir() + "/" + tool;
    step({HolderPlan::kMount, std::string("/usr/bin/") + tool, from, "", "", MS_BIND, -1, "binding " + from,
          true});
  }
  // A private hosts file: names the test gives resolve only inside. sudo looks its own host name
  // up (the holder shares this process's host name).
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  step({HolderPlan::kFile, "/etc/hosts", "", "", "127.0.0.1 localhost\n127.0.1.1 " + std::string(name) +
                                                      "\n::1 localhost\n",
        0, -1, "writing /etc/hosts"});
  step({HolderPlan::kFolder, "/etc/systemd/standin", "", "", "", 0, -1, "making /etc/systemd/standin"});
  step({HolderPlan::kLoopbackUp, "lo", "", "", "", 0, -1, "loopback up"});
  return plan;
}

// Runs in the holder after unshare, with only calls of the system: the index of the step that
// failed and its errno, or -1 when the VPS stands.
int runPlan(const HolderPlan& plan, int* err) {
  int fds[kMostKept];
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& s = plan.steps[i];
    bool ok = true;
    switch (s.kind) {
      case HolderPlan::kOpenKept:
        ok = (fds[s.kept] = ::open(s.target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) >= 0;
        break;
      case HolderPlan::kFolder:
        ok = MakeFolders(s.target.c_str());
        break;
      case HolderPlan::kMount: {
        char from[64] = "/proc/self/fd/";
        const char* source = s.source.empty() ? nullptr : s.source.c_str();
        if (s.kept >= 0) {
          const size_t prefix = strlen(from);
          FormatDecimal(fds[s.kept], from + prefix, sizeof from - prefix);
          source = from;
        }
        ok = ::mount(source, s.target.c_str(), s.type.empty() ? nullptr : s.type.c_str(), s.flags,
                     s.data.empty() ? nullptr : s.data.c_str()) == 0;
        break;
      }
      case HolderPlan::kFile: {
        int fd = ::open(s.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = fd >= 0 && ::write(fd, s.data.data(), s.data.size()) == static_cast<ssize_t>(s.data.size());
        if (fd >= 0) ::close(fd);
        break;
      }
      case HolderPlan::kLoopbackUp: {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq r{};
        memcpy(r.ifr_name, "lo", 3);
        ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
        ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
        if (fd >= 0) ::close(fd);
        break;
      }
    }
    if (!ok) {
      *err = errno;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

base::Result<std::unique_ptr<Vps>> Vps::Start() {
  if (geteuid() != 0) return base::New("the VPS needs root (namespaces and mounts)");
  std::unique_ptr<Vps> v(new Vps());
  char t[] = "/tmp/qv-vps-XXXXXX";
  if (!mkdtemp(t)) return base::New("mkdtemp");
  v->tmp_ = t;
  const HolderPlan plan = planBuild(v->tmp_);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::New("pipe");
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    int failed[2] = {-2, 0};  // -2: the unshare
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      failed[1] = errno;
    else
      failed[0] = runPlan(plan, &failed[1]);
    if (failed[0] != -1) {
      (void)!write(p[1], failed, sizeof failed);
      _exit(1);
    }
    close(p[1]);
    for (;;) pause();
  }
  close(p[1]);
  int failed[2] = {-1, 0};
  ssize_t n = read(p[0], failed, sizeof failed);
  close(p[0]);
  v->holder_ = child;
  if (n == static_cast<ssize_t>(sizeof failed)) {
    std::string why = failed[0] == -2 ? std::string("unshare") : plan.steps[static_cast<size_t>(failed[0])].what;
    if (failed[0] == -2 || plan.steps[static_cast<size_t>(failed[0])].withErrno)
      why += ": " + base::ErrnoText(failed[1]);
    return base::New("the VPS could not be built: " + why);
  }
  if (n != 0) return base::New("the VPS's holder ended without a word");
  return v;
}

Vps::~Vps() {
  if (sshd_ > 0) {
    kill(sshd_, SIGTERM);
    waitpid(sshd_, nullptr, 0);
  }
  if (holder_ > 0) {
    // Units end before the namespaces go.
    Run({"systemctl", "__teardown"}, {}, 30000);
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
  }
  std::error_code ec;
  if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  if (!keys_.empty()) std::filesystem::remove_all(keys_, ec);
}

base::Error Vps::Join(const std::string& ns, const std::string& outsideDev, const std::string& outsideCidr,
                      const std::string& insideCidr, const std::string& gateway) {
  std::string inside = "eth" + std::to_string(joins_++);
  // Both ends are made in ns (a peer cannot name a namespace by process), then one moves in.
  std::string peer = "qvvps" + std::to_string(holder_);
  auto add = RunProgram({"/bin/sh", "-c",
                         "ip -n " + ns + " link add " + outsideDev + " type veth peer name " + peer +
                             " && ip -n " + ns + " link set " + peer + " netns " + std::to_string(holder_)});
  if (add.status != 0) return base::New("adding the veth pair: " + add.err);
  auto out = RunProgram({"/bin/sh", "-c",
                         "ip -n " + ns + " addr add " + outsideCidr + " dev " + outsideDev + " && ip -n " +
                             ns + " link set " + outsideDev + " up && ip -n " + ns + " link set lo up"});
  if (out.status != 0) return base::New("the outside end: " + out.err);
  std::string in = "ip link set " + peer + " name " + inside + " && ip addr add " + insideCidr + " dev " +
                   inside + " && ip link set " + inside + " up";
  if (!gateway.empty()) in += " && ip route add default via " + gateway;
  auto r = Run({"sh", "-c", in});
  if (r.status != 0) return base::New("the inside end: " + r.err);
  bool up = WaitUntil(
      [&] {
        return Run({"sh", "-c", "ip link show dev " + inside + " | grep -q 'state UP'"}).status == 0 &&
               RunProgram({"/bin/sh", "-c",
                           "ip -n " + ns + " link show dev " + outsideDev + " | grep -q 'state UP'"})
                       .status == 0;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  return up ? base::Error() : base::New("the veth pair did not come up");
}

namespace {

std::string randomPassword() {
  std::string pw;
  FILE* r = fopen("/dev/urandom", "rb");
  const char* abc = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (int i = 0; i < 20 && r; ++i) pw += abc[static_cast<unsigned char>(fgetc(r)) % 57];
  if (r) fclose(r);
  return pw;
}

}  // namespace

base::Error Vps::StartSshd(int port, const std::vector<std::string>& setEnv) {
  char k[] = "/tmp/qv-vpskeys-XXXXXX";
  if (!mkdtemp(k)) return base::New("mkdtemp");
  keys_ = k;
  clientKey_ = keys_ + "/id_ed25519";
  password_ = randomPassword();
  auto kg =
      RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qv-test", "-f", clientKey_});
  if (kg.status != 0) return base::New("ssh-keygen: " + kg.err);
  std::string pub = Slurp(clientKey_ + ".pub");
  // What sshd sets for a session survives sudo too, as a server's own setting would.
  std::string keep;
  for (const auto& e : setEnv)
    keep += "echo 'Defaults env_keep += \"" + e.substr(0, e.find('=')) + "\"' >> /etc/sudoers.d/qv-test\n";
  std::string script = base::Sprintf(
      "set -e\n"
      "ssh-keygen -q -t ed25519 -N '' -f %s/ssh_host_ed25519_key\n"
      // Key logins need accounts that are not locked; '*' matches no password.
      "usermod -p '*' root\n"
      "useradd -m -s /bin/sh %s && usermod -p '*' %s\n"
      "useradd -m -s /bin/sh %s && echo '%s:%s' | chpasswd\n"
      "printf '%%s ALL=(ALL) NOPASSWD: ALL\n%%s ALL=(ALL) ALL\n' %s %s > /etc/sudoers.d/qv-test\n"
      "%s"
      "chmod 0440 /etc/sudoers.d/qv-test\n"
      "for h in /root /home/%s; do mkdir -p -m 0700 $h/.ssh; printf '%%s' '%s' > $h/.ssh/authorized_keys; "
      "chmod 0600 $h/.ssh/authorized_keys; done\n"
      "chown -R %s: /home/%s/.ssh\n",
      tmp_, kSudoUser, kSudoUser, kPasswordUser, kPasswordUser, password_, kSudoUser, kPasswordUser, keep,
      kSudoUser, pub, kSudoUser, kSudoUser);
  auto acc = Run({"sh", "-c", script});
  if (acc.status != 0) return base::New("the accounts: " + acc.out + acc.err);
  std::string cfg = base::Sprintf(
      "Port %d\nListenAddress 0.0.0.0\nHostKey %s/ssh_host_ed25519_key\nPidFile %s/sshd.pid\nUsePAM no\n"
      "PermitRootLogin prohibit-password\nPubkeyAuthentication yes\nPasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\nAuthorizedKeysFile .ssh/authorized_keys\nStrictModes yes\n"
      "PrintMotd no\nLogLevel VERBOSE\nSubsystem sftp internal-sftp\n",
      port, tmp_, tmp_);
  for (const auto& e : setEnv) cfg += "SetEnv " + e + "\n";
  {
    FILE* f = fopen(Path(tmp_ + "/sshd_config").c_str(), "w");
    if (!f) return base::New("writing sshd_config");
    fputs(cfg.c_str(), f);
    fclose(f);
  }
  auto check = Run({"/usr/sbin/sshd", "-t", "-f", tmp_ + "/sshd_config"});
  if (check.status != 0) return base::New("sshd -t: " + check.err);
  sshdPort_ = port;
  return launchSshd();
}

base::Error Vps::launchSshd() {
  std::string log = keys_ + "/sshd.log";
  std::string h = std::to_string(holder_), c = tmp_ + "/sshd_config";
  pid_t p = fork();
  if (p == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl("/usr/bin/nsenter", "nsenter", "-t", h.c_str(), "-n", "-m", "--", "/usr/sbin/sshd", "-D", "-e",
          "-f", c.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  sshd_ = p;
  bool up = WaitUntil(
      [&] {
        return Run({"ss", "-Hltn"}).out.find(":" + std::to_string(sshdPort_) + " ") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  return up ? base::Error() : base::New("sshd did not listen: " + Slurp(log));
}

void Vps::StopSshd() {
  if (sshd_ > 0) {
    kill(sshd_, SIGTERM);
    waitpid(sshd_, nullptr, 0);
    sshd_ = -1;
  }
  WaitUntil(
      [&] {
        return Run({"ss", "-Hltn"}).out.find(":" + std::to_string(sshdPort_) + " ") == std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
}

base::Error Vps::ResumeSshd() {
  if (sshd_ > 0) return {};
  return launchSshd();
}

base::Error Vps::NewHostKey() {
  StopSshd();
  auto kg = Run({"sh", "-c",
                 "rm -f " + tmp_ + "/ssh_host_ed25519_key* && ssh-keygen -q -t ed25519 -N '' -f " + tmp_ +
                     "/ssh_host_ed25519_key"});
  if (kg.status != 0) return base::New("ssh-keygen: " + kg.err);
  return launchSshd();
}

std::string Vps::HostKey() const {
  std::string line = Read(tmp_ + "/ssh_host_ed25519_key.pub");
  auto sp = line.find(' ');
  auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
  return sp2 == std::string::npos ? line : line.substr(0, sp2);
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
