#include "support/vps.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"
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

// Runs in the holder after unshare; returns why it failed, "" when the VPS stands.
std::string build(const std::string& tmp) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private";
  // The trees are held open before anything covers them, in this namespace (a bind takes its
  // source from the caller's own), and put back at their paths once all is covered.
  std::vector<std::pair<std::string, base::UniqueFd>> keep;
  for (const auto& t : TestTrees()) {
    bool covered = false;
    for (const char* d : kCovered) covered = covered || PathUnder(t, d);
    if (!covered) continue;
    base::UniqueFd fd(::open(t.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return "opening " + t;
    keep.emplace_back(t, std::move(fd));
  }
  // The VPS's /tmp is its own (what its users stage there stays there); its private folder sits
  // inside it at the path the test made.
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "tmpfs over /tmp";
  mkdir(tmp.c_str(), 0755);
  if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, "mode=0755") != 0) return "tmpfs over " + tmp;
  // /etc and /var/lib are overlays the VPS owns: what it writes there, and the folders it lays
  // its own over when the machine has none (a fresh one has no /var/lib/qv), stay inside.
  for (const char* d : {"/etc", "/var/lib"}) {
    std::string up = tmp + "/up" + d, work = tmp + "/work" + d;
    std::error_code ec;
    std::filesystem::create_directories(up, ec);
    std::filesystem::create_directories(work, ec);
    std::string opts = "lowerdir=" + std::string(d) + ",upperdir=" + up + ",workdir=" + work;
    if (mount("overlay", d, "overlay", 0, opts.c_str()) != 0)
      return std::string("overlay over ") + d + ": " + base::ErrnoText(errno);
  }
  for (const char* d : {"/etc/qv", "/var/lib/qv", "/etc/systemd/system"}) mkdir(d, 0755);
  for (const char* d : {"/etc/qv", "/var/lib/qv", "/etc/systemd/system", "/usr/local/bin", "/run", "/home"})
    if (mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return std::string("tmpfs over ") + d;
  if (mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0) return "tmpfs over /root";
  for (const auto& [path, fd] : keep) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    std::string from = "/proc/self/fd/" + std::to_string(fd.get());
    if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return "binding " + path + " back: " + base::ErrnoText(errno);
  }
  // sshd's privilege separation needs it, and the VPS's /run is its own.
  mkdir("/run/sshd", 0755);
  for (const char* tool : {"systemctl", "journalctl"}) {
    std::string from = fixtureDir() + "/" + tool, to = std::string("/usr/bin/") + tool;
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "binding " + from + ": " + base::ErrnoText(errno);
  }
  // A private hosts file: names the test gives resolve only inside.
  FILE* h = fopen("/etc/hosts", "w");
  if (!h) return "writing /etc/hosts";
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  // sudo looks its own host name up.
  fprintf(h, "127.0.0.1 localhost\n127.0.1.1 %s\n::1 localhost\n", name);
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
