// `qv leak-check --json`'s WebRTC posture read from a Core: none running, a healthy one at 42 ms,
// one that blocks UDP and one that takes the status request and never answers (the read gives
// up within its bound, and the command says the Core could not be reached).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/run_program.h"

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

}  // namespace
}  // namespace qv
