// The watch's tick over a real config.yaml and settings.json, with the Core's answers, the
// live switch and the clock scripted.
#include "guardian/tunnelwatch/tunnelwatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "model/config/config.h"

namespace qv::tunnelwatch {
namespace {

using namespace std::chrono_literals;

// The last octet is 10 + i, so s0 is at 192.0.2.10. It has to agree with Host(), because the
// scripted probe answers are looked up by the address found in this link.
std::string Link(int i) {
  return "vless://u@192.0.2." + std::to_string(10 + i) + ":443?security=reality&pbk=k1&sid=01";
}
std::string Host(int i) {
  return "192.0.2." + std::to_string(10 + i);
}

// Both error helpers wrap their sentinel with %w, so it stays recognisable under the added text.
base::Error ArmFailed() {
  return base::Errorf("%w: refused", serverswitch::ErrArmFailed);
}
base::Error RolledBack() {
  return base::Errorf("%w: no health", serverswitch::ErrRolledBack);
}

class Watch : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name into the template, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-watch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cfg_ = dir_ + "/config.yaml";
    settings_ = dir_ + "/settings.json";
    Servers(3);
    AutoSwitch(true);
    base::LogCaptureStart();
  }
  void TearDown() override {
    base::LogCaptureTake();
    std::filesystem::remove_all(dir_);
  }

  // Servers s0..s(n-1) at 192.0.2.10.., s0 current; links of kind as given.
  void Servers(int n, const std::function<std::string(int)>& link = Link) {
    std::string text = "servers:\n";
    for (int i = 0; i < n; ++i)
      text += "    - name: s" + std::to_string(i) + "\n      link: " + link(i) + "\n";
    // Rewriting the file also makes s0 current again, which the table of cases relies on after a
    // case that switched.
    Put(cfg_, text + "current: s0\n");
  }
  // Off is written as an object without the key, so a missing setting has to count as off.
  void AutoSwitch(bool on) { Put(settings_, on ? "{\"servers_auto_switch\":true}" : "{}"); }
  static void Put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string Get(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Reads the name back from config.yaml and not from the watch, so a test sees what was really
  // written. Text that does not parse gives "?", which matches no server name used here.
  std::string Current() {
    auto data = base::ReadFile(cfg_);
    auto cfg = config::Parse(*data);
    return cfg.ok() ? cfg->Current : "?";
  }

  // The callbacks capture this and read the fields at each call, so a test can change health,
  // clock or answers between ticks of a watch it has already built. The fixture must therefore
  // outlive the watch.
  Deps MakeDeps() {
    Deps d;
    d.ConfigPath = cfg_;
    d.SettingsPath = settings_;
    d.Desired = [this] { return desired_; };
    d.TunnelHealthy = [this](const base::Context&) { return healthy_; };
    d.Probe = [this](const base::Context&, const std::string& host,
                     int port) -> base::Result<coreapi::ProbeResult> {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so hosts that refuse count as probed too.
      probed_.push_back(host);
      auto it = probes_.find(host);
      if (it != probes_.end()) return it->second;
      // A host without a scripted answer refuses the connection: a server is down unless the test
      // says otherwise.
      return coreapi::ProbeResult{host, port, false, 0, "refused", "refused"};
    };
    d.Switch = [this](const std::string& name, const std::string& link, const std::string&) {
      // Noted before the outcome is chosen, so switched_ lists attempts in order, failed ones
      // included.
      switched_.push_back(name);
      EXPECT_FALSE(link.empty());
      auto it = switchErr_.find(name);
      return it == switchErr_.end() ? base::Error{} : it->second;
    };
    d.Runtime = [this](const base::Context&) -> base::Result<status::RuntimeState> { return rt_; };
    d.Now = [this] { return now_; };
    // Both mutexes are held by shared pointers, so the watches of one test use the same pair and
    // the test can hold one from outside.
    d.SwitchLock = switchLock_;
    d.ConfigEdit = configEdit_;
    return d;
  }
  std::unique_ptr<TunnelWatch> New() { return std::make_unique<TunnelWatch>(MakeDeps()); }
  // Ticks every 10 s up to and including the second given.
  void RunUntil(TunnelWatch& w, int second) {
    // Goes on from now_ and leaves the clock 10 s past the last tick. After RunUntil(50) the clock
    // stands at 60 s, so RunUntil(60) makes exactly one tick. A second that has already passed
    // makes none.
    while (now_ <= t0_ + std::chrono::seconds(second)) {
      w.Tick(ctx_);
      now_ += 10s;
    }
  }
  void Answer(int server) { probes_[Host(server)] = {Host(server), 443, true, 5, "", ""}; }
  int Probes() {
    std::lock_guard lock(mu_);
    return static_cast<int>(probed_.size());
  }
  static int Count(const std::string& log, const std::string& what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  std::string dir_, cfg_, settings_;
  base::Context ctx_ = base::Context::Background();
  base::Time t0_ = base::Time(std::chrono::seconds(1'800'000'000));
  base::Time now_ = t0_;
  std::string desired_ = "on";
  // Starts unhealthy, so the first tick opens an outage unless the test changes this. An error in
  // place of a value means that the Core gave no answer, which is a different case from false.
  base::Result<bool> healthy_ = false;
  std::mutex mu_;  // guards probed_ (probes run in parallel)
  std::vector<std::string> probed_;
  std::map<std::string, coreapi::ProbeResult> probes_;
  std::vector<std::string> switched_;
  std::map<std::string, base::Error> switchErr_;
  status::RuntimeState rt_;
  std::shared_ptr<std::mutex> switchLock_ = std::make_shared<std::mutex>(),
                              configEdit_ = std::make_shared<std::mutex>();
};

TEST_F(Watch, OutageIsPublishedThenDiagnosedOnceThenEnds) {
  AutoSwitch(false);
  // One other server that answers is what separates server_unreachable from no_server_reachable.
  Answer(1);
  auto w = New();
  RunUntil(*w, 50);
  auto d = w->CurrentDown();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Since, base::FormatRFC3339(t0_));
  EXPECT_EQ(d->Server, "s0");
  // The outage shows from its first failed tick, but the cause stays empty until it has lasted 60
  // s.
  EXPECT_EQ(d->Cause, "");
  EXPECT_EQ(Probes(), 0);
  RunUntil(*w, 60);  // the first tick at 60 s
  EXPECT_EQ(w->CurrentDown()->Cause, "server_unreachable");
  // The next diagnosis is due at 60 + 180 = 240 s, so the ticks from 70 to 230 s must leave this
  // count alone.
  int probes = Probes();
  RunUntil(*w, 230);  // within 180 s of the diagnosis: no probe, no line
  EXPECT_EQ(Probes(), probes);
  RunUntil(*w, 240);  // re-diagnosed, same cause: no new line
  EXPECT_GT(Probes(), probes);
  std::string log = base::LogCapturePeek();
  EXPECT_EQ(Count(log, "guardian_tunnel_down cause=server_unreachable server=\"s0\" since=" +
                           base::FormatRFC3339(t0_)),
            1)
      << log;
  EXPECT_TRUE(switched_.empty());  // automatic switching is off

  guardianapi::Status s;
  w->Attach(s);
  ASSERT_TRUE(s.TunnelDown);
  // The length is counted from Since and not from the diagnosis: 255 s is 4m15s.
  now_ = t0_ + 255s;
  healthy_ = true;
  w->Tick(ctx_);
  EXPECT_FALSE(w->CurrentDown());
  EXPECT_NE(base::LogCapturePeek().find("guardian_tunnel_down_ended after=4m15s"), std::string::npos);
}

TEST_F(Watch, RecoveryTimeIsRoundedAndProtectionOffClearsQuietly) {
  auto w = New();
  RunUntil(*w, 90);
  // The clock stood at 100 s; 95.4 s is still later than the last tick at 90 s, and rounds to
  // 1m35s.
  now_ = t0_ + 95s + 400ms;
  healthy_ = true;
  w->Tick(ctx_);
  // Taking the log also keeps this line from being found by the last check, which expects no such
  // line.
  EXPECT_NE(base::LogCaptureTake().find("guardian_tunnel_down_ended after=1m35s"), std::string::npos);

  healthy_ = false;
  // The second outage starts at 95.4 s and its last tick is at 195.4 s, well past the 60 s a
  // diagnosis needs.
  RunUntil(*w, 200);
  ASSERT_TRUE(w->CurrentDown());
  desired_ = "off";
  w->Tick(ctx_);
  EXPECT_FALSE(w->CurrentDown());
  EXPECT_EQ(base::LogCaptureTake().find("guardian_tunnel_down_ended"), std::string::npos);
}

TEST_F(Watch, CausesAndCandidates) {
  // Each case runs a fresh watch to its first diagnosis at 60 s, then checks the cause, the switch
  // attempts and the number of probes together.
  struct Case {
    const char* what;
    int servers;
    std::function<std::string(int)> link;
    std::function<void(Watch&)> script;
    const char* cause;
    std::vector<std::string> switched;
    int probes;  // -1: not checked
  };
  // Hysteria2 runs over UDP, so a TCP probe says nothing about such a server: no probes, and the
  // cause stays undetermined.
  auto hy2 = [](int i) { return "hy2://pw@192.0.2." + std::to_string(10 + i) + ":443"; };
  // When s0 refuses, up to five others are asked as well, which makes 6 probes. When the probe of
  // s0 settles the cause by itself the count stays 1, and s1 is then switched to unprobed,
  // although it would refuse here. A missing route, an unknown code or a silent Core leads to no
  // switch.
  const std::vector<Case> cases = {
      {"seven others, two of the first five answer",
       8,
       Link,
       [](Watch& t) {
         // s2 and s4 both answer; the earlier one in config order is taken.
         t.Answer(2);
         t.Answer(4);
         t.Answer(7);  // beyond the first five: never asked
       },
       "server_unreachable",
       {"s2"},
       6},
      {"no other answers", 8, Link, nullptr, "no_server_reachable", {}, 6},
      {"the server answers plain TCP",
       3,
       Link,
       [](Watch& t) { t.Answer(0); },
       "server_tunnel_failed",
       {"s1"},
       1},
      {"its name does not resolve",
       3,
       Link,
       [](Watch& t) { t.probes_[Host(0)] = {Host(0), 443, false, 0, "no such host", "dns"}; },
       "server_name_fails",
       {"s1"},
       1},
      {"no route",
       3,
       Link,
       [](Watch& t) { t.probes_[Host(0)] = {Host(0), 443, false, 0, "no route", "no_route"}; },
       "local_network",
       {},
       1},
      {"an unknown probe code",
       3,
       Link,
       [](Watch& t) { t.probes_[Host(0)] = {Host(0), 443, false, 0, "?", "weird"}; },
       "undetermined",
       {},
       1},
      {"every link hysteria2", 3, hy2, nullptr, "undetermined", {}, 0},
      {"the Core does not answer",
       3,
       Link,
       [](Watch& t) { t.healthy_ = base::New("dial: refused"); },
       "qv",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Servers(c.servers, c.link);
    // The resets come before the script, which fills probes_ and may change healthy_.
    probes_.clear();
    probed_.clear();
    switched_.clear();
    healthy_ = false;
    now_ = t0_;
    if (c.script) c.script(*this);
    // A new watch has no memory of the previous case's attempt, which would otherwise hold back
    // the next switch.
    auto w = New();
    RunUntil(*w, 60);
    ASSERT_TRUE(w->CurrentDown());
    EXPECT_EQ(w->CurrentDown()->Cause, c.cause);
    EXPECT_EQ(switched_, c.switched);
    if (c.probes >= 0) EXPECT_EQ(Probes(), c.probes);
    if (!c.switched.empty()) {
      EXPECT_EQ(Current(), c.switched.back());
      auto last = w->LastAutoSwitch();
      ASSERT_TRUE(last);
      EXPECT_EQ(last->From, "s0");
      EXPECT_EQ(last->To, c.switched.back());
      EXPECT_EQ(last->Cause, c.cause);
      // Diagnosis and switch happen within the same tick, the one at 60 s.
      EXPECT_EQ(last->At, base::FormatRFC3339(t0_ + 60s));
    } else {
      EXPECT_EQ(Current(), "s0");
    }
  }
}

TEST_F(Watch, ARolledBackCandidateRestoresTheOldServerAndAttemptsAreSpaced) {
  Servers(4);
  Answer(1);
  Answer(2);
  // s1 answers its probe and still fails as a server, so a good probe alone does not end the
  // search.
  switchErr_["s1"] = RolledBack();
  auto w = New();
  RunUntil(*w, 60);
  EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), switched_);
  EXPECT_EQ(Current(), "s2");
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("guardian_auto_switch_failed to=\"s1\" outcome=rolled_back"), std::string::npos) << log;

  // Back on s0 by hand, a new outage within 600 s of that attempt: diagnosed, not switched.
  Put(cfg_, Get(cfg_).replace(Get(cfg_).find("current: s2"), 11, "current: s0"));
  // This tick at 70 s closes the outage. The next one starts at 80 s and is diagnosed at 140 s,
  // only 80 s after the attempt at 60 s.
  healthy_ = true;
  w->Tick(ctx_);
  healthy_ = false;
  switched_.clear();
  now_ += 10s;
  RunUntil(*w, 60 + 130);
  EXPECT_EQ(w->CurrentDown()->Cause, "server_unreachable");
  EXPECT_TRUE(switched_.empty());

  // An arm that failed everywhere: every candidate tried, the old server current again.
  auto again = New();
  // The spacing belongs to one watch: this new one may switch at once, though the last attempt was
  // 200 s before its own.
  switchErr_["s2"] = ArmFailed();
  switchErr_["s1"] = ArmFailed();
  healthy_ = true;
  again->Tick(ctx_);
  healthy_ = false;
  // RunUntil measures from t0_. With the old origin the clock would already be past 60 s and no
  // tick would run.
  t0_ = now_;
  RunUntil(*again, 60);
  // s3 is absent because its probe is refused, so it never becomes a candidate.
  EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), switched_);
  EXPECT_EQ(Current(), "s0");
}

TEST_F(Watch, TheSwitchWaitsForAConfigEditInProgress) {
  // With s0 answering plain TCP the cause is server_tunnel_failed, so s1 is chosen without a
  // probe.
  Answer(0);
  auto w = New();
  RunUntil(*w, 50);
  std::unique_lock edit(*configEdit_);  // a rule change writing config.yaml
  // The clock stands at 60 s, so this single tick is the one that diagnoses and wants to switch.
  std::thread tick([&] { w->Tick(ctx_); });
  // Time for the tick to reach the lock. Until it gets it, neither config.yaml nor the live switch
  // may be touched.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Current(), "s0");
  EXPECT_TRUE(switched_.empty());
  edit.unlock();
  tick.join();
  EXPECT_EQ(Current(), "s1");

  // A busy server-switch lock skips the attempt.
  auto other = New();
  // s1 is current now and refuses, while s0 answers, so this outage does have a candidate and only
  // the lock stops the switch.
  now_ = t0_;
  // The same thread holds this lock and runs the ticks, so a watch that waited for it would hang.
  // Unlike the config lock, this one must be tried and given up.
  std::unique_lock busy(*switchLock_);
  RunUntil(*other, 60);
  EXPECT_NE(base::LogCaptureTake().find("guardian_auto_switch_skipped reason=busy"), std::string::npos);
}

TEST_F(Watch, AddressMoveIsHeldThenReappliedAndFollowsRenamesAndSwitches) {
  Servers(2);
  std::string oldLink = Link(0);
  std::string newLink = "vless://u@198.51.100.9:443?security=reality&pbk=k1&sid=01";
  auto w = New();
  // The route changed config.yaml, then tells the watch.
  Put(cfg_, Get(cfg_).replace(Get(cfg_).find(oldLink), oldLink.size(), newLink));
  ASSERT_TRUE(w->RememberServerAddressMove("s0", newLink, "s0", oldLink, "", true));
  // The refused call must also leave the move of s0 in place, as the next checks show.
  EXPECT_FALSE(w->RememberServerAddressMove("s1", Link(1), "s1", Link(1), "", true));  // no endpoint change
  auto m = w->AddressMove();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->TargetHost, "198.51.100.9");
  EXPECT_EQ(m->PreviousHosts, std::set<std::string>{Host(0)});
  EXPECT_EQ(m->PreviousDigests.size(), 1u);  // with and without a UDP link: the same here
  EXPECT_TRUE(std::filesystem::exists(cfg_ + ".server-move.json"));

  // Held: no diagnosis while retry_at is ahead.
  rt_.ServerHost = Host(0);
  // Saved to disk so that a watch built afterwards starts with the later time.
  m->RetryAt = t0_ + 100s;
  (void)servermove::SaveServerAddressMove(cfg_, m);
  auto held = New();
  RunUntil(*held, 90);
  // Without the hold, the tick at 60 s would have filled in a cause.
  EXPECT_EQ(held->CurrentDown()->Cause, "");
  EXPECT_EQ(Probes(), 0);
  EXPECT_TRUE(switched_.empty());
  RunUntil(*held, 100);  // due: re-applied on the new link
  // The switch names s0 itself: the same server on its new link, not an alternative. Success ends
  // the move, its file and the outage together.
  EXPECT_EQ(switched_, std::vector<std::string>{"s0"});
  EXPECT_FALSE(held->AddressMove());
  EXPECT_FALSE(held->CurrentDown());
  EXPECT_FALSE(std::filesystem::exists(cfg_ + ".server-move.json"));
  EXPECT_NE(base::LogCaptureTake().find("guardian_server_move_recovered name=\"s0\""), std::string::npos);

  // A failed re-apply waits 180 s, holding unless the Core was left on the old server.
  ASSERT_TRUE(w->RememberServerAddressMove("s0", newLink, "s0", oldLink, "", true));
  switchErr_["s0"] = RolledBack();
  now_ = t0_ + 300s;
  rt_.TunnelHealthy = false;
  t0_ = now_;
  auto w2 = New();
  RunUntil(*w2, 60);
  m = w2->AddressMove();
  ASSERT_TRUE(m);
  // The runtime still reports Host(0), one of the move's previous hosts, so alternatives are no
  // longer held back.
  EXPECT_FALSE(m->HoldAlternative);
  // The failed attempt came 60 s into the outage; the 180 s count from there.
  EXPECT_EQ(m->RetryAt, t0_ + 60s + 180s);

  // A rename keeps it; an applied switch by hand drops it.
  w2->FollowServerRename("S0", "home");
  // "S0" found the move of s0, so names are compared without regard to case.
  EXPECT_EQ(w2->AddressMove()->Name, "home");
  // A switch that was not applied leaves the move alone; only the applied one below removes it and
  // its file.
  w2->NoteServerAddressSwitch("s1", Host(1), false, "rolled_back");
  EXPECT_TRUE(w2->AddressMove());
  w2->NoteServerAddressSwitch("s1", Host(1), true, "");
  EXPECT_FALSE(w2->AddressMove());
  EXPECT_FALSE(std::filesystem::exists(cfg_ + ".server-move.json"));
}

TEST_F(Watch, IncompleteRecordsAreIgnoredAtStart) {
  const std::string full =
      R"({"name":"s0","digest":"d","target_host":"h","previous_digests":{"a":true},"previous_hosts":{"o":true},"retry_at":"2027-01-15T08:00:00Z","hold_alternative":true})";
  Put(cfg_ + ".server-move.json", full);
  EXPECT_TRUE(New()->AddressMove());
  for (
      const char* bad :
      {R"({"name":"s0","digest":"d","target_host":"h","previous_digests":{"a":true}})",
       R"({"name":"","digest":"d","target_host":"h","previous_digests":{"a":true},"previous_hosts":{"o":true}})",
       "{not json"}) {
    Put(cfg_ + ".server-move.json", bad);
    // The first record lacks previous_hosts, the second has an empty name and the third is not
    // JSON. One such defect is enough to reject the whole record.
    EXPECT_FALSE(New()->AddressMove()) << bad;
    EXPECT_TRUE(std::filesystem::exists(cfg_ + ".server-move.json"));  // left alone
  }
}

}  // namespace
}  // namespace qv::tunnelwatch
