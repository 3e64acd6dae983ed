// qv fleet join and leave: the runners against a recording client, and the real binary
// against a Guardian socket served here by the real fleet handler with the member's join
// and leave.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "cli/cli/fleet_cmds.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/guardianapi/client.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "model/qvlink/qvlink.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;

// Used for the code's credential and for the server in the JoinCLI config. The device credential
// further down has a different id, so a link shows which of the two went into it.
const std::string kUUID = "11111111-1111-4111-8111-111111111111";

// Manifest entries carry no credential, so the link is built whole and then stripped. The member's
// or the device's own id is put back when the code is turned into links.
std::string bare(const std::string& host, const std::string& pbk) {
  return *fleet::StripCredential("vless://" + kUUID + "@" + host + ":443?security=reality&pbk=" + pbk +
                                 "&sid=01&sni=www.example.com");
}

// A code as an administrator makes it.
struct Code {
  // The private key's text holds the public key from byte 32 on, which is why SignPub below is
  // substr(32).
  std::string signPriv = *base::Ed25519GenerateKey();
  qvlink::Enrollment e;
  fleet::Manifest m;
  Code() {
    m.FleetID = "0123456789abcdef0123456789abcdef";
    m.Member = "ann";
    // beta is the default although it stands second, so choosing the default and choosing the
    // first server give different results. Only beta has a UDP link, which makes the choice
    // visible there too.
    m.Servers = {{"00000000000000a1", "alpha", bare("a.example", "PA"), ""},
                 {"00000000000000b2", "beta", bare("b.example", "PB"),
                  "hysteria2://b.example:8443?sni=www.example.com"}};
    m.Default = "00000000000000b2";
    e.FleetID = m.FleetID;
    e.Admin = "Bob";
    e.SignPub = signPriv.substr(32);
    e.MemberKey = *base::RandomBytes(32);
    e.Member = "ann";
    e.Cred = {kUUID, "pw-shared"};
  }
  // Signs and seals the manifest at the moment of the call, so edits to m or e have to come before
  // it. Changing e.SignPub or e.FleetID alone leaves the code at odds with its own manifest, which
  // the failure cases rely on.
  std::string Text() {
    e.Manifest = *fleet::Seal(signPriv, e.MemberKey, m);
    return *qvlink::EncodeEnrollment(e);
  }
};

base::Error HTTP(int status, const std::string& code) {
  guardianapi::FailureBody b;
  b.Code = code;
  return base::MakeError<guardianapi::HTTPError>("guardian said no", status, b);
}

// Stands in for the Guardian: keeps the requests in the order sent, along with the time each had
// left, and gives the prepared answer to all of them.
struct Recording : FleetClient {
  base::Result<FleetResponse> answer = FleetResponse{};
  std::vector<FleetRequest> sent;
  std::vector<base::Duration> limits;
  base::Result<FleetResponse> Fleet(const base::Context& ctx, const FleetRequest& req) override {
    sent.push_back(req);
    auto d = ctx.Deadline();
    // The time left is measured on arrival, so it is a little below the limit that was set. The
    // tests therefore compare against 170 and 31 seconds and not against exact values. A context
    // without a deadline is recorded as zero.
    limits.push_back(d ? std::chrono::duration_cast<base::Duration>(*d - std::chrono::steady_clock::now())
                       : base::Duration::zero());
    return answer;
  }
};

TEST(FleetJoin, WhatTheJoinAsksSendsAndSays) {
  Code c;
  // The name comes from the code and is shown in the question, so control characters in it must
  // not reach the terminal. The reply below has some of its own, because the success message uses
  // the names from there.
  c.e.Admin = "Bob\n\x1b[31m\u202e";
  const std::string code = c.Text();
  FleetResponse joined;
  joined.Admin = "Bob\x1b";
  joined.Member = "ann\n";
  FleetResponse full = joined;
  full.MemberServers = {"beta", "alpha"};
  full.SwitchOutcome = "rolled_back";
  const base::Error noTerminal = base::New("non-interactive environment; the upgrade cannot be confirmed");
  struct Case {
    std::string name, code;
    bool yes;
    base::Result<bool> answer;
    base::Result<FleetResponse> reply;
    std::string err, out;
    bool sent;
  };
  // In the first three cases nothing may reach the Guardian: the code is unreadable, nobody can be
  // asked, or the answer is no. The question's own error is kept and the --yes hint added behind
  // it. A switch that was rolled back is still a successful join, so it adds a warning and no
  // error.
  for (const auto& t : std::vector<Case>{
           {"not a code", "hello", true, true, joined,
            "that is not a qv fleet enrollment code (it starts with qv:// and comes from qv fleet member "
            "add)",
            "", false},
           {"no terminal", code, false, noTerminal, joined,
            "non-interactive environment; the upgrade cannot be confirmed; to join without being asked: qv "
            "fleet "
            "join '<code>' --yes",
            "", false},
           {"answered no", code, false, false, joined, "not joined; nothing was changed", "", false},
           {"answered yes", code, false, true, joined, "", "✓ joined Bob's qv as ann\n", true},
           {"servers and a switch note", code, true, true, full, "",
            "✓ joined Bob's qv as ann\n  servers in your list from the fleet: beta, alpha\n⚠ the server you "
            "are "
            "using now got your own fleet credential, but switching the running tunnel to it did not take "
            "effect "
            "(rolled_back);\n  qv keeps using your old credential for it until the next fleet update\n",
            true},
           {"another fleet", code, true, true, HTTP(409, "fleet_already_member"),
            "this machine is already in another fleet; leave it first: qv fleet leave", "", true},
       }) {
    Recording client;
    client.answer = t.reply;
    std::vector<std::string> asked;
    // Notes the question and gives the case's answer, which may be an error, as when there is no
    // terminal.
    FleetQuestion ask = [&](const std::string& q) {
      asked.push_back(q);
      return t.answer;
    };
    std::ostringstream out;
    base::Error e = RunFleetJoin(base::Context::Background(), client, t.code, t.yes, ask, out);
    EXPECT_EQ(e ? e.Message() : "", t.err) << t.name;
    EXPECT_EQ(out.str(), t.out) << t.name;
    EXPECT_EQ(client.sent.size(), t.sent ? 1u : 0u) << t.name;
    if (t.sent) {
      EXPECT_EQ(client.sent[0].Action, "join");
      EXPECT_EQ(client.sent[0].Code, t.code);
      // A join gets the long limit, the same bound that a refreshing status has to pass below.
      EXPECT_GT(client.limits[0], std::chrono::seconds(170)) << t.name;
    }
    // With --yes there is nothing to ask. Otherwise the question comes exactly once, and its text
    // shows the cleaning: the newline, the escape and U+202E are gone from the name, while [31m
    // remains as plain letters.
    if (!t.yes && t.code == code) {
      ASSERT_EQ(asked.size(), 1u) << t.name;
      EXPECT_EQ(asked[0],
                "Join Bob[31m's qv as ann? Their servers join your server list and their shared rules apply "
                "on this "
                "machine.");
    }
  }
}

TEST(FleetJoin, LeaveAndTheStatusRefreshLimit) {
  Recording client;
  FleetResponse left;
  left.Admin = "Bob";
  client.answer = left;
  std::ostringstream out;
  ASSERT_FALSE(RunFleetLeave(base::Context::Background(), client, out));
  EXPECT_EQ(
      out.str(),
      "✓ left Bob's qv\n  Your servers stay in your server list (qv server list); the fleet's shared rules "
      "no longer apply.\n");
  // Leaving has to come in under the short limit, unlike a join.
  EXPECT_LT(client.limits[0], std::chrono::seconds(31));
  client.answer = HTTP(409, "fleet_not_a_member");
  EXPECT_EQ(RunFleetLeave(base::Context::Background(), client, out).Message(),
            "this machine is not in a fleet");
  // A refreshing status waits for a whole pull; a plain one does not.
  FleetRequest status;
  status.Action = "status";
  client.answer = FleetResponse{};
  // Drops the entries of the two leave calls, so that index 0 is the plain status and index 1 the
  // refreshing one.
  client.limits.clear();
  ASSERT_TRUE(FleetCall(base::Context::Background(), client, status).ok());
  status.Refresh = true;
  ASSERT_TRUE(FleetCall(base::Context::Background(), client, status).ok());
  EXPECT_LT(client.limits[0], std::chrono::seconds(31));
  EXPECT_GT(client.limits[1], std::chrono::seconds(170));
}

TEST(FleetJoin, TheServerACodeGivesAFreshMachine) {
  struct Case {
    std::string name;
    std::function<void(Code&)> edit;
    std::string err, link, udp, server;
  };
  // The first case gives beta, the default, with pw-shared filled into its UDP link. Without a
  // default it is alpha, which has no UDP link, so that column is empty. A device credential takes
  // the place of the member's in both links. The error cases leave the last columns out, as they
  // are not compared.
  for (const auto& t : std::vector<Case>{
           {"the default server", nullptr, "", "a",
            "hysteria2://pw-shared@b.example:8443?sni=www.example.com", "beta"},
           {"no default: the first", [](Code& c) { c.m.Default.clear(); }, "", "a", "", "alpha"},
           {"a device credential",
            [](Code& c) {
              c.e.Device = "d000000000000001";
              c.e.DeviceCred = qvlink::EnrollCredential{"22222222-2222-4222-8222-222222222222", "pw-device"};
            },
            "", "d", "hysteria2://pw-device@b.example:8443?sni=www.example.com", "beta"},
           {"a damaged key", [](Code& c) { c.e.SignPub.pop_back(); }, "the enrollment code is damaged"},
           {"not signed by its admin", [](Code& c) { c.e.SignPub = base::Ed25519GenerateKey()->substr(32); },
            "the servers in the enrollment code are not signed by its admin"},
           {"another fleet's manifest", [](Code& c) { c.e.FleetID = "ffffffffffffffffffffffffffffffff"; },
            "the servers in the enrollment code are not signed by its admin"},
           {"no server",
            [](Code& c) {
              // The default goes too, so the code is consistent and merely empty. The case after
              // it names a default that is not in the list and gets the same error: there is no
              // falling back to the first server.
              c.m.Servers.clear();
              c.m.Default.clear();
            },
            "the enrollment code has no server in it"},
           {"a default that is not there", [](Code& c) { c.m.Default = "00000000000000ff"; },
            "the enrollment code has no server in it"},
       }) {
    Code c;
    // The edit must come before Text(), which seals what it finds. The first case has no edit, and
    // calling an empty function would throw.
    if (t.edit) t.edit(c);
    std::string text = c.Text();
    auto r = FleetCodeLinks(text);
    if (!t.err.empty()) {
      ASSERT_FALSE(r.ok()) << t.name;
      EXPECT_EQ(r.error().Message(), t.err) << t.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << t.name << ": " << r.error().Message();
    // The letter in the case's link column names the credential expected in the link: d for the
    // device's, a for the member's.
    std::string uuid = t.link == "d" ? "22222222-2222-4222-8222-222222222222" : kUUID;
    // rfind with position 0 tests only the start of the link, so the id must follow the scheme
    // directly.
    EXPECT_EQ(r->Link.rfind("vless://" + uuid + "@", 0), 0u) << t.name << " " << r->Link;
    EXPECT_EQ(r->UDP, t.udp) << t.name;
    EXPECT_EQ(r->Name, t.server) << t.name;
  }
}

// Checks the order of setup, turning on and joining on a machine without qv, and that a failure
// stops the rest. The three steps are replaced by callbacks that write themselves into ran, so no
// real command runs.
TEST(FleetJoin, AFreshMachineIsSetUpTurnedOnAndJoined) {
  Code c;
  c.e.Admin = "Bob\u202e";
  c.m.Servers[1].Name = "beta";
  struct Case {
    std::string name;
    bool udp;
    int failAt;  // 0 none, 1 setup, 2 up, 3 join
    std::string err;
  };
  // Each message tells the user how far things got and what to do next, so it differs with the
  // step that failed, although the cause is "no disk" in all three.
  for (const auto& t : std::vector<Case>{
           {"with a udp link", true, 0, ""},
           {"without one", false, 0, ""},
           {"setup fails", true, 1, "setting up qv did not finish: no disk"},
           {"up fails", true, 2,
            "qv is set up, but protection did not turn on: no disk; turn it on with qv up, then run this "
            "command "
            "again"},
           {"join fails", true, 3,
            "qv is set up and protecting this machine, but joining did not finish: no disk; run this command "
            "again"},
       }) {
    // A copy for each case, so that clearing the UDP link in one doesn't carry over to the next.
    // The signing key is copied with it, so the changed manifest is still signed properly.
    Code code = c;
    if (!t.udp) code.m.Servers[1].UDP.clear();
    std::string text = code.Text();
    std::vector<std::vector<std::string>> ran;
    // Counted across the three callbacks. With failAt 2, setup makes it 1 and passes, turning on
    // makes it 2 and fails, and joining is not reached. A failAt of 0 never matches, because the
    // count is raised before it is compared.
    int steps = 0;
    FreshJoinDeps deps;
    deps.RunCommand = [&](const std::vector<std::string>& args) -> base::Error {
      ran.push_back(args);
      return ++steps == t.failAt ? base::New("no disk") : base::Error{};
    };
    deps.TurnOn = [&](const base::Context&) -> base::Error {
      ran.push_back({"up"});
      return ++steps == t.failAt ? base::New("no disk") : base::Error{};
    };
    deps.Join = [&](const base::Context&) -> base::Error {
      ran.push_back({"join"});
      return ++steps == t.failAt ? base::New("no disk") : base::Error{};
    };
    std::ostringstream out;
    base::Error e = JoinFreshMachine(base::Context::Background(), text, true, nullptr, out, deps);
    EXPECT_EQ(e ? e.Message() : "", t.err) << t.name;
    ASSERT_FALSE(ran.empty()) << t.name;
    auto server = FleetCodeLinks(text);
    std::vector<std::string> setup = {"setup"};
    // The UDP option has to stand before the server's link, and it must be absent altogether when
    // the server has no UDP link.
    if (t.udp) setup.insert(setup.end(), {"--udp", qvlink::Encode(server->UDP)});
    setup.push_back(qvlink::Encode(server->Link));
    EXPECT_EQ(ran[0], setup) << t.name;
    // The failing step is recorded too, so the number of entries equals failAt, or 3 when nothing
    // fails.
    EXPECT_EQ(ran.size(), static_cast<size_t>(t.failAt ? t.failAt : 3)) << t.name;
    // Printed before setup runs, so it is there in the failing cases as well. The admin's name
    // appears without its U+202E.
    EXPECT_EQ(out.str().rfind("Setting up qv with Bob's server beta…\n", 0), 0u) << t.name << out.str();
    if (!t.failAt)
      EXPECT_NE(out.str().find("✓ this device shows up on the admin's Devices page within a few minutes\n"),
                std::string::npos);
  }
  // A damaged code stops before the question and before anything runs.
  Code bad = c;
  // The key is down to 31 bytes, yet the code can still be encoded, so the damage has to be
  // noticed when it is read.
  bad.e.MemberKey.pop_back();
  bad.e.Manifest = "x";
  // Has no callbacks set, as none of the steps may be reached.
  FreshJoinDeps none;
  bool asked = false;
  FleetQuestion ask = [&](const std::string&) -> base::Result<bool> {
    asked = true;
    return true;
  };
  std::ostringstream out;
  EXPECT_EQ(
      JoinFreshMachine(base::Context::Background(), *qvlink::EncodeEnrollment(bad.e), false, ask, out, none)
          .Message(),
      "the enrollment code is damaged");
  EXPECT_FALSE(asked);
  // The hint differs from the one RunFleetJoin gives for a bad code: here it points to the admin's
  // Devices page and not to qv fleet member add.
  EXPECT_EQ(JoinFreshMachine(base::Context::Background(), "nope", false, ask, out, none).Message(),
            "that is not a qv fleet enrollment code (it starts with qv:// and comes from the admin's Devices "
            "page)");
  // Both refusals wrote to the same stream, so this shows that neither printed anything before
  // giving up.
  EXPECT_EQ(out.str(), "");
}

// ---- through the binary ----

// The binary's run: its exit status, and its output and errors in the order written.
using Ran = qv::testing::ProgramResult;

// Runs the real binary against a Guardian served in this process, on a machine that already has a
// config with one server of its own. The binary finds the socket under root_, and the handler
// works on cfg_ with the member's real join and leave, so a test can check the command's words and
// the state file it leaves. A test that wants a machine without qv removes cfg_ after SetUp.
class JoinCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-fleetjoin-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::path qvdir = root_ / "C" / "ProgramData" / "qv";
    fs::create_directories(qvdir);
    cfg_ = (qvdir / "config.yaml").string();
    // The link must be a complete one, since joining adds the fleet's servers to this list. That
    // the file exists at all is what sets this machine apart from a fresh one.
    std::ofstream(cfg_) << "servers:\n  - name: mine\n    link: \"vless://" << kUUID
                        << "@h.example:443?security=reality&pbk=PH&sid=01&sni=www.example.com\"\n";
    localapi::LocalAPIOptions o;
    o.OwnerUID = localapi::kOwnerUID;
    o.ConfigPath = cfg_;
    o.Fleet = [this](localapi::Request& r) {
      fleetadmin::HandlerDeps d;
      d.OwnerUID = localapi::kOwnerUID;
      d.ConfigPath = cfg_;
      // Both callbacks work on the same config path, so a leave finds the membership that an
      // earlier join wrote. They run in the test's own process and not in the binary.
      d.Join = [this](const FleetRequest& req) { return fleetmember::Join(cfg_, {}, req); };
      d.Leave = [this] { return fleetmember::Leave(cfg_, {}); };
      return fleetadmin::ServeFleet(r, d);
    };
    api_ = std::make_unique<localapi::LocalAPI>(localapi::Controllers{&m_}, o);
    localapi::ServerOptions so;
    so.Handler = [this](localapi::Request& r) { return api_->Serve(r); };
    // Whoever connects is taken for the owner, so join and leave don't depend on the account that
    // runs the tests.
    so.Identify = [](int) { return localapi::PeerCredentials{localapi::kOwnerUID, true, 0}; };
    server_ = std::make_unique<localapi::Server>(so);
    ASSERT_FALSE(server_->Start(testpeers::ListenUnix((qvdir / "guardian.sock").string())));
  }
  void TearDown() override {
    // The server's handler uses api_, so the server has to be gone before api_ is.
    server_.reset();
    api_.reset();
    fs::remove_all(root_);
  }
  // Gives no input and no terminal, so a command that needs a yes has to fail with an error
  // instead of waiting.
  Ran Qv(std::vector<std::string> args) {
    args.insert(args.begin(), QV_EXE);
    qv::testing::ProgramOptions o;
    o.env["QV_PLATFORM_ROOT"] = root_.string();
    o.errorsToOutput = true;
    return qv::testing::RunProgram(args, o);
  }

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

// Goes from not joined to joined and back on one config, so the order of the steps matters.
TEST_F(JoinCLI, JoinAndLeaveThroughTheBinary) {
  Code c;
  const std::string code = c.Text();
  // Without a terminal and without --yes nothing is sent.
  Ran r = Qv({"fleet", "join", code});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("; to join without being asked: qv fleet join '<code>' --yes"), std::string::npos)
      << r.out;
  // The member state file stands for the membership: it must be absent after the refusal here and
  // again after leaving.
  EXPECT_FALSE(fs::exists(fleetstate::MemberStatePath(cfg_)));
  // The flag is accepted on both sides of the code. The second round joins while already a member
  // of the same fleet, and that must succeed with the same output.
  for (const auto& args : std::vector<std::vector<std::string>>{{"fleet", "join", code, "--yes"},
                                                                {"fleet", "join", "--yes", code}}) {
    r = Qv(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("✓ joined Bob's qv as ann\n  servers in your list from the fleet: beta, alpha\n"),
              std::string::npos)
        << r.out;
  }
  // The extra word is refused with the usage line even though --yes is given and the code is good.
  // The machine is still a member at this point, which the leave below needs.
  r = Qv({"fleet", "join", code, "extra", "--yes"});
  EXPECT_NE(r.out.find("usage: qv fleet join '<enrollment code>' [--yes]"), std::string::npos) << r.out;
  r = Qv({"fleet", "leave"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("✓ left Bob's qv\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(fleetstate::MemberStatePath(cfg_)));
  // The second leave finds no membership and says so.
  r = Qv({"fleet", "leave"});
  EXPECT_NE(r.out.find("this machine is not in a fleet"), std::string::npos) << r.out;
}

TEST_F(JoinCLI, AMachineWithoutConfigTakesTheFreshRoad) {
  // Without the config the same command takes the path that sets qv up first. The texts expected
  // below belong to that path: they speak of the Devices page and say "add --yes".
  fs::remove(cfg_);
  Code c;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The first case fails on the code although --yes is given. The second has a good code, but
  // there is no terminal to ask on and no --yes.
  for (const auto& t : std::vector<Case>{
           {{"fleet", "join", "qv://nonsense", "--yes"},
            "that is not a qv fleet enrollment code (it starts with qv:// and comes from the admin's Devices "
            "page)"},
           {{"fleet", "join", c.Text()}, "; to join without being asked: add --yes"},
       }) {
    Ran r = Qv(t.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(t.want), std::string::npos) << r.out;
    // Setup announces itself with this line, so its absence, together with the missing config,
    // shows that the refusal came before anything was started.
    EXPECT_EQ(r.out.find("Setting up qv"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(cfg_));
  }
}

}  // namespace
}  // namespace qv::cli
