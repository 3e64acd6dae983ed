#include "core/supervisor/dialer_deps.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::supervisor {
namespace {

TEST(AppTraffic, RecordsLiveFlowsAndBytes) {
  AppTraffic t(std::chrono::minutes(5));
  EXPECT_EQ(t.Record(5000, false, "tunnel", "default", "", "example.com"), 1u);
  t.AddUp(5000, false, 100);
  t.AddDown(5000, false, 40);
  t.AddDown(5000, false, -5);  // not a count of bytes
  EXPECT_EQ(t.Bytes(5000, false), (std::pair<int64_t, int64_t>{100, 40}));
  EXPECT_EQ(t.Record(5000, false, "direct", "user_direct", "x.cn", "x.cn"), 2u);
  EXPECT_EQ(t.Bytes(5000, false), (std::pair<int64_t, int64_t>{0, 0}));  // a new TCP flow on the port
  EXPECT_EQ(t.Record(5000, true, "blocked", "udp_block", "", "192.0.2.1"), 3u);
  EXPECT_EQ(t.Live(5000, false), 2);
  EXPECT_EQ(t.Live(5000, true), 1);
  t.ConnClosed(1);
  t.ConnClosed(1);
  t.ConnClosed(99);
  EXPECT_EQ(t.Live(5000, false), 1);
  auto recs = t.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].path, "direct");
  EXPECT_EQ(recs[1].rule, "x.cn");
  EXPECT_TRUE(recs[2].udp);
}

TEST(AppTraffic, ExpiredWindowStillCountsLiveFlows) {
  AppTraffic t(std::chrono::nanoseconds(0));
  EXPECT_EQ(t.Record(1, false, "direct", "default", "", "a"), 1u);
  t.AddUp(1, false, 10);
  EXPECT_TRUE(t.Records().empty());
  EXPECT_EQ(t.Bytes(1, false).first, 0);
  EXPECT_EQ(t.Live(1, false), 1);
}

TEST(BypassStore, MappedFormsCompareAsIPv4) {
  bypassStore s;
  EXPECT_FALSE(s.isServer(*base::IPAddr::Parse("192.0.2.1")));
  s.Set({*base::IPAddr::Parse("::ffff:192.0.2.1"), *base::IPAddr::Parse("2001:db8::5")});
  EXPECT_TRUE(s.isServer(*base::IPAddr::Parse("192.0.2.1")));
  EXPECT_TRUE(s.isServer(*base::IPAddr::Parse("::ffff:192.0.2.1")));
  EXPECT_TRUE(s.isServer(*base::IPAddr::Parse("2001:db8::5")));
  EXPECT_FALSE(s.isServer(*base::IPAddr::Parse("192.0.2.2")));
  s.Set({});
  EXPECT_FALSE(s.isServer(*base::IPAddr::Parse("192.0.2.1")));
}

}  // namespace
}  // namespace qv::supervisor
