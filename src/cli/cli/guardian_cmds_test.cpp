// The wording of the rule, settings and server-list commands: renderers and failure texts
// from literal answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "cli/cli/guardian_requests.h"

namespace qv::cli {
namespace {

namespace api = guardianapi;

// Sets the selected server (a) apart from the running one (b), so the two marks fall on different
// rows and the mismatch warning appears. Measured stays false, which is why the latency note is
// expected even though two entries carry probe results.
TEST(ServerList, MismatchHeadingMarksAndMetrics) {
  ServerListView v;
  v.Asked = true;
  v.Current = "a";
  v.Running = "b";
  api::ServerEntry a, b, c;
  a.Name = "a";
  a.Host = "192.0.2.1";
  a.Current = true;
  // The three entries cover the probe cases: a answered in 38 ms, b has no probe and shows no
  // latency at all, and c was probed without success and reads "unreachable".
  a.Probe = api::ProbeReport{true, true, 38, "", ""};
  a.PeakBPS = 2500000;
  a.PeakAgeSeconds = 3 * 3600;
  b.Name = "b";
  b.Host = "192.0.2.2";
  // 1500 bytes per second is expected as "2 kB/s", rounded to a whole number, while a's 2500000
  // keeps one decimal as "2.5 MB/s". The 90 second age is left out of b's row, whereas a's 10800
  // seconds appear as "3h ago".
  b.PeakBPS = 1500;
  b.PeakAgeSeconds = 90;
  c.Name = "c";
  c.Probe = api::ProbeReport{true, false, 0, "", ""};
  v.Entries = {a, b, c};
  EXPECT_EQ(
      RenderServerList(v),
      "Configured servers (● = traffic leaves here right now, ○ = selected in the config):\n"
      " ○ a                    192.0.2.1                   38 ms   peak 2.5 MB/s · 3h ago\n"
      " ● b                    192.0.2.2                   peak 2 kB/s\n"
      "   c                    (no host could be parsed out of the link)unreachable\n"
      "\n⚠ The config selects a, while your traffic is leaving through b right now.\n"
      "  The most common reason is that the last switch only wrote the config and never switched over; to "
      "actually use a:\n    qv down\n    qv up\n"
      "\nLatency was not measured (that sends packets outside the tunnel, so it only happens when you ask): "
      "qv "
      "server list --test\n"
      "\nTo switch: qv server use <name>\n");
  // Ages are cut down to one whole unit: 3540 seconds are 59 minutes, and 25 hours count as 1 day
  // with the odd hour dropped.
  EXPECT_EQ(HumanAge(59 * 60), "59m ago");
  EXPECT_EQ(HumanAge(25 * 3600), "1d ago");
  EXPECT_EQ(ServerMetrics(api::ServerEntry{}), "");
}

// Covers the two views without entries. With Asked false and no Single, neither source could be
// read and the text names ConfigPath; with Single set, the one server is shown along with how to
// start a list.
TEST(ServerList, WithoutAList) {
  ServerListView v;
  v.ConfigPath = "/x/config.yaml";
  EXPECT_EQ(
      RenderServerList(v),
      "The server list could not be read: the qv Guardian is not answering, and /x/config.yaml could not be "
      "read either.\nWhere qv runs as `qv run` without the Guardian, servers are changed by editing the "
      "config "
      "it was started with (-c) and restarting it.\n");
  api::ServerEntry one;
  one.Host = "203.0.113.5";
  one.UDPHost = "203.0.113.6";
  v.Single = one;
  v.Asked = true;
  EXPECT_EQ(
      RenderServerList(v),
      "One server, not a list yet (the config was written by qv setup):\n ● 203.0.113.5  UDP→203.0.113.6\n"
      "\nTo add a backup server (your traffic stays where it is; the current one becomes the first entry of "
      "the "
      "list):\n  qv server add '<qv:// link>' --name <name>\nthen switch to it whenever you choose: qv "
      "server "
      "use <name>\n");
}

TEST(ServerUse, OutcomeSentences) {
  EXPECT_EQ(SwitchOutcomeMessage("b", "", false, "servers_hot_switch_failed"),
            "✓ Saved b as your server, but qv could not tell whether the running tunnel switched (it is not "
            "running, "
            "or it did not answer). Check qv status; it takes effect the next time protection starts.\n");
  EXPECT_EQ(SwitchOutcomeMessage("b", "h", true, ""),
            "✓ Switched to b (h) and confirmed — your traffic now leaves through it.\n");
  // Here applied is false although the traffic has already moved, so the sentence has to follow
  // the outcome code and not the flag alone.
  EXPECT_EQ(SwitchOutcomeMessage("b", "h", false, "commit_failed"),
            "⚠ Your traffic already leaves from b (h), but qv could not confirm the switch, so a safety "
            "timer may put "
            "it back on the previous server. To make it stick: qv down && qv up\n");
}

struct MovedAdder : ServerAdder {
  base::Result<api::ServerListResponse> AddServerList(const base::Context&, const std::string&,
                                                      const std::string&, const std::string&) const override {
    api::ServerListResponse r;
    // The two spellings differ only in case, and the expected output still has the switch
    // attempted, so that difference must not prevent it.
    r.Added = "home";
    r.Current = "Home";
    r.Moved = true;
    return r;
  }
  base::Result<api::ServerSwitchResponse> SwitchServer(const base::Context&,
                                                       const std::string& name) const override {
    return api::ServerSwitchResponse{name, "192.0.2.99", false, "rolled_back"};
  }
};

TEST(ServerAdd, MovedCurrentServerThatDidNotSwitch) {
  std::ostringstream out;
  // No error is expected even though the switch failed: the new address was saved, and the printed
  // text tells the user how to reach it.
  EXPECT_FALSE(AddServerThroughGuardian(base::Context::Background(), MovedAdder{}, "", "l", "", out));
  EXPECT_EQ(
      out.str(),
      "✓ home has a new address (same keys); moving your traffic to it…\n"
      "! home's new address is saved, but the running tunnel did not move to it (rolled_back); reconnect to "
      "use it: qv down && qv up\n");
}

TEST(GuardianFailures, InWords) {
  auto http = [](int status, std::string code, std::string detail = "") {
    api::FailureBody b;
    b.Code = std::move(code);
    b.Error = std::move(detail);
    return base::MakeError<api::HTTPError>("guardian said no", status, b);
  };
  // The cases go from status to code to fallback: a 404 without a code means an older Guardian, a
  // known code gets its own sentence, and an unknown code on a 500 leaves the message unchanged.
  EXPECT_EQ(SettingsRequestError(http(404, "")).Message(),
            "the running qv Guardian is older than this command; update qv first: qv update");
  EXPECT_EQ(SettingsRequestError(http(409, "servers_name_exists")).Message(),
            "a server with that name is already in your list; pick another name");
  EXPECT_EQ(SettingsRequestError(http(500, "other")).Message(), "guardian said no");
  EXPECT_EQ(SettingsChangeError(http(400, "settings_invalid", "there is no egress named \"x\"")).Message(),
            "nothing was changed: there is no egress named \"x\"");
}

// Surrounding blanks and letter case are ignored, but the whole word must match, so "yep" is a no.
// An empty line and an immediate end of input are also a no, not an error.
TEST(Confirm, Answers) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {{" Yes \n", true}, {"y", true}, {"yep\n", false}, {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    // fmemopen may refuse a buffer of size zero, so the empty input uses an empty temporary file,
    // which gives end of file on the first read.
    FILE* in =
        c.input.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    std::ostringstream out;
    auto r = ConfirmPrompt(in, true, out, "Go?");
    std::fclose(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.yes) << c.input;
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the prompt.
    EXPECT_EQ(out.str().rfind("Go? [y/N] ", 0), 0u);
  }
  // When not interactive, the question is written without the "[y/N]" hint and the result is
  // ErrNonInteractive, which callers can tell apart from a plain no.
  std::ostringstream out;
  auto r = ConfirmPrompt(stdin, false, out, "Go?");
  EXPECT_TRUE(base::Is(r.error(), ErrNonInteractive));
  EXPECT_EQ(out.str(), "Go?\n");
}

}  // namespace
}  // namespace qv::cli
