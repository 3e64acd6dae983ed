/*
 * Drives the connection memory through its public calls, mostly with a hand-moved clock and no
 * resolver task. Each test subscribes, records connections, moves time forward and looks at what
 * the ring, the counters or the snapshot still hold. Steps of under 30 s with a new subscribe
 * after each keep a subscription alive; a step of 31 s lets it lapse. The last test runs the real
 * background task and waits for its effects by polling.
 */
#include "core/apptraffic/apptraffic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace qv::apptraffic {
namespace {

using namespace std::chrono_literals;

// Names owners by port, as a platform with attribution would.
struct NamingSource : appattr::AppSource {
  // Needed because the resolver thread may be inside OwnersByPort while the test changes the
  // answer.
  std::mutex mu;  // guards owners, throws
  std::map<appattr::PortKey, appattr::Owner> owners;
  bool throws = false;
  base::Result<std::map<appattr::PortKey, appattr::Owner>> OwnersByPort() override {
    std::lock_guard lk(mu);
    if (throws) throw std::runtime_error("lookup blew up");
    return owners;
  }
};

// Holds the object under test together with its clock. The clock callback captures this, so a
// Buffer must stay where it was built. Being declared last, t is destroyed first, which ends any
// task before the clock it reads is gone. The clock is a plain field: a test with a running task
// must not move it.
struct Buffer {
  // Far from base::Time{}, which the rate sampler takes to mean that no sample exists yet.
  base::Time now = base::Time{} + std::chrono::hours(24 * 365 * 56);
  std::shared_ptr<appattr::AppSource> src;
  std::unique_ptr<AppTraffic> t;
  explicit Buffer(std::shared_ptr<appattr::AppSource> s = nullptr,
                  base::Duration resolve = base::Duration::zero())
      : src(std::move(s)) {
    t = std::make_unique<AppTraffic>(AppTraffic::Options{src, [this] { return now; }, nullptr, resolve});
  }
};

std::vector<std::string> dests(const std::vector<appattr::ConnRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Dest);
  return out;
}

TEST(AppTraffic, ThisPlatformAnswersTheAttributionError) {
  Buffer b;
  for (auto w : {kShortWindow, kLongWindow}) {
    // The source is not asked without a subscription, so its error does not show up yet.
    auto s = b.t->SnapshotWindow(w);
    EXPECT_FALSE(s.Subscribed);
    EXPECT_FALSE(s.Err);
    ASSERT_EQ(s.Report.Groups.size(), 3u);
    for (const auto& g : s.Report.Groups) EXPECT_TRUE(g.Rows.empty());
  }
  b.t->Subscribe();
  b.t->Record(5000, false, "tunnel", "default", "", "x.example");
  auto s = b.t->SnapshotWindow(kShortWindow);
  EXPECT_TRUE(s.Subscribed);
  EXPECT_EQ(s.Err.Message(), "app attribution is only available on macOS");
  EXPECT_TRUE(s.Report.Groups.empty());

  b.now += 31s;
  s = b.t->SnapshotWindow(kShortWindow);
  EXPECT_FALSE(s.Subscribed) << "the subscription lapsed";
  EXPECT_EQ(s.Report.Groups.size(), 3u);
  EXPECT_TRUE(b.t->Records().empty()) << "the ring is dropped";
}

TEST(AppTraffic, ByteCountersFollowTheFlows) {
  Buffer b;
  b.t->AddUp(1, false, 10);  // nobody watches: not counted
  b.t->Subscribe();
  EXPECT_EQ(b.t->BytesOf(1, false).first, 0);
  b.t->Record(1, false, "tunnel", "default", "", "a");
  b.t->Record(1, true, "tunnel", "udp_proxy", "", "b");
  b.t->AddUp(1, false, 100);
  b.t->AddDown(1, false, 40);
  // Amounts of zero or less are ignored, so the 40 stays.
  b.t->AddDown(1, false, -5);
  b.t->AddUp(1, true, 7);
  EXPECT_EQ(b.t->BytesOf(1, false), (std::pair<int64_t, int64_t>{100, 40}));
  b.t->Record(1, true, "tunnel", "udp_proxy", "", "c");
  EXPECT_EQ(b.t->BytesOf(1, true).first, 7) << "a new UDP flow keeps the port's counts";
  b.t->Record(1, false, "direct", "user_direct", "x.cn", "x.cn");
  EXPECT_EQ(b.t->BytesOf(1, false), (std::pair<int64_t, int64_t>{0, 0}))
      << "a new TCP connection starts afresh";
}

TEST(AppTraffic, LiveConnectionsAndIds) {
  Buffer b;
  uint64_t a = b.t->Record(80, false, "tunnel", "default", "", "a");
  uint64_t c = b.t->Record(80, false, "tunnel", "default", "", "b");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(b.t->LiveOn(80, false), 2);
  b.t->ConnClosed(a);
  // Closing an id twice, or one that was not given out, must not take the other connection off the
  // count.
  b.t->ConnClosed(a);
  b.t->ConnClosed(99);
  EXPECT_EQ(b.t->LiveOn(80, false), 1);
  b.t->ConnClosed(c);
  EXPECT_EQ(b.t->LiveOn(80, false), 0);
}

TEST(AppTraffic, SubscribeSeedsOpenConnections) {
  Buffer b;
  b.t->Record(9, true, "tunnel", "udp_proxy", "", "u9");
  b.t->Record(7, false, "tunnel", "default", "", "t7");
  b.t->Record(3, true, "tunnel", "udp_proxy", "", "u3");
  uint64_t closed = b.t->Record(1, false, "tunnel", "default", "", "closed");
  b.t->Record(5, false, "tunnel", "default", "", "t5");
  b.t->ConnClosed(closed);
  b.t->Subscribe();
  // TCP ports 5 and 7 come before UDP ports 3 and 9 whatever the order of recording, and the
  // closed connection is absent.
  EXPECT_EQ(dests(b.t->Records()), (std::vector<std::string>{"t5", "t7", "u3", "u9"}));
}

TEST(AppTraffic, OpenConnectionOutlivesTheWindowUntilClosed) {
  Buffer b;
  b.t->Subscribe();
  uint64_t old = b.t->Record(1111, false, "tunnel", "default", "", "old");
  b.t->Record(1111, false, "tunnel", "default", "", "old-again");  // same port, closed below
  b.t->AddUp(1111, false, 5);
  uint64_t gone = b.t->Record(2222, false, "tunnel", "default", "", "gone");
  b.t->AddUp(2222, false, 9);
  b.t->ConnClosed(gone);
  // Ids are handed out in sequence, so old + 1 is the "old-again" connection.
  b.t->ConnClosed(old + 1);
  b.now += 25s;
  b.t->Subscribe();
  b.now += 25s;
  b.t->Subscribe();
  b.now += 20s;  // 70 s after the records
  b.t->Subscribe();
  b.t->Record(3333, false, "tunnel", "default", "", "fresh");
  // At 70 s all three early records are past the 60 s window. "old" stays because it is still
  // open; the two closed ones go.
  EXPECT_EQ(dests(b.t->Records()), (std::vector<std::string>{"old", "fresh"}));
  EXPECT_EQ(b.t->BytesOf(1111, false).first, 5) << "the open connection's port keeps its counts";
  EXPECT_EQ(b.t->BytesOf(2222, false).first, 0) << "a port no kept record uses loses them";

  b.t->ConnClosed(old);
  b.now += 1s;
  b.t->Subscribe();
  EXPECT_EQ(dests(b.t->Records()), (std::vector<std::string>{"fresh"}));
  // With its connection closed and its record dropped, nothing holds port 1111's counter any
  // longer.
  EXPECT_EQ(b.t->BytesOf(1111, false).first, 0);
}

TEST(AppTraffic, LongWindowKeepsTenMinutes) {
  Buffer b;
  b.t->SubscribeWindow(kLongWindow);
  b.t->Record(1, false, "tunnel", "default", "", "early");
  // Nine steps of 25 s put "late" at 225 s, and the last call holds the long window until 255 s.
  for (int i = 0; i < 9; i++) {
    b.now += 25s;
    b.t->SubscribeWindow(kLongWindow);
  }
  b.t->Record(2, false, "tunnel", "default", "", "late");
  b.t->ConnClosed(1);
  b.t->ConnClosed(2);
  EXPECT_EQ(dests(b.t->Records()), (std::vector<std::string>{"early", "late"}))
      << "225 s old, kept for 600 s";

  // The grown ring holds more than 4096 records.
  for (int i = 0; i < 5000; i++) b.t->Record(3, true, "direct", "default", "", "bulk");
  EXPECT_EQ(b.t->Records().size(), 5002u);

  // Once the long window lapses, retention is 60 s again.
  b.now += 20s;
  b.t->Subscribe();
  EXPECT_EQ(b.t->Records().size(), 5002u);
  // At 265 s the long window is over. "early" is 265 s old and closed, so it goes; "late" is 40 s
  // old and stays.
  b.now += 20s;
  b.t->Subscribe();
  auto left = b.t->Records();
  EXPECT_EQ(left.size(), 5001u);
  EXPECT_EQ(left.front().Dest, "late");
}

TEST(AppTraffic, RatesNeedTwoSamplesTwoSecondsApart) {
  auto src = std::make_shared<NamingSource>();
  src->owners[{1, false}] = {"curl", "/usr/bin/curl"};
  Buffer b(src);
  b.t->Subscribe();
  b.t->Record(1, false, "tunnel", "default", "", "a");
  auto row = [&]() -> appattr::AppRow {
    auto s = b.t->SnapshotWindow(kShortWindow);
    EXPECT_FALSE(s.Err);
    return s.Report.Groups.at(0).Rows.at(0);
  };
  ASSERT_TRUE(b.t->ResolveOnce());  // first sample: the base only
  EXPECT_FALSE(row().BytesUpRate);
  b.t->AddUp(1, false, 1000);
  b.now += 1500ms;
  ASSERT_TRUE(b.t->ResolveOnce());  // too soon: nothing changes
  EXPECT_FALSE(row().BytesUpRate);
  // Now 2 s after the base sample: 1000 bytes / 2 s = 500 per second. The call at 1.5 s must not
  // have moved the base, or the rate would differ.
  b.now += 500ms;
  ASSERT_TRUE(b.t->ResolveOnce());
  auto r = row();
  ASSERT_TRUE(r.BytesUpRate);
  EXPECT_DOUBLE_EQ(*r.BytesUpRate, 500.0);
  EXPECT_EQ(r.App, "curl");
  EXPECT_EQ(r.ExecPath, "/usr/bin/curl");
  EXPECT_EQ(r.BytesUp, 1000);
  b.now += 31s;
  EXPECT_FALSE(b.t->ResolveOnce()) << "a lapsed subscription says stop";
}

TEST(AppTraffic, ResolverTaskNamesOwnersAndContainsAThrow) {
  auto src = std::make_shared<NamingSource>();
  src->throws = true;
  Buffer b(src, 5ms);
  // Capture starts before the task does, so that its first message cannot slip by.
  base::LogCaptureStart();
  b.t->Subscribe();
  // The task asks the source only when some record lacks an owner; without this one nothing would
  // throw.
  b.t->Record(42, false, "direct", "default", "", "a");
  // Waits up to 400 * 5 ms = 2 s, but goes on as soon as something is logged.
  for (int i = 0; i < 400 && base::LogCapturePeek().empty(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_NE(
      base::LogCaptureTake().find("apptraffic: the background attributor panicked (contained; it resumes on "
                                  "the next tick): lookup blew up"),
      std::string::npos);
  {
    std::lock_guard lk(src->mu);
    src->throws = false;
    src->owners[{42, false}] = {"app", ""};
  }
  bool named = false;
  for (int i = 0; i < 400 && !named; i++) {
    auto recs = b.t->Records();
    named = !recs.empty() && recs[0].Owner.Name == "app";
    if (!named) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named) << "the task went on after the throw and named the owner";
}

}  // namespace
}  // namespace qv::apptraffic
