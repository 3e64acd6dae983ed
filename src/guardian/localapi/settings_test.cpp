// /v1/settings over a real config.yaml and settings.json in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/settings_route.h"

namespace qv::localapi {
namespace {

namespace api = guardianapi;

// Sends requests through LocalAPI::Serve, so routing, peer checks and the file edits run together,
// with FakeManager in place of the real restart. Each test gets its own directory, holding a
// config.yaml in UDP mode block and at first no settings.json.
class SettingsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    opt_.OwnerUID = kOwnerUID;
    opt_.ConfigPath = dir_ + "/config.yaml";
    opt_.SettingsPath = dir_ + "/state/settings.json";
    Put(opt_.ConfigPath, "server: socks5://127.0.0.1:1080\nudp:\n    mode: block\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void Put(const std::string& path, const std::string& text) {
    // The state directory does not exist after SetUp; it is made here when a test first writes
    // settings.json.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Built on the first request, after SetUp has filled opt_. The lazy creation has no lock of its
  // own, so a test with threads must call this once before it starts them.
  LocalAPI& API() {
    if (!api_) api_ = std::make_unique<LocalAPI>(ControllersOf(m_), opt_);
    return *api_;
  }
  // The peer defaults to the owner; tests pass another one to act as a stranger or as root.
  Response Do(const std::string& method, const std::string& body,
              PeerCredentials peer = {kOwnerUID, true, 0}) {
    Request r;
    r.Method = method;
    r.Target = "/v1/settings";
    r.Body = body;
    r.Peer = peer;
    ParseTarget(r);
    return API().Serve(r);
  }
  api::Settings Decode(const Response& r) {
    auto s = api::UnmarshalValue<api::Settings>(r.Body);
    EXPECT_TRUE(s.ok()) << r.Body;
    // A body that cannot be decoded has already failed the test above; the empty value lets the
    // remaining checks run without reading a missing result.
    return s.ok() ? *s : api::Settings{};
  }

  std::string dir_;
  LocalAPIOptions opt_;
  testing::FakeManager m_;
  std::unique_ptr<LocalAPI> api_;
};

TEST_F(SettingsRouteTest, ReadsBothFiles) {
  Response r = Do("GET", "");
  ASSERT_EQ(r.Status, 200);
  // With no settings.json, automatic updates count as on. The broken file written next turns the
  // answer to off, while the request still succeeds.
  EXPECT_EQ(r.Body, "{\"udp_mode\":\"block\",\"egresses\":[],\"auto_update\":true}\n");
  Put(opt_.SettingsPath, "{not json");
  EXPECT_FALSE(Decode(Do("GET", "")).AutoUpdate);
  // Caller, then wiring, then method.
  EXPECT_EQ(Do("PUT", "", {kOtherUID, true, 0}).Status, 403);
  // The same PUT from the owner gets past the caller check and fails on the method, which fixes
  // the order of the two checks.
  EXPECT_EQ(Do("PUT", "").Status, 405);
}

// The cases run in order against one file, so each starts from what the last one left. The second
// also shows that unknown keys and trailing text are tolerated, and the fourth that adding an
// existing name replaces its address.
TEST_F(SettingsRouteTest, ChangesRestartOnlyWhenTheFileChanged) {
  struct Case {
    std::string body;
    bool changed;
    std::string applied;
  };
  const std::vector<Case> cases = {
      {R"({"action":"set_udp_mode","udp_mode":"block"})", false, "next_start"},
      {R"({"action":"set_udp_mode","udp_mode":"proxy","unknown":1} trailing)", true, "now"},
      {R"({"action":"egress_add","name":"lab","socks5":"127.0.0.1:2080"})", true, "now"},
      {R"({"action":"egress_add","name":"lab","socks5":"127.0.0.1:2081"})", true, "now"},
      {R"({"action":"egress_route","name":"lab","cidr":"10.0.0.0/8"})", true, "now"},
      {R"({"action":"egress_route","name":"lab","cidr":"10.0.0.0/8"})", false, "next_start"},
  };
  int restarts = 0;
  for (const auto& c : cases) {
    Response r = Do("POST", c.body);
    ASSERT_EQ(r.Status, 200) << c.body << " " << r.Body;
    api::Settings s = Decode(r);
    EXPECT_EQ(s.Changed, c.changed) << c.body;
    EXPECT_EQ(s.Applied, c.applied) << c.body;
    if (c.changed) ++restarts;
    // A running total: the cases change the file in the second to fifth steps, so the count goes
    // 0, 1, 2, 3, 4 and stays at 4 for the repeated route.
    EXPECT_EQ(m_.Restarts, restarts) << c.body;
  }
  api::Settings s = Decode(Do("GET", ""));
  EXPECT_EQ(s.UDPMode, "proxy");
  ASSERT_EQ(s.Egresses->size(), 1u);
  EXPECT_EQ((*s.Egresses)[0].SOCKS5, "127.0.0.1:2081");
  EXPECT_EQ((*s.Egresses)[0].Routes, std::vector<std::string>{"10.0.0.0/8"});

  // The controller's own word is passed through as Applied.
  m_.RestartAnswer = "deferred";
  EXPECT_EQ(Decode(Do("POST", R"({"action":"egress_remove","name":"lab"})")).Applied, "deferred");
  m_.RestartErr = base::New("stop the running Core behind the barrier: timeout");
  Response failed = Do("POST", R"({"action":"set_udp_mode","udp_mode":"direct-realtime"})");
  EXPECT_EQ(failed.Body, "{\"code\":\"settings_restart_failed\"}\n");
  EXPECT_NE(Get(opt_.ConfigPath).find("direct-realtime"), std::string::npos);  // the change stands
}

// Covers what is turned down and with which code. Action names are matched exactly, so the
// upper-case one is unknown.
TEST_F(SettingsRouteTest, Refusals) {
  EXPECT_EQ(Do("POST", R"({"action":"EGRESS_ADD"})").Body, "{\"code\":\"settings_unknown_action\"}\n");
  EXPECT_EQ(Do("POST", R"({"action":"egress_route","name":"ghost","cidr":"10.0.0.0/8"})").Body,
            "{\"code\":\"settings_invalid\",\"error\":\"there is no egress named \\\"ghost\\\"; add one "
            "first with qv "
            "egress add ghost <socks5 address>\"}\n");
  EXPECT_EQ(
      Do("POST", R"({"action":"set_udp_mode","udp_mode":"fast"})").Body,
      "{\"code\":\"settings_invalid\",\"error\":\"udp mode must be proxy, block or direct-realtime, got "
      "\\\"fast\\\"\"}\n");
  EXPECT_EQ(Do("POST", "{\"action\":").Body, "{\"code\":\"settings_bad_request\"}\n");
  // The value alone is 4096 characters, so the body with the JSON around it goes over the limit.
  EXPECT_EQ(Do("POST", R"({"action":"set_udp_mode","udp_mode":")" + std::string(4096, 'x') + "\"}").Body,
            "{\"code\":\"settings_bad_request\"}\n");

  // Automatic updates: root only, saved without a restart.
  EXPECT_EQ(Do("POST", R"({"action":"set_auto_update","auto_update":false})").Body,
            "{\"error\":\"auto update requires root peer\"}\n");
  PeerCredentials root{kRootUID, true, 0};
  EXPECT_EQ(Do("POST", R"({"action":"set_auto_update"})", root).Body,
            "{\"code\":\"settings_bad_request\"}\n");
  // Nothing is saved yet and the default is on, so asking for true changes nothing; the false that
  // follows does.
  api::Settings s = Decode(Do("POST", R"({"action":"set_auto_update","auto_update":true})", root));
  EXPECT_EQ(s.Changed, false);
  EXPECT_EQ(s.Applied, "saved");
  s = Decode(Do("POST", R"({"action":"set_auto_update","auto_update":false})", root));
  EXPECT_EQ(s.Changed, true);
  EXPECT_FALSE(s.AutoUpdate);
  EXPECT_EQ(m_.Restarts, 0);
  // An unreadable file makes the update fail and must be left as it was, not overwritten with
  // defaults.
  Put(opt_.SettingsPath, "{not json");
  EXPECT_EQ(Do("POST", R"({"action":"set_auto_update","auto_update":true})", root).Body,
            "{\"code\":\"settings_change_failed\"}\n");
  EXPECT_EQ(Get(opt_.SettingsPath), "{not json");

  std::filesystem::remove(opt_.ConfigPath);
  EXPECT_EQ(Do("POST", R"({"action":"nope"})").Body, "{\"code\":\"settings_change_failed\"}\n");
}

// Fifty edits at once add fifty different names. If the lock did not cover the whole read, edit
// and write, one edit could overwrite another and fewer than 50 egresses would remain.
TEST_F(SettingsRouteTest, ConcurrentEditsAllSurvive) {
  // Creates the API before the threads start, so that they do not race to build it in Do.
  API();
  std::vector<std::thread> editors;
  for (int i = 0; i < 50; ++i)
    editors.emplace_back([this, i] {
      auto r = Do("POST", base::Sprintf(R"({"action":"egress_add","name":"e%d","socks5":"127.0.0.1:%d"})", i,
                                        2000 + i));
      EXPECT_EQ(r.Status, 200) << r.Body;
    });
  for (auto& t : editors) t.join();
  EXPECT_EQ(Decode(Do("GET", "")).Egresses->size(), 50u);
}

}  // namespace
}  // namespace qv::localapi
