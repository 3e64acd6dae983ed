// The fleet commands through the real binary, against a Guardian socket served here by the
// real handler.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/cli/fleet_cmds.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/guardianapi/client.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "support/rig.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv::fleetadmin {
namespace {

namespace fs = std::filesystem;

// The binary's run: its exit status, and its output and errors in the order written.
using Ran = qv::testing::ProgramResult;

// Stands up a Guardian for one test and runs the real qv binary against it. A request from the
// binary goes through server_ to api_, from there to ServeFleet, and ends in the state files
// beside cfg_. The binary and the handler share only the folder root_: the binary learns of it
// through QV_PLATFORM_ROOT, the handler through cfg_. SetUp has to finish before Qv() is called,
// because the binary needs the socket to be listening, and TearDown takes the parts down in the
// reverse order.
class FleetCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Tests in one process
    // share the path, so leftovers are cleared here as well as in TearDown.
    root_ = fs::temp_directory_path() / ("qv-fleetcli-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // The binary is told only the root, so the config and the socket must lie in this layout
    // beneath it.
    fs::path qvdir = root_ / "C" / "ProgramData" / "qv";
    fs::create_directories(qvdir);
    cfg_ = (qvdir / "config.yaml").string();
    std::ofstream(cfg_) << "servers: []\n";
    localapi::LocalAPIOptions o;
    o.OwnerUID = localapi::kOwnerUID;
    o.ConfigPath = cfg_;
    // The deps are built anew for each request and hold only the owner and the config path, so
    // what a command finds comes from the files on disk. That is why a test can change the state
    // by deleting a file between two commands.
    o.Fleet = [this](localapi::Request& r) {
      HandlerDeps d;
      d.OwnerUID = localapi::kOwnerUID;
      d.ConfigPath = cfg_;
      return ServeFleet(r, d);
    };
    // api_ is given a pointer to m_. m_ is declared before api_, so it is still alive when api_ is
    // destroyed.
    api_ = std::make_unique<localapi::LocalAPI>(localapi::Controllers{&m_}, o);
    localapi::ServerOptions so;
    so.Handler = [this](localapi::Request& r) { return api_->Serve(r); };
    // Reports the owner for whichever peer connects and ignores the descriptor, so the requests
    // pass as the owner's no matter which account runs the tests.
    so.Identify = [](int) { return localapi::PeerCredentials{localapi::kOwnerUID, true, 0}; };
    server_ = std::make_unique<localapi::Server>(so);
    ASSERT_FALSE(server_->Start(testpeers::ListenUnix((qvdir / "guardian.sock").string())));
  }
  void TearDown() override {
    // The server goes first because its handler calls through api_, which must not be null while a
    // request can still arrive. The folder goes last, as it holds the socket and the config.
    server_.reset();
    api_.reset();
    fs::remove_all(root_);
  }

  // Runs the binary to its end with input as its stdin. Errors are merged into the output, so the
  // tests look for refusals and successes alike in out.
  Ran Qv(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), QV_EXE);
    qv::testing::ProgramOptions o;
    o.env["QV_PLATFORM_ROOT"] = root_.string();
    o.input = input;
    o.errorsToOutput = true;
    return qv::testing::RunProgram(args, o);
  }
  std::string File(const std::string& name) { return (root_ / name).string(); }
  // The admin state file as raw text, or an empty string if it can't be opened. Comparing two of
  // these shows that a refused command left the state unchanged to the byte.
  std::string Admin() {
    std::ifstream f(fleetstate::AdminStatePath(cfg_));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Fills the controller slot the local API asks for. Its methods do nothing and report success,
  // since the fleet commands under test are about files and not about the tunnel.
  struct NoController : localapi::Controller {
    base::Error Up(const base::Context&) override { return {}; }
    base::Error Down(const base::Context&, const localapi::DownOptions&) override { return {}; }
    guardianapi::Status Status() override { return {}; }
  } m_;
  fs::path root_;
  std::string cfg_;
  std::unique_ptr<localapi::LocalAPI> api_;
  std::unique_ptr<localapi::Server> server_;
};

// One story in a fixed order: no fleet, a fleet, a refused and then a written backup, refused
// restores, and a restore over another fleet. Later steps use the files that earlier ones leave
// behind, so they can't be reordered or run alone.
TEST_F(FleetCLI, InitBackupAndRestore) {
  // The passphrases are long enough and match, which leaves the absent fleet as the reason for the
  // refusal.
  Ran r = Qv({"fleet", "backup", File("b")}, "12345678\n12345678\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("this machine has no fleet yet: qv fleet init --admin <your name>"), std::string::npos)
      << r.out;

  r = Qv({"fleet", "init", "--admin", "Ann"}, "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("✓ created the fleet "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(admin: Ann)"), std::string::npos);
  // Taken while the fleet is new. It is compared after the second init and again after the refused
  // restores.
  std::string admin = Admin();
  r = Qv({"fleet", "init", "--admin", "Ann"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("this machine already has a fleet."), std::string::npos) << r.out;
  EXPECT_EQ(Admin(), admin);

  // An existing path is refused before anything is read.
  std::ofstream(File("taken")) << "keep";
  // With an empty stdin, a command that asked for the passphrase first would fail with the stdin
  // message and not with this one.
  r = Qv({"fleet", "backup", File("taken")}, "");
  EXPECT_NE(r.out.find("already exists; choose another file name (qv does not overwrite a backup)"),
            std::string::npos)
      << r.out;
  std::ifstream taken(File("taken"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "keep");

  struct Case {
    std::string input, want;
  };
  // Each input breaks one rule. 1234567 has seven characters, one too few; the second pair has
  // eight each and differs in the last digit; then the repeat is missing, and last the first line
  // too.
  for (const Case& c : std::vector<Case>{
           {"1234567\n1234567\n", "the passphrase must be at least 8 characters"},
           {"12345678\n12345679\n", "the two passphrases do not match; nothing was written"},
           {"12345678\n", "reading the passphrase from stdin"},
           {"", "reading the passphrase from stdin"},
       }) {
    r = Qv({"fleet", "backup", File("b")}, c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.input << ": " << r.out;
    // The cases and the good backup below share this path, so a file left by one refusal would
    // make the next run fail for the wrong reason.
    EXPECT_FALSE(fs::exists(File("b"))) << c.input;
  }

  // The lines end in \r\n here but in \n in the restores below. The forced restore can only open
  // the file if the \r was not taken as part of the passphrase.
  r = Qv({"fleet", "backup", File("b")}, "correct horse\r\ncorrect horse\r\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("correct horse"), std::string::npos);
  // Masked to the nine permission bits, the mode must be exactly 0600: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(fs::status(File("b")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The passphrase is the right one for the real backup, so the refusal is down to the file's
  // contents.
  std::ofstream(File("junk")) << "this is not a backup of anything";
  r = Qv({"fleet", "restore", File("junk")}, "correct horse\n");
  EXPECT_NE(r.out.find("that file is not a qv fleet backup; nothing was restored"), std::string::npos)
      << r.out;
  r = Qv({"fleet", "restore", File("b")}, "wrong horse\n");
  EXPECT_NE(r.out.find("wrong passphrase (or the backup file was altered); nothing was restored"),
            std::string::npos)
      << r.out;
  // The way out it names is written the way the command takes it (tried below).
  r = Qv({"fleet", "restore", File("b")}, "correct horse\n");
  EXPECT_NE(
      r.out.find("this machine already has a fleet. To replace it with the one in the backup: qv fleet "
                 "restore --force <file> (the current fleet's signing key is lost unless it is backed up)"),
      std::string::npos)
      << r.out;
  // The flag stands after the file name here. The command must refuse and show the right order, as
  // going on without the flag would hide from the user that it had no effect.
  r = Qv({"fleet", "restore", File("b"), "--force"}, "correct horse\n");
  EXPECT_NE(r.out.find("--force was written after the first argument, so it would be silently ignored (flags "
                       "must come before the arguments).\nWrite it like this: qv fleet restore --force "
                       "'<argument>'"),
            std::string::npos)
      << r.out;
  // Covers all four restores above: the junk file, the wrong passphrase, the missing --force and
  // the misplaced one.
  EXPECT_EQ(Admin(), admin);

  // init refuses while a fleet exists, so the state is deleted before Bea's is made. The restore
  // then has a different fleet to replace, and the name Ann in its output can only come from the
  // backup.
  fs::remove(fleetstate::AdminStatePath(cfg_));
  ASSERT_EQ(Qv({"fleet", "init", "--admin", "Bea"}, "").status, 0);
  r = Qv({"fleet", "restore", "--force", File("b")}, "correct horse\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("✓ restored the fleet "), std::string::npos);
  EXPECT_NE(r.out.find("(admin: Ann)"), std::string::npos);
}

// A real terminal: tmux runs the command in a pseudo-terminal, types as a person would and
// shows what the screen holds.
class Terminal {
 public:
  // Each on a tmux server of its own: the last one may still be going away. Its socket lies in
  // the case's folder, so that it goes with it: tmux leaves a killed server's socket behind.
  Terminal(const fs::path& dir, const std::string& command)
      : sock_((dir / ("tmux-" + std::to_string(++count_))).string()) {
    // The session is detached because the test has no terminal to attach. capture-pane breaks a
    // line where the screen wraps it, so 160 columns keep the texts the tests look for in one
    // piece.
    ok_ = Tmux({"new-session", "-d", "-x", "160", "-y", "40", "-s", "t", command}).status == 0;
  }
  // Ends the session along with the sleep that the test's command line finishes with, instead of
  // waiting for it to run out.
  ~Terminal() { Tmux({"kill-server"}); }
  bool ok() const { return ok_; }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "t"}).out; }
  // The screen holds text (tmux drops the blanks that end a line).
  bool Shows(const std::string& text) {
    // The command draws in its own time in another process, so the screen is read again and again
    // for up to 15 seconds.
    return qv::testing::WaitUntil([&] { return Screen().find(text) != std::string::npos; },
                                  std::chrono::seconds(15));
  }
  // With -l tmux sends the text letter by letter and looks for no key names in it. Enter is meant
  // as a key, so it needs a second call without -l.
  void Type(const std::string& text) {
    Tmux({"send-keys", "-t", "t", "-l", text});
    Tmux({"send-keys", "-t", "t", "Enter"});
  }
  // Without -l the argument is a key name: C-c arrives as Ctrl-C and not as three letters.
  void Key(const std::string& key) { Tmux({"send-keys", "-t", "t", key}); }

 private:
  qv::testing::ProgramResult Tmux(std::vector<std::string> args) {
    // The -S socket reaches this object's own server and no other, and /dev/null as the config
    // keeps the settings of whoever runs the tests out of it.
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock_, "-f", "/dev/null"});
    return qv::testing::RunProgram(args, {.timeoutMs = 10000});
  }
  // Shared by all objects, so the terminals a test opens in the same folder get tmux-1, tmux-2 and
  // so on.
  static inline int count_ = 0;
  std::string sock_;
  bool ok_ = false;
};

TEST_F(FleetCLI, PassphrasesFromARealTerminal) {
  if (!fs::exists("/usr/bin/tmux")) QV_RIG_UNAVAILABLE("needs tmux (scripts/bootstrap.sh)");
  ASSERT_EQ(Qv({"fleet", "init", "--admin", "Ann"}, "").status, 0);
  // The shell outlives a Ctrl-C and writes the terminal's mode down once the command has ended.
  auto run = [&](const std::string& args, const std::string& mode) {
    // The trap runs an empty command instead of ignoring the signal: a child would inherit an
    // ignored signal, while a caught one is reset for it, so Ctrl-C still reaches qv. The mode is
    // written to a .tmp file and renamed, so a reader never finds half of it. The sleep keeps the
    // pane open for Screen().
    return "trap : INT; env QV_PLATFORM_ROOT=" + root_.string() + " " + QV_EXE + " fleet " + args +
           "; stty -a > " + mode + ".tmp; mv " + mode + ".tmp " + mode + "; sleep 60";
  };
  auto modeOf = [&](const std::string& mode) {
    // The mode file appears only after qv has ended, so waiting for it also waits for the
    // command's last effects.
    qv::testing::WaitUntil([&] { return fs::exists(mode); }, std::chrono::seconds(15));
    return qv::testing::Slurp(mode);
  };
  {
    Terminal t(root_, run("backup " + File("tty.bak"), File("mode1")));
    ASSERT_TRUE(t.ok());
    // The prompt has to be on the screen before anything is typed. Keys sent earlier could arrive
    // while the terminal still echoes.
    ASSERT_TRUE(t.Shows("Passphrase for the backup:")) << t.Screen();
    t.Type("hidden horse 1");
    ASSERT_TRUE(t.Shows("Same passphrase again:")) << t.Screen();
    t.Type("hidden horse 1");
    ASSERT_TRUE(t.Shows("✓ wrote an encrypted backup of the fleet ")) << t.Screen();
    EXPECT_EQ(t.Screen().find("hidden horse"), std::string::npos) << t.Screen();
    // stty prints echo when it is on and -echo when it is off. The space in front tells the two
    // apart, and the one behind leaves out longer names such as echoe.
    EXPECT_NE(modeOf(File("mode1")).find(" echo "), std::string::npos) << t.Screen();
    EXPECT_EQ(fs::status(File("tty.bak")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    // Ctrl-C at the second prompt: the echo is restored and nothing is written.
    Terminal t(root_, run("backup " + File("cut.bak"), File("mode2")));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.Shows("Passphrase for the backup:")) << t.Screen();
    t.Type("hidden horse 2");
    ASSERT_TRUE(t.Shows("Same passphrase again:")) << t.Screen();
    t.Key("C-c");
    std::string mode = modeOf(File("mode2"));
    EXPECT_NE(mode.find(" echo "), std::string::npos) << mode;
    EXPECT_EQ(mode.find("-echo "), std::string::npos) << mode;
    // Checked after modeOf, when the command is over, so a file written late would be seen too.
    EXPECT_FALSE(fs::exists(File("cut.bak")));
  }
  {
    // Opens the backup made in the first block, which ties the passphrase typed there to the one
    // typed here. --force is needed because this machine still has its fleet.
    Terminal t(root_, run("restore --force " + File("tty.bak"), File("mode3")));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.Shows("Passphrase of the backup:")) << t.Screen();
    t.Type("hidden horse 1");
    ASSERT_TRUE(t.Shows("✓ restored the fleet ")) << t.Screen();
    EXPECT_EQ(t.Screen().find("hidden horse"), std::string::npos) << t.Screen();
  }
}

}  // namespace
}  // namespace qv::fleetadmin

namespace qv::cli {
namespace {

// An error as the client would return it for a refused request. The text "guardian said no" shows
// up in the output only where no wording exists for the code.
base::Error HTTP(int status, const std::string& code, const std::string& detail = "") {
  guardianapi::FailureBody b;
  b.Code = code;
  b.Error = detail;
  return base::MakeError<guardianapi::HTTPError>("guardian said no", status, b);
}

TEST(FleetWords, SentencesAndTerminalText) {
  struct Case {
    base::Error err;
    std::string want;
  };
  // Without a detail the busy message speaks of the fleet's admin, with one it names that person.
  // The name loses its newline, escape character and U+202E, but [2J stays because it is plain
  // text once the escape is gone. The last code is unknown, so the wording follows from status
  // 403.
  for (const auto& c : std::vector<Case>{
           {HTTP(409, "fleet_busy"),
            "qv is applying an update from your fleet's admin; try again in a minute"},
           {HTTP(409, "fleet_busy", "Ann\n\x1b[2Jfake\u202e"),
            "qv is applying an update from Ann[2Jfake; try again in a minute"},
           {HTTP(400, "fleet_invalid", "bad name"), "nothing was changed: bad name"},
           {HTTP(400, "fleet_weak_passphrase"), "the passphrase must be at least 8 characters"},
           {HTTP(403, "fleet_something_new"),
            "only the person who set up qv on this machine, or an administrator, can change this"},
       })
    EXPECT_EQ(FleetRequestError(c.err).Message(), c.want);
  // With true, tab and newline survive, and so does the joiner U+200D, while U+00AD, U+200B and
  // the byte order mark are dropped. With false, tab and newline go as well.
  EXPECT_EQ(FleetTerminalText("a\tb\nc\u200dd\u00ade\u200bf\xef\xbb\xbf", true), "a\tb\nc\u200ddef");
  EXPECT_EQ(FleetTerminalText("a\tb\nc", false), "abc");
}

TEST(FleetWords, OneNameWithItsFlagsBeforeOrAfterIt) {
  const std::string usage = "qv fleet member add <name> [--format link] [--qr-invert]";
  struct Case {
    std::vector<std::string> args;
    std::string name, format, invert, err;
  };
  // A value flag may be written with a space or with =, on either side of the name, and a switch
  // is stored as "true". The name is trimmed, so one made of blanks counts as no name and gets the
  // usage line, just as two names do.
  for (const auto& c : std::vector<Case>{
           {{" Ann ", "--format", "link"}, "Ann", "link", "", ""},
           {{"--format=link", "Ann", "--qr-invert"}, "Ann", "link", "true", ""},
           {{"Ann", "--colour"}, "", "", "", "unknown flag --colour"},
           {{"Ann", "--format"}, "", "", "", "--format needs a value"},
           {{"Ann", "Bea"}, "", "", "", "usage: " + usage},
           {{"   "}, "", "", "", "usage: " + usage},
           {{}, "", "", "", "usage: " + usage},
       }) {
    auto r = FleetNameArg(c.args, usage, {"format"}, {"qr-invert"});
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.args.size();
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Name, c.name);
    // A flag that was not given reads as an empty string, which is what the cases leave in that
    // column.
    EXPECT_EQ(r->Flags["format"], c.format);
    EXPECT_EQ(r->Flags["qr-invert"], c.invert);
  }
}

TEST(FleetWords, WhatAnIssueSays) {
  // Returns a prepared answer and notes what was asked. The context passed in below is the plain
  // background one, so a deadline seen here was set by the code under test.
  struct Answering : FleetClient {
    base::Result<guardianapi::FleetResponse> answer = guardianapi::FleetResponse{};
    std::string action;
    bool deadlineSet = false;
    base::Result<guardianapi::FleetResponse> Fleet(const base::Context& ctx,
                                                   const guardianapi::FleetRequest& req) override {
      action = req.Action;
      deadlineSet = ctx.Deadline().has_value();
      return answer;
    }
  };
  guardianapi::FleetResponse partly;
  // The third server carries an error code, so it doesn't count as reached: 2 of 3, with the retry
  // hint. When all are reached, as in the next answer, the hint is left out.
  partly.Pushes = {{"a1", "one", 3, "", {}},
                   {"b2", "two", 3, "", {}},
                   {"c3", "three", 0, "fleet_push_unreachable", {"Ann"}}};
  guardianapi::FleetResponse all;
  all.Pushes = {{"a1", "one", 3, "", {}}};
  struct Case {
    base::Result<guardianapi::FleetResponse> answer;
    std::string want;
  };
  // Protection being off and a push already running are ordinary states, so they get a plain note.
  // Another failure gets the warning sign and the error's own text.
  for (const auto& c : std::vector<Case>{
           {partly,
            "• pushed the new lists to 2 of 3 servers; qv retries the rest every 10 minutes (qv fleet "
            "status)\n"},
           {all, "• pushed the new lists to 1 of 1 servers\n"},
           {HTTP(409, "fleet_not_protected"),
            "• qv protection is off on this machine, so the new lists were not pushed yet (they only travel "
            "through the tunnel); qv pushes them once protection is back on\n"},
           {HTTP(409, "fleet_issue_busy"),
            "• qv is already pushing the fleet's lists; this change goes out with the next push (qv fleet "
            "status)\n"},
           {HTTP(500, "fleet_failed"),
            "⚠ the new lists were not pushed: guardian said no\n  qv retries every 10 minutes; qv fleet "
            "status "
            "shows where they stand\n"},
       }) {
    Answering client;
    client.answer = c.answer;
    std::ostringstream out;
    FleetIssueAndSay(base::Context::Background(), client, out);
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(client.action, "issue");
    EXPECT_TRUE(client.deadlineSet);
  }
}

}  // namespace
}  // namespace qv::cli
