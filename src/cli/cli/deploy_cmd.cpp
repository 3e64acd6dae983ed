// server deploy: a qv server put onto a Linux VPS from this machine over the OpenSSH client,
// interactively or for the menu's window (JSON lines). A password, when given, is read from
// standard input once and reaches ssh through the askpass relay and sudo through the remote
// command's standard input: never a command line, an environment or a file.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/releasesite/releasesite.h"
#include "base/strings.h"
#include "cli/cli/app.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/deploy_cmd.h"
#include "cli/cli/guardian_requests.h"
#include "guardian/guardianapi/client.h"
#include "install/update/update.h"
#include "model/config/config.h"
#include "model/qvlink/qvlink.h"
#include "outbound/tunnel/kinds.h"
#include "platform/paths/paths.h"
#include "server/deploy/deploy.h"
#include "server/sshpass/sshpass.h"

// Exec copies this list and adds its own entries before it starts a child.
extern char** environ;

namespace qv::cli {

using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// Splits at the last "@", so a user name that contains one stays whole: "a@b@host" gives "host". A
// target without a user is returned as it is, which covers an ssh_config alias.
std::string hostOfTarget(const std::string& target) {
  auto at = target.rfind('@');
  return at == std::string::npos ? target : target.substr(at + 1);
}

}  // namespace

// ---- the SSH runner ----

std::vector<std::string> DeploySSHOptions(int64_t sshPort, const std::string& controlDir, bool perHost,
                                          const std::string& knownHosts, bool password, bool menu) {
  // Connection sharing stays off in this edition: a shared master would outlive the relay.
  constexpr bool kShare = false;
  std::vector<std::string> o;
  // Each setting becomes two arguments, "-o" and "Name=value". ssh and scp both accept this form,
  // so one list serves both; their short flags for the port differ.
  auto opt = [&](const std::string& s) {
    o.push_back("-o");
    o.push_back(s);
  };
  if (kShare) {
    opt("ControlMaster=auto");
    opt("ControlPath=\"" + controlDir + "/" + (perHost ? "%C" : "c") + "\"");
    opt("ControlPersist=120");
  }
  opt("ConnectTimeout=15");
  opt("ServerAliveInterval=15");
  // A host seen for the first time has its key recorded without a question, while a key that
  // changed is still refused. ForgetDeployHostKey exists for that second case.
  opt("StrictHostKeyChecking=accept-new");
  // ssh splits this value at spaces, so the quotes keep a path with a space in one piece.
  if (!knownHosts.empty()) opt("UserKnownHostsFile=\"" + knownHosts + "\"");
  // With port 0 the option is left out, and the port from ssh_config or the default applies.
  if (sshPort > 0) opt("Port=" + std::to_string(sshPort));
  // Keys are turned off so that the given password is what gets tried, and one prompt means a
  // wrong password fails at once instead of being sent again.
  if (password) {
    opt("PubkeyAuthentication=no");
    opt("PreferredAuthentications=keyboard-interactive,password");
    opt("NumberOfPasswordPrompts=1");
  } else if (menu) {
    // The menu has no terminal to answer a question, so ssh must fail rather than ask. BatchMode
    // also turns password prompts off, which is why it is not combined with the branch above.
    opt("BatchMode=yes");
  }
  return o;
}

base::Result<std::string> DeployKnownHostsPath() {
  // %AppData%\qv\known_hosts: the roaming folder, mapped under the platform's root.
  const char* roaming = std::getenv("APPDATA");
  std::string dir;
  if (roaming && *roaming) {
    dir = roaming;
  } else {
    struct passwd* pw = getpwuid(geteuid());
    if (!pw) return base::New("%AppData% is not defined");
    dir = std::string("C:\\Users\\") + pw->pw_name + "\\AppData\\Roaming";
  }
  // The path is built in Windows form and mapped before use, because ssh and ssh-keygen receive it
  // as a file on this machine. The directory has to exist before ssh can record a first key in it.
  std::string qvDir = LocalPath(dir + "\\qv");
  if (!platform::MakeDirs(qvDir, 0700)) return base::Errorf("creating %s: %s", qvDir, std::strerror(errno));
  return qvDir + "/known_hosts";
}

namespace {

// A bound from the environment, taken only when it is shorter than the built-in one.
base::Duration shortenedFromEnv(const char* name, base::Duration bound) {
  // An unset, unreadable, zero, negative or longer value leaves the built-in bound in place:
  // against a bound of 10 minutes, 2 minutes is taken and 20 minutes is not.
  const char* v = std::getenv(name);
  if (!v || !*v) return bound;
  auto d = base::ParseDuration(v);
  return d.ok() && d->count() > 0 && *d < bound ? *d : bound;
}

// What the child has read so far (its input, the network): reading is progress too, for a
// copy that prints nothing while it sends a file. 0 when it cannot be told.
int64_t readSoFar(pid_t pid) {
  // The proc file holds "key: value" pairs, so the loop reads a word and then a number until it
  // meets rchar, the count of bytes the process has read through system calls.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    int64_t v = 0;
    io >> v;
    if (key == "rchar:") return v;
  }
  return 0;
}

// Less than this read in a whole idle window is no progress (an ssh session's keep-alives stay
// far below it).
constexpr int64_t kReadProgress = 64 << 10;

}  // namespace

base::Duration DeployIdleLimit() {
  return shortenedFromEnv("QV_DEPLOY_IDLE_LIMIT", kDeployIdleLimit);
}
base::Duration DeployTotalLimit() {
  return shortenedFromEnv("QV_DEPLOY_TOTAL_LIMIT", kDeployTotalLimit);
}

// Runs one program to its end and collects its standard output in Out; standard error goes into
// the error text and, when Interactive, straight to the terminal too. One poll loop feeds the
// input and reads both outputs, so a full pipe on one side cannot block the others. Total bounds
// the whole run and Idle the time without progress.
DeployRunner::Output DeployRunner::Exec(const std::optional<std::string>& input, const std::string& program,
                                        const std::vector<std::string>& args) const {
  Output res;
  // inp stays at -1 without input, which later keeps its slot in the poll set inactive.
  int outp[2], errp[2], inp[2] = {-1, -1};
  if (pipe2(outp, O_CLOEXEC) != 0)
    return {"", base::Errorf("starting %s: %s", program, std::strerror(errno))};
  if (pipe2(errp, O_CLOEXEC) != 0) {
    close(outp[0]);
    close(outp[1]);
    return {"", base::Errorf("starting %s: %s", program, std::strerror(errno))};
  }
  bool feed = input.has_value();
  // Pipes opened so far are closed on each failure path, or every failed start would leak
  // descriptors.
  if (feed && pipe2(inp, O_CLOEXEC) != 0) {
    for (int fd : {outp[0], outp[1], errp[0], errp[1]}) close(fd);
    return {"", base::Errorf("starting %s: %s", program, std::strerror(errno))};
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), Env.begin(), Env.end());
  // argv and envp hold pointers into program, args and envs, so none of these may change until the
  // child has been started. Building them before fork leaves the child little more to do than dup2
  // and exec.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A child that is neither fed nor interactive reads end of file instead of sharing this
  // process's input. An interactive one inherits the terminal, so ssh can ask its questions there.
  int devnull = (!feed && !Interactive) ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (feed)
      dup2(inp[0], 0);
    else if (devnull >= 0)
      dup2(devnull, 0);
    // The pipes are close-on-exec, but the copies dup2 makes are not, so the program starts with
    // just its three standard streams from here.
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    execvpe(program.c_str(), argv.data(), envp.data());
    // Reached when exec fails; the parent then reports "exit status 127". _exit skips the exit
    // handlers and stream buffers copied from the parent, which would otherwise be flushed twice.
    _exit(127);
  }
  if (devnull >= 0) close(devnull);
  // The parent must drop its copies of the write ends, or the reads below would not see end of
  // file when the child finishes.
  close(outp[1]);
  close(errp[1]);
  if (feed) close(inp[0]);
  if (pid < 0) {
    close(outp[0]);
    close(errp[0]);
    if (feed) close(inp[1]);
    return {"", base::Errorf("starting %s: %s", program, std::strerror(errno))};
  }
  // The input goes in as the child takes it, beside the reading, so that a child that does not
  // read it cannot hold this process past the bounds.
  const std::string in = feed ? *input : std::string();
  size_t inOff = 0;
  if (feed) {
    // A pipe takes a limited amount at once, so a blocking write of a large input could stall the
    // loop and its time checks.
    fcntl(inp[1], F_SETFL, fcntl(inp[1], F_GETFL) | O_NONBLOCK);
    // Closing at once gives the child an immediate end of file for an empty input.
    if (in.empty()) {
      close(inp[1]);
      inp[1] = -1;
    }
  }
  // A child that is already gone must not take this process with it.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  // Set after fork on purpose: an ignored signal stays ignored across exec, and the child should
  // start with the usual handling. With it ignored, a write to a child that has gone returns
  // EPIPE.
  sigaction(SIGPIPE, &ign, &old);
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto lastProgress = started;
  int64_t readMark = readSoFar(pid);
  std::string errBuf;
  // poll skips entries with a negative descriptor, so setting fd to -1 takes a finished stream out
  // of the set.
  pollfd fds[3] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}, {feed ? inp[1] : -1, POLLOUT, 0}};
  // Counts the output streams still open. The loop ends when both reach end of file, not when the
  // child exits, so output written just before the exit is still collected.
  int open = 2;
  char buf[8192];
  base::Error timedOut;
  while (open > 0) {
    auto now = Clock::now();
    if (now - started >= Total) {
      timedOut = base::WrapAs(
          deploy::ErrRemoteTimeout,
          base::Sprintf("timed out after %s, the longest one step may take", base::FormatDuration(Total)));
      break;
    }
    // A silent child gets a second look before it is given up. If it read at least 64 KiB since
    // the last mark, as scp does while sending a file, a new idle window starts; if the count
    // cannot be read it is 0 and the run times out.
    if (now - lastProgress >= Idle) {
      int64_t r = readSoFar(pid);
      if (r - readMark < kReadProgress) {
        timedOut = base::WrapAs(deploy::ErrRemoteTimeout,
                                base::Sprintf("timed out after %s: the server sent nothing for that long",
                                              base::FormatDuration(Idle)));
        break;
      }
      readMark = r;
      lastProgress = now;
    }
    auto wait = std::min(Total - (now - started), Idle - (now - lastProgress));
    // The cast rounds down, so 0.4 ms left would become 0 and make the loop spin; the added
    // millisecond prevents that. The cap below wakes the loop at least once a second.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
    if (poll(fds, 3, std::min(ms, 1000)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Error and hang-up also lead to the write, which then fails and closes the descriptor. Left
    // open, it would make each poll return at once.
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, in.data() + inOff, in.size() - inOff);
      if (n > 0) inOff += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || inOff == in.size()) {
        // Closed once written whole, so the remote side sees its end.
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Output counts as progress, and the read mark moves with it so that the next idle window is
      // measured from this moment.
      lastProgress = Clock::now();
      readMark = readSoFar(pid);
      if (i == 0) {
        res.Out.append(buf, static_cast<size_t>(n));
      } else {
        errBuf.append(buf, static_cast<size_t>(n));
        if (Interactive) {
          std::cerr.write(buf, n);
          std::cerr.flush();
        }
      }
    }
  }
  // The kill has to come before waitpid, which would otherwise wait for a child that may not end
  // by itself.
  if (timedOut) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // Restored after the last possible write to the child's input, so the rest of the process keeps
  // its own handling.
  sigaction(SIGPIPE, &old, nullptr);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  base::Error err;
  if (timedOut)
    err = timedOut;
  else if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
    err = base::Errorf("exit status %d", WEXITSTATUS(st));
  else if (WIFSIGNALED(st))
    err = base::Errorf("signal: %s", strsignal(WTERMSIG(st)));
  // An interactive run has already shown standard error on the terminal, so quoting it again is
  // limited to timeouts.
  if (err && (!Interactive || timedOut)) {
    // What the other side said last, bounded: a server that printed megabytes is not quoted whole.
    std::string said = timedOut ? base::RemoteTail(errBuf + res.Out) : base::RemoteTail(errBuf);
    if (!said.empty()) err = base::WrapAs(err, base::Sprintf("%w: %s", err, said));
  }
  res.Err = err;
  return res;
}

// Removes the recorded keys of a host, so that the next connection accepts its current key as new.
// Failures are ignored: with no file or no entry there is nothing to forget.
void ForgetDeployHostKey(const std::string& path, const std::string& target, int64_t port) {
  std::string host = hostOfTarget(target);
  std::vector<std::string> names = {host};
  // ssh records a host on another port as "[host]:port", so port 2222 needs both names removed.
  if (port > 0 && port != 22) names.push_back(base::Sprintf("[%s]:%d", host, port));
  DeployRunner quiet;
  for (const auto& n : names) (void)quiet.Exec(std::nullopt, "ssh-keygen", {"-R", n, "-f", path});
  std::error_code ec;
  // ssh-keygen -R leaves the previous contents in a .old file, which would keep the forgotten key.
  std::filesystem::remove(path + ".old", ec);
}

// ---- the executable ----

base::Result<releasemanifest::Asset> LinuxAssetFor(const releasemanifest::Manifest& m,
                                                   const std::string& arch) {
  // Platforms have the form "linux/amd64" and are compared without regard to case.
  std::string platform = "linux/" + arch;
  for (const auto& a : m.Assets)
    if (base::ToLower(a.Platform) == base::ToLower(platform)) return a;
  return base::Errorf("this release has no artifact for %s", platform);
}

namespace {

base::Error verifyAssetDigest(const std::string& got, const releasemanifest::Asset& asset) {
  std::string want = trimmed(asset.SHA256);
  // A missing checksum is refused before the comparison, with a message of its own, so an
  // incomplete manifest cannot pass for a match.
  if (want.empty())
    return base::Errorf(
        "the release manifest has no checksum for %s — refusing to upload a binary that cannot be verified",
        asset.Name);
  if (!update::VerifyDigest(got, want)) return {};
  return base::Errorf(
      "the checksum of %s does not match (the manifest says %s, the file is %s) — refusing to upload it",
      asset.Name, want, got);
}

}  // namespace

// The digest covers the downloaded package, not the executable inside it, so it has to be checked
// before extraction.
base::Error VerifyAssetBytes(const std::string& bytes, const releasemanifest::Asset& asset) {
  return verifyAssetDigest(base::HexEncode(base::SHA256(bytes)), asset);
}

namespace {

update::Client deployHTTPClient() {
  update::Client c = update::DownloadClient();
  // These bound the wait for the TLS handshake and for the response headers, so a server that
  // accepts a connection and stays silent does not hold the deployment.
  c.HeaderTimeout = 30s;
  c.TLSTimeout = 20s;
  return c;
}

struct Release {
  std::string Tag;
  releasemanifest::Manifest Manifest;
};

// The tag comes first because the manifest is fetched and verified for exactly that tag; both are
// returned together so that later URLs match the checksums.
base::Result<Release> latestRelease(const base::Context& ctx, const update::Client& c) {
  auto tag = update::LatestReleaseTag(ctx, c);
  if (!tag.ok()) return base::Errorf("looking up the latest version: %w", tag.error());
  auto m = update::VerifiedReleaseManifest(ctx, c, *tag);
  if (!m.ok()) return base::Errorf("verifying the release manifest: %w", m.error());
  return Release{*tag, *m};
}

std::string releaseURL(const std::string& tag, const std::string& name) {
  // Trimming the slash lets the base URL be written with or without one.
  return std::string(base::TrimSuffix(releasesite::ReleaseBaseURL(), "/")) + "/" + tag + "/" + name;
}

}  // namespace

// Finds the asset, downloads it, checks it, unpacks it and writes the program to a fresh temporary
// directory, in that order, so nothing is unpacked before its digest matches. On success the
// caller owns the returned file and its directory; RunServerDeploy removes both after the upload.
base::Result<std::string> BuildLinuxBinary(
    const releasemanifest::Manifest& m,
    const std::function<base::Result<std::string>(const std::string&)>& download, const std::string& arch,
    const std::string& tag) {
  auto asset = LinuxAssetFor(m, arch);
  if (!asset.ok()) return asset.error();
  auto bytes = download(releaseURL(tag, asset->Name));
  if (!bytes.ok()) return base::Errorf("downloading %s: %w", asset->Name, bytes.error());
  if (auto e = VerifyAssetBytes(*bytes, *asset)) return e;
  auto exe = update::ExtractQvFromTarGz(*bytes);
  if (!exe.ok()) return exe.error();
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-deployXXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::Errorf("making a temporary directory: %s", std::strerror(errno));
  std::string path = tmpl + "/qv";
  // O_EXCL insists on a new file, and the mode makes it executable.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return base::Errorf("writing %s: %s", path, std::strerror(errno));
  bool ok = write(fd, exe->data(), exe->size()) == static_cast<ssize_t>(exe->size());
  // close comes first in the expression so that it runs even after a failed write, and its own
  // result counts because some write errors appear only then.
  ok = close(fd) == 0 && ok;
  if (!ok) return base::Errorf("writing %s: %s", path, std::strerror(errno));
  return path;
}

base::Result<std::string> FetchLinuxBinary(const base::Context& ctx, const std::string& arch) {
  auto c = deployHTTPClient();
  auto rel = latestRelease(ctx, c);
  if (!rel.ok()) return rel.error();
  auto asset = LinuxAssetFor(rel->Manifest, arch);
  if (!asset.ok()) return asset.error();
  // Progress goes to standard error, which keeps standard output free for the menu's JSON lines.
  update::Progress progress{[](const std::string& line) { std::cerr << line << "\n"; }, {}};
  // The package goes to a file of its own, held to the manifest's size as it comes; only the
  // verified package is opened.
  auto staged = update::StagePackage(ctx, c, releaseURL(rel->Tag, asset->Name), asset->Size,
                                     std::filesystem::temp_directory_path().string(), &progress);
  if (!staged.ok()) return base::Errorf("downloading %s: %w", asset->Name, staged.error());
  // Checks the digest of the staged file before it is read into memory; BuildLinuxBinary then
  // checks the bytes themselves once more.
  if (auto e = verifyAssetDigest((*staged)->SHA256(), *asset)) return e;
  auto bytes = base::ReadFile((*staged)->Path());
  if (!bytes.ok()) return bytes.error();
  auto built = BuildLinuxBinary(
      rel->Manifest, [&](const std::string&) -> base::Result<std::string> { return std::move(*bytes); }, arch,
      rel->Tag);
  return built;
}

// Only the large download happens on the remote host. The manifest is verified on this machine,
// and the asset with its checksum goes into the command that the remote side runs.
base::Error RemoteFetchBinary(const base::Context& ctx, const std::string& arch, const deploy::Runner& remote,
                              const std::string& stageDir, std::ostream* out) {
  auto c = deployHTTPClient();
  auto rel = latestRelease(ctx, c);
  if (!rel.ok()) return rel.error();
  auto asset = LinuxAssetFor(rel->Manifest, arch);
  if (!asset.ok()) return asset.error();
  if (out)
    *out << base::Sprintf(
                "• Letting the remote host fetch %s (%s) itself; the checksum comes from the signed manifest "
                "read "
                "here\n",
                asset->Name, rel->Tag)
         << std::flush;
  auto r = remote(deploy::FetchCommand(rel->Tag, *asset, stageDir));
  if (r.Err) return base::WrapAs(r.Err, base::Sprintf("%w: %s", r.Err, base::RemoteTail(r.Out)));
  return {};
}

// ---- the deployment ----

std::pair<std::string, std::string> SplitDeployedLink(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  std::string link, udp;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--udp" && i + 1 < words.size()) {
      // The word after --udp is consumed here, so it cannot be mistaken for the main link when it
      // stands first.
      udp = words[++i];
      continue;
    }
    if (link.empty() && base::HasPrefix(words[i], "qv://")) link = words[i];
  }
  return {link, udp};
}

namespace {

// Adapts a function to the session interface, so deploy::Run can work with the callbacks in
// DeployDeps.
struct FuncSession : deploy::Session {
  std::function<deploy::Output(const std::string&, const std::optional<std::string>&, bool)> F;
  deploy::Output Run(const std::string& c, const std::optional<std::string>& in, bool tty) override {
    return F(c, in, tty);
  }
};

// The line is printed for pasting into a shell, so both links are quoted.
std::string setupLine(const std::string& link, const std::string& udp) {
  return udp.empty() ? "qv setup " + deploy::Quote(link)
                     : "qv setup --udp " + deploy::Quote(udp) + " " + deploy::Quote(link);
}

}  // namespace

// Connects the caller's callbacks to deploy::Run and passes the resulting links on. Nothing in
// here starts a process directly: commands go through d.Run and d.RunInput, and optional callbacks
// that are empty switch their feature off. An error from deploy::Run returns before OnResult or
// WriteLocalConfig is called.
base::Error RunServerDeploy(const DeployOptions& o, const DeployDeps& d) {
  if (trimmed(o.Host).empty()) return base::New("the target host is missing (it looks like root@1.2.3.4)");
  // The options must come before the host, since ssh takes what follows the host as the remote
  // command.
  auto withOpts = [&](std::vector<std::string> args) {
    std::vector<std::string> all = o.SSHOptions;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  FuncSession session;
  session.F = [&](const std::string& cmd, const std::optional<std::string>& input,
                  bool tty) -> deploy::Output {
    DeployRunner::Output r;
    // A command with input gets no -t. Its input travels through the pipe, away from the command
    // line.
    if (input && d.RunInput) {
      r = d.RunInput(*input, "ssh", withOpts({o.Host, cmd}));
    } else {
      std::vector<std::string> a;
      if (tty) a.push_back("-t");
      a.push_back(o.Host);
      a.push_back(cmd);
      r = d.Run("ssh", withOpts(a));
    }
    return {r.Out, r.Err};
  };
  std::ostream* say = d.Out ? d.Out : &std::cout;
  deploy::Hooks h;
  h.Step = d.Step;
  h.Say = say;
  h.HasTTY = d.HasTTY;
  h.CanFeedStdin = static_cast<bool>(d.RunInput);
  if (d.RemoteFetch) h.FetchBinary = d.RemoteFetch;
  if (d.FetchBinary) {
    // The fallback when the remote host does not fetch the program: it is prepared here and copied
    // over with the same options.
    h.LocalFallback = [&](const std::string& arch, const std::string& remotePath) -> base::Error {
      auto local = d.FetchBinary(arch);
      if (!local.ok()) return base::Errorf("preparing the linux/%s qv binary: %w", arch, local.error());
      auto r = d.Run("scp", withOpts({*local, o.Host + ":" + remotePath}));
      std::error_code ec;
      // Removes the whole parent directory, before the result of scp is examined so that a failed
      // upload leaves nothing behind. FetchBinary must therefore return a file in a directory of
      // its own.
      std::filesystem::remove_all(std::filesystem::path(*local).parent_path(), ec);
      if (r.Err) return base::Errorf("uploading the binary: %w", r.Err);
      return {};
    };
  }
  deploy::Options opts;
  opts.Target = o.Host;
  opts.Address = hostOfTarget(o.Host);
  opts.Protocol = o.Protocol;
  opts.SNI = o.SNI;
  opts.Port = o.Port;
  opts.Force = o.Force;
  opts.Password = o.Password;
  auto res = deploy::Run(session, h, opts);
  if (!res.ok()) return res.error();
  // Called before WriteLocalConfig, an order RunDeployForMenu depends on to know whether the
  // server was reused.
  if (d.OnResult) d.OnResult(*res);
  std::string line = res->UDP.empty() ? res->Main : res->Main + " --udp " + res->UDP;
  return d.WriteLocalConfig ? d.WriteLocalConfig(line) : base::Error();
}

// Reads up to the first newline, or to end of file when there is none. A carriage return at the
// end is dropped, while spaces stay because they may belong to the password.
base::Result<std::string> ReadPasswordLine(std::FILE* in) {
  std::string line;
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) {
      // fgetc returns EOF for an error as well; without this test a failed read would pass for a
      // short password.
      if (std::ferror(in)) return base::Errorf("%s", std::strerror(errno));
      break;
    }
    if (c == '\n') break;
    line += static_cast<char>(c);
    // The test follows the append, so 65536 characters are accepted and one more is refused.
    if (line.size() > 65536) return base::New("the password line is too long");
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return base::New("the password is empty");
  return line;
}

// ---- what happens with the links ----

namespace {

base::Error addDeployedServer(const std::string& name, const std::string& link, const std::string& udp,
                              std::ostream& out) {
  // Ten seconds bound the request, so a Guardian that does not answer cannot hold up the end of a
  // deployment.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  guardianapi::Client c(GuardianSocket());
  base::Error e = c.AddServer(ctx, name, link, udp);
  cancel({});
  if (e) return SettingsRequestError(e);
  out << base::Sprintf("✓ Added to the server list as %s (the one you are using did not change)\n", name)
      << base::Sprintf("  To switch to it: qv server use %s\n", name);
  return {};
}

}  // namespace

// By now the remote server is running, so a failure to add it to the list is a warning and not an
// error. The setup commands are printed in that case, and also when no name was given.
base::Error ApplyDeployedLink(const std::string& line, const std::string& name, std::ostream& out) {
  out << "• The remote host is ready, and the client link was retrieved\n";
  auto [link, udp] = SplitDeployedLink(line);
  if (!trimmed(name).empty()) {
    base::Error e = addDeployedServer(trimmed(name), link, udp, out);
    if (!e) return {};
    out << base::Sprintf("⚠ It could not be added to the server list automatically: %v\n", e);
  }
  out << "\nNext (needs root):\n  " << setupLine(link, udp) << "\n  qv up\n";
  return {};
}

namespace {

// Also serves as a marker: RecordDeployedServer puts it at the front of its error, and
// RunDeployForMenu recognises the case by that prefix.
const char* kNotSetUp = "qv is not set up on this machine yet";

// An empty result covers both a link that does not decode and one without a usable host.
std::string hostOfLink(const std::string& link) {
  auto plain = qvlink::Decode(link);
  if (!plain.ok()) return "";
  auto h = tunnel::ServerHost(*plain);
  return h.ok() ? *h : "";
}

bool hasCode(const base::Error& e, const std::string& code) {
  if (auto* h = base::As<guardianapi::HTTPError>(e)) return h->Code == code;
  return false;
}

}  // namespace

// Puts the deployed server into the Guardian's list in one of three ways: keep a matching entry
// when the installation was reused, replace its link when it was not, or add a new entry. It then
// probes the list and attaches the result for this server.
base::Result<DeployRecord> RecordDeployedServer(const base::Context& ctx, const DeployLister& g,
                                                const std::string& name, const std::string& link, bool reused,
                                                const std::string& udp, const std::string& address) {
  std::string host = hostOfLink(link);
  if (host.empty()) return base::New("the server's link does not name a host");
  auto list = g.ListServers(ctx);
  if (!list.ok()) return base::Errorf("%s: %v", kNotSetUp, list.error());
  DeployRecord rec;
  std::string given = trimmed(name);
  bool sameHost = base::ToLower(trimmed(address)) == base::ToLower(host);
  // Points into list, which has to stay alive and unchanged while match is in use.
  const guardianapi::ServerEntry* match = nullptr;
  if (sameHost && list->Servers)
    for (const auto& e : *list->Servers)
      if (e.Host == host && (given.empty() || e.Name == given)) {
        match = &e;
        break;
      }
  bool recorded = false;
  // The entry is kept as it stands and no change is requested.
  if (match && reused) {
    rec.Name = match->Name;
    rec.Host = host;
    rec.Current = match->Current;
    recorded = true;
  } else if (match) {
    base::Error e = g.ReplaceServer(ctx, match->Name, link, udp);
    if (!e) {
      rec.Name = match->Name;
      rec.Host = host;
      rec.Replaced = true;
      rec.Current = match->Current;
      recorded = true;
    } else if (!hasCode(e, "requires_menu_or_root")) {
      return e;
    }
  }
  if (!recorded) {
    std::string base = given.empty() ? host : given;
    if (auto e = config::ValidateServerName(base)) return e;
    // Tries the plain name and then numbered ones: "home", "home-2" and so on up to "home-9". A
    // name already taken leads to the next candidate; a different error stops the loop, since
    // another name would not cure it.
    for (int i = 1; i <= 9 && !recorded; ++i) {
      std::string candidate = i == 1 ? base : base::Sprintf("%s-%d", base, i);
      base::Error e = g.AddServer(ctx, candidate, link, udp);
      if (!e) {
        rec.Name = candidate;
        rec.Host = host;
        recorded = true;
      } else if (!hasCode(e, "servers_name_exists")) {
        return e;
      }
    }
    if (!recorded) return base::Errorf("the names %s … %s-9 are all taken", base, base);
  }
  // The server is recorded by now, so a failed probe just leaves the result empty.
  if (auto probed = g.ProbeServers(ctx); probed.ok() && probed->Servers)
    for (const auto& e : *probed->Servers)
      if (e.Name == rec.Name) rec.Probe = e.Probe;
  return rec;
}

base::Json DeployEvent(const DeployEventFields& f) {
  base::Json j = base::Json::object();
  j["event"] = f.Event;
  if (!f.Step.empty()) j["step"] = f.Step;
  if (!f.Name.empty()) j["name"] = f.Name;
  if (!f.Host.empty()) j["host"] = f.Host;
  // Written even when false, unlike the optional fields around it, which appear only when they
  // carry something.
  j["added"] = f.Added;
  if (f.Replaced) j["replaced"] = true;
  if (f.Reused) j["reused"] = true;
  if (f.Current) j["current"] = true;
  if (f.Probe) {
    base::Json p = base::Json::object();
    p["measured"] = f.Probe->Measured;
    p["reachable"] = f.Probe->Reachable;
    if (f.Probe->RTTMS != 0) p["rtt_ms"] = f.Probe->RTTMS;
    if (!f.Probe->Error.empty()) p["error"] = f.Probe->Error;
    if (!f.Probe->ErrorCode.empty()) p["error_code"] = f.Probe->ErrorCode;
    j["probe"] = p;
  }
  if (f.NotSetUp) j["not_set_up"] = true;
  if (!f.Link.empty()) j["link"] = f.Link;
  if (!f.UDP.empty()) j["udp"] = f.UDP;
  if (!f.PhoneLink.empty()) j["phone_link"] = f.PhoneLink;
  if (!f.Code.empty()) j["code"] = f.Code;
  if (!f.Detail.empty()) j["detail"] = f.Detail;
  return j;
}

// Runs the same deployment as the interactive command but reports through JSON events. It works on
// its own copy of d and replaces the output, step, result and config callbacks there. Step events
// come first, followed by one "done" or one "error".
base::Error RunDeployForMenu(const DeployLister& g, const std::function<void(const base::Json&)>& write,
                             const DeployOptions& o, DeployDeps d) {
  // Held while an event is written, so two events cannot mix on the output.
  std::mutex mu;
  auto send = [&](const DeployEventFields& f) {
    std::lock_guard<std::mutex> l(mu);
    write(DeployEvent(f));
  };
  // Takes the human-readable text, which would break the stream of JSON lines.
  std::ostringstream discard;
  d.Out = &discard;
  auto stepEvent = [](const std::string& s) {
    DeployEventFields f;
    f.Event = "step";
    f.Step = s;
    return f;
  };
  d.Step = [&](const std::string& s) { send(stepEvent(s)); };
  bool reused = false;
  d.OnResult = [&](const deploy::Result& r) { reused = r.Reused; };
  // Filled in by WriteLocalConfig but sent after RunServerDeploy has succeeded, so "done" cannot
  // be followed by "error".
  DeployEventFields final;
  d.WriteLocalConfig = [&](const std::string& line) -> base::Error {
    auto [link, udp] = SplitDeployedLink(line);
    send(stepEvent("add"));
    // One limit for the list, the change and the probe together, hence longer than for a single
    // request.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
    auto rec = RecordDeployedServer(ctx, g, o.Name, link, reused, udp, hostOfTarget(o.Host));
    cancel({});
    std::string phone = qvlink::PhoneBundle(link, udp);
    if (!rec.ok()) {
      // The deployment itself worked and just the local list is unavailable, so this ends as
      // "done" with not_set_up and the links, which the user still needs.
      if (base::HasPrefix(rec.error().Message(), kNotSetUp)) {
        final = DeployEventFields{};
        final.Event = "done";
        final.Host = hostOfLink(link);
        final.Reused = reused;
        final.NotSetUp = true;
        final.Link = link;
        final.UDP = udp;
        final.PhoneLink = phone;
        return {};
      }
      return base::Errorf("adding it to your server list: %w", rec.error());
    }
    send(stepEvent("test"));
    final = DeployEventFields{};
    final.Event = "done";
    final.Name = rec->Name;
    final.Host = rec->Host;
    final.Added = true;
    final.Replaced = rec->Replaced;
    final.Reused = reused;
    final.Current = rec->Current;
    final.Probe = rec->Probe;
    final.Link = link;
    final.UDP = udp;
    final.PhoneLink = phone;
    return {};
  };
  if (base::Error e = RunServerDeploy(o, d)) {
    DeployEventFields f;
    f.Event = "error";
    f.Code = deploy::Classify(e.Message());
    f.Detail = e.Message();
    send(f);
    // The event carries the details; the returned error lets the caller set the exit status.
    return e;
  }
  send(final);
  return {};
}

namespace {

// Passes each operation to one client on the Guardian's socket, behind the interface that
// RecordDeployedServer works with.
struct GuardianLister : DeployLister {
  guardianapi::Client C{GuardianSocket()};
  base::Result<guardianapi::ServerListResponse> ListServers(const base::Context& ctx) const override {
    return C.ListServers(ctx);
  }
  base::Result<guardianapi::ServerListResponse> ProbeServers(const base::Context& ctx) const override {
    return C.ProbeServers(ctx);
  }
  base::Error AddServer(const base::Context& ctx, const std::string& n, const std::string& l,
                        const std::string& u) const override {
    return C.AddServer(ctx, n, l, u);
  }
  base::Error ReplaceServer(const base::Context& ctx, const std::string& n, const std::string& l,
                            const std::string& u) const override {
    return C.ReplaceServer(ctx, n, l, u);
  }
};

}  // namespace

// Reads the flags, prepares the ssh options, host key file and password relay, then hands over to
// RunDeployForMenu with --json or RunServerDeploy without it. Temporary state is removed by
// atReturn on the later return paths.
base::Error serverDeployAction(Invocation& inv) {
  std::string target = trimmed(inv.Arg(0));
  if (target.empty())
    return base::New(
        "usage: qv server deploy <user@host>   (host may also be an alias from your ssh_config)");
  bool menu = inv.Bool("json");
  DeployOptions o;
  o.Host = target;
  o.Protocol = inv.String("protocol");
  o.SNI = inv.String("sni");
  o.Port = inv.Int("port");
  o.Force = inv.Bool("force");
  o.Name = trimmed(inv.String("name"));
  // The password is read before any child process starts, so none can consume it from the shared
  // input.
  if (inv.Bool("password-stdin")) {
    auto pw = ReadPasswordLine(stdin);
    if (!pw.ok()) return base::Errorf("reading the password from stdin: %w", pw.error());
    o.Password = *pw;
  }
  int64_t sshPort = inv.Int("ssh-port");
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvsshXXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    return base::Errorf("making the ssh control directory: %s", std::strerror(errno));
  std::string controlDir = tmpl;
  (void)chmod(controlDir.c_str(), 0700);
  std::string knownHosts;
  // Called directly when the known-hosts path fails, because atReturn does not exist yet at that
  // point.
  auto removeControl = [&] {
    std::error_code ec;
    std::filesystem::remove_all(controlDir, ec);
  };
  if (menu) {
    auto kh = DeployKnownHostsPath();
    if (!kh.ok()) {
      removeControl();
      return kh.error();
    }
    knownHosts = *kh;
  }
  o.SSHOptions = DeploySSHOptions(sshPort, controlDir, false, knownHosts, !o.Password.empty(), menu);
  // Declared before atReturn, so it is destroyed after it and can still be closed there.
  std::unique_ptr<sshpass::Server> relay;
  struct AtReturn {
    std::function<void()> F;
    ~AtReturn() { F(); }
  } atReturn{[&] {
    // The relay closes first, and the control directory is removed last because the ssh call in
    // between still gets options built for it. The result of that call is ignored.
    if (relay) relay->Close();
    std::vector<std::string> exitArgs = o.SSHOptions;
    exitArgs.insert(exitArgs.end(), {"-O", "exit", target});
    DeployRunner quiet;
    (void)quiet.Exec(std::nullopt, "ssh", exitArgs);
    removeControl();
  }};
  // knownHosts is set in menu mode alone, so the user's own known_hosts file is left untouched.
  if (inv.Bool("forget-host-key") && !knownHosts.empty()) ForgetDeployHostKey(knownHosts, target, sshPort);
  DeployRunner runner;
  runner.Interactive = !menu;
  if (!o.Password.empty()) {
    std::error_code ec;
    // The relay is given the path of the running program, read from the link the kernel keeps for
    // it.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Errorf("finding this program's own path: %s", ec.message());
    auto r = sshpass::Server::Serve(o.Password, self.string());
    if (!r.ok()) return r.error();
    relay = std::move(*r);
    // The relay's variables go to the children of this runner and not into this process's own
    // environment.
    runner.Env = relay->Env();
  }
  std::ostringstream discard;
  std::ostream* out = menu ? static_cast<std::ostream*>(&discard) : &inv.Out();
  DeployDeps d;
  d.Run = [&](const std::string& p, const std::vector<std::string>& a) {
    return runner.Exec(std::nullopt, p, a);
  };
  d.RunInput = [&](const std::string& in, const std::string& p, const std::vector<std::string>& a) {
    return runner.Exec(in, p, a);
  };
  // A question can be asked only when standard input is a terminal and no menu is reading the
  // output.
  d.HasTTY = !menu && isatty(0);
  d.Out = out;
  d.FetchBinary = [&](const std::string& arch) { return FetchLinuxBinary(inv.Ctx(), arch); };
  d.RemoteFetch = [&](const std::string& arch, const deploy::Runner& remote, const std::string& stage) {
    return RemoteFetchBinary(inv.Ctx(), arch, remote, stage, out);
  };
  if (menu) {
    GuardianLister lister;
    // One event per line, flushed at once so that the menu sees each step as it happens.
    auto write = [&](const base::Json& j) { inv.Out() << base::DumpHTMLSafe(j) << "\n" << std::flush; };
    // The error event has already told the story, so the exit status carries no further text.
    if (RunDeployForMenu(lister, write, o, d)) return ExitError("", 1);
    return {};
  }
  inv.Out() << "• Target " << target << "\n";
  d.WriteLocalConfig = [&](const std::string& line) { return ApplyDeployedLink(line, o.Name, inv.Out()); };
  return RunServerDeploy(o, d);
}

}  // namespace qv::cli
