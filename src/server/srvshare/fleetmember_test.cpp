// The server command's work without a network: its input checked whole, and the live file
// changed (and the server restarted) only when a credential changes it, over a real file with a
// scripted machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "server/srvshare/srvshare.h"

namespace qv::srvshare {
namespace {

namespace fs = std::filesystem;

const std::string kU1 = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kU2 = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

TEST(ServerFleetMember, InputIsCheckedWhole) {
  struct Case {
    std::string input;
    std::string err;  // "" when accepted
    size_t creds;
  } cases[] = {
      {"{\"uuid\":\" " + kU1 + " \",\"extra\":1}\n", "", 1},
      {"{\"uuid\":\"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11\"}", "", 1},
      {"  [{\"uuid\":\"" + kU1 + "\"},{\"uuid\":\"" + kU2 + "\",\"hy2_password\":\"p\"}]", "", 2},
      {"{}", "missing or invalid uuid", 0},
      {"null", "missing or invalid uuid", 0},
      {"{\"uuid\":\"" + kU1.substr(1) + "\"}", "missing or invalid uuid", 0},
      {"{\"uuid\":5}", R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})", 0},
      {"{\"uuid\":\"" + kU1 + "\"} {}", R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})",
       0},
      {"\"" + kU1 + "\"", R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})", 0},
      {"", R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})", 0},
      {"[]", R"(stdin must be one line of JSON: an object {"uuid":...} or a non-empty array of them)", 0},
      {"[{\"uuid\":\"" + kU1 + "\"},",
       R"(stdin must be one line of JSON: an object {"uuid":...} or a non-empty array of them)", 0},
      {"[{\"uuid\":\"" + kU1 + "\"},{\"uuid\":\"" + kU2 + "\"},{}]", "missing or invalid uuid", 0},
      {"[{\"uuid\":\"" + kU1 + "\"},7]", R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})",
       0},
  };
  for (const auto& c : cases) {
    auto r = ParseFleetMemberInput(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().Message();
      EXPECT_EQ(r->Creds.size(), c.creds) << c.input;
      for (const auto& cr : r->Creds) EXPECT_EQ(cr.UUID, std::string(base::TrimSpace(cr.UUID)));
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().Message(), c.err) << c.input;
    }
  }
}

// A machine whose server always listens as its own unit.
struct Machine : srvops::ServerHost {
  int restarts = 0;
  base::Result<std::vector<srvops::PortHolder>> Holders(const srvgen::Listener&) override {
    return std::vector<srvops::PortHolder>{{812, "sing-box", "qv-server.service"}};
  }
  base::Error Restart() override {
    ++restarts;
    return {};
  }
  base::Result<std::vector<std::string>> RetryingSingboxUnits() override {
    return std::vector<std::string>{};
  }
  void Sleep(std::chrono::milliseconds) override {}
};

class ServerFleetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-srvfleet-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "sbserver.json").string();
    std::ofstream(file_)
        << R"({"inbounds":[{"type":"vless","listen_port":8443,"users":[{"uuid":")" << kU2
        << R"(","flow":"xtls-rprx-vision"}]},{"type":"hysteria2","listen_port":8443,"users":[{"password":"main"}]}]})";
    env_.File = file_;
    env_.Host = &host_;
    env_.StoreHook = [this]() -> std::pair<std::string, base::Error> {
      ++hooks_;
      return {hookMsg_, hookErr_};
    };
  }
  void TearDown() override { fs::remove_all(dir_); }
  struct Ran {
    base::Error err;
    std::string out;
    bool wrote;
  };
  Ran run(const std::string& in, bool add, bool over = false) {
    struct stat a {};
    ::stat(file_.c_str(), &a);
    std::string before = *base::ReadFile(file_);
    std::ostringstream out;
    base::Error e = RunFleetMember(in, over, add, env_, out);
    struct stat b {};
    ::stat(file_.c_str(), &b);
    bool same = before == *base::ReadFile(file_) && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
                a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino;
    return {e, out.str(), !same};
  }
  fs::path dir_;
  std::string file_;
  Machine host_;
  FleetMemberEnv env_;
  int hooks_ = 0;
  std::string hookMsg_;
  base::Error hookErr_;
};

TEST_F(ServerFleetRun, WritesAndRestartsOnlyWhenSomethingChanges) {
  auto obj = [](const std::string& u, const std::string& p) {
    return "{\"uuid\":\"" + u + "\",\"hy2_password\":\"" + p + "\"}";
  };
  struct Step {
    std::string input;
    bool add;
    std::string out;
    bool wrote;
  } steps[] = {
      {obj(kU1, "pw1"), false, "member already absent\n", false},
      {obj(kU1, "pw1"), true, "member added\n", true},
      {obj(kU1, "pw1"), true, "member already present\n", false},
      {obj(kU1, "pw2"), true, "member added\n", true},
      {"[" + obj(kU1, "pw1") + "," + obj(kU2, "main") + "]", true, "members added 0\n", false},
      {"[" + obj(kU1, "pw1") + "," + obj(kU1, "pw2") + "]", false, "members removed 2\n", true},
      {obj(kU1, "pw2"), false, "member already absent\n", false},
  };
  int restarts = 0;
  for (const auto& s : steps) {
    auto r = run(s.input, s.add);
    ASSERT_FALSE(r.err) << s.input << ": " << r.err.Message();
    EXPECT_EQ(r.out, s.out) << s.input;
    EXPECT_EQ(r.wrote, s.wrote) << s.input;
    restarts += s.wrote;
    EXPECT_EQ(host_.restarts, restarts) << s.input;
  }
  // rm never turned the store on; each add asked it first.
  EXPECT_EQ(hooks_, 4);
  auto text = *base::ReadFile(file_);
  EXPECT_FALSE(base::Contains(text, kU1));
  EXPECT_TRUE(base::Contains(text, "\"main\""));
}

TEST_F(ServerFleetRun, RefusalsChangeNothing) {
  hookMsg_ = "✓ Rule sync is on";
  hookErr_ = base::New("systemctl failed");
  auto r = run("{\"uuid\":\"" + kU1 + "\"}", true);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "this server's store for the fleet could not be turned on (qv server enable-sync): systemctl "
            "failed; no "
            "credential was added");
  EXPECT_EQ(r.out, "✓ Rule sync is on\n");
  EXPECT_FALSE(r.wrote);
  hookErr_ = {};
  hooks_ = 0;
  for (const auto& in : {std::string("[{\"uuid\":\"") + kU1 + "\"},{}]", std::string("{}")}) {
    r = run(in, true);
    EXPECT_EQ(r.err.Message(), "missing or invalid uuid") << in;
    EXPECT_FALSE(r.wrote);
  }
  r = run("{\"uuid\":\"" + kU1 + "\"}", true, true);
  EXPECT_EQ(r.err.Message(), "stdin holds more than 65536 bytes; send the credentials in smaller batches");
  EXPECT_EQ(hooks_, 0) << "refused input reached the store";
  std::ofstream(file_) << R"({"inbounds":[{"type":"shadowsocks"}]})";
  r = run("{\"uuid\":\"" + kU1 + "\"}", false);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.wrote);
  EXPECT_EQ(host_.restarts, 0);
}

// The whole batch on one reading of the file gives what the edits one by one on the text give.
TEST(ServerFleetMember, OneReadingAsEditsOneByOne) {
  const std::string doc =
      R"({"inbounds":[{"type":"vless","listen_port":8443,"users":[{"uuid":")" + kU2 +
      R"(","flow":"xtls-rprx-vision"},{"uuid":")" + kU2 +
      R"("}]},{"type":"hysteria2","listen_port":8443},{"type":"hysteria2","users":[{"password":"x"}]}]})";
  const std::string noHy2 = R"({"inbounds":[{"type":"vless","listen_port":8443}]})";
  struct Edit {
    std::string uuid, pw;
    bool add;
  };
  const std::vector<std::vector<Edit>> batches = {
      {{kU1, "a", true}, {kU1, "a", true}, {kU1, "b", true}},
      {{kU2, "", false}, {kU2, "", true}, {kU1, "a", false}},
      {{kU1, "a", true}, {kU1, "a", false}, {kU1, "a", true}, {kU2, "x", false}},
      {{kU1, "", false}},
  };
  for (const std::string& text : {doc, noHy2}) {
    for (const auto& b : batches) {
      std::string seq = text;
      int64_t changed = 0;
      std::vector<srvgen::UserEdit> edits;
      for (const auto& e : b) {
        auto next = FleetMemberTransform(seq, e.uuid, e.pw, e.add);
        ASSERT_TRUE(next.ok()) << next.error().Message();
        changed += *next != seq;
        seq = *next;
        edits.push_back({e.uuid, e.pw, e.add});
      }
      auto once = srvgen::ApplyUserEdits(text, edits);
      ASSERT_TRUE(once.ok());
      EXPECT_EQ(once->Text, seq) << text;
      EXPECT_EQ(once->Changed, changed) << text;
    }
  }
  EXPECT_FALSE(srvgen::ApplyUserEdits(R"({"inbounds":[]})", {{kU1, "", true}}).ok());
  EXPECT_FALSE(srvgen::ApplyUserEdits("not json", {{kU1, "", false}}).ok());
}

}  // namespace
}  // namespace qv::srvshare
