// The administrator's ssh sessions to fleet servers: the probe and the credential hand-over.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/cli/fleet_provision.h"

namespace qv::cli {

namespace {

// Runs each command as a separate ssh process with its own copy of the options and the runner, so
// a session does not depend on the FleetSSH fields after Dial. The bool argument of Run is
// ignored.
struct SSHSession : deploy::Session {
  std::string program, target;
  std::vector<std::string> options;
  DeployRunner runner;
  deploy::Output Run(const std::string& command, const std::optional<std::string>& input, bool) override {
    std::vector<std::string> args = options;
    // The double dash ends ssh's own options, so a target that starts with a dash is not read as
    // one.
    args.insert(args.end(), {"--", target, command});
    auto r = runner.Exec(input, program, args);
    return {r.Out, r.Err};
  }
};

// The credential travels as JSON on standard input and not as an argument, which keeps it out of
// process lists on both machines.
std::string inputObject(const std::string& uuid, const std::string& password) {
  base::Json j = base::Json::object();
  j["uuid"] = uuid;
  j["hy2_password"] = password;
  return j.dump();
}

std::string remoteCommand(bool add, bool sudo) {
  // With -n sudo fails at once when it would need a password. It could not ask for one here, as
  // standard input carries the credential.
  std::string c = std::string(kFleetRemoteQv) + " server fleet-member " + (add ? "add" : "rm") + " --stdin";
  return sudo ? "sudo -n " + c : c;
}

// The run's answer: its error when it failed, else whether the output holds one of the words.
base::Error judge(const deploy::Output& r, const std::string& out, std::initializer_list<const char*> words) {
  if (r.Err) {
    // A server that went quiet: the runner's error already quotes what it said last.
    if (base::Is(r.Err, deploy::ErrRemoteTimeout))
      return base::WrapAs(r.Err, "handing over the credentials " + FleetTerminalText(r.Err.Message(), false));
    if (out.empty()) return r.Err;
    // The server's words reach this terminal: no control sequences, no lines of their own.
    return base::Errorf("%v: %s", r.Err, FleetTerminalText(base::RemoteTail(out), false));
  }
  // One matching word is enough. The callers pass the "already" wordings too, so repeating a
  // hand-over that went through counts as success.
  for (const char* w : words)
    if (base::Contains(out, w)) return {};
  return base::Errorf("the server answered something unexpected: %q", base::RemoteTail(out));
}

}  // namespace

base::Error FleetRemote::Member(bool add, const std::string& uuid, const std::string& password) const {
  auto r = S->Run(remoteCommand(add, Sudo), inputObject(uuid, password) + "\n", false);
  std::string out(base::TrimSpace(r.Out));
  return judge(r, out,
               add ? std::initializer_list<const char*>{"member added", "member already present"}
                   : std::initializer_list<const char*>{"member removed", "member already absent"});
}

// Packs the credentials, in order, into JSON arrays of one line each. The Count of a batch tells
// Members how many credentials the line covers.
std::vector<FleetRemote::Batch> FleetRemote::Batches(const std::vector<guardianapi::FleetCredential>& creds) {
  // Each line, brackets and line feed included, stays within what the server reads.
  std::vector<Batch> out;
  Batch cur;
  for (const auto& c : creds) {
    std::string e = inputObject(c.UUID, c.HY2Password);
    // The sum is the line so far, a comma, the new object, and the two closing characters: a line
    // of 100 bytes and an object of 80 need 183. An object that is too long by itself still gets
    // its own batch, because an empty batch is not closed.
    if (cur.Count > 0 && cur.Line.size() + 1 + e.size() + 2 > srvshare::kFleetMemberInputMax) {
      cur.Line += "]\n";
      out.push_back(std::move(cur));
      cur = Batch{};
    }
    cur.Line += cur.Count == 0 ? "[" + e : "," + e;
    ++cur.Count;
  }
  if (cur.Count > 0) {
    cur.Line += "]\n";
    out.push_back(std::move(cur));
  }
  return out;
}

// Hands over many credentials in few ssh runs. A single one goes as a plain object through Member.
// It stops at the first failed batch, and batches accepted before that are not undone.
base::Error FleetRemote::Members(bool add, const std::vector<guardianapi::FleetCredential>& creds) const {
  if (creds.empty()) return {};
  if (creds.size() == 1) return Member(add, creds[0].UUID, creds[0].HY2Password);
  // The server's refusals go to its standard error: joined here so that an old server's
  // answer to an array can be told apart from a failure.
  std::string cmd = remoteCommand(add, Sudo) + " 2>&1";
  size_t done = 0;
  for (const auto& batch : Batches(creds)) {
    auto r = S->Run(cmd, batch.Line, false);
    std::string out(base::TrimSpace(r.Out));
    // A server that knows only the single form gives this refusal without mentioning arrays. The
    // remaining credentials are then sent one at a time from index done, so accepted batches are
    // not repeated. This has to come before judge, which would report the refusal as a failure.
    if (base::Contains(out, "stdin must be one line of JSON") && !base::Contains(out, "non-empty array")) {
      for (size_t i = done; i < creds.size(); ++i)
        if (auto e = Member(add, creds[i].UUID, creds[i].HY2Password)) return e;
      return {};
    }
    if (auto e = judge(r, out, {add ? "members added " : "members removed "})) return e;
    done += batch.Count;
  }
  return {};
}

// Sends one command and reads two things from the output: the first line tells whether sudo is
// needed, and the rest tells whether the remote qv knows the fleet command.
base::Result<FleetRemote> ProbeFleetServer(const std::string& name, std::shared_ptr<deploy::Session> s) {
  auto r = s->Run(kFleetProbeCommand, std::nullopt, false);
  if (base::Is(r.Err, deploy::ErrRemoteTimeout))
    return base::WrapAs(r.Err, name + ": the probe " + FleetTerminalText(r.Err.Message(), false));
  std::string out(base::TrimSpace(r.Out));
  // An error with output is not final here, because the answer hoped for is itself a refusal by
  // the remote qv. Only silence means the server was not reached.
  if (r.Err && out.empty()) return base::Errorf("could not reach %s over ssh: %v", name, r.Err);
  auto nl = out.find('\n');
  std::string first = out.substr(0, nl);
  std::string rest = nl == std::string::npos ? "" : out.substr(nl + 1);
  auto sudo = deploy::NeedsSudo(first);
  if (!sudo.ok()) return base::Errorf("%s: %v", name, sudo.error());
  // Being refused over the uuid shows that the command exists there, so this counts as success.
  // Other output falls through to the message about an old or absent qv.
  if (base::Contains(rest, "missing or invalid uuid")) {
    if (*sudo && !base::Contains(rest, "qv-fleet-sudo=ok"))
      return base::Errorf(
          "%s: the ssh login is not root and sudo there asks for a password (the member's credential goes in "
          "on stdin, so sudo has nowhere to read one); use a root login (--ssh root@host) or allow "
          "passwordless sudo for that user; nothing was changed on it",
          name);
    return FleetRemote{name, std::move(s), *sudo};
  }
  static const base::Error tooOld = base::New("its qv is too old for fleets (or qv is not installed there)");
  return base::Errorf(
      "%s: %w — log in to that server and update its qv as root (qv update) first; nothing was changed on it",
      name, tooOld);
}

// ---- the sessions ----

base::Result<std::unique_ptr<FleetSSH>> FleetSSH::New() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvfXXXXXX").string();
  // mkdtemp writes the real name over the X characters, so from here on tmpl is the path of the
  // new directory.
  if (!::mkdtemp(tmpl.data()))
    return base::Errorf("making the ssh control directory: %s", std::strerror(errno));
  (void)::chmod(tmpl.c_str(), 0700);
  std::unique_ptr<FleetSSH> f(new FleetSSH());
  f->controlDir_ = tmpl;
  f->options_ = DeploySSHOptions(0, tmpl, true, "", false, false);
  f->runner_.Interactive = true;
  return f;
}

FleetSSH::~FleetSSH() {
  Close();
}

// Opens no connection. The target is noted first, so that Close can end whatever ssh connection
// later runs leave open for it.
std::shared_ptr<deploy::Session> FleetSSH::Dial(const std::string& target) {
  {
    std::lock_guard l(mu_);
    used_.push_back(target);
  }
  auto s = std::make_shared<SSHSession>();
  s->program = Program;
  s->target = target;
  s->options = options_;
  s->runner = runner_;
  return s;
}

std::vector<std::string> FleetSSH::Used() {
  // Returns a copy made under the lock, so Close can run ssh for each target without holding it.
  std::lock_guard l(mu_);
  return used_;
}

// May be called repeatedly: WithFleetSSH calls it and the destructor does so again. The shared
// connections are told to exit before the directory is removed, since ssh finds them through it.
void FleetSSH::Close() {
  if (closed_) return;
  closed_ = true;
  DeployRunner quiet;
  for (const auto& t : Used()) {
    std::vector<std::string> args = options_;
    args.insert(args.end(), {"-O", "exit", "--", t});
    (void)quiet.Exec(std::nullopt, Program, args);
  }
  // The error_code form does not throw on a file system error, which matters because this also
  // runs from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(controlDir_, ec);
}

base::Result<FleetRemote> FleetAdminDeps::Connect(const guardianapi::FleetServer& s) const {
  if (base::TrimSpace(s.SSH).empty())
    return base::Errorf("%s has no ssh target on record: qv fleet server add %s --ssh <user@host>", s.Name,
                        s.Name);
  return ProbeFleetServer(s.Name, Dial(s.SSH));
}

// The dependencies handed to f point at objects local to this function, so f must not keep them
// after it returns. The output is flushed before the connections are closed.
base::Error WithFleetSSH(const std::function<base::Error(FleetAdminDeps&)>& f, std::ostream* out) {
  auto ssh = FleetSSH::New();
  if (!ssh.ok()) return ssh.error();
  auto client = newFleetClient();
  FleetAdminDeps d;
  d.Client = client.get();
  d.Dial = [&](const std::string& t) { return (*ssh)->Dial(t); };
  d.Out = out ? out : &std::cout;
  d.QR = srvshare::QREncode;
  base::Error e = f(d);
  d.Out->flush();
  (*ssh)->Close();
  return e;
}

}  // namespace qv::cli
