/*
 * Checks the report building, the rate arithmetic and the JSON form of the traffic answer.
 * Expected JSON is compared as literal text, so a changed key order or omission rule fails here.
 * Records come from one helper that places them at offsets from a fixed time.
 */
#include "core/appattr/appattr.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qv::appattr {
namespace {

// A fixed instant keeps the tests independent of the clock.
const base::Time T0 = base::Time{} + std::chrono::hours(24 * 365 * 56);

// The protocol is fixed to non-UDP, so in these tests the port number alone tells keys apart.
ConnRecord rec(uint16_t port, const char* path, const char* rule, const char* dest, int atSec,
               Owner owner = {}) {
  return ConnRecord{port, false, path, "user_proxy", rule, dest, T0 + std::chrono::seconds(atSec), owner};
}

// Even without input the three groups are present, each with null rows, and the empty error and
// new_apps are left out.
TEST(Aggregate, NoRecordsGivesThreeEmptyGroups) {
  auto rep = Aggregate({}, {}, {}, {}, {}, {}, false);
  EXPECT_EQ(AppTrafficResponseJSON({false, rep, "", 60, {}, false, {}}),
            R"({"subscribed":false,"report":{"groups":[{"path":"tunnel","rows":null},)"
            R"({"path":"direct","rows":null},{"path":"blocked","rows":null}]},"window_seconds":60})");
}

// Ports 1000 and 1001 both belong to "browser" on the tunnel path, so their 1 + 11 records must
// merge into one row of 12 connections, with 10 + 100 bytes up.
TEST(Aggregate, RowsPerPathAndApp) {
  std::vector<ConnRecord> recs;
  recs.push_back(rec(1000, "tunnel", "r1", "a.example", 1, {"browser", "/old/browser"}));
  // Only the first four records carry a rule and only i == 5 an exec path, so the newest record is
  // not the one that supplies either. The temporary strings behind c_str() last until the
  // push_back statement ends, by when rec has copied them.
  for (int i = 0; i < 10; i++)
    recs.push_back(rec(1001, "tunnel", i < 4 ? ("r" + std::to_string(i)).c_str() : "",
                       ("d" + std::to_string(i) + ".example").c_str(), 10 + i,
                       {"browser", i == 5 ? "/new/browser" : ""}));
  recs.push_back(rec(1001, "tunnel", "", "d9.example", 30, {"browser", ""}));  // same key: bytes once
  recs.push_back(rec(2000, "direct", "", "b.example", 40));                    // owner from the map
  recs.push_back(rec(3000, "direct", "", "c.example", 41));                    // unknown owner
  recs.push_back(rec(4000, "other", "", "x.example", 42));                     // in no group
  std::map<PortKey, Owner> owners{{{2000, false}, {"mail", "/bin/mail"}}};
  PortCounts up{{{1000, false}, 10}, {{1001, false}, 100}, {{2000, false}, 5000}, {{3000, false}, 1}};
  PortCounts down{{{1001, false}, 1}};
  PortRates upRates{{{1001, false}, 2.5}};

  auto rep = Aggregate(recs, owners, up, down, upRates, {}, true);
  ASSERT_EQ(rep.Groups.size(), 3u);
  ASSERT_EQ(rep.Groups[0].Rows.size(), 1u);
  const AppRow& b = rep.Groups[0].Rows[0];
  EXPECT_EQ(b.App, "browser");
  EXPECT_EQ(b.Conns, 12);
  EXPECT_EQ(b.BytesUp, 110) << "port 1001 counted once, to its newest record";
  EXPECT_EQ(b.BytesDown, 1);
  EXPECT_EQ(b.ExecPath, "/new/browser") << "the newest non-empty path";
  // The walk meets r3, r2 and r1 and is then full, so r0 is dropped.
  EXPECT_EQ(b.Rules, (std::vector<std::string>{"r3", "r2", "r1"})) << "newest first, at most 3";
  EXPECT_EQ(b.Dests.size(), 8u);
  EXPECT_EQ(b.Dests.front(), "d9.example");
  EXPECT_EQ(b.DestsMore, 3) << "d1, d0 and a.example beyond the first 8";
  EXPECT_EQ(b.BytesUpRate, 2.5);
  EXPECT_EQ(b.BytesDownRate, 0.0) << "present whenever rates are ready";

  // The row named through the owner map has 5000 bytes against 1 for the unknown owner, which
  // keeps an empty name.
  ASSERT_EQ(rep.Groups[1].Rows.size(), 2u);
  EXPECT_EQ(rep.Groups[1].Rows[0].App, "mail") << "heaviest first";
  EXPECT_EQ(rep.Groups[1].Rows[0].ExecPath, "/bin/mail");
  EXPECT_EQ(rep.Groups[1].Rows[1].App, "");
  EXPECT_TRUE(rep.Groups[2].Rows.empty());

  // Picks the unknown owner's row, which has no rules and no exec path: both keys must be missing,
  // while the zero rates are written.
  auto j = base::ParseJson(AppTrafficResponseJSON({true, rep, "", 600, {}, false, {}}));
  ASSERT_TRUE(j.ok());
  const auto& row = (*j)["report"]["groups"][1]["rows"][1];
  EXPECT_EQ(row.dump(), R"({"app":"","conns":1,"bytes_up":1,"bytes_down":0,"bytes_up_rate":0.0,)"
                        R"("bytes_down_rate":0.0,"dests":["c.example"]})");
}

// Both rows have zero bytes, so the name decides, although "zed" comes first in the input. Empty
// destinations must not be listed.
TEST(Aggregate, RatesAbsentUntilReadyAndTiesByName) {
  std::vector<ConnRecord> recs{rec(1, "blocked", "", "", 0, {"zed", ""}),
                               rec(2, "blocked", "", "", 1, {"abe", ""})};
  auto rep = Aggregate(recs, {}, {}, {}, {}, {}, false);
  ASSERT_EQ(rep.Groups[2].Rows.size(), 2u);
  EXPECT_EQ(rep.Groups[2].Rows[0].App, "abe");
  EXPECT_FALSE(rep.Groups[2].Rows[0].BytesUpRate);
  EXPECT_TRUE(rep.Groups[2].Rows[0].Dests.empty());
}

// Over 2 seconds, a gains 200 bytes and yields 100 per second; b falls from 500 to 100 and yields
// 100 / 2 = 50.
TEST(DiffPortRates, ResetCountersCountWhole) {
  PortKey a{1, false}, b{2, false}, c{3, true};
  auto r = DiffPortRates({{a, 100}, {b, 500}}, {{a, 300}, {b, 100}, {c, 50}}, std::chrono::seconds(2));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[a], 100.0);
  EXPECT_EQ((*r)[b], 50.0) << "went down: counted whole";
  EXPECT_EQ((*r)[c], 25.0) << "new";
  EXPECT_FALSE(DiffPortRates({}, {{a, 1}}, base::Duration::zero()));
}

// Encodes, decodes and encodes again; equal text shows that no field set here is lost. The report
// has no groups and the flag's baseline is 0, so the null and the omitted key are covered too.
TEST(AppTrafficResponse, RoundTrip) {
  AppTrafficResponse r;
  r.Subscribed = true;
  r.Error = "app attribution is only available on macOS";
  r.WindowSeconds = 600;
  r.NewApps = {"x"};
  r.SeenTracked = true;
  r.HourlyFanout = FanoutSummary{true, {{"x", "dns", 3600, 400, "background", 300, 0}}, 300, 24};
  auto text = AppTrafficResponseJSON(r);
  EXPECT_EQ(
      text,
      R"({"subscribed":true,"report":{"groups":null},"error":"app attribution is only available on macOS",)"
      R"("window_seconds":600,"new_apps":["x"],"seen_tracked":true,"hourly_fanout":{"tracked":true,)"
      R"("flags":[{"app":"x","mode":"dns","hour_unix":3600,"count":400,"reason":"background",)"
      R"("threshold":300}],"background_threshold":300,"baseline_min_hours":24}})");
  auto back = DecodeAppTrafficResponse(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(AppTrafficResponseJSON(*back), text);
  // Wrong types must fail both at the top level and deep inside a row.
  EXPECT_FALSE(DecodeAppTrafficResponse(R"({"subscribed":"yes"})").ok());
  EXPECT_FALSE(DecodeAppTrafficResponse(R"({"report":{"groups":[{"rows":[{"conns":"1"}]}]}})").ok());
}

}  // namespace
}  // namespace qv::appattr
