#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diag/observe/observe.h"

namespace qv::observe {
namespace {

using T3 = Tristate;

// The functions made by deps() hold a pointer to this object, so it must outlive them. They read
// its members when called, which lets a test change an answer afterwards.
struct Fake {
  std::string tun = "qv-tun";
  base::Error tunErr;
  std::map<std::string, std::string> routes;  // address -> interface; missing: error
  bool blocking = false;
  base::Error coreErr;
  bool healthy = true;
  int routeCalls = 0;

  Deps deps() {
    Deps d;
    d.TunName = [this]() -> base::Result<std::string> {
      // A default-constructed error tests as false and stands for success; assigning one makes the
      // function fail.
      if (tunErr) return tunErr;
      return tun;
    };
    d.BarrierPrefixes = [] {
      return std::pair<std::vector<std::string>, std::vector<std::string>>{{"0.0.0.0/2", "64.0.0.0/2"},
                                                                           {"::/2"}};
    };
    d.LookupRoute = [this](const base::Context&, const std::string& a,
                           bool flag) -> base::Result<RouteAnswer> {
      // Both probes that look up routes pass false here; a true would fail the test.
      EXPECT_FALSE(flag);
      ++routeCalls;
      auto it = routes.find(a);
      if (it == routes.end()) return base::New("no route to " + a);
      return RouteAnswer{it->second, blocking};
    };
    d.CoreTunnelHealthy = [this]() -> base::Result<bool> {
      if (coreErr) return coreErr;
      return healthy;
    };
    d.ProbeDirectEgress = [](const base::Context&) -> base::Result<T3> { return T3::Unknown(); };
    // These two stay unknown in the cases that keep this list, and listing them keeps them out of
    // UnobservableItems. The JSON check relies on dns_managed coming first.
    d.NotApplicable = {"dns_managed", "direct_egress"};
    return d;
  }
};

TEST(Observe, CaptureBarrierAndCoreCases) {
  base::Context ctx = base::Context::Background();
  {
    Fake f;
    f.routes = {{"1.1.1.1", "qv-tun"}, {"129.1.1.1", "qv-tun"}};
    auto s = Observe(ctx, f.deps());
    EXPECT_EQ(s.CaptureOK, T3::True());
    EXPECT_EQ(s.CaptureInterface, "qv-tun");
    EXPECT_EQ(s.CoreSocket, T3::True());
    EXPECT_EQ(s.TunnelHealthy, T3::True());
    // No floor function is set, so this comes from the route's blocking flag, which is false by
    // default.
    EXPECT_EQ(s.BarrierPresent, T3::False());
    EXPECT_TRUE(s.UnobservableItems().empty());
    EXPECT_TRUE(base::IsZero(s.ObservedAt)) << "no clock given";
  }
  {
    Fake f;
    // The two halves of the address space disagree; the stray interface must be the one reported.
    f.routes = {{"1.1.1.1", "qv-tun"}, {"129.1.1.1", "Ethernet"}};
    auto s = Observe(ctx, f.deps());
    EXPECT_EQ(s.CaptureOK, T3::False());
    EXPECT_EQ(s.CaptureInterface, "Ethernet");
  }
  {
    Fake f;
    f.tun = "";
    // Capture ends at the empty TUN name without a lookup, so this single route serves the barrier
    // probe. Without it the error list would not be empty.
    f.routes = {{"1.1.1.1", "Ethernet"}};
    auto s = Observe(ctx, f.deps());
    EXPECT_EQ(s.CaptureOK, T3::False());
    EXPECT_EQ(s.CaptureInterface, "");
    EXPECT_TRUE(s.Errors.empty());
  }
  {
    // The Core does not answer: one fetch error shows under both items.
    Fake f;
    f.routes = {{"1.1.1.1", "Ethernet"}};
    // Setting both to the same error imitates one failed fetch seen through two functions.
    f.tunErr = f.coreErr = base::New("dial qv.sock: connection refused");
    auto s = Observe(ctx, f.deps());
    EXPECT_EQ(s.CaptureOK, T3::Unknown());
    EXPECT_EQ(s.CoreSocket, T3::False());
    EXPECT_EQ(s.TunnelHealthy, T3::Unknown());
    EXPECT_EQ(s.BarrierPresent, T3::False());
    ASSERT_EQ(s.Errors.size(), 2u);
    EXPECT_EQ(s.Errors[0].Item, "capture_ok");
    EXPECT_EQ(s.Errors[1].Item, "core_socket");
    EXPECT_EQ(s.Errors[0].Err, s.Errors[1].Err);
    // The socket is missing from this list because a silent Core makes it false, which counts as
    // observed; health has no value at all.
    EXPECT_EQ(s.UnobservableItems(), (std::vector<std::string>{"capture_ok", "tunnel_healthy"}));
    auto j = s.ToJSON();
    EXPECT_EQ(j["core_socket"], "false");
    EXPECT_EQ(j["errors"][1]["item"], "core_socket");
    EXPECT_EQ(j["not_applicable"][0], "dns_managed");
    // The TUN name failed before any lookup, so no interface was remembered and the key is left
    // out.
    EXPECT_FALSE(j.contains("capture_interface"));
  }
  {
    // The second lookup fails: unknown, with the first interface remembered.
    Fake f;
    f.routes = {{"1.1.1.1", "qv-tun"}};
    auto s = Observe(ctx, f.deps());
    EXPECT_EQ(s.CaptureOK, T3::Unknown());
    EXPECT_EQ(s.CaptureInterface, "qv-tun");
    EXPECT_EQ(s.Errors[0].Err, "no route to 129.1.1.1");
  }
  {
    Fake f;
    f.routes = {{"1.1.1.1", "qv-tun"}, {"129.1.1.1", "qv-tun"}};
    auto d = f.deps();
    // Replaces the default list, so direct_egress is applicable again and the direct call at the
    // end of this block really reaches the probe.
    d.NotApplicable = {"barrier_present"};
    bool egressAsked = false;
    d.ProbeDirectEgress = [&](const base::Context&) -> base::Result<T3> {
      egressAsked = true;
      return T3::True();
    };
    auto s = Observe(ctx, d);
    // A barrier lookup would have made it three.
    EXPECT_EQ(f.routeCalls, 2) << "only the capture lookups";
    EXPECT_FALSE(egressAsked);
    // DirectEgress looks at its own item alone, so skipping the barrier does not stop it.
    EXPECT_EQ(DirectEgress(ctx, d), T3::True());
  }
}

TEST(Observe, ProbeAddressAndDNSError) {
  EXPECT_EQ(ProbeAddress("0.0.0.0/2"), "1.1.1.1");
  EXPECT_EQ(ProbeAddress("64.0.0.0/2"), "64.0.0.1");
  EXPECT_EQ(ProbeAddress("10.0.0.5/32"), "10.0.0.5");
  EXPECT_EQ(ProbeAddress("8000::/2"), "8000::1");
  EXPECT_EQ(ProbeAddress("nonsense/8"), "nonsense");
  // A reason of blanks counts as none, so no colon follows the message.
  EXPECT_EQ(UnsupportedDNSError("  ").Message(), "本平台不支持 DNS 接管观测");
  EXPECT_EQ(UnsupportedDNSError("x").Message(), "本平台不支持 DNS 接管观测:x");
}

TEST(Observe, LiveDepsWithoutACore) {
  base::Context ctx = base::Context::Background();
  Deps d = LiveDeps("/nonexistent/qv-observe-test.sock");
  // Listed as not applicable in the live set, so this returns before any probe and without
  // touching the socket.
  EXPECT_EQ(DirectEgress(ctx, d), T3::Unknown());
  // The runtime state is fetched once, however many ask at once.
  std::atomic<int> errors{0};
  std::vector<std::thread> ts;
  // The threads race for the first fetch; each must get the cached failure, which makes the count
  // four.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (!d.TunName().ok()) ++errors;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors, 4);
  auto health = d.CoreTunnelHealthy();
  ASSERT_FALSE(health.ok());
  // Equal messages show that both functions read the same cached result.
  EXPECT_EQ(health.error().Message(), d.TunName().error().Message());
}

TEST(Diverge, Rules) {
  auto at = std::chrono::system_clock::now();
  // A state that contradicts nothing when desired is "on" and protection is "protected", so any
  // entry a case gets under those comes from its edit.
  auto base = [&] {
    ObservedState s;
    s.ObservedAt = at;
    s.CaptureOK = s.DNSManaged = s.TunnelHealthy = s.CoreSocket = s.BarrierPresent = T3::True();
    s.DirectEgressOK = T3::True();
    return s;
  };
  // Expires five minutes after the fixed observation time, so it is in force however long the test
  // takes.
  MaintenanceHold hold{"update", at + std::chrono::minutes(5)};
  struct Case {
    const char* name;
    std::string desired, protection;
    std::optional<MaintenanceHold> hold;
    std::function<void(ObservedState&)> edit;
    std::vector<std::pair<std::string, std::string>> want;  // field, note
  } cases[] = {
      {"nothing contradicts", "on", "protected", {}, [](ObservedState&) {}, {}},
      {"capture error joins the a1 note",
       "on",
       "protected",
       {},
       [](ObservedState& s) {
         // Unknown is enough to contradict "protected". The error text joins that note, and the
         // error loop then adds no second entry.
         s.CaptureOK = T3::Unknown();
         s.Errors = {{"capture_ok", "boom"}};
       },
       {{"capture_ok", "保护状态声称已保护,但未观测到流量被劫持进 qv 的 TUN(该项无法观测:boom)"}}},
      {"hold hides the Core socket",
       "on",
       "starting",
       hold,
       [](ObservedState& s) {
         // Gives the socket two ways to be reported, the rule and the error; the hold must silence
         // both.
         s.CoreSocket = T3::False();
         s.Errors = {{"core_socket", "refused"}};
       },
       {}},
      {"hold in force: no b1", "off", "off", hold, [](ObservedState&) {}, {}},
      {"b1 before b2",
       "off",
       "off",
       {},
       [](ObservedState&) {},
       {{"barrier_present", "意图是关闭,但内核里仍有 qv 装的阻断路由;它们会让整机断网且不随 qv 退出而消失"},
        {"dns_managed", "意图是关闭,但系统 DNS 仍指向 qv;若 qv 已退出,域名解析会全部失败"}}},
      {"not applicable never appears",
       "off",
       "protected",
       {},
       [](ObservedState& s) {
         // Without this list three paths would report: a barrier present while off, DNS unproven
         // while protected, and the DNS error.
         s.NotApplicable = {"dns_managed", "barrier_present"};
         s.DNSManaged = T3::Unknown();
         s.Errors = {{"dns_managed", "x"}};
       },
       {}},
      {"blocked without barrier, then an error of its own",
       "on",
       "blocked",
       {},
       [](ObservedState& s) {
         s.BarrierPresent = T3::False();
         // No rule covers this item under "blocked", so the error loop reports it. Its note and
         // the appended reason share wording, hence the repeated phrase.
         s.Errors = {{"tunnel_healthy", "t"}};
       },
       {{"barrier_present",
         "保护状态声称被屏障阻断,但内核里没有 qv 的阻断路由;这份 blocked 多半是一次更早的恢复留下的陈旧结局"},
        {"tunnel_healthy", "该项无法观测(该项无法观测:t)"}}},
      {"desired on, Core silent, direct egress down",
       "on",
       "starting",
       {},
       [](ObservedState& s) {
         // The "starting" state avoids the protected and blocked rules. Egress is expected before
         // the socket because Diverge checks it first.
         s.CoreSocket = T3::False();
         s.DirectEgressOK = T3::False();
       },
       {{"direct_egress",
         "意图是保护,但 qv 自己的直连出不去:每一条 direct rule(用户规则 / china "
         "列表)都会失败,而隧道看起来一切正常"},
        {"core_socket", "意图是保护,但 Core 的控制 socket 不应答:此刻没有保护在跑"}}},
  };
  for (const auto& c : cases) {
    ObservedState s = base();
    c.edit(s);
    auto got = Diverge(c.desired, c.hold, c.protection, "", "", s);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& d : got) pairs.emplace_back(d.Field, d.Note);
    EXPECT_EQ(pairs, c.want) << c.name;
  }
  // The table compares fields and notes alone; the believed and observed values are checked here.
  ObservedState s = base();
  s.CaptureOK = T3::False();
  auto d = Diverge("on", std::nullopt, "protected", "", "", s);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Believed, "protected");
  EXPECT_EQ(d[0].Observed, "false");
}

}  // namespace
}  // namespace qv::observe
