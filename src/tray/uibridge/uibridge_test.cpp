#include "tray/uibridge/uibridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "guardian/guardianapi/client.h"

namespace qv::uibridge {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string method, path, body;
  base::Duration left{};
};

// A Guardian that records each request and gives one fixed answer.
struct FakeGuardian : GuardianClient {
  std::mutex mu;
  std::vector<Sent> sent;
  std::function<base::Result<std::string>()> answer = [] { return std::string("{\"ok\" : true}"); };
  base::Result<std::string> Raw(const base::Context& ctx, const std::string& method, const std::string& path,
                                std::string_view body) override {
    std::lock_guard<std::mutex> l(mu);
    Sent s{method, path, std::string(body), {}};
    if (auto d = ctx.Deadline())
      s.left = std::chrono::duration_cast<base::Duration>(*d - std::chrono::steady_clock::now());
    sent.push_back(s);
    return answer();
  }
};

struct FakeNative : NativeHooks {
  std::vector<NativeCall> calls;
  base::Result<base::Json> Native(const base::Context&, const NativeCall& c) override {
    calls.push_back(c);
    if (c.Method == "native.quit") return ErrNotAvailable;
    if (c.Method == "native.reconnect") return base::New("elevation cancelled");
    if (c.Method == "native.qr") return base::Json("data:" + c.Text);
    return base::Json(nullptr);
  }
};

struct Rig {
  FakeGuardian g;
  FakeNative n;
  int pushes = 0;
  Bridge b{&g, &n, [this] { ++pushes; }};
  std::string send(std::string_view msg) { return b.HandleMessage(base::Context::Background(), msg); }
};

TEST(Bridge, Envelope) {
  struct {
    const char* msg;
    const char* reply;
  } cases[] = {
      {"not json", R"({"ok":false,"result":null,"code":"bad_params","message":"message"})"},
      {"[1,2]", R"({"ok":false,"result":null,"code":"bad_params","message":"message"})"},
      {R"({"id":"a b","method":null})",
       R"({"id":"a b","ok":false,"result":null,"code":"bad_params","message":"message"})"},
      {R"({"id":3})", R"({"id":3,"ok":false,"result":null,"code":"bad_params","message":"message"})"},
      {R"({"id":7,"method":"guardian.logs","params":{"lines":"50"}})",
       R"({"id":7,"ok":false,"result":null,"code":"bad_params","message":"lines"})"},
      {R"({"id":1,"method":"guardian.status","params":[]})",
       R"({"id":1,"ok":false,"result":null,"code":"bad_params","message":"params"})"},
      {R"({"id":1,"method":"guardian.status","params":null})", R"({"id":1,"ok":true,"result":{"ok":true}})"},
      {R"({"id":1,"method":"guardian.status"})", R"({"id":1,"ok":true,"result":{"ok":true}})"},
      {R"({"id":1,"method":"guardian.status","params":{"whatever":[1]}})",
       R"({"id":1,"ok":true,"result":{"ok":true}})"},
      {R"({"id":{ "k" : [1, 2.50] },"method":"Guardian.Status"})",
       R"({"id":{"k":[1,2.50]},"ok":false,"result":null,"code":"unknown_method","message":"Guardian.Status"})"},
      {R"({"method":"native.quit"})",
       R"({"ok":false,"result":null,"code":"unsupported","message":"native.quit"})"},
      {R"({"id":2,"method":"native.reconnect"})",
       R"({"id":2,"ok":false,"result":null,"code":"native_failed","message":"elevation cancelled"})"},
      {R"({"id":2,"method":"native.qr","params":{"text":""}})", R"({"id":2,"ok":true,"result":"data:"})"},
      {R"({"id":2,"method":"native.closeWindow"})", R"({"id":2,"ok":true,"result":null})"},
  };
  for (auto& c : cases) {
    Rig r;
    EXPECT_EQ(r.send(c.msg), c.reply) << c.msg;
  }
}

TEST(Bridge, GuardianAnswersAndRefusals) {
  // The answer goes on as it came: numbers keep their spelling, only white space goes.
  Rig r;
  r.g.answer = [] { return std::string("{ \"n\": 1.50e3, \"s\": \"a  b\" }\n"); };
  EXPECT_EQ(r.send(R"({"id":1,"method":"guardian.rules"})"),
            R"({"id":1,"ok":true,"result":{"n":1.50e3,"s":"a  b"}})");
  EXPECT_EQ(r.pushes, 0);

  guardianapi::FailureBody risky;
  risky.Error = "the rule sends a private range direct";
  risky.Code = "rules_risky_direct";
  r.g.answer = [&] {
    return base::MakeError<guardianapi::HTTPError>(
        "Guardian /v1/rules returned 409: x (code=rules_risky_direct)", 409, risky);
  };
  auto change =
      R"({"id":2,"method":"guardian.changeRule","params":{"action":"add","kind":"direct","pattern":"10.0.0.0/8","force":false}})";
  EXPECT_EQ(
      r.send(change),
      R"J({"id":2,"ok":false,"result":null,"code":"rules_risky_direct","message":"Guardian /v1/rules returned 409: x (code=rules_risky_direct)","status":409})J");
  EXPECT_EQ(r.pushes, 0) << "a refused change pushes nothing";

  r.g.answer = [] {
    return base::MakeError<guardianapi::HTTPError>("Guardian /v1/rules returned 500", 500,
                                                   guardianapi::FailureBody{});
  };
  EXPECT_EQ(
      r.send(change),
      R"({"id":2,"ok":false,"result":null,"code":"guardian_failed","message":"Guardian /v1/rules returned 500","status":500})");
  r.g.answer = [] {
    return base::MakeError<guardianapi::UnavailableError>(base::New("connect: no such file"));
  };
  EXPECT_NE(r.send(change).find(R"("code":"guardian_unavailable")"), std::string::npos);
  r.g.answer = [] { return base::Wrap(base::New("context deadline exceeded"), "Guardian /v1/rules"); };
  EXPECT_NE(r.send(change).find(
                R"("code":"guardian_failed","message":"Guardian /v1/rules: context deadline exceeded")"),
            std::string::npos);
  r.g.answer = [] { return std::string("{}"); };
  EXPECT_EQ(r.send(change), R"({"id":2,"ok":true,"result":{}})");
  EXPECT_EQ(r.pushes, 1);
  EXPECT_EQ(r.g.sent.back().body, R"({"action":"add","kind":"direct","pattern":"10.0.0.0/8"})");

  Bridge none;
  EXPECT_EQ(none.HandleMessage(base::Context::Background(), R"({"method":"guardian.status"})"),
            R"({"ok":false,"result":null,"code":"guardian_unavailable","message":"no guardian client"})");
  EXPECT_EQ(
      none.HandleMessage(base::Context::Background(), R"({"method":"native.qr","params":{"text":"x"}})"),
      R"({"ok":false,"result":null,"code":"unsupported","message":"native.qr"})");
}

// What each method sends: the request, its deadline and whether a success pushes a status.
TEST(Bridge, GuardianRequests) {
  struct {
    const char* method;
    const char* params;
    const char* sent;  // "METHOD path body"
    int seconds;
    bool push;
  } cases[] = {
      {"guardian.logs", "{}", "GET /v1/logs?lines=200 ", 5, false},
      {"guardian.logs", R"({"lines":2000})", "GET /v1/logs?lines=2000 ", 5, false},
      {"guardian.apps", R"({"window":"long"})", "GET /v1/apps?window=long ", 5, false},
      {"guardian.apps", R"({"window":null})", "GET /v1/apps ", 5, false},
      {"guardian.doctor", "{}", "GET /v1/doctor ", 20, false},
      {"guardian.explain", R"({"target":"a b/é.x-_:[]Z9"})",
       "GET /v1/explain?target=a%20b%2F%C3%A9.x-_:[]Z9 ", 5, false},
      {"guardian.changeRule",
       R"({"action":"add","kind":"proxy","pattern":"x.com","force":true,"app":"C:\\a.exe"})",
       R"(POST /v1/rules {"action":"add","kind":"proxy","pattern":"x.com","force":true,"app":"C:\\a.exe"})",
       5, true},
      {"guardian.changeRuleGroup", R"({"action":"enable","group":"ai"})",
       R"(POST /v1/rules {"action":"enable","group":"ai"})", 5, true},
      {"guardian.serversAction", R"({"action":"switch","name":"tokyo","link":"ignored"})",
       R"(POST /v1/servers {"name":"tokyo"})", 100, true},
      {"guardian.serversAction", R"({"action":"probe"})", R"(POST /v1/servers {"action":"probe","name":""})",
       60, false},
      {"guardian.serversAction", R"({"action":"auto_switch","enabled":false})",
       R"(POST /v1/servers {"action":"auto_switch","name":"","enabled":false})", 5, true},
      {"guardian.serversAction", R"({"action":"replace","name":"a","link":"l","clear_udp":false})",
       R"(POST /v1/servers {"action":"replace","name":"a","link":"l"})", 5, true},
      {"guardian.serversAction", R"({"action":"add","link":"l","udp":""})",
       R"(POST /v1/servers {"action":"add","name":"","link":"l"})", 5, true},
      {"guardian.serversAction", R"({"action":"rename","name":"a","new_name":"b"})",
       R"(POST /v1/servers {"action":"rename","name":"a","new_name":"b"})", 5, true},
      {"guardian.fleet", R"({"action":"status","refresh":true})",
       R"(POST /v1/fleet {"action":"status","refresh":true})", 240, false},
      {"guardian.fleet",
       R"({"action":"report_send","report":{"note":"n","record":[{"app":"a","path":"tunnel","dests":["x"],"bytes_up":1,"bytes_down":2}],"extra":1}})",
       R"(POST /v1/fleet {"action":"report_send","report":{"note":"n","record":[{"app":"a","path":"tunnel","dests":["x"],"bytes_up":1,"bytes_down":2}]}})",
       240, false},
  };
  for (auto& c : cases) {
    Rig r;
    std::string msg = std::string(R"({"id":1,"method":")") + c.method + R"(","params":)" + c.params + "}";
    auto before = std::chrono::steady_clock::now();
    auto reply = r.send(msg);
    auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(reply, R"({"id":1,"ok":true,"result":{"ok":true}})") << msg;
    ASSERT_EQ(r.g.sent.size(), 1u);
    auto& s = r.g.sent[0];
    EXPECT_EQ(s.method + " " + s.path + " " + s.body, c.sent) << msg;
    // Its limit, less no more than the time the message took to reach the Guardian.
    EXPECT_GE(s.left, std::chrono::seconds(c.seconds) - (after - before)) << msg;
    EXPECT_LE(s.left, std::chrono::seconds(c.seconds)) << msg;
    EXPECT_EQ(r.pushes, c.push ? 1 : 0) << msg;
  }
}

// Refusals name one parameter and send nothing.
TEST(Bridge, Refusals) {
  struct {
    const char* method;
    const char* params;
    const char* name;
  } cases[] = {
      {"guardian.logs", R"({"lines":0})", "lines"},
      {"guardian.logs", R"({"lines":-1})", "lines"},
      {"guardian.logs", R"({"lines":2001})", "lines"},
      {"guardian.logs", R"({"lines":5.0})", "lines"},
      {"guardian.logs", R"({"lines":1e2})", "lines"},
      {"guardian.apps", R"({"window":""})", "window"},
      {"guardian.apps", R"({"window":"short"})", "window"},
      {"guardian.changeRule", R"({"action":"add","kind":1,"pattern":2,"force":true})", "kind"},
      {"guardian.changeRule", R"({"action":"add","kind":"k","pattern":"p","force":"true"})", "force"},
      {"guardian.changeRule", R"({"action":"add","kind":"k","pattern":"p","force":1})", "force"},
      {"guardian.changeRule", R"({"action":"add","kind":"k","pattern":"p","force":false,"app":3})", "app"},
      {"guardian.serversAction", R"({"name":"x"})", "action"},
      {"guardian.serversAction", R"({"action":"jump","name":"x"})", "action"},
      {"guardian.serversAction", R"({"action":"remove","link":"l"})", "name"},
      {"guardian.serversAction", R"({"action":"auto_switch"})", "enabled"},
      {"guardian.fleet", R"({"action":"init"})", "action"},
      {"guardian.fleet", R"({"action":"status","report":{}})", "report"},
      {"guardian.fleet", R"({"action":"report_send"})", "report"},
      {"guardian.fleet", R"({"action":"report_send","report":{"record":[{"app":"a","path":"proxy"}]}})",
       "report"},
      {"guardian.fleet", R"({"action":"report_send","report":{"note":5}})", "report"},
      {"guardian.fleet", R"({"action":"report_send","report":[]})", "report"},
      {"native.deviceRemove", R"({"person":"-x","device":"d"})", "person/device"},
      {"native.deviceRemove", R"({"person":"p","device":""})", "person/device"},
      {"native.deviceAdd", R"({"ssh":{"a=b":"u@h"}})", "ssh"},
      {"native.deviceAdd", R"({"ssh":{"tokyo":"u @h"}})", "ssh"},
      {"native.deviceAdd", R"({"ssh":{"tokyo":5}})", "ssh"},
      {"native.deviceAdd", R"({"name":"-n"})", "name"},
      {"native.deviceAdd", R"({"for":"a\u0007"})", "for"},
      {"native.openWindow", R"({"window":"checks"})", "window"},
      {"native.openDiagnostics", R"({"page":"apps"})", "page"},
      {"native.restartApp", R"({"bundle":"x.app"})", "bundle"},
      {"native.setLanguage", R"({"language":"fr"})", "language"},
      {"native.panelAction", R"({"action":"rm"})", "action"},
      {"native.setMenuBarItem", R"({"item":"speed","on":"yes"})", "on"},
      {"native.personRemove", R"({"person":"\u0085x"})", "person"},
  };
  for (auto& c : cases) {
    Rig r;
    std::string msg = std::string(R"({"id":1,"method":")") + c.method + R"(","params":)" + c.params + "}";
    EXPECT_EQ(
        r.send(msg),
        std::string(R"({"id":1,"ok":false,"result":null,"code":"bad_params","message":")") + c.name + "\"}")
        << msg;
    EXPECT_TRUE(r.g.sent.empty()) << msg;
    EXPECT_TRUE(r.n.calls.empty()) << msg;
  }
}

TEST(Bridge, NativeCalls) {
  Rig r;
  ASSERT_EQ(
      r.send(
          R"({"id":1,"method":"native.deviceAdd","params":{"for":"ann","ssh":{"tokyo":"root@203.0.113.9"}}})"),
      R"({"id":1,"ok":true,"result":null})");
  ASSERT_EQ(r.n.calls.size(), 1u);
  EXPECT_EQ(r.n.calls[0].Method, "native.deviceAdd");
  EXPECT_EQ(r.n.calls[0].For, "ann");
  EXPECT_TRUE(r.n.calls[0].HasSSH);
  EXPECT_EQ(r.n.calls[0].SSH.at("tokyo"), "root@203.0.113.9");
  EXPECT_EQ(r.send(R"({"id":1,"method":"native.restartApp","params":{"bundle":"/Applications/qv.app/"}})"),
            R"({"id":1,"ok":true,"result":null})");
  EXPECT_EQ(
      r.send(
          R"({"id":1,"method":"native.openDiagnostics","params":{"page":"logs","highlight":"core exited"}})"),
      R"({"id":1,"ok":true,"result":null})");
  EXPECT_EQ(r.n.calls.back().Highlight, "core exited");
}

TEST(Bridge, ArgumentChecks) {
  EXPECT_TRUE(SSHTargetOK(std::string(255, 'a')));
  EXPECT_FALSE(SSHTargetOK(std::string(256, 'a')));
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "é";
  EXPECT_TRUE(SSHTargetOK(wide)) << "counted in code points, not bytes";
  EXPECT_FALSE(
      SSHTargetOK("a\xe3\x80\x80"
                  "b"));  // an ideographic space
  EXPECT_TRUE(BundlePathOK("/A/qv.app"));
  EXPECT_FALSE(BundlePathOK("/A/qv.app//"));
  EXPECT_FALSE(BundlePathOK("/A/qv.apps"));
  EXPECT_FALSE(ArgumentOK("a\x7f"));
  EXPECT_TRUE(ArgumentOK("Zoë's laptop"));
}

// The page side reads the contract file; both must name the same methods and parameters.
TEST(Bridge, ContractFileMatchesTable) {
  std::ifstream f(std::string(QV_UI_DIR) + "/bridge-contract.json");
  ASSERT_TRUE(f) << "contract file missing";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = nlohmann::ordered_json::parse(ss.str());
  ASSERT_TRUE(doc["comment"].is_string());
  auto& methods = doc["methods"];
  auto table = Methods();
  ASSERT_EQ(table.size(), 34u);
  ASSERT_EQ(methods.size(), table.size());
  int natives = 0;
  for (auto& m : table) {
    ASSERT_TRUE(methods.contains(m.Name)) << m.Name;
    auto& entry = methods[m.Name];
    nlohmann::ordered_json want = nlohmann::ordered_json::object();
    for (auto& [n, t] : m.Params) want[n] = t;
    EXPECT_EQ(entry["params"], want) << m.Name;
    EXPECT_EQ(m.Native, m.Name.rfind("native.", 0) == 0) << m.Name;
    if (m.Native) {
      ++natives;
      EXPECT_TRUE(entry["why"].is_string() && !entry["why"].get<std::string>().empty()) << m.Name;
    } else {
      EXPECT_FALSE(entry.contains("why")) << m.Name;
    }
  }
  EXPECT_EQ(natives, 22);
}

}  // namespace
}  // namespace qv::uibridge
