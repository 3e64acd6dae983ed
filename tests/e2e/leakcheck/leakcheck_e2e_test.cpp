// `qv leak-check --json`'s WebRTC posture read from a Core: none running, a healthy one at 42 ms,
// one that blocks UDP and one that takes the status request and never answers (the read gives
// up within its bound, and the command says the Core could not be reached). `qv leakcheck`'s
// refusals of --compare-direct, and its announcement of the reach probes before it makes them
// against targets that point at a recording HTTP server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv {
namespace {

using testing::Program;
using testing::ProgramStart;
using testing::RunProgram;

struct Row {
  std::string status, detail;
  bool operator==(const Row& o) const { return status == o.status && detail == o.detail; }
};
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.status << " \"" << r.detail << "\"";
}

Row Check(const nlohmann::json& webrtc, const std::string& name) {
  for (const auto& c : webrtc["checks"])
    if (c.value("name", "") == name) return {c.value("status", ""), c.value("detail", "")};
  return {"(missing)", ""};
}

class LeakCheckWebRTC : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path + "/C/ProgramData/qv";
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/config.yaml")
        << "server: \"vless://a@b:443?x=1#hk\"\n"
           "udp:\n    mode: proxy\n    transport: \"trojan://secret@relay.example:443\"\n";
  }
  // A fake Core whose status answer is `status` (or none at all with hold).
  void StartCore(const std::string& status, bool hold = false) {
    std::ofstream(root_.path + "/status.json") << status;
    std::ofstream(root_.path + "/core.cfg") << "status_file=" << root_.path << "/status.json\n"
                                            << (hold ? "status_hold=1\n" : "");
    ASSERT_TRUE(core_.Start({QV_FAKE_CORE, "run", "-c", root_.path + "/core.cfg"}, root_.path + "/core.out",
                            ProgramStart{{"QV_PLATFORM_ROOT=" + root_.path}, {}, true}));
    ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(dir_ + "/qv.sock"); },
                                   std::chrono::seconds(10)))
        << core_.Output();
  }
  nlohmann::json Run(std::chrono::milliseconds* took = nullptr) {
    testing::ProgramOptions o;
    o.env = {{"QV_PLATFORM_ROOT", root_.path}};
    o.unset = {"QV_STATUS_SOCKET"};
    auto start = std::chrono::steady_clock::now();
    auto r = RunProgram({QV_EXE, "leak-check", "--json"}, o);
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j.is_discarded() ? nlohmann::json::object() : j["webrtc"];
  }
  testing::TempRoot root_;
  std::string dir_;
  Program core_;
};

TEST_F(LeakCheckWebRTC, NoCoreRunning) {
  auto w = Run();
  EXPECT_EQ(Check(w, "config").status, "ok");
  Row service = Check(w, "service");
  EXPECT_EQ(service.status, "fail");
  EXPECT_EQ(service.detail.rfind("could not reach qv (is it running?): ", 0), 0u) << service.detail;
  EXPECT_EQ(Check(w, "udp_path"),
            (Row{"warn", "configured for UDP relay, but runtime status is unavailable via <redacted>"}));
  EXPECT_EQ(w.value("risk", ""), "high");
  EXPECT_EQ(w.value("leak_proof", ""), "not_proven");
  EXPECT_EQ(w.dump().find("secret@"), std::string::npos) << "the transport's secret is not shown";
}

TEST_F(LeakCheckWebRTC, AHealthyCoreAt42ms) {
  StartCore(R"({"tunnel_healthy": true, "latency_ms": 42, "udp_mode": "proxy", "udp_blocked": 0})");
  auto w = Run();
  EXPECT_EQ(Check(w, "service"), (Row{"ok", "active 42ms"}));
  EXPECT_EQ(Check(w, "udp_path").status, "ok");
  EXPECT_EQ(Check(w, "udp_recent_blocks"), (Row{"ok", "0 blocked"}));
  EXPECT_EQ(w.value("risk", ""), "low");
  EXPECT_EQ(w["evidence"], nlohmann::json::array({"status_socket: tunnel healthy", "udp_mode: proxy"}));
}

TEST_F(LeakCheckWebRTC, TheCoresModeWinsAndBlocksAreCounted) {
  StartCore(R"({"tunnel_healthy": true, "latency_ms": 42, "udp_mode": "block", "udp_blocked": 3})");
  auto w = Run();
  EXPECT_EQ(Check(w, "udp_path").status, "warn");
  EXPECT_EQ(Check(w, "udp_recent_blocks"), (Row{"warn", "3 blocked"}));
  EXPECT_EQ(w.value("risk", ""), "medium");
  EXPECT_EQ(w["next_actions"], nlohmann::json::array({"qv realtime on", "qv logs", "qv leakcheck"}));
}

TEST_F(LeakCheckWebRTC, ACoreThatNeverAnswersIsNotWaitedForWithoutEnd) {
  StartCore("{}", true);
  std::chrono::milliseconds took{};
  auto w = Run(&took);
  Row service = Check(w, "service");
  EXPECT_EQ(service.status, "fail");
  EXPECT_EQ(service.detail.rfind("could not reach qv (is it running?): ", 0), 0u) << service.detail;
  EXPECT_LT(took, std::chrono::seconds(20));
}

// `qv leakcheck` with every reach target on a python HTTP server of the test's own, which
// serves a file for each and logs every request it gets; the page's own endpoints point at
// a port that refuses, and the local service gives up after a second (no browser opens here).
class LeakCheckCommand : public ::testing::Test {
 protected:
  static constexpr const char* kIDs[] = {"ANTHROPIC_API", "CLAUDE_WEB", "OPENAI_API", "GOOGLE_AI_API"};
  void SetUp() override {
    std::filesystem::create_directories(root_.path + "/site");
    for (const char* id : kIDs) std::ofstream(root_.path + "/site/" + id) << "{}";
    // Port 0: the server takes a free one and names it, so no other test's listener can be
    // where the probes land.
    ASSERT_TRUE(site_.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             root_.path + "/site", "0"},
                            root_.path + "/site.log"));
    ASSERT_TRUE(site_.WaitForOutput(") ...", std::chrono::seconds(30))) << site_.Output();
    const std::string said = site_.Output();
    const size_t at = said.find(" port ");
    ASSERT_NE(at, std::string::npos) << said;
    port_ = static_cast<uint16_t>(std::atoi(said.c_str() + at + 6));
    ASSERT_GT(port_, 0) << said;
  }
  std::string Target(const char* id) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + id; }
  testing::ProgramResult Run(std::vector<std::string> args) {
    testing::ProgramOptions o;
    o.env = {{"QV_PLATFORM_ROOT", root_.path}, {"QV_LEAKCHECK_HARD_TIMEOUT", "1s"}};
    for (const char* id : kIDs) o.env[std::string("QV_LEAKCHECK_REACH_") + id] = Target(id);
    for (const char* k : {"QV_LEAKCHECK_ECHO_V4", "QV_LEAKCHECK_ECHO_V6", "QV_LEAKCHECK_TRACE"})
      o.env[k] = "http://" + refused_.Addr() + "/";
    o.env["QV_LEAKCHECK_STUN"] = "stun:" + refused_.Addr();
    o.timeoutMs = 120000;
    args.insert(args.begin(), {QV_EXE, "leakcheck"});
    return RunProgram(args, o);
  }
  // The requests the site has had, one line each.
  int Requests() { return static_cast<int>(Count(site_.Output(), "\"GET /")); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  bool BrowserOpened() {
    return std::filesystem::exists(root_.path + "/.platform/shell/launches.jsonl");
  }
  testing::TempRoot root_;
  testpeers::ReservedPort refused_;
  uint16_t port_ = 0;
  Program site_;
};

TEST_F(LeakCheckCommand, CompareDirectIsRefusedBeforeAnyProbeOrPage) {
  const std::string macOnly =
      "--compare-direct: probing directly from the physical network interface is only available on macOS";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& t : std::vector<Case>{
           {{"--compare-direct", "--no-reach"},
            "--compare-direct and --no-reach contradict each other: one adds probes, the other turns them all "
            "off"},
           {{"--no-reach", "--compare-direct", "--json"},
            "--compare-direct and --no-reach contradict each other: one adds probes, the other turns them all "
            "off"},
           {{"--compare-direct"}, macOnly},
           {{"--compare-direct", "--json", "--lang", "zh-Hans"}, macOnly},
       }) {
    auto r = Run(t.args);
    const std::string name = ::testing::PrintToString(t.args);
    EXPECT_EQ(r.status, 1) << name << r.out << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find(t.err), std::string::npos) << name << r.err;
    EXPECT_EQ(r.err.find("qv is about to probe"), std::string::npos) << name << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << name << r.err;
    EXPECT_FALSE(BrowserOpened()) << name;
  }
  EXPECT_EQ(Requests(), 0) << site_.Output();
}

// The announcement names every target and the time the probes may take, on standard output
// for the text report and on standard error under --json, before anything else; then each
// target is asked once over the current path and the report counts what they answered.
TEST_F(LeakCheckCommand, TheReachProbesAreAnnouncedThenMade) {
  std::string announced =
      "qv is about to probe these addresses from this machine (over your current network path, without "
      "bypassing the tunnel):\n";
  for (const char* id : kIDs) announced += "  · " + Target(id) + "\n";
  announced += "  This step takes about 37 seconds at most; pass --no-reach if you do not want qv contacting them.\n";
  int asked = 0;
  for (bool json : {false, true}) {
    auto r = Run(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << json << r.out << r.err;
    asked += 4;
    EXPECT_EQ(Requests(), asked) << json << site_.Output();
    for (const char* id : kIDs) EXPECT_EQ(Count(site_.Output(), std::string("GET /") + id + " "), json ? 2u : 1u);
    if (!json) {
      EXPECT_EQ(r.out.rfind(announced + "Opening the browser page.", 0), 0u) << r.out;
      EXPECT_EQ(r.err.find("qv is about to probe"), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("\nAI services: 4 reachable, 0 refused, 0 unreachable, 0 challenged, 0 undetermined.\n"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.err.rfind(announced, 0), 0u) << r.err;
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.out;
      EXPECT_EQ(r.out.find("qv is about to probe"), std::string::npos);
      EXPECT_EQ(r.out.find("Opening the browser page"), std::string::npos);
      EXPECT_NE(j.dump().find("\"reachable\":4"), std::string::npos) << j.dump();
    }
    EXPECT_TRUE(BrowserOpened()) << r.out << r.err;
  }
}

}  // namespace
}  // namespace qv
