// The MCP server's protocol, catalogue and checks with scripted operations; the live
// operations' tables; the child runner against stand-in executables.
#include "cli/mcp/mcp.h"
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "guardian/guardianapi/client.h"

namespace qv::mcp {
namespace {

using namespace std::chrono_literals;

// Answers every operation with a fixed record and counts the calls.
class scriptedOps : public Ops {
 public:
  // Atomic because ServeOn runs calls concurrently. Tests compare it before and after a request to
  // tell whether the request reached the operations at all.
  std::atomic<int> calls{0};
  // Zero answers at once. Otherwise it is the full wait of a call, or just the upper limit of the
  // wait when together is set.
  std::chrono::milliseconds slow{0};
  // Calls running now, and the most that ran at once. With together set, a slow call ends as
  // soon as that many run at once.
  std::atomic<int> running{0}, most{0}, together{0};
  // Once set, every operation returns it after counting and waiting, so a failing call still shows
  // up in calls. Empty means success.
  base::Error fail;
  // Shared by the operations that answer with a command run. The server checks outputs against the
  // tool's record, so this has to keep a shape those records accept.
  base::Json cmd = {{"ok", true}, {"command", {"qv", "x"}}};

  // Every scripted operation passes through here: it counts the call, updates the high-water mark,
  // waits as configured, then returns fail or the given record.
  base::Result<base::Json> answer(const base::Context& ctx, base::Json j) {
    ++calls;
    int now = ++running;
    // Raises most to now without a lock. A failed exchange reloads m, so with now at 3 and another
    // thread storing 2 first, the loop retries from 2 and stores 3; had that thread stored 3 or
    // more, the loop would simply end.
    for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
    }
    // Waits on most, not on running: most never falls, so once the target is reached all waiting
    // calls leave, even if one of them has already finished. The 5ms step also lets an ended
    // context break the wait.
    if (together) {
      auto end = std::chrono::steady_clock::now() + slow;
      while (most < together && std::chrono::steady_clock::now() < end && ctx.WaitFor(5ms)) {
      }
    } else if (slow.count()) {
      ctx.WaitFor(slow);
    }
    // Comes before both returns, so a failing call is not left counted as running.
    --running;
    if (fail) return fail;
    return j;
  }
  base::Result<base::Json> ApplyPolicy(const base::Context& c, const base::Json&) override {
    return answer(c, {{"changed", true}, {"state", "reloaded"}});
  }
  base::Result<base::Json> Apps(const base::Context& c, const base::Json&) override { return answer(c, cmd); }
  base::Result<base::Json> Capabilities(const base::Context& c) override {
    return answer(c, {{"platform", "windows"}, {"transports", {"brook", "reality"}}, {"installed", false}});
  }
  base::Result<base::Json> Check(const base::Context& c, const base::Json&) override {
    return answer(c, {{"ok", true}, {"risk", "low"}, {"inspect", cmd}, {"observe", cmd}});
  }
  // Keeps only the error of answer and drops the record. Rehijack, Rollback and SetTransport
  // delegate here, so they count, wait and fail in the same way.
  base::Error Commit(const base::Context& c) override {
    auto r = answer(c, {});
    return r.ok() ? base::Error{} : r.error();
  }
  // Uses the real findings function with no status record, so the scripted answer has the same
  // shape as the live one for an unreadable status.
  base::Result<base::Json> Diagnose(const base::Context& c) override { return answer(c, DiagnoseFindings(std::nullopt)); }
  base::Result<base::Json> Explain(const base::Context& c, const base::Json&) override { return answer(c, cmd); }
  base::Result<base::Json> Inspect(const base::Context& c, const base::Json&) override { return answer(c, cmd); }
  base::Result<base::Json> LeakCheck(const base::Context& c, const base::Json&) override { return answer(c, cmd); }
  base::Result<base::Json> Logs(const base::Context& c, const base::Json&) override {
    return answer(c, {{"ok", true}, {"text", "x"}});
  }
  base::Result<base::Json> Observe(const base::Context& c, const base::Json&) override { return answer(c, cmd); }
  base::Result<base::Json> Protection(const base::Context& c) override { return answer(c, cmd); }
  base::Result<base::Json> Reconnect(const base::Context& c) override { return answer(c, {}); }
  base::Error Rehijack(const base::Context& c) override { return Commit(c); }
  base::Error Rollback(const base::Context& c) override { return Commit(c); }
  base::Error SetTransport(const base::Context& c, const base::Json&) override { return Commit(c); }
  base::Result<base::Json> Status(const base::Context& c) override {
    // Out of field order on purpose: the answer follows the record.
    return answer(c, {{"mode", "host"}, {"tunnel_healthy", true}, {"latency_ms", 5}, {"restarts", 0}, {"udp_mode", ""}});
  }
};

// Goes through Handle, so the envelope, the argument check and the result wrapping are all
// exercised. The id matters: without one the message would be a notification, and its empty answer
// could not be parsed.
base::Json call(Server& s, const std::string& tool, const base::Json& args = base::Json::object(), int id = 1) {
  base::Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
  return base::Json::parse(s.Handle({}, m.dump()));
}
// The text block holds the record on success and the error's JSON on failure. Tests compare it as
// a string because key order and escaping are part of what is promised.
std::string text(const base::Json& answer) { return answer["result"]["content"][0]["text"]; }

TEST(Catalogue, EighteenToolsInOrderWithTheirHintsAndSchemas) {
  Server s(std::make_shared<scriptedOps>());
  auto list = s.ToolList()["tools"];
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"qv_ping", "qv_capabilities", "qv_status", "qv_diagnose", "qv_inspect",
                                             "qv_leak_check", "qv_protection", "qv_apps", "qv_explain", "qv_observe",
                                             "qv_check", "qv_logs", "qv_policy_apply", "qv_set_transport",
                                             "qv_reconnect", "qv_rehijack", "qv_commit", "qv_rollback"}));
  // The position in the list decides the expected hint: 0 to 11 are read-only, 12
  // (qv_policy_apply) to 15 (qv_rehijack) destructive, and 16 and 17, commit and rollback, carry
  // no annotations. A tool inserted in the middle shifts these bounds and the fixed indexes below.
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& t = list[i];
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << names[i];
    EXPECT_EQ(t["outputSchema"]["type"], "object") << names[i];
    if (i < 12) EXPECT_EQ(t["annotations"].dump(), R"({"readOnlyHint":true})") << names[i];
    else if (i < 16) EXPECT_EQ(t["annotations"].dump(), R"({"destructiveHint":true})") << names[i];
    else EXPECT_FALSE(t.contains("annotations")) << names[i];
  }
  EXPECT_EQ(list[8]["inputSchema"]["required"].dump(), R"(["target"])");
  EXPECT_EQ(list[12]["inputSchema"]["required"].dump(), R"(["mode"])");
  // A tool whose inputs are all optional leaves the required key out altogether instead of listing
  // an empty array.
  EXPECT_FALSE(list[4]["inputSchema"].contains("required"));
  // The required names come in field order, the same order in which the status answer is written.
  EXPECT_EQ(list[2]["outputSchema"]["required"].dump(),
            R"(["tunnel_healthy","latency_ms","restarts","mode","udp_mode"])");
  EXPECT_EQ(list[0]["description"], "liveness probe; returns ok=true");
  // Without operations only the probe is offered.
  Server bare(nullptr);
  EXPECT_EQ(bare.ToolList()["tools"].size(), 1u);
}

TEST(Protocol, InitializePingAndTheErrorsOfTheProtocol) {
  Server s(nullptr);
  // A protocol version the server knows is echoed back to the client.
  auto init = base::Json::parse(s.Handle({}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"));
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"].dump(), R"({"name":"qv","version":"v0.1.0"})");
  // An unknown version is answered with the server's own choice instead of an error. The string id
  // also shows that ids come back with their type kept.
  auto newer = base::Json::parse(s.Handle({}, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2099-01-01"}})"));
  EXPECT_EQ(newer["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(newer["id"], "a");
  // No id makes this a notification, and the empty string tells the caller to write nothing.
  EXPECT_EQ(s.Handle({}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "");
  EXPECT_EQ(s.Handle({}, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(base::Json::parse(s.Handle({}, R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"))["error"]["code"], -32601);
  // The id is null because none could be read from a line that does not parse.
  EXPECT_EQ(s.Handle({}, "{not json"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // Valid JSON that is not an object is an invalid request, not a parse error, so a batch array is
  // refused as a whole.
  EXPECT_EQ(base::Json::parse(s.Handle({}, "[1,2]"))["error"]["code"], -32600);
  // An unknown tool is a protocol error with a code, unlike bad arguments to a known tool, which
  // come back as a result with isError set.
  EXPECT_EQ(base::Json::parse(s.Handle({}, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"qv_nope"}})"))["error"]["code"], -32602);
  auto ping = call(s, "qv_ping");
  EXPECT_EQ(ping["result"]["structuredContent"].dump(), R"({"ok":true})");
  EXPECT_EQ(text(ping), R"({"ok":true})");
}

TEST(Tools, ArgumentsAreCheckedBeforeTheOperationRuns) {
  auto ops = std::make_shared<scriptedOps>();
  Server s(ops);
  struct Case {
    const char* tool;
    base::Json args;
    const char* has;
  };
  // One case for each kind of mismatch: a missing field, an undeclared field, a wrong scalar type
  // and a wrong element type. The last value is an array, but holding a number it still gets the
  // "want array" message.
  const Case cases[] = {
      {"qv_explain", base::Json::object(), "missing required property \"target\""},
      {"qv_policy_apply", {{"add", {"a.com"}}}, "missing required property \"mode\""},
      {"qv_status", {{"verbose", true}}, "unexpected property \"verbose\""},
      {"qv_logs", {{"lines", "ten"}}, "\"lines\": want integer"},
      {"qv_check", {{"expected_ips", {1}}}, "\"expected_ips\": want array"},
  };
  for (const auto& c : cases) {
    auto a = call(s, c.tool, c.args);
    EXPECT_TRUE(a["result"]["isError"].get<bool>()) << c.tool;
    EXPECT_NE(text(a).find(c.has), std::string::npos) << text(a);
  }
  // None of the five refused calls reached the operations; the check comes entirely before them.
  EXPECT_EQ(ops->calls.load(), 0);
  // A blank target is the operation's to refuse; an empty link the tool's own.
  call(s, "qv_explain", {{"target", "  "}});
  EXPECT_EQ(ops->calls.load(), 1);
  auto empty = call(s, "qv_set_transport", {{"link", ""}});
  EXPECT_EQ(text(empty), R"({"code":"LINK_INVALID","message":"link 不能为空","status":"error"})");
  EXPECT_EQ(ops->calls.load(), 1);
  // Only an exactly empty link is refused by the tool; a single space goes through to the
  // operation. SetTransport returns just an error, so the "armed" status is supplied by the tool.
  auto armed = call(s, "qv_set_transport", {{"link", " "}});
  EXPECT_EQ(ops->calls.load(), 2);
  EXPECT_EQ(armed["result"]["structuredContent"]["status"], "armed");
}

TEST(Tools, ResultsAndErrorResults) {
  auto ops = std::make_shared<scriptedOps>();
  Server s(ops);
  auto st = call(s, "qv_status");
  EXPECT_EQ(text(st), R"({"tunnel_healthy":true,"latency_ms":5,"restarts":0,"mode":"host","udp_mode":""})");
  // Commit and Rollback return no record, so the state words in these answers come from the tools
  // themselves.
  EXPECT_EQ(call(s, "qv_commit")["result"]["structuredContent"].dump(), R"({"state":"committed"})");
  EXPECT_EQ(call(s, "qv_rollback")["result"]["structuredContent"].dump(), R"({"state":"reverted"})");
  // An operation's ToolError reaches the client with its code, remediation and next steps intact,
  // and without structured content.
  ops->fail = MutationOutcome(true, "reverted", base::New("refused"));
  auto r = call(s, "qv_commit");
  EXPECT_TRUE(r["result"]["isError"].get<bool>());
  EXPECT_EQ(text(r),
            R"({"code":"DEADMAN_REVERTED","message":"改动已被死手自动回滚:没有在 240s 窗口内 确认,系统已还原到改动前的状态","next":["qv_protection","qv_inspect"],"remediation":"先用 qv_protection / qv_inspect 确认当前状态,再决定要不要重新武装一次;重新武装后务必在窗口内调 qv_commit","status":"error"})");
  EXPECT_FALSE(r["result"].contains("structuredContent"));
  // A plain error has no code of its own and is reported as TUNNEL_UNHEALTHY. Empty remediation
  // and next are left out of the text, and the angle brackets and ampersand are escaped.
  ops->fail = base::New("a <plain> & failure");
  EXPECT_EQ(text(call(s, "qv_logs")),
            R"({"code":"TUNNEL_UNHEALTHY","message":"a \u003cplain\u003e \u0026 failure","status":"error"})");
}

TEST(Live, TheTablesOfTheOperations) {
  // Probing is opt-in: with no input the command gets --skip-probe.
  EXPECT_EQ(InspectArgs("/c", base::Json::object()),
            (std::vector<std::string>{"inspect", "--json", "--config", "/c", "--skip-probe"}));
  // When both flags are given, skip_probe wins over probe.
  EXPECT_EQ(InspectArgs("/c", {{"probe", true}, {"skip_probe", true}}).back(), "--skip-probe");
  // A blank timeout is dropped, while a target that is not blank is passed on with its surrounding
  // spaces untouched.
  EXPECT_EQ(InspectArgs("/c", {{"probe", true}, {"target", " h:1 "}, {"timeout", " "}}),
            (std::vector<std::string>{"inspect", "--json", "--config", "/c", "--target", " h:1 "}));
  // Blank addresses are filtered out, so one usable entry out of three yields a single
  // --expected-ip pair.
  EXPECT_EQ(LeakCheckArgs("/c", {{"network", true}, {"expected_ips", {"", "  ", "203.0.113.1"}}}),
            (std::vector<std::string>{"leak-check", "--json", "--config", "/c", "--network", "--expected-ip",
                                      "203.0.113.1"}));
  EXPECT_EQ(ObserveArgs({{"duration", "5s"}, {"scenario", "video"}}),
            (std::vector<std::string>{"observe", "--json", "--duration", "5s", "--scenario", "video"}));
  EXPECT_EQ(AppsArgs({{"for", "8s"}}), (std::vector<std::string>{"apps", "--json", "--for", "8s"}));
  EXPECT_EQ(ExplainArgs("  example.com "), (std::vector<std::string>{"explain", "--json", "example.com"}));
  // The -- keeps a target that begins with a dash from being read as an option of the command.
  EXPECT_EQ(ExplainArgs("-v"), (std::vector<std::string>{"explain", "--json", "--", "-v"}));

  auto findings = [](base::Json s) { return DiagnoseFindings(s)["findings"].dump(); };
  // Three restarts on a healthy tunnel still count as normal; the next case, with four, crosses
  // the limit and adds a finding.
  EXPECT_EQ(findings({{"tunnel_healthy", true}, {"restarts", 3}}),
            R"([{"severity":"info","title":"隧道健康,无异常"}])");
  auto two = DiagnoseFindings(base::Json{{"tunnel_healthy", true}, {"restarts", 4}, {"mutation_state", "armed"}});
  ASSERT_EQ(two["findings"].size(), 2u);
  EXPECT_EQ(two["findings"][0]["title"], "隧道频繁重连(4 次,可能不稳定)");
  EXPECT_EQ(two["findings"][1]["severity"], "warn");

  struct M {
    bool commit;
    std::string state, code, message;
  };
  // The same idle state gives a different code for commit and rollback. An unknown state is quoted
  // in the message together with the error, and an empty state is reported as a failed call to the
  // control plane.
  const M ms[] = {
      {true, "idle", "NOTHING_TO_COMMIT", "没有武装中的改动可确认"},
      {false, "idle", "NOTHING_TO_ROLLBACK", "没有武装中的改动可回滚"},
      {false, "committed", "ALREADY_COMMITTED", "改动已经确认过了,没有待回滚的改动"},
      {true, "weird", "TUNNEL_UNHEALTHY", "确认失败(控制面状态 weird): x"},
      {false, "", "TUNNEL_UNHEALTHY", "回滚控制面调用失败: x"},
  };
  for (const auto& m : ms) {
    auto e = MutationOutcome(m.commit, m.state, base::New("x"));
    const auto* te = base::As<ToolError>(e);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Code, m.code);
    EXPECT_EQ(te->Msg, m.message);
  }
  // With no error there is no outcome to report, whatever the state says.
  EXPECT_FALSE(MutationOutcome(true, "armed", {}));

  // Builds the error the Guardian client would give for an HTTP refusal, so the mapping can be
  // tested without a running Guardian.
  auto http = [](int status, std::string code, std::string blocked = "") {
    guardianapi::FailureBody b;
    b.Error = "the guardian said no";
    b.Code = code;
    b.BlockedBy = blocked;
    return base::MakeError<guardianapi::HTTPError>("the guardian said no", status, b);
  };
  struct P {
    base::Error err;
    std::string code, message;
  };
  // A specific rule code decides the result where there is one; the 403 is recognised with an
  // empty code. The covered-by-proxy case must name the blocking pattern, and unknown codes and
  // errors that are not HTTP fall back to TUNNEL_UNHEALTHY.
  const P ps[] = {
      {base::MakeError<guardianapi::UnavailableError>(base::New("dial")), "TUNNEL_UNHEALTHY",
       "the qv Guardian is not answering: "},
      {http(403, ""), "PRIVILEGE_REQUIRED", "only the user who set up qv (or root) can change its policy"},
      {http(400, "rules_risky_direct"), "POLICY_RISK", "a direct rule matches the risk list"},
      {http(409, "rules_covered_by_proxy", "*.example.com"), "POLICY_INVALID", "the proxy rule *.example.com already"},
      {http(400, "rules_invalid_pattern"), "POLICY_INVALID", "the guardian said no"},
      {http(500, "other"), "TUNNEL_UNHEALTHY", "the guardian said no"},
      {base::ErrDeadlineExceeded, "TUNNEL_UNHEALTHY", "context deadline exceeded"},
  };
  for (const auto& p : ps) {
    // Held in a named variable because te points into the error and is read until the end of the
    // loop body.
    const base::Error e = PolicyApplyError(p.err);
    const auto* te = base::As<ToolError>(e);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Code, p.code);
    // Compares only the beginning, since some messages continue with further detail.
    EXPECT_EQ(te->Msg.rfind(p.message, 0), 0u) << te->Msg;
    EXPECT_TRUE(te->Next.empty());
  }
}

TEST(Live, TheVerificationBundlesRisk) {
  CommandRun good{true, {"qv"}, base::Json::object(), "", ""};
  CommandRun bad{false, {"qv"}, base::Json{{"ok", false}, {"risk", "low"}}, "", ""};
  CommandRun medium{true, {"qv"}, base::Json{{"risk", "medium"}}, "", ""};
  // The inspect run failed but reports low, and observe reports medium: the bundle takes the
  // higher risk, medium, while ok is false because one part failed.
  auto b = CheckBundle(bad, medium, std::nullopt);
  EXPECT_EQ(b["risk"], "medium");
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["next_actions"].dump(),
            R"(["inspect qv_status and qv_logs before changing protection","add network=true with expected_ips for an opt-in egress check"])");
  // A failed run that left no JSON gives no risk to read, so the bundle is rated high, above the
  // medium from observe.
  EXPECT_EQ(CheckBundle(CommandRun{false, {"qv"}, std::nullopt, "x", ""}, medium, std::nullopt)["risk"], "high");
  // Records without a risk count as low. The one remaining suggestion is there although everything
  // passed.
  auto g = CheckBundle(good, good, std::nullopt);
  EXPECT_EQ(g["risk"], "low");
  EXPECT_EQ(g["ok"], true);
  EXPECT_EQ(g["next_actions"].size(), 1u);
  // Every risk here adds up to low, yet one run failed, so the bundle is raised to high: a failure
  // is never reported as low.
  auto failedLow = CheckBundle(good, CommandRun{false, {"qv"}, base::Json{{"risk", "low"}}, "", ""}, good);
  EXPECT_EQ(failedLow["risk"], "high");
  EXPECT_FALSE(failedLow.contains("next_actions") && failedLow["next_actions"].size() > 1);
}

// Stand-in executables for the child runner.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-mcp-runner-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Writes a shell script under a new name on each call, so one test can hold several, and returns
  // options that run it in place of the program.
  RunnerOptions Script(const std::string& body) {
    std::string p = dir + "/qv" + std::to_string(n++);
    // The temporary stream closes at the end of this statement. A file still open for writing
    // could not be executed.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    RunnerOptions o;
    o.Executable = p;
    return o;
  }
  std::string dir;
  int n = 0;
};

TEST_F(Runner, WhateverTheChildDoesBecomesData) {
  // A clean exit without output is not a success, since the caller needs JSON. There is no error
  // text to show, so the hint is what guides the caller.
  auto silent = RunQVJSONCommand({}, {"status", "--json"}, Script("exit 0"));
  EXPECT_FALSE(silent.OK);
  EXPECT_EQ(silent.Error, "");
  EXPECT_EQ(silent.Hint, "run the matching qv CLI command directly for more detail");
  EXPECT_EQ(silent.Command.back(), "--json");

  // The child's own ok field overrides its zero exit status, and its JSON is kept for the caller.
  auto notOK = RunQVJSONCommand({}, {}, Script("echo '{\"ok\":false,\"risk\":\"high\"}'"));
  EXPECT_FALSE(notOK.OK);
  EXPECT_EQ(notOK.JSON->dump(), R"({"ok":false,"risk":"high"})");
  EXPECT_EQ(notOK.Error, "");

  // The output parses, but only an object is accepted as a command's answer.
  auto array = RunQVJSONCommand({}, {}, Script("echo '[1]'"));
  EXPECT_FALSE(array.OK);
  EXPECT_FALSE(array.Error.empty());
  EXPECT_FALSE(array.Hint.empty());

  // A failing exit status outweighs an ok of true in the output. The JSON is still kept next to
  // the error.
  auto exit2 = RunQVJSONCommand({}, {}, Script("echo '{\"ok\":true}'; exit 2"));
  EXPECT_FALSE(exit2.OK);
  EXPECT_EQ(exit2.Error, "exit status 2");
  EXPECT_TRUE(exit2.JSON.has_value());

  auto text = RunQVJSONCommand({}, {}, Script("echo 'not json' >&2; exit 3"));
  EXPECT_EQ(text.Error, "not json\n\nexit status 3");  // the output, a line feed, the run error

  // A megabyte on each stream: read together, no deadlock.
  auto big = RunQVJSONCommand({}, {},
                              Script("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2"));
  EXPECT_FALSE(big.OK);
  // 2 << 20 is 2097152 bytes, exactly both streams in full: nothing is cut, and no run error is
  // appended because the script exits with zero.
  EXPECT_EQ(big.Error.size(), 2u << 20);
}

TEST_F(Runner, ADeadlineKillsTheChildsWholeGroup) {
  // The background sleep is the grandchild, and $! stores its pid for the check below. The second
  // sleep keeps the shell itself alive past the deadline.
  auto o = Script("sleep 30 & echo $! > " + dir + "/grandchild; sleep 30");
  o.Deadline = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunQVJSONCommand({}, {}, o);
  // The grandchild inherits the output pipes. If only the shell were killed, reading to their end
  // could last the full 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "signal: killed");
  std::ifstream in(dir + "/grandchild");
  pid_t g = 0;
  in >> g;
  // Stops here if the script never wrote the pid, since the checks below would then look at the
  // wrong process entry.
  ASSERT_GT(g, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto alive = [g] {
    // Read without a stream buffer, which throws when the process ends during the read.
    auto read = base::ReadFile("/proc/" + std::to_string(g) + "/stat");
    std::string all = read.ok() ? *read : std::string();
    // The process name stands in parentheses and may itself contain one, so the search runs from
    // the end. In "123 (sleep) Z 1" the last parenthesis is at 10 and the state letter at 12. A
    // file that could not be read gives an empty string and counts as gone.
    auto close = all.rfind(')');
    return close != std::string::npos && all.size() > close + 2 && all[close + 2] != 'Z';
  };
  // The kill takes effect asynchronously, so this polls for up to about two seconds before
  // judging.
  for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive()) << "the grandchild outlived the kill";
}

TEST(Serve, SlowCallsRunSideBySideAndTheEndOfInputEndsTheServer) {
  auto ops = std::make_shared<scriptedOps>();
  // If the calls ran one after another, the first would wait the full ten seconds alone and most
  // would stay at 1. Side by side they finish as soon as the third starts.
  ops->slow = 10s;
  ops->together = 3;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // ServeOn blocks until its input ends, so it runs on its own thread while the test plays the
  // client on the other ends of the pipes.
  auto served = std::async(std::launch::async, [&] { return ServeOn({}, in[0], out[1], ops); });
  std::string batch;
  for (int i = 1; i <= 3; ++i)
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"qv_status"}})" "\n";
  // All three messages arrive in one write, so the server has to split them at the line feeds.
  ASSERT_EQ(::write(in[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  std::string got;
  char buf[4096];
  // A read may return part of an answer or several at once, so line feeds are counted. The order
  // of the answers is left open.
  while (std::count(got.begin(), got.end(), '\n') < 3) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(ops->most, 3) << "the three calls ran one after another";
  // A call still running when the input ends is cut short: the server returns long before
  // the call would have ended.
  ops->together = 0;
  // Changed only after all three answers have arrived and before the next request is written, so
  // the coming call sees both new values.
  ops->slow = 30s;
  std::string one = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"qv_status"}})" "\n";
  ASSERT_EQ(::write(in[1], one.data(), one.size()), static_cast<ssize_t>(one.size()));
  // Gives the server time to read the line and start the call, so that closing the input meets a
  // call already running.
  std::this_thread::sleep_for(100ms);
  ::close(in[1]);
  // The limit lies below the call's 30 seconds, so returning in time shows that the call was cut
  // short. The server's own descriptors are closed only after this, as it uses them until it
  // returns.
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace qv::mcp
