// The MCP server as an agent meets it: the real executable's `qv mcp` under a temporary
// platform root, with a real Core and a Guardian socket served by the real local API handler.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>

#include "base/atomic_file.h"
#include "base/json.h"
#include "core/coreapi/coreapi.h"
#include "core/coreapi/coreapi_testing.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/rules_route.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "support/core.h"
#include "support/core_ready.h"
#include "support/guardian.h"
#include "support/run_program.h"
#include "support/testpeers.h"
#include "support/trees.h"

// Each test forks the server, feeds it newline-ended JSON-RPC requests through a pipe and matches
// the answers to the requests by id. The fixture gives every test its own root directory and
// config, and a test starts a Core, a Guardian, both or neither, depending on which behaviour it
// wants to see. Session and One wrap the usual exchange of tool calls; RunAgent takes a raw input
// stream, for malformed messages, floods and callers of another uid. The platform root is set both
// in this process and in the options for the children, since some programs inherit the environment
// and others get one built for them.
extern char** environ;

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ssLink(const std::string& host, int port) {
  return "ss://aes-128-gcm:pw@" + host + ":" + std::to_string(port);
}

// An agent on a real pipe, as o.uid when given: all of `in` written from a thread of its own (so that a
// server that reads slowly cannot stall the test), every answer line read back until `want`
// have come or the server ends, `sample` called with the server's pid between reads.
struct PipeRun {
  // In order of arrival, which need not be the order of the requests, so callers match answers by
  // id.
  std::vector<base::Json> answers;
  std::string rest;  // output that is not a whole JSON line
  // Stays -1 until the child has been waited for.
  int status = -1;
};
// The input is closed only once reading has stopped, so a `want` above what the server will answer
// holds the call until the 120 s deadline, unless the server ends by itself.
PipeRun RunAgent(const std::string& config, const testing::ProgramOptions& o, const std::string& in,
                 size_t want, const std::function<void(pid_t)>& sample = nullptr) {
  int toChild[2], fromChild[2];
  // Close-on-exec drops the original descriptors in the child, while the dup2 copies on 0 and 1
  // survive. Otherwise the server would hold the write end of its own input and never see it end.
  EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  const testing::TreeWay& way = testing::TheWayToTrees();
  // Built before the fork, because other threads may hold the heap's lock at that moment and the
  // child would then hang on its first allocation.
  const testing::ExecArgs exec({QV_EXE, "mcp", "--config", config}, testing::EnvironmentFor(o));
  const bool asUser = o.uid.has_value();
  const uid_t uid = o.uid.value_or(0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    // The uid goes last: once it is given up, the process may no longer change its groups. The gid
    // takes the same number as the uid, and a step that fails ends the child with 126 before it
    // can run as the wrong user.
    if (asUser && (!testing::OpenTheWay(way) || ::setgroups(0, nullptr) != 0 ||
                   ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(126);
    exec.Exec();
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Holds `in` by reference, which is sound only because the thread is joined before RunAgent
  // returns. A partial write moves `off` on by what was taken and the loop sends the remainder.
  std::thread writer([fd = toChild[1], &in] {
    for (size_t off = 0; off < in.size();) {
      ssize_t n = ::write(fd, in.data() + off, in.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  PipeRun run;
  std::string buf;
  char chunk[65536];
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       run.answers.size() < want && std::chrono::steady_clock::now() < deadline;) {
    if (sample) sample(pid);
    pollfd p{fromChild[0], POLLIN, 0};
    // The 20 ms limit keeps `sample` running while the server is silent; without it a quiet
    // stretch would go unmeasured and the deadline would not be looked at.
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(fromChild[0], chunk, sizeof chunk);
    // Zero means the server closed its output, so no further answer can come.
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // A read may bring several lines or stop inside one. With `{"id":1}`, a newline and `{"id` in
    // the buffer, the first becomes an answer and the five bytes after the newline wait for the
    // next read.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      auto j = base::ParseJson(buf.substr(0, nl));
      if (j.ok()) run.answers.push_back(*j);
      else run.rest += buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
    }
  }
  run.rest += buf;
  // The order matters: the writer must be finished before its descriptor is closed, and the close
  // is what tells the server to end, so waiting for the process before it could block forever.
  writer.join();
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fromChild[0]);
  // A death by signal is told apart from an exit as a shell does it: SIGKILL, signal 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// GoogleTest builds a new fixture object for each test, so the root, the sockets and the fake
// manager's state are not carried from one test to the next. SetUp only prepares files and
// settings; a test that needs a Core or a Guardian starts it itself.
class MCP : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-mcp-e2e-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array, and makes the directory for its
    // owner alone. The chmod that follows opens it to the other uids some tests run the server as.
    root = mkdtemp(tmpl);
    ::chmod(root.c_str(), 0755);
    // Set before the first call of ProgramDataDir below; keep this order.
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    platform::MakeDirs(platform::ProgramDataDir(), 0755);
    config = platform::ProgramDataDir() + "/config.yaml";
    sock = platform::ProgramDataDir() + "/qv.sock";
    // A returned error counts as true, so ASSERT_FALSE demands success. The proxy rule for
    // *.covered.example is what later makes a direct rule for x.covered.example invalid, and port
    // 8388 is the one the transport changes move away from.
    ASSERT_FALSE(base::WriteFileAtomic(
        config,
        "server: \"" + ssLink("127.0.0.1", 8388) + "\"\ndata_dir: " + root + "/data\nsingbox_bin: " +
            std::getenv("QV_BINARY_DIR") + "/tests/fixtures/fake_transport/fake_transport\n" +
            "rules:\n    - proxy:\n          - \"*.covered.example\"\n" +
            "dns:\n    fakeip_cidr: \"198.18.0.0/15\"\n    china: \"223.5.5.5\"\n",
        0644));
    // RunAgent's child gets an environment made from these options, so the root is named again
    // here. The proxy variables are taken out to keep the result independent of the shell that
    // runs the tests.
    opts.env["QV_PLATFORM_ROOT"] = root;
    opts.env["LOCALAPPDATA"] = root + "/appdata";
    opts.unset = {"QV_STATUS_SOCKET", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"};
  }
  // Both servers go before the directory is removed, because their sockets, logs and data lie
  // under it. This also runs for tests that started neither.
  void TearDown() override {
    localGuardian.Stop();
    core.reset();
    unsetenv("QV_PLATFORM_ROOT");
    fs::remove_all(root);
  }
  // A failed ASSERT in a helper leaves only the helper, so the test that called it goes on and may
  // report further failures that follow from this one.
  void StartCore() {
    core = std::make_unique<testing::Core>();
    ASSERT_TRUE(
        testing::StartHealthyCore(*core, QV_EXE, root, config, echo.tcp_port(), root + "/core.log", sock));
  }
  // Runs inside the test process on top of the fake manager. Its rule reload goes to the Core's
  // socket, so whether StartCore was called decides if a policy change ends as reloaded or as
  // pending_start.
  void StartGuardian() {
    manager.SetDesired("on");
    auto opt = testing::GuardianOptions(config);
    opt.ReloadRules = [s = sock] { return localapi::ReloadCoreRulesAt(s); };
    localapi::ServerOptions so;
    // Replaces the identity of the connected peer with `caller`, read anew at each call. A test
    // can thus change who is asking without restarting the server; the field is atomic because the
    // server may read it from another thread.
    so.Identify = [this](int) { return localapi::PeerCredentials{caller.load(), true, 0}; };
    ASSERT_FALSE(localGuardian.Start(localapi::ControllersOf(manager), opt, so, 8));
  }

  // One `qv mcp` session: the calls in, their results by id out. The input stays open until
  // every answer is in, as an agent's does: its end would cancel what still runs.
  std::map<int, base::Json> Session(const std::vector<std::pair<std::string, base::Json>>& calls) {
    // The handshake takes id 0, so the calls are numbered from 1 in the order given: s[1] is the
    // result of the first one.
    std::string in = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";
    int id = 1;
    for (const auto& [name, args] : calls) {
      base::Json m = {{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
      in += m.dump() + "\n";
    }
    auto run = RunAgent(config, opts, in, calls.size() + 1);
    EXPECT_EQ(run.status, 0) << run.rest;
    std::map<int, base::Json> out;
    for (const auto& j : run.answers) out[j["id"].get<int>()] = j["result"];
    // An id answered twice would fill one map entry only, so this catches duplicates as well as
    // wrong ids.
    EXPECT_EQ(out.size(), calls.size() + 1);
    return out;
  }
  // Starts a new server process for every call. What one call leaves for the next must therefore
  // live in the Core, the Guardian or the files, not in the server's memory. Gives a null value
  // when no answer came.
  base::Json One(const std::string& name, base::Json args = base::Json::object()) {
    auto s = Session({{name, args}});
    return s.count(1) ? s[1] : base::Json();
  }
  // A tool's error comes as JSON written into this string, so tests parse it a second time to
  // reach its code.
  static std::string Text(const base::Json& result) { return result["content"][0]["text"]; }

  std::string root, config, sock;
  testing::ProgramOptions opts;
  testpeers::EchoServer echo;
  std::unique_ptr<testing::Core> core;
  localapi::testing::FakeManager manager;
  testing::Guardian localGuardian;
  std::atomic<uint32_t> caller{localapi::kOwnerUID};
};

TEST_F(MCP, StatusTheCommandToolsAndPolicyChangesByCaller) {
  StartCore();
  StartGuardian();
  // The results below are looked up by position, s[1] to s[9]; a call put in the middle shifts all
  // the numbers after it.
  auto s = Session({{"qv_status", base::Json::object()},
                    {"qv_diagnose", base::Json::object()},
                    {"qv_protection", base::Json::object()},
                    {"qv_inspect", base::Json::object()},
                    {"qv_check", base::Json{{"duration", "1s"}, {"interval", "1s"}}},
                    {"qv_capabilities", base::Json::object()},
                    {"qv_explain", base::Json{{"target", " a.example "}}},
                    {"qv_observe", base::Json{{"duration", "1s"}, {"interval", "1s"}}},
                    {"qv_apps", base::Json{{"for", "1s"}}}});
  const auto& st = s[1]["structuredContent"];
  EXPECT_EQ(st["tunnel_healthy"], true) << s[1].dump();
  EXPECT_TRUE(st["latency_ms"].is_number_integer());
  EXPECT_EQ(s[2]["structuredContent"]["findings"][0]["severity"], "info") << s[2].dump();
  // The command tools carry the child's own object and the command line they ran.
  const auto& prot = s[3]["structuredContent"];
  // The first element is the path of the executable, which depends on the build, so the comparison
  // starts at the second.
  EXPECT_EQ(std::vector<std::string>(prot["command"].begin() + 1, prot["command"].end()),
            (std::vector<std::string>{"status", "--json"}));
  EXPECT_TRUE(prot["json"].is_object()) << prot.dump();
  const auto& insp = s[4]["structuredContent"];
  EXPECT_EQ(std::vector<std::string>(insp["command"].begin() + 1, insp["command"].end()),
            (std::vector<std::string>{"inspect", "--json", "--config", config, "--skip-probe"}));
  EXPECT_EQ(insp["json"]["kind"], "client");
  EXPECT_TRUE(insp["json"].contains("status"));
  const auto& check = s[5]["structuredContent"];
  EXPECT_TRUE(check["risk"].is_string());
  EXPECT_EQ(check["next_actions"].back(), "add network=true with expected_ips for an opt-in egress check");
  EXPECT_EQ(s[6]["structuredContent"]["installed"], true);
  auto ran = [](const base::Json& r) {
    const auto& c = r["structuredContent"]["command"];
    return std::vector<std::string>(c.begin() + 1, c.end());
  };
  // The target was sent with a space on either side, so this also shows that it is trimmed before
  // it reaches the command line.
  EXPECT_EQ(ran(s[7]), (std::vector<std::string>{"explain", "--json", "a.example"}));
  EXPECT_TRUE(s[7]["structuredContent"]["json"].is_object()) << s[7].dump();
  EXPECT_EQ(ran(s[8]), (std::vector<std::string>{"observe", "--json", "--duration", "1s", "--interval", "1s"}));
  EXPECT_TRUE(s[8]["structuredContent"]["json"].is_object()) << s[8].dump();
  EXPECT_EQ(ran(s[9]), (std::vector<std::string>{"apps", "--json", "--for", "1s"}));
  EXPECT_TRUE(s[9]["structuredContent"]["json"].is_object()) << s[9].dump();

  // Policy changes go through the Guardian, which decides who may make them.
  auto added = One("qv_policy_apply", {{"mode", "direct"}, {"add", {"a.example"}}});
  EXPECT_EQ(added["structuredContent"]["changed"], true) << added.dump();
  EXPECT_EQ(added["structuredContent"]["state"], "reloaded") << added.dump();
  auto again = One("qv_policy_apply", {{"mode", "direct"}, {"add", {"a.example"}}});
  // The same rule a second time is a success that changes nothing, not an error.
  EXPECT_EQ(again["structuredContent"]["state"], "unchanged") << again.dump();
  auto covered = One("qv_policy_apply", {{"mode", "direct"}, {"add", {"x.covered.example"}}});
  EXPECT_EQ(base::Json::parse(Text(covered))["code"], "POLICY_INVALID") << covered.dump();
  // Names under github.io can be registered by strangers, so the rule is refused until the same
  // request comes with allow_risk, as it does next.
  auto risky = One("qv_policy_apply", {{"mode", "direct"}, {"add", {"someone.github.io"}}});
  EXPECT_EQ(base::Json::parse(Text(risky))["code"], "POLICY_RISK") << risky.dump();
  auto allowed = One("qv_policy_apply", {{"mode", "direct"}, {"add", {"someone.github.io"}}, {"allow_risk", true}});
  EXPECT_EQ(allowed["structuredContent"]["state"], "reloaded") << allowed.dump();
  // Takes effect with the next request, since the Guardian asks for the identity each time. From
  // here the caller is neither the owner nor root.
  caller = 31337;
  auto stranger = One("qv_policy_apply", {{"mode", "direct"}, {"add", {"b.example"}}});
  EXPECT_EQ(Text(stranger),
            R"({"code":"PRIVILEGE_REQUIRED","message":"only the user who set up qv (or root) can change its policy","remediation":"run qv mcp as that user","status":"error"})");
  caller = 0;
  auto asRoot = One("qv_policy_apply", {{"mode", "proxy"}, {"add", {"c.example"}}});
  EXPECT_EQ(asRoot["structuredContent"]["changed"], true) << asRoot.dump();
}

TEST_F(MCP, CommitAndRollbackOfAChangeArmedOnTheCore) {
  if (geteuid() != 0) GTEST_SKIP() << "arming a change on the Core needs a root caller";
  StartCore();
  // Folds both outcomes into one string to compare: a success becomes "ok:" and its state, as in
  // "ok:committed", and an error becomes its bare code. A missing isError counts as success.
  auto code = [&](const char* tool) {
    auto r = One(tool);
    if (!r.value("isError", false)) return std::string("ok:") + r["structuredContent"]["state"].get<std::string>();
    return base::Json::parse(Text(r))["code"].get<std::string>();
  };
  // Goes straight to the Core's socket, not through the server, because the test needs a pending
  // change that the tools did not make themselves.
  auto arm = [&](int port) {
    auto r = coreapi::PostControlBodyWithin(sock, "/v0/transport", R"({"link":")" + ssLink("127.0.0.1", port) + R"("})", 30s);
    ASSERT_FALSE(r.Err) << r.Err.Message();
  };
  EXPECT_EQ(code("qv_commit"), "NOTHING_TO_COMMIT");
  EXPECT_EQ(code("qv_rollback"), "NOTHING_TO_ROLLBACK");
  // The ports 8389 and 8390 differ from the configured 8388 and from each other, so each link
  // differs from those before it.
  arm(8389);
  auto diag = One("qv_diagnose");
  EXPECT_NE(diag.dump().find("有待确认的改动(armed)"), std::string::npos) << diag.dump();
  EXPECT_EQ(code("qv_commit"), "ok:committed");
  // Not NOTHING_TO_COMMIT as at the start: a finished change is still remembered. Each call has a
  // new server process, so the memory is not the server's.
  EXPECT_EQ(code("qv_commit"), "ALREADY_COMMITTED");
  arm(8390);
  EXPECT_EQ(code("qv_rollback"), "ok:reverted");
  auto second = One("qv_rollback");
  // Besides its code, the error names the tools to call next, and their order is part of what is
  // checked.
  EXPECT_EQ(base::Json::parse(Text(second))["next"].dump(), R"(["qv_protection","qv_inspect"])") << second.dump();
  EXPECT_EQ(base::Json::parse(Text(second))["code"], "DEADMAN_REVERTED");
}

TEST_F(MCP, ThePolicyWaitsForTheNextStartWhenTheCoreIsStopped) {
  StartGuardian();  // no Core: the reload cannot happen
  auto r = One("qv_policy_apply", {{"mode", "direct"}, {"add", {"later.example"}}});
  // The change counts as a success although no reload took place; only the state and the warning
  // tell the agent that it is not in force yet.
  EXPECT_EQ(r["structuredContent"]["state"], "pending_start") << r.dump();
  EXPECT_EQ(r["structuredContent"]["warnings"][0],
            "policy saved; qv is not running, so it will apply the next time protection is turned on");
}

// The server as installed (its config named by the Windows path) with the Core running and no
// Guardian: what the tools answer names files and sockets by their Windows paths.
TEST_F(MCP, ToolsNamePathsByTheirWindowsNames) {
  StartCore();
  // Changed only after StartCore, which needs the real path. Session passes this field to the
  // server, so from here on the server is given the Windows name.
  config = "C:\\ProgramData\\qv\\config.yaml";
  auto s = Session({{"qv_protection", base::Json::object()},
                    {"qv_inspect", base::Json::object()},
                    {"qv_check", base::Json{{"duration", "1s"}, {"interval", "1s"}}},
                    {"qv_observe", base::Json{{"duration", "1s"}, {"interval", "1s"}}},
                    {"qv_logs", base::Json::object()},
                    {"qv_policy_apply", {{"mode", "direct"}, {"add", {"a.example"}}}},
                    {"qv_capabilities", base::Json::object()}});
  // Searching the whole dump finds a host path anywhere in an answer, in messages and nested
  // fields too.
  for (const auto& [id, r] : s)
    EXPECT_EQ(r.dump().find(root + "/"), std::string::npos) << id << ": " << r.dump();
  EXPECT_EQ(s[1]["structuredContent"]["json"]["config_path"], config) << s[1].dump();
  EXPECT_EQ(s[2]["structuredContent"]["json"]["status"]["config_path"], config) << s[2].dump();
  auto gone = base::Json::parse(Text(s[6]));
  // Only the start of the message is compared, since what follows the colon is the reason the
  // connection failed.
  EXPECT_NE(gone["message"].get<std::string>().find("dial unix C:\\ProgramData\\qv\\guardian.sock: "),
            std::string::npos)
      << gone.dump();
  EXPECT_EQ(s[7]["structuredContent"]["installed"], true) << s[7].dump();
}

// `args` is pasted in as raw JSON text without escaping, so a caller can send nesting that a JSON
// library might not build or print. It must hold no newline, which would split the message in two.
std::string CallLine(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}\n";
}

// The threads of a process now (0 when it is gone).
int ThreadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  // "Threads:" is 8 characters long, so for a line with a tab and 5 after it, substr(8) leaves the
  // tab and the 5, and stoi skips the tab. For a process that is gone the file does not open and
  // the loop never runs.
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// Messages nested far past any real one are refused with the protocol's error, naming the
// request where its top level says which it was; the server goes on with the next message.
TEST_F(MCP, DeeplyNestedMessagesAreRefusedAndTheServerGoesOn) {
  const int d = 100000;
  const std::string deep = std::string(d, '[') + std::string(d, ']');
  // Each level adds five characters in front and one behind, so with the 1 in the middle this is
  // 600,001 bytes: deep, yet quick to build.
  const std::string deepObj = [&] {
    std::string o;
    for (int i = 0; i < d; ++i) o += R"({"a":)";
    o += "1";
    o += std::string(d, '}');
    return o;
  }();
  // Seven messages go in and six answers are due: ids 7, 8, "s", 9 and 10, and one without an id
  // for the bare array. The notification gets none, even though it is too deep as well.
  std::string in = CallLine(7, "qv_ping", R"({"x":)" + deep + "}");
  in += CallLine(8, "qv_explain", R"({"target":"a.example","more":)" + deepObj + "}");
  in += R"({"jsonrpc":"2.0","id":"s","method":"tools/list","params":)" + deepObj + "}\n";
  in += deep + "\n";
  in += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)" + deepObj + "}\n";  // no answer
  in += R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{}})" "\n";
  in += CallLine(10, "qv_ping", "{}");
  auto run = RunAgent(config, opts, in, 6);
  EXPECT_EQ(run.status, 0) << run.rest;
  ASSERT_EQ(run.answers.size(), 6u) << run.rest;
  // Keyed by the id as JSON text, so the number 7 is found under 7 and the string s under its name
  // with the quotes.
  std::map<std::string, base::Json> byID;
  int nullIDs = 0;
  for (const auto& a : run.answers) {
    if (a["id"].is_null()) ++nullIDs;
    else byID[a["id"].dump()] = a;
  }
  EXPECT_EQ(nullIDs, 1);  // the bare array names no request
  for (const char* id : {"7", "8", "\"s\""}) {
    ASSERT_TRUE(byID.count(id)) << id;
    EXPECT_EQ(byID[id]["error"]["code"], -32600) << byID[id].dump();
    EXPECT_EQ(byID[id]["error"]["message"], "Invalid Request: the message nests deeper than 1000 levels");
  }
  EXPECT_EQ(byID["9"]["result"], base::Json::object());
  EXPECT_EQ(byID["10"]["result"]["structuredContent"]["ok"], true) << byID["10"].dump();
}

// Ten thousand calls at once on one stream: every one answered, by a few threads.
TEST_F(MCP, AFloodOfCallsRunsAFewAtATime) {
  const int n = 10000;
  std::string in;
  for (int i = 1; i <= n; ++i) in += CallLine(i, "qv_ping", "{}");
  // The highest count seen in the samples, so a short peak between two of them can be missed.
  int most = 0;
  auto run = RunAgent(config, opts, in, n, [&](pid_t pid) { most = std::max(most, ThreadsOf(pid)); });
  EXPECT_EQ(run.status, 0) << run.rest;
  ASSERT_EQ(run.answers.size(), static_cast<size_t>(n)) << run.rest;
  // Index 0 stays unused so that ids serve as indexes. An id answered twice marks one slot only
  // and leaves another false, which the count below shows.
  std::vector<bool> seen(n + 1);
  for (const auto& a : run.answers) {
    ASSERT_EQ(a["result"]["structuredContent"]["ok"], true) << a.dump();
    seen[a["id"].get<int>()] = true;
  }
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), true), n);
  // Without this, sampling that never worked would leave 0 and pass the upper bound unnoticed.
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 12) << "the calls in flight are bounded, and so are the threads";
}


// Processes of this test's root whose command line holds the word.
int CountProcesses(const std::string& root, const std::string& word) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // Entries of /proc that are processes have names made of digits only; the others are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Not through a stream buffer: a process that ends while it is read fails the read, which
    // such a buffer throws for.
    std::string envText = testing::Slurp((e.path() / "environ").string()), cmdText = testing::Slurp((e.path() / "cmdline").string());
    // The root's random suffix ties a process to this test, even with other tests running beside
    // it. The kernel separates arguments with NUL bytes, which a std::string search passes over.
    if (envText.find("QV_PLATFORM_ROOT=" + root) != std::string::npos && cmdText.find(word) != std::string::npos) ++n;
  }
  return n;
}

// The children of parent whose command line holds word. Only direct children: under the
// sanitizers a process ending runs its leak check from a helper task that /proc lists as a
// process of its own, with the same command line.
int CountChildren(pid_t parent, const std::string& word) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::Slurp((e.path() / "stat").string());
    // The program name stands in parentheses and may itself hold spaces or a parenthesis, so
    // fields are counted from the last one. From "812 (a) b) S 40" this leaves "S 40": the state,
    // then the parent's pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // A zombie has finished and only waits to be collected, so it does not count as running.
    if (ppid != parent || state == "Z") continue;
    if (testing::Slurp((e.path() / "cmdline").string()).find(word) != std::string::npos) ++n;
  }
  return n;
}

// Every row of the policy-change errors as the real Guardian (the built `qv guardian`, its owner
// set up in config.yaml) answers them, each asked by a real `qv mcp` of the caller's uid.
TEST_F(MCP, PolicyChangeErrorsFromTheRealGuardian) {
  const uid_t owner = 4242, stranger = 31337;
  // The owner line is put in front of the config from SetUp, which is read in full before the file
  // is replaced.
  ASSERT_FALSE(base::WriteFileAtomic(config, "owner_sid: " + platform::SidForUid(owner) + "\n" + testing::Slurp(config), 0644));
  // The same file as the --log-file argument below, by its host path, so that the test can read
  // it.
  const std::string log = platform::ProgramDataDir() + "/qv-guard.err.log";
  std::vector<std::string> args = {QV_EXE, "guardian", "--config", config, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"};
  // The pointers lead into the strings of `args`, so that vector must stay unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t guardian = 0;
  // Passes on this process's own environment, where SetUp has put the platform root.
  ASSERT_EQ(posix_spawn(&guardian, QV_EXE, nullptr, nullptr, argv.data(), environ), 0);
  // May be called twice: the pid is cleared after the first time. Without the check the second
  // call would signal pid 0, which means the test's whole process group.
  auto stop = [&guardian] {
    if (guardian <= 0) return;
    ::kill(guardian, SIGTERM);
    int status = 0;
    ::waitpid(guardian, &status, 0);
    guardian = 0;
  };
  // A shared_ptr built with a deleter calls it even for a null pointer, so this acts as a scope
  // guard. It runs before TearDown removes the directory the Guardian works in.
  std::shared_ptr<void> stopAtEnd(nullptr, [&stop](void*) { stop(); });  // a failed assertion too
  const std::string gsock = platform::ProgramDataDir() + "/guardian.sock";
  // A spawned process is not yet listening, so the cases wait until the Guardian answers a
  // request.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::CurlAs(0, gsock, "GET", "/v1/status").status == 200; }, 30s, 50ms))
      << testing::Slurp(log);
  // Gives each outcome as one string: "ok:" and the state, the full error text, or "no answer:"
  // and whatever else the server printed. A row can then be checked with a single comparison.
  auto apply = [&](uid_t uid, const std::string& arguments) {
    testing::ProgramOptions o = opts;
    o.uid = uid;
    auto run = RunAgent(config, o, CallLine(1, "qv_policy_apply", arguments), 1);
    if (run.answers.size() != 1) return "no answer: " + run.rest;
    const auto& r = run.answers[0]["result"];
    if (!r.value("isError", false)) return "ok:" + r["structuredContent"]["state"].get<std::string>();
    return r["content"][0]["text"].get<std::string>();
  };
  // The expected texts use the delimiter j because some contain a parenthesis directly followed by
  // a quote, as after "subdomains", which would end a plain raw string. Accepted changes are
  // pending_start because this test runs no Core.
  struct Case {
    uid_t uid;
    const char* arguments;
    std::string want;
  } cases[] = {
      {stranger, R"({"mode":"direct","add":["b.example"]})",
       R"j({"code":"PRIVILEGE_REQUIRED","message":"only the user who set up qv (or root) can change its policy","remediation":"run qv mcp as that user","status":"error"})j"},
      {owner, R"({"mode":"direct","add":["a.example"]})", "ok:pending_start"},
      {owner, R"({"mode":"direct","add":["x.covered.example"]})",
       R"j({"code":"POLICY_INVALID","message":"the proxy rule *.covered.example already covers this direct rule, and qv checks proxy rules first, so it could never fire","remediation":"remove or narrow the covering proxy rule *.covered.example first; qv has no most-specific-wins, so the direct rule would never fire","status":"error"})j"},
      {owner, R"({"mode":"direct","add":["someone.github.io"]})",
       R"j({"code":"POLICY_RISK","message":"a direct rule matches the risk list (a platform where strangers can register subdomains)","remediation":"add allow_risk only after the user approves that exposure","status":"error"})j"},
      {owner, R"({"mode":"direct","add":["bad pattern!"]})",
       R"j({"code":"POLICY_INVALID","message":"Guardian /v1/rules returned 400 (code=rules_invalid_pattern)","remediation":"use direct or proxy with a non-empty add/remove list of domains, *.domains, IPs or CIDRs","status":"error"})j"},
      {owner, R"({"mode":"sideways","add":["c.example"]})",
       R"j({"code":"POLICY_INVALID","message":"Guardian /v1/rules returned 400 (code=rules_bad_request)","remediation":"use direct or proxy with a non-empty add/remove list of domains, *.domains, IPs or CIDRs","status":"error"})j"},
      {0, R"({"mode":"proxy","add":["c.example"]})", "ok:pending_start"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.uid, c.arguments), c.want) << "uid " << c.uid << " " << c.arguments;
  stop();
  // The owner's request would be allowed, so the error can only come from the Guardian being gone.
  std::string gone = apply(owner, R"({"mode":"direct","add":["d.example"]})");
  EXPECT_NE(gone.find(R"({"code":"TUNNEL_UNHEALTHY","message":"the qv Guardian is not answering: )"), std::string::npos) << gone;
  if (HasFailure()) ADD_FAILURE() << testing::Slurp(log);
}

// Slow calls wait for a free child slot; each still gets its answer.
TEST_F(MCP, SlowCallsRunAFewChildrenAtATime) {
  StartCore();
  // Twelve calls of 2 s, at most 4 at a time, need three rounds or about 6 s, far below RunAgent's
  // deadline.
  const int n = 12;
  std::string in;
  for (int i = 1; i <= n; ++i) in += CallLine(i, "qv_observe", R"({"duration":"2s","interval":"1s"})");
  int most = 0;
  // The bound is meant for the server's own children, so they are counted by parent.
  auto run = RunAgent(config, opts, in, n, [&](pid_t mcp) { most = std::max(most, CountChildren(mcp, "observe")); });
  EXPECT_EQ(run.status, 0) << run.rest;
  ASSERT_EQ(run.answers.size(), static_cast<size_t>(n)) << run.rest;
  for (const auto& a : run.answers) EXPECT_TRUE(a["result"]["structuredContent"]["json"].is_object()) << a.dump();
  // Shows that the sampling saw children at all; otherwise the bound below would hold for nothing.
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 4);
}

TEST_F(MCP, ClosingTheInputMidCallEndsTheServerAndLeavesNoChild) {
  StartCore();
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  // Forked by hand because RunAgent closes the input only after it has stopped reading answers,
  // and here it must close in the middle of a call.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execl(QV_EXE, QV_EXE, "mcp", "--config", config.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::string in = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qv_observe","arguments":{"duration":"30s","interval":"1s"}}})" "\n";
  ASSERT_EQ(::write(toChild[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
  // Closing before the child exists would test an idle server. The server's own command line lacks
  // the word, as the call reaches it through the pipe, so only the child is counted.
  ASSERT_TRUE(testing::WaitUntil([&] { return CountProcesses(root, "observe") == 1; }, 10s, 20ms));
  ::close(toChild[1]);
  // Ended well inside the call's 30 s: the call was cut short, not waited for.
  int status = 0;
  // Polls without blocking, so a server that does not end fails the test after 20 s instead of
  // hanging it.
  ASSERT_TRUE(testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s, 10ms));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Searches by root and not by parent: a child that outlived the server would have been given a
  // new parent, but would keep its environment.
  EXPECT_TRUE(testing::WaitUntil([&] { return CountProcesses(root, "observe") == 0; }, 10s, 20ms));
  ::close(fromChild[0]);
}

}  // namespace
}  // namespace qv
