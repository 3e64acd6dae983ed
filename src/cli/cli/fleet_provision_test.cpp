// The fleet's credential hand-over without a network: the probe and the batches over scripted
// sessions, and the runners' loops over a scripted Guardian.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/cli/fleet_provision.h"
#include "guardian/guardianapi/client.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using guardianapi::FleetCredential;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;

// The uuid of the one credential that TwoServers::view hands out for Ann.
const std::string kU1 = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kU2 = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// ---- the probe and the hand-over ----

// A server that answers each command from a script and records what it was sent.
struct Scripted : deploy::Session {
  // Must be set before the first Run, because calling an empty std::function throws. It gets the
  // command and its stdin, with a missing stdin passed as an empty string.
  std::function<deploy::Output(const std::string&, const std::string&)> answer;
  std::vector<std::pair<std::string, std::string>> sent;
  deploy::Output Run(const std::string& cmd, const std::optional<std::string>& in, bool) override {
    // Recorded before the answer is made, so a call that is scripted to fail still counts in the
    // tests' call totals.
    sent.emplace_back(cmd, in.value_or(""));
    return answer(cmd, in.value_or(""));
  }
};

// Each row scripts the output and error of a single probe. Checked are the uid line, the sudo
// marker and the answer to "{}", in rows that each break one of them. A login that is not root
// passes only when sudo asks nothing.
TEST(FleetProbe, LoginsAndRefusals) {
  // The probe sends "{}", which holds no uuid, so a server that knows the command refuses with
  // this text. That refusal is what proves the command exists; "not found" or "No help topic" in
  // its place means the qv there is too old or absent. One row puts a log timestamp before it, so
  // it has to be searched for, not compared with the whole line.
  const std::string known = "missing or invalid uuid";
  struct Case {
    std::string out;
    base::Error err;
    std::string want;  // the error, or "sudo"/"root" on success
  } cases[] = {
      {"0\nqv-fleet-sudo=ok\n" + known, {}, "root"},
      {"1000\nqv-fleet-sudo=ok\n2026/12/27 10:00:00 " + known, {}, "sudo"},
      {"1000\nqv-fleet-sudo=no\n" + known,
       {},
       "vps1: the ssh login is not root and sudo there asks for a password (the member's credential goes in "
       "on "
       "stdin, so sudo has nowhere to read one); use a root login (--ssh root@host) or allow passwordless "
       "sudo "
       "for that user; nothing was changed on it"},
      {"0\nqv-fleet-sudo=ok\nsh: 1: /usr/local/bin/qv: not found",
       {},
       "vps1: its qv is too old for fleets (or qv is not installed there) — log in to that server and update "
       "its "
       "qv as root (qv update) first; nothing was changed on it"},
      {"0\nqv-fleet-sudo=ok\nNo help topic for 'fleet-member'",
       {},
       "vps1: its qv is too old for fleets (or qv is not installed there) — log in to that server and update "
       "its "
       "qv as root (qv update) first; nothing was changed on it"},
      {"", base::New("exit status 255"), "could not reach vps1 over ssh: exit status 255"},
      {"\n", {}, "vps1: the remote host reported no uid (id -u printed nothing)"},
      {"root\n" + known,
       {},
       "vps1: the remote id -u did not print something that looks like a uid: \"root\""},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Scripted>();
    // Capturing by reference is fine here, since the probe runs within the same turn of the loop
    // as c.
    s->answer = [&](const std::string&, const std::string&) { return deploy::Output{c.out, c.err}; };
    auto r = ProbeFleetServer("vps1", s);
    // The probe must settle everything in one ssh call, failures included.
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(s->sent[0].first, kFleetProbeCommand);
    if (c.want == "root" || c.want == "sudo") {
      ASSERT_TRUE(r.ok()) << c.out << ": " << r.error().Message();
      // Sudo must be false for uid 0 even though the marker says ok there: root runs the command
      // directly.
      EXPECT_EQ(r->Sudo, c.want == "sudo");
    } else {
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Makes n credentials whose uuids differ only in their first eight digits, which hold the index:
// creds(2) ends with 00000001-0000-4000-8000-000000000000. The same n gives the same list again,
// so a test can call it once to send and once to compare.
std::vector<FleetCredential> creds(size_t n) {
  std::vector<FleetCredential> v;
  for (size_t i = 0; i < n; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08zu-0000-4000-8000-000000000000", i);
    v.push_back({"m", "", id, std::string(32, 'p')});
  }
  return v;
}

TEST(FleetHandOver, BatchesStayUnderTheCapAndKeepTheOrder) {
  // In the form used for a single hand-over a credential takes 97 bytes, so 1500 of them come to
  // about 145 kB, enough to need more than one batch.
  auto all = creds(1500);
  auto batches = FleetRemote::Batches(all);
  ASSERT_GT(batches.size(), 1u);
  size_t total = 0;
  std::vector<std::string> seen;
  for (const auto& b : batches) {
    EXPECT_LE(b.Line.size(), srvshare::kFleetMemberInputMax);
    // Read back with the parser from srvshare, so the batch is checked as input a server can parse
    // and not just as text of the right size.
    auto parsed = srvshare::ParseFleetMemberInput(b.Line);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->Creds.size(), b.Count);
    for (const auto& c : parsed->Creds) seen.push_back(c.UUID);
    total += b.Count;
  }
  EXPECT_EQ(total, all.size());
  // Compares position by position, which catches a credential that moved between batches as well
  // as one sent twice.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(seen[i], all[i].UUID);

  // Through a session: one call a batch, under sudo, with the refusals joined to the answer.
  auto s = std::make_shared<Scripted>();
  // Answers with the number of credentials in the line. Counting '{' works because each credential
  // is one flat object and the test values hold no braces. The line before the count stands for
  // other output that Members has to skip.
  s->answer = [](const std::string&, const std::string& in) {
    return deploy::Output{
        "✓ Rule sync is on\nmembers added " + std::to_string(std::count(in.begin(), in.end(), '{')), {}};
  };
  FleetRemote r{"vps1", s, true};
  // An Error that converts to false means success.
  ASSERT_FALSE(r.Members(true, all));
  ASSERT_EQ(s->sent.size(), batches.size());
  // The -n makes sudo fail instead of asking for a password, which it could not read because stdin
  // carries the credentials.
  EXPECT_EQ(s->sent[0].first, "sudo -n /usr/local/bin/qv server fleet-member add --stdin 2>&1");
}

// Covers how Members reads an answer. The word it waits for may follow other lines, and control
// characters and newlines are dropped from quoted output so that it cannot draw a status line of
// its own. An old server is known by a refusal that asks for one object only; the refusal that
// also mentions an array comes from a server that has batches, so it is final and nothing is
// retried.
TEST(FleetHandOver, AnswersOfTheServer) {
  struct Case {
    const char* name;
    std::vector<deploy::Output> answers;  // one per call, in order
    size_t creds;
    bool add;
    std::string err;
    size_t calls;
  } cases[] = {
      {"one credential, lines before the word", {{"note\nmember added", {}}}, 1, true, "", 1},
      {"one credential, an unexpected answer",
       {{"ok", {}}},
       1,
       false,
       "the server answered something unexpected: \"ok\"",
       1},
      {"a failure with output",
       {{"2026/12/27 10:00:00 missing or invalid uuid", base::New("exit status 1")}},
       1,
       true,
       "exit status 1: 2026/12/27 10:00:00 missing or invalid uuid",
       1},
      {"a failure whose output would steer the terminal",
       {{"\x1b]0;owned\x07"
         "bad\n\u2713 vps9 now accepts ann",
         base::New("exit status 1")}},
       1,
       true,
       "exit status 1: ]0;ownedbad\u2713 vps9 now accepts ann",
       1},
      {"a failure without output", {{"", base::New("exit status 255")}}, 2, false, "exit status 255", 1},
      {"an old server: one by one",
       {{R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})", base::New("exit status 1")},
        {"member removed", {}},
        {"member already absent", {}}},
       2,
       false,
       "",
       3},
      {"an old server: the first one fails, the second is not tried",
       {{R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})", base::New("exit status 1")},
        {"", base::New("exit status 1")}},
       2,
       true,
       "exit status 1",
       2},
      {"a batch the server refuses",
       {{R"(stdin must be one line of JSON: an object {"uuid":...} or a non-empty array of them)",
         base::New("exit status 1")}},
       2,
       true,
       R"(exit status 1: stdin must be one line of JSON: an object {"uuid":...} or a non-empty array of them)",
       1},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Scripted>();
    size_t i = 0;
    s->answer = [&](const std::string&, const std::string&) {
      // A call beyond the script gets an error of its own, so one attempt too many shows up in
      // both the message and the call count.
      return i < c.answers.size() ? c.answers[i++] : deploy::Output{"", base::New("too many calls")};
    };
    FleetRemote r{"vps1", s, false};
    base::Error e = r.Members(c.add, creds(c.creds));
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.name;
    EXPECT_EQ(s->sent.size(), c.calls) << c.name;
    // Starts at 1 because call 0 is the first attempt, and only the fallback for old servers makes
    // more. With two credentials the calls are the batch, then creds[0], then creds[1], hence the
    // k - 1 below.
    for (size_t k = 1; k < s->sent.size(); ++k) {
      // The one-by-one commands carry no "2>&1", unlike the batch command checked in the test
      // above.
      EXPECT_EQ(s->sent[k].first,
                std::string("/usr/local/bin/qv server fleet-member ") + (c.add ? "add" : "rm") + " --stdin")
          << c.name;
      EXPECT_EQ(s->sent[k].second, "{\"uuid\":\"" + creds(c.creds)[k - 1].UUID + "\",\"hy2_password\":\"" +
                                       std::string(32, 'p') + "\"}\n")
          << c.name;
    }
  }
}

// ---- the runners over a scripted Guardian ----

base::Error refused(const std::string& code) {
  // The code sits in the failure body, where the runners can tell one refusal from another without
  // reading the message.
  return base::MakeError<guardianapi::HTTPError>("refused " + code, 409,
                                                 guardianapi::FailureBody{"no", code, "", ""});
}

struct Guardian : FleetClient {
  std::function<base::Result<FleetResponse>(const FleetRequest&)> answer;
  std::vector<FleetRequest> asked;
  base::Result<FleetResponse> Fleet(const base::Context&, const FleetRequest& q) override {
    // Kept before any answer, so refused "issue" requests are listed too.
    asked.push_back(q);
    // Decided ahead of the script, so every runner test sees a machine with protection off and no
    // script needs a case for "issue".
    if (q.Action == "issue") return refused("fleet_not_protected");
    return answer(q);
  }
};

// Two servers: "up" takes everything, "down" cannot be reached.
struct TwoServers {
  Guardian g;
  std::ostringstream out;
  FleetAdminDeps d;
  // The deps point at this object's own g and out, so a TwoServers has to stay where it was built
  // and must not be copied.
  TwoServers() {
    d.Client = &g;
    d.Out = &out;
    d.QR = srvshare::QREncode;
    d.Dial = [](const std::string& target) -> std::shared_ptr<deploy::Session> {
      auto s = std::make_shared<Scripted>();
      bool up = target == "root@up";
      // Takes up by value because the session outlives the Dial call that made it.
      s->answer = [up](const std::string& cmd, const std::string&) -> deploy::Output {
        if (!up) return {"", base::New("exit status 255")};
        // Has to come before the " add " test: the probe command contains "fleet-member add
        // --stdin" itself and would otherwise be answered with "member added".
        if (cmd == kFleetProbeCommand) return {"0\nqv-fleet-sudo=ok\nmissing or invalid uuid", {}};
        // The singular answers are enough, as view() holds a single credential and each hand-over
        // therefore carries one.
        return {base::Contains(cmd, " add ") ? "member added" : "member removed", {}};
      };
      return s;
    };
  }
  // The Guardian's state as the runners see it; ready lists the ids of the servers recorded as
  // holding Ann's credential, so {"s1"} means up has it and down does not.
  static FleetResponse view(std::vector<std::string> ready) {
    FleetResponse r;
    r.Initialized = true;
    r.Servers = {{"s1", "up", "root@up", false, ""}, {"s2", "down", "root@down", false, ""}};
    r.Members = {{"Ann", ready, false, {}}};
    r.Creds = {{"Ann", "", kU1, "pw"}};
    return r;
  }
};

TEST(FleetRunners, MemberAddWithOneServerDown) {
  TwoServers w;
  // Tells the first member_add from the later ones. The first shows no server ready, and from the
  // second on s1 is ready and the code is there, as after a round of hand-overs.
  int adds = 0;
  w.g.answer = [&](const FleetRequest& q) -> base::Result<FleetResponse> {
    if (q.Action == "member_add") {
      auto r = TwoServers::view(adds++ ? std::vector<std::string>{"s1"} : std::vector<std::string>{});
      if (adds > 1) r.Code = "qv://CODE";
      return r;
    }
    return TwoServers::view({"s1"});
  };
  // The name is typed in lower case while the Guardian stores "Ann". The lookup has to ignore
  // case, and the messages keep the spelling that was typed.
  base::Error e = RunFleetMemberAdd({}, w.d, "ann", "link", false);
  // A server that cannot be reached is reported in the output and does not fail the command.
  ASSERT_FALSE(e) << e.Message();
  std::string out = w.out.str();
  EXPECT_TRUE(
      base::Contains(out, "✓ up now accepts ann\n✗ down: could not reach down over ssh: exit status 255\n"))
      << out;
  EXPECT_TRUE(base::Contains(out, "• qv protection is off on this machine")) << out;
  EXPECT_TRUE(base::Contains(out, "qv://CODE\n⚠ The above is ann's enrollment code")) << out;
  EXPECT_TRUE(
      base::Contains(out,
                     "1 server(s) above do not accept ann yet; run the same command again once they are "
                     "fixed (the code stays the same)\n"))
      << out;
  // Only the server that took it was recorded.
  int readies = 0;
  for (const auto& q : w.g.asked) readies += q.Action == "member_ready" && q.ServerID == "s1";
  EXPECT_EQ(readies, 1);

  // A bad --format is refused before anything is asked.
  TwoServers w2;
  e = RunFleetMemberAdd({}, w2.d, "ann", "qr", false);
  EXPECT_EQ(e.Message(), "--format only accepts link (the code as text); leave it off for a QR code");
  EXPECT_TRUE(w2.g.asked.empty());
}

TEST(FleetRunners, MemberRmOnAServerThatNeverHeldIt) {
  TwoServers w;
  // Every action gets the same view, with Ann recorded on s1 only. So the failure on down is
  // explained by a note and does not hold back the final "revoked" line.
  w.g.answer = [](const FleetRequest&) -> base::Result<FleetResponse> { return TwoServers::view({"s1"}); };
  base::Error e = RunFleetMemberRm({}, w.d, "ann");
  ASSERT_FALSE(e) << e.Message();
  std::string out = w.out.str();
  EXPECT_TRUE(base::Contains(out,
                             "✓ up no longer accepts ann\n✗ down: could not reach down over ssh: exit status "
                             "255\n  (qv never recorded ann's credential there)\n"))
      << out;
  EXPECT_TRUE(base::Contains(out, "✓ ann is revoked: every device of theirs is cut off\n")) << out;
}

TEST(FleetRunners, RepairNamesTheServerWithoutALogin) {
  TwoServers w;
  w.g.answer = [](const FleetRequest& q) -> base::Result<FleetResponse> {
    auto r = TwoServers::view({});
    // Takes away the login of down, the second server in view(), so there is no target to dial for
    // it.
    r.Servers[1].SSH = "";
    if (q.Action == "server_add") r.ServerID = q.Name == "up" ? "s1" : "s2";
    return r;
  };
  // Unlike member add, repair answers with an error that names what was left out. The output check
  // below shows that up was still handled in full.
  base::Error e = RunFleetServerRepair({}, w.d);
  EXPECT_EQ(e.Message(),
            "not repaired: down: qv does not know how to log in to it (qv fleet server add down --ssh "
            "<user@host>)");
  EXPECT_TRUE(base::Contains(w.out.str(), "✓ up is part of the fleet\n✓ up now accepts everyone's devices\n"))
      << w.out.str();
}

TEST(FleetDevices, AdminNameAndMissingLogins) {
  EXPECT_EQ(AdminNameFrom({"root", ""}, nullptr), "root");
  FleetAccount ann{"ann", " Ann Example "};
  // The sudo account wins even though root has a full name of its own, and the blanks around the
  // chosen name are trimmed.
  EXPECT_EQ(AdminNameFrom({"root", "Charlie Root"}, &ann), "Ann Example");
  EXPECT_EQ(AdminNameFrom({"", ""}, nullptr), "me");

  TwoServers w;
  w.g.answer = [](const FleetRequest&) -> base::Result<FleetResponse> { return TwoServers::view({}); };
  // A server of the list already in the fleet under another case needs no login; a login given
  // for another spelling does not count.
  auto r =
      RunFleetDeviceAdd({}, w.d, {"UP", "home", "work"}, "bob", "", "Admin", {{"HOME", "root@h"}}, nullptr);
  ASSERT_FALSE(r.ok());
  // The typed error gives the caller the server names as a list, so it can ask for those logins
  // without taking the message apart.
  const auto* need = base::As<FleetNeedsSSHRep>(r.error());
  ASSERT_TRUE(need);
  EXPECT_EQ(need->Servers, (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(r.error().Message(),
            "qv needs to log in to home, work once over ssh to set up devices; run again with --ssh "
            "<server>=<user@host> for each");
  // Only a status was asked, so missing logins are found before the Guardian is told to change
  // anything.
  ASSERT_EQ(w.g.asked.size(), 1u);
  EXPECT_EQ(w.g.asked[0].Action, "status");
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

// The Guardian call's limit by action: a refreshing status waits for a whole pull.
TEST(FleetCallLimits, ByAction) {
  struct Recorder : FleetClient {
    // Stays empty if the call arrives without a limit, which the ASSERT_TRUE below turns into a
    // failure.
    std::optional<base::Context::TimePoint> deadline;
    base::Result<FleetResponse> Fleet(const base::Context& ctx, const FleetRequest&) override {
      deadline = ctx.Deadline();
      return FleetResponse{};
    }
  } c;
  struct Case {
    std::string action;
    bool refresh;
    int seconds;
  } cases[] = {{"status", true, 180},   {"status", false, 30},     {"issue", false, 180},
               {"members", false, 180}, {"member_add", false, 30}, {"join", false, 180}};
  for (const auto& k : cases) {
    FleetRequest q;
    q.Action = k.action;
    q.Refresh = k.refresh;
    auto before = std::chrono::steady_clock::now();
    // The context passed in has no deadline, so the one recorded can only be set by FleetCall.
    ASSERT_TRUE(FleetCall(base::Context(), c, q).ok());
    auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.deadline) << k.action;
    // The limit counts from a moment inside the call, however long the call took.
    EXPECT_GE(*c.deadline, before + std::chrono::seconds(k.seconds)) << k.action << " refresh=" << k.refresh;
    EXPECT_LE(*c.deadline, after + std::chrono::seconds(k.seconds)) << k.action << " refresh=" << k.refresh;
  }
}

}  // namespace
}  // namespace qv::cli
