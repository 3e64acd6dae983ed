#include "server/deploy/deploy.h"

#include <algorithm>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/releasesite/releasesite.h"
#include "base/strings.h"

namespace qv::deploy {

const base::Error ErrRemoteTimeout = base::New("the remote command timed out");

namespace {

// The session as the steps use it: the runner's time-out gets the name of the step that hit
// it, and after one nothing more is sent to a server that stopped answering.
class StepSession : public Session {
 public:
  explicit StepSession(Session& inner) : inner_(inner) {}
  void Enter(const std::string& step) { step_ = step; }
  const base::Error& TimedOut() const { return timedOut_; }
  Output Run(const std::string& command, const std::optional<std::string>& input, bool tty) override {
    if (timedOut_) return {"", timedOut_};
    Output o = inner_.Run(command, input, tty);
    if (o.Err && base::Is(o.Err, ErrRemoteTimeout)) {
      timedOut_ = base::WrapAs(o.Err, step_ + " " + o.Err.Message());
      o.Err = timedOut_;
    }
    return o;
  }

 private:
  Session& inner_;
  std::string step_;
  base::Error timedOut_;
};

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

void say(const Hooks& h, const std::string& line) {
  if (h.Say) *h.Say << line << "\n" << std::flush;
}

void step(const Hooks& h, const char* name) {
  if (h.Step) h.Step(name);
}

std::string stagePath(const std::string& dir) {
  return dir + "/qv";
}

// A fresh staging directory, made by whoever runs the command (mktemp -d: mode 0700, a name
// nobody could have planted beforehand).
base::Result<std::string> makeStage(const std::function<Output(const std::string&)>& run) {
  auto o = run("mktemp -d /tmp/qv-deploy.XXXXXXXXXX");
  std::string dir = trimmed(o.Out);
  if (o.Err) return base::Wrap(o.Err, "making a staging directory on the server");
  if (dir.empty() || dir.front() != '/' || dir.find('\n') != std::string::npos)
    return base::New(
        base::Sprintf("making a staging directory on the server: mktemp printed %q", base::RemoteTail(dir)));
  return dir;
}

}  // namespace

std::string Quote(std::string_view x) {
  std::string out = "'";
  for (char c : x) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

base::Result<bool> NeedsSudo(std::string_view idOutput) {
  std::string t = trimmed(idOutput);
  if (t.empty()) return base::New("the remote host reported no uid (id -u printed nothing)");
  if (t == "0") return false;
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return base::New(base::Sprintf("the remote id -u did not print something that looks like a uid: %q",
                                 base::RemoteTail(t)));
}

std::string WrapSudo(const std::string& command, bool needsSudo) {
  return needsSudo ? "sudo sh -c " + Quote(command) : command;
}

base::Result<std::string> ArchFromUname(std::string_view unameOutput) {
  std::string t = trimmed(unameOutput);
  if (t == "x86_64" || t == "amd64") return std::string("amd64");
  if (t == "aarch64" || t == "arm64") return std::string("arm64");
  return base::New(
      base::Sprintf("the remote architecture was not recognized (uname -m says %q); qv only ships "
                    "linux/amd64 and linux/arm64",
                    base::RemoteTail(t)));
}

std::string SurveyCommand(int64_t port) {
  std::string p = std::to_string(port);
  return "t=\"\"\n"
         "if [ -f /etc/qv/server.yaml ]; then t=$(sed -n 's/^type:[[:space:]]*//p' /etc/qv/server.yaml | "
         "head -n1); "
         "[ -n \"$t\" ] || t=unknown; fi\n"
         "echo \"existing=$t\"\n"
         "echo \"tcp=$(ss -Hltnp \"sport = :" +
         p +
         "\" 2>/dev/null | grep -o 'users:((\"[^\"]*\"' | cut -d'\"' -f2 | sort -u | paste -sd, -)\"\n"
         "echo \"udp=$(ss -Hlunp \"sport = :" +
         p + "\" 2>/dev/null | grep -o 'users:((\"[^\"]*\"' | cut -d'\"' -f2 | sort -u | paste -sd, -)\"";
}

Survey ParseSurvey(std::string_view output) {
  Survey s;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string line = trimmed(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    if (key == "tcp" || key == "udp") {
      for (const auto& n : base::Split(val, ",")) {
        std::string name = trimmed(n);
        if (!name.empty() && std::find(s.Holders.begin(), s.Holders.end(), name) == s.Holders.end())
          s.Holders.push_back(name);
      }
    } else if (key == "existing") {
      std::string t = trimmed(val);
      size_t b = t.find_first_not_of("'\""), e = t.find_last_not_of("'\"");
      s.Existing = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    }
  }
  return s;
}

bool IsAddressOrDottedName(std::string_view host) {
  std::string h = trimmed(host);
  std::string bare = h;
  if (!bare.empty() && bare.front() == '[') bare.erase(0, 1);
  if (!bare.empty() && bare.back() == ']') bare.pop_back();
  return base::IPAddr::Parse(bare).has_value() || h.find('.') != std::string::npos;
}

std::string InstallCommand(const Options& o) {
  std::string cmd = Quote(kRemoteQv) + " server install";
  if (auto p = trimmed(o.Protocol); !p.empty()) cmd += " --protocol " + Quote(p);
  if (auto s = trimmed(o.SNI); !s.empty()) cmd += " --sni " + Quote(s);
  if (o.Port > 0) cmd += " --port " + std::to_string(o.Port);
  if (o.Force) cmd += " --force";
  std::string a = trimmed(o.Address), bare = a;
  if (!bare.empty() && bare.front() == '[') bare.erase(0, 1);
  if (!bare.empty() && bare.back() == ']') bare.pop_back();
  if (!a.empty() && !base::IPAddr::Parse(bare) && a.find('.') != std::string::npos)
    cmd += " --prefer-host " + Quote(a);
  return cmd;
}

base::Result<Links> ClientLinksFromInstallOutput(std::string_view output) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : output) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  auto strip = [](const std::string& w) {
    size_t b = w.find_first_not_of("'\"`"), e = w.find_last_not_of("'\"`");
    return b == std::string::npos ? std::string() : w.substr(b, e - b + 1);
  };
  Links l;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = strip(words[i]);
    if (w == "--udp" && i + 1 < words.size() && base::HasPrefix(strip(words[i + 1]), "qv://")) {
      l.UDP = strip(words[++i]);
      continue;
    }
    if (l.Main.empty() && base::HasPrefix(w, "qv://")) l.Main = w;
  }
  if (l.Main.empty())
    return base::New("the remote host did not produce a qv:// client link; what it said was:\n" +
                     base::RemoteTail(output));
  return l;
}

std::string FetchCommand(const std::string& tag, const releasemanifest::Asset& asset,
                         const std::string& stageDir) {
  std::string url =
      std::string(base::TrimSuffix(releasesite::ReleaseBaseURL(), "/")) + "/" + tag + "/" + asset.Name;
  std::string pkg = Quote(stageDir + "/qv.tar.gz");
  return "set -e\n"
         // The bar on standard error shows progress while the package comes (a step that prints
         // nothing for long is ended); a site that trickles ends the download by itself.
         "curl -fSL --progress-bar --retry 2 --speed-limit 1024 --speed-time 60 --max-filesize " +
         std::to_string(asset.Size) + " -o " + pkg + " " + Quote(url) +
         "\n"
         "printf '%s  %s\\n' " +
         Quote(asset.SHA256) + " " + pkg + " | sha256sum -c - || { rm -f " + pkg +
         "; echo 'qv: checksum mismatch' >&2; exit 1; }\n"
         "tar -xzf " +
         pkg + " -O qv > " + Quote(stagePath(stageDir)) +
         "\n"
         "rm -f " +
         pkg;
}

bool ShouldFallBackToLocalUpload(const base::Error& err) {
  return err && !base::Contains(base::ToLower(err.Message()), "checksum mismatch");
}

std::string FirewallCommand(int64_t port) {
  std::string p = std::to_string(port);
  // -w: "Status: inactive" holds "active" too.
  return "if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | head -1 | grep -qw active; then\n"
         "  ufw allow " +
         p + "/tcp >/dev/null || true\n  ufw allow " + p +
         "/udp >/dev/null || true\n  echo 'qv: ufw now allows " + p + "/tcp and " + p + "/udp'\nfi";
}

std::string Classify(std::string_view text) {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
      {"host_key_changed", {"remote host identification has changed", "host key verification failed"}},
      {"password_change_required",
       {"password has expired", "password change required", "you are required to change your password"}},
      {"auth_failed", {"permission denied", "too many authentication failures", "unable to authenticate"}},
      {"unreachable",
       {"timed out", "connection refused", "no route to host", "could not resolve hostname",
        "network is unreachable", "i/o timeout", "no such host", "connection closed by", "connection reset"}},
      {"sudo_password",
       {"sudo: a password is required", "sudo: a terminal is required", "incorrect password attempt"}},
      {"unsupported_system",
       {"architecture was not recognized", "systemctl: command not found", "systemctl: not found"}},
      {"checksum", {"checksum mismatch", "checksum of"}},
      {"port_in_use", {"is already used by"}},
      {"already_installed", {"already exists (pass --force", "already has qv, but"}},
  };
  std::string t = base::ToLower(text);
  for (const auto& [code, phrases] : rows)
    for (const char* p : phrases)
      if (base::Contains(t, p)) return code;
  return "install_failed";
}

base::Result<Result> Run(Session& outer, const Hooks& given, const Options& opts) {
  StepSession session(outer);
  Hooks hooks = given;
  hooks.Step = [&](const std::string& name) {
    session.Enter(name);
    if (given.Step) given.Step(name);
  };
  step(hooks, "connect");
  auto probe = session.Run("id -u; uname -m", std::nullopt, false);
  if (probe.Err)
    return base::WrapAs(probe.Err, base::Sprintf("could not connect to %s: %w", opts.Target, probe.Err));
  std::string out = trimmed(probe.Out);
  auto nl = out.find('\n');
  if (nl == std::string::npos)
    return base::New(
        base::Sprintf("the remote probe output could not be understood: %q", base::RemoteTail(out)));
  auto sudo = NeedsSudo(out.substr(0, nl));
  if (!sudo.ok()) return sudo.error();
  auto arch = ArchFromUname(out.substr(nl + 1));
  if (!arch.ok()) return arch.error();
  bool needsSudo = *sudo;
  bool feed = needsSudo && !opts.Password.empty() && hooks.CanFeedStdin;
  if (needsSudo) {
    say(hooks, "• The remote login is not root, so the rest runs under sudo");
    if (!hooks.HasTTY && !feed)
      say(hooks,
          "  (there is no terminal here, so sudo will fail if it asks for a password — set up NOPASSWD, or "
          "re-run "
          "this from a terminal)");
  }
  Runner remote = [&](const std::string& cmd) {
    if (feed) return session.Run("sudo -S -p '' sh -c " + Quote(cmd), opts.Password + "\n", false);
    return session.Run(WrapSudo(cmd, needsSudo), std::nullopt, needsSudo && hooks.HasTTY);
  };
  // The login's own commands, as the login user (the upload's staging directory is theirs).
  auto asLogin = [&](const std::string& cmd) { return session.Run(cmd, std::nullopt, false); };

  int64_t port = opts.Port < 1 ? 443 : opts.Port;
  Survey survey = ParseSurvey(remote(SurveyCommand(port)).Out);
  if (session.TimedOut()) return session.TimedOut();
  bool reuse = !survey.Existing.empty() && !opts.Force;
  bool overRunning = !survey.Existing.empty() && opts.Force;
  if (!reuse && !opts.Force && !survey.Holders.empty()) {
    std::string holders;
    for (const auto& h : survey.Holders) holders += (holders.empty() ? "" : ", ") + h;
    return base::New(
        base::Sprintf("port %d on the server is already used by %s; nothing was changed", port, holders));
  }

  step(hooks, "download");
  std::string stage;
  bool fetched = false;
  if (hooks.FetchBinary) {
    auto dir = makeStage(remote);
    base::Error ferr = dir.ok() ? hooks.FetchBinary(*arch, remote, *dir) : dir.error();
    if (session.TimedOut()) return session.TimedOut();
    if (!ferr) {
      say(hooks, "• The remote host fetched the binary itself and it checks out");
      stage = *dir;
      fetched = true;
    } else {
      if (dir.ok()) remote("rm -rf " + Quote(*dir));
      if (!ShouldFallBackToLocalUpload(ferr))
        return base::WrapAs(ferr, base::Sprintf("the remote verification failed: %w", ferr));
      if (!hooks.LocalFallback)
        return base::WrapAs(ferr, base::Sprintf("the server could not download qv: %w", ferr));
      say(hooks,
          base::Sprintf("• The remote host could not fetch it (%v), so it is downloaded here and uploaded",
                        ferr));
    }
  }
  if (!fetched) {
    if (!hooks.LocalFallback) return base::New("no way to get the qv binary onto the server");
    auto dir = makeStage(asLogin);
    if (!dir.ok()) return dir.error();
    if (auto e = hooks.LocalFallback(*arch, stagePath(*dir))) {
      asLogin("rm -rf " + Quote(*dir));
      return e;
    }
    stage = *dir;
  }

  step(hooks, "install");
  // install copies the file (never follows a planted name) and gives it root's ownership.
  auto placed = remote("install -m 0755 " + Quote(stagePath(stage)) + " " + Quote(kRemoteQv) + " && rm -rf " +
                       Quote(stage));
  if (placed.Err)
    return base::WrapAs(placed.Err, base::Sprintf("putting the binary in place: %w", placed.Err));
  Output installed;
  if (reuse) {
    say(hooks, base::Sprintf("• This server already runs a qv server (%s); keeping it and its keys",
                             survey.Existing));
    std::string cmd = Quote(kRemoteQv) + " server link --keep-domain";
    // An SSH alias is a name only this machine knows: the server's links keep their host then.
    if (IsAddressOrDottedName(opts.Address) || survey.Existing == "brook" || survey.Existing == "unknown")
      cmd += " --host " + Quote(opts.Address);
    installed = remote(cmd);
    if (installed.Err)
      return base::WrapAs(installed.Err,
                          base::Sprintf("this server already has qv, but its configuration could not be read "
                                        "(reinstall to start over): %w\n%s",
                                        installed.Err, base::RemoteTail(installed.Out)));
  } else {
    installed = remote(InstallCommand(opts));
    if (installed.Err)
      return base::WrapAs(installed.Err, base::Sprintf("the remote installation failed: %w\n%s",
                                                       installed.Err, base::RemoteTail(installed.Out)));
  }
  auto links = ClientLinksFromInstallOutput(installed.Out);
  if (!links.ok()) return links.error();

  step(hooks, "firewall");
  auto fw = remote(FirewallCommand(port));
  if (session.TimedOut()) return session.TimedOut();
  if (fw.Err) {
    say(hooks,
        base::Sprintf("⚠ The firewall port %d could not be opened automatically; if it is unreachable from "
                      "outside, open it by hand: %v",
                      port, fw.Err));
  } else if (auto t = trimmed(fw.Out); !t.empty()) {
    say(hooks, "• " + t);
  } else {
    say(hooks,
        "• ufw is not enabled on the remote host, so no firewall was changed (if there is a cloud security "
        "group, "
        "remember to open that port)");
  }

  step(hooks, "start");
  std::string start = Quote(kRemoteQv) + " server start";
  if (reuse) {
    start = "systemctl is-active --quiet qv-server || " + start;
  } else if (overRunning) {
    // A forced install rewrote the keys of a server that may be running: its old links must stop
    // and the new ones work now.
    start =
        "if systemctl is-active --quiet qv-server; then systemctl restart qv-server; else " + start + "; fi";
  }
  auto st = remote(start);
  if (session.TimedOut()) return session.TimedOut();
  if (st.Err)
    say(hooks,
        base::Sprintf("⚠ The remote service did not start by itself; log in and run qv server start once: %v",
                      st.Err));
  return Result{links->Main, links->UDP, reuse};
}

}  // namespace qv::deploy
