/*
 * Checks both floors against a private engine: which filters are stored at which index, how a set
 * is replaced or removed, and what traffic gets through meanwhile. Most tests install through the
 * public calls and read the result back with FloorFilters, turning keys into indexes to compare
 * them with a plain range. Two tests make gaps in the index range by hand, because an install
 * numbers its filters without gaps. The barrier serves where the lifeline would get in the way,
 * since it has none; the crash floor is used where the lifeline is part of the question.
 */
#include "host/winfw/winfw_internal.h"
#include "host/winfw/winfw_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "host/winfw/test_support.h"
#include "host/winfw/winfw.h"

namespace qv::winfw {
namespace {

using testing::MachineTest;
using FloorTest = MachineTest;

std::vector<base::IPPrefix> ManyV4(size_t n) {
  std::vector<base::IPPrefix> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.emplace_back(base::IPAddr::FromV4(static_cast<uint32_t>(0x0B000000u + (i << 8))), 24);
  return out;
}

// Keeps the order in which the filters were added, so a comparison with Range checks order as well
// as content. Keys outside the floor's range show up as -1.
std::vector<int> Indexes(const FloorKeys& keys, const std::vector<wfp::Filter>& fs) {
  std::vector<int> out;
  for (const auto& f : fs) out.push_back(MachineTest::IndexOf(keys, f.filterKey));
  return out;
}

// Both ends are included: Range(0, 11) has twelve values.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Without prefixes just the three fixed groups remain, four filters each: loopback, own program,
// block.
TEST_F(FloorTest, EmptyListInstallsTwelveFilters) {
  ASSERT_TRUE(InstallBarrier({}).ok());
  auto fs = FloorFilters(kBarrierKeys);
  ASSERT_EQ(fs.size(), 12u);
  EXPECT_EQ(Indexes(kBarrierKeys, fs), Range(0, 11));
  const auto self = AppOf("/proc/self/exe");
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto& f = fs[i];
    // Each group goes through the four layers in the same order, so filter 6 is on kLayers[2].
    EXPECT_EQ(f.layerKey, kLayers[i % 4]);
    EXPECT_EQ(f.providerKey, kBarrierKeys.Provider);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_TRUE(f.displayData.description.empty());
    // Checked first because the weight is read further down as a plain number, which would not
    // show a wrong type.
    EXPECT_EQ(f.weight.type, wfp::FWP_UINT8);
    if (i < 4) {
      EXPECT_EQ(Name(f), "qv guardian barrier: permit loopback");
      ASSERT_EQ(f.filterCondition.size(), 1u);
      EXPECT_EQ(f.filterCondition[0],
                (wfp::FilterCondition{wfp::FWPM_CONDITION_FLAGS, wfp::FWP_MATCH_FLAGS_ALL_SET,
                                      wfp::Value::Uint32(wfp::FWP_CONDITION_FLAG_IS_LOOPBACK)}));
    } else if (i < 8) {
      EXPECT_EQ(Name(f), "qv guardian barrier: permit qv");
      ASSERT_EQ(f.filterCondition.size(), 1u);
      EXPECT_EQ(f.filterCondition[0].fieldKey, wfp::FWPM_CONDITION_ALE_APP_ID);
      EXPECT_EQ(f.filterCondition[0].conditionValue.blob, self);
    } else {
      EXPECT_EQ(Name(f), "qv guardian barrier: block the rest");
      EXPECT_TRUE(f.filterCondition.empty());
    }
    EXPECT_EQ(f.weight.uint, i < 8 ? 10u : 0u);
    EXPECT_EQ(f.action, i < 8 ? wfp::FWP_ACTION_PERMIT : wfp::FWP_ACTION_BLOCK);
  }
  // Pins the stored form of a key: index 11 appears as 000B in the last two bytes. Floors left by
  // other versions are found by exactly these values.
  EXPECT_EQ(GuidString(fs[11].filterKey), "{6278A1C4-5B0E-4D2F-9A41-B80C2F7F000B}");
}

// 16 IPv4 prefixes and one IPv6 prefix make 12 + 2 * 17 = 46 filters, at indexes 0 to 45.
TEST_F(FloorTest, PrefixFiltersTakeTwoIndexesEach) {
  std::vector<base::IPPrefix> list = ManyV4(16);
  list.push_back(*base::IPPrefix::Parse("fc00::/7"));
  ASSERT_TRUE(EnableCrashFloor(list).ok());
  auto fs = FloorFilters(kCrashFloorKeys);
  std::vector<wfp::Filter> floor;
  // The lifeline shares this sublayer, so the floor's own filters are picked out by their index.
  for (auto& f : fs)
    if (IndexOf(kCrashFloorKeys, f.filterKey) >= 0) floor.push_back(f);
  ASSERT_EQ(floor.size(), 46u);
  EXPECT_EQ(Indexes(kCrashFloorKeys, floor), Range(0, 45));
  EXPECT_EQ(Name(floor[0]), "qv crash floor: permit loopback");
  // Prefix n, counted from 0, takes indexes 8 + 2n and 9 + 2n, outbound first. The last IPv4
  // prefix (n = 15) therefore ends at 39 and the IPv6 one starts at 40.
  EXPECT_EQ(Name(floor[8]), "qv crash floor: permit 11.0.0.0/24");
  EXPECT_EQ(floor[8].layerKey, wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  EXPECT_EQ(floor[9].layerKey, wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
  EXPECT_EQ(Name(floor[39]), "qv crash floor: permit 11.0.15.0/24");
  EXPECT_EQ(Name(floor[40]), "qv crash floor: permit fc00::/7");
  EXPECT_EQ(floor[40].layerKey, wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6);
  EXPECT_EQ(floor[41].layerKey, wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6);
  EXPECT_EQ(floor[40].filterCondition[0].conditionValue,
            wfp::Value::V6Mask(base::IPAddr::Parse("fc00::")->As16(), 7));
  for (int i = 42; i <= 45; ++i) EXPECT_EQ(Name(floor[i]), "qv crash floor: block the rest");
  // Beside them, the lifeline: four keyless permits at 15.
  ASSERT_EQ(fs.size(), 50u);
  int lifeline = 0;
  for (auto& f : fs)
    if (Name(f) == "qv: Core is alive") {
      ++lifeline;
      EXPECT_EQ(f.weight.uint, 15u);
      EXPECT_TRUE(f.filterCondition.empty());
      EXPECT_EQ(IndexOf(kCrashFloorKeys, f.filterKey), -1);
    }
  EXPECT_EQ(lifeline, 4);
}

// Covers host bits that must be dropped, the /0 and /32 ends of the mask calculation, and an
// IPv4-mapped prefix. Four prefixes give 12 + 8 = 20 filters.
TEST_F(FloorTest, PrefixesAreMaskedBeforeUse) {
  ASSERT_TRUE(
      InstallBarrier(Prefixes({"10.1.2.3/8", "0.0.0.0/0", "192.0.2.1/32", "::ffff:10.0.0.0/104"})).ok());
  auto fs = FloorFilters(kBarrierKeys);
  ASSERT_EQ(fs.size(), 20u);
  // The index is that of the prefix's outbound filter; the inbound one follows at the next index.
  struct Case {
    int index;
    const char* name;
    wfp::Value value;
  } cases[] = {
      {8, "qv guardian barrier: permit 10.0.0.0/8", wfp::Value::V4Mask(0x0A000000, 0xFF000000)},
      {10, "qv guardian barrier: permit 0.0.0.0/0", wfp::Value::V4Mask(0, 0)},
      {12, "qv guardian barrier: permit 192.0.2.1/32", wfp::Value::V4Mask(0xC0000201, 0xFFFFFFFF)},
      {14, "qv guardian barrier: permit ::ffff:10.0.0.0/104",
       wfp::Value::V6Mask(base::IPAddr::Parse("::ffff:10.0.0.0")->As16(), 104)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Name(fs[c.index]), c.name);
    EXPECT_EQ(fs[c.index].filterCondition[0].conditionValue, c.value);
  }
  EXPECT_EQ(fs[14].layerKey, wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6);  // a mapped prefix counts as IPv6
}

// Shrinks and then grows the set: 20, 5 and 7 prefixes give 52, 22 and 26 filters. A leftover from
// the larger set would show up as an index beyond the expected range.
TEST_F(FloorTest, ReinstallReplacesTheWholeSet) {
  ASSERT_TRUE(InstallBarrier(ManyV4(20)).ok());
  EXPECT_EQ(FloorFilters(kBarrierKeys).size(), 52u);
  ASSERT_TRUE(InstallBarrier(ManyV4(5)).ok());
  auto fs = FloorFilters(kBarrierKeys);
  EXPECT_EQ(Indexes(kBarrierKeys, fs), Range(0, 21));
  ASSERT_TRUE(InstallBarrier(ManyV4(7)).ok());
  EXPECT_EQ(Indexes(kBarrierKeys, FloorFilters(kBarrierKeys)), Range(0, 25));
}

TEST_F(FloorTest, FilterLimitIsCheckedBeforeAnythingChanges) {
  ASSERT_TRUE(InstallBarrier(Prefixes({"10.0.0.0/8"})).ok());
  // The filter ids are compared later, not the keys: a reinstall would bring back the same keys,
  // so equal keys would not prove that nothing was touched.
  auto before = View();
  auto err = InstallBarrier(ManyV4(kMaxFloorPrefixes + 1));
  EXPECT_TRUE(base::Is(err, ErrTooManyFloorFilters));
  EXPECT_EQ(err.Message(), "winfw: too many crash floor filters");
  auto after = View();
  ASSERT_EQ(after.filters.size(), before.filters.size());
  for (size_t i = 0; i < after.filters.size(); ++i)
    EXPECT_EQ(after.filters[i].filterId, before.filters[i].filterId);
  // Nothing at all changes for a floor that was not there, nor does its lifeline appear.
  EXPECT_TRUE(base::Is(EnableCrashFloor(ManyV4(kMaxFloorPrefixes + 1)), ErrTooManyFloorFilters));
  EXPECT_FALSE(LifelineHeld());
  // The one provider is the barrier's; the refused crash floor did not register its own.
  EXPECT_EQ(View().providers.size(), 1u);

  // The largest list that fits: 12 + 2 * 32761 = 65534 filters, the last at index 65533. One more
  // prefix would need 65536, above the limit of 65535.
  ASSERT_TRUE(InstallBarrier(ManyV4(kMaxFloorPrefixes)).ok());
  auto fs = FloorFilters(kBarrierKeys);
  ASSERT_EQ(fs.size(), 65534u);
  EXPECT_EQ(IndexOf(kBarrierKeys, fs.back().filterKey), 65533);
}

// Pins the exact edge of the walk. After filters 0 to 9, the indexes 10 to 265 are 256 misses, so
// a filter at 266 or beyond is left; with one at 265 there are just 255 misses before it, and it
// is deleted.
TEST_F(FloorTest, DeletionWalkStopsAfter256Misses) {
  struct Case {
    std::vector<int> present;
    std::vector<int> left;
  } cases[] = {
      {[] {
         auto v = Range(0, 9);
         for (int i = 300; i <= 309; ++i) v.push_back(i);
         return v;
       }(),
       Range(300, 309)},
      {[] {
         auto v = Range(0, 9);
         v.push_back(266);
         return v;
       }(),
       {266}},
      {[] {
         auto v = Range(0, 9);
         v.push_back(265);
         return v;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.size());
    auto s = openFloorSession(0);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(ensureFloorBase(*s, kBarrierKeys).ok());
    // Adds the filters one by one with chosen indexes, which gives the gaps that installFloor
    // would not leave.
    for (int i : c.present)
      ASSERT_TRUE(addFloorFilter(*s, filterKey(kBarrierKeys, i), 0, {}, wfp::FWP_ACTION_BLOCK, "x",
                                 kBarrierKeys, kLayers[0])
                      .ok());
    // Filters beyond the gap are not reported: the walk returns success although some are left.
    EXPECT_TRUE(deleteFloorFilters(*s, kBarrierKeys).ok());
    EXPECT_EQ(Indexes(kBarrierKeys, FloorFilters(kBarrierKeys)), c.left);
    // Clear the rest for the next case.
    for (int i : c.left) (void)fwpmDeleteByKey(*s, wfp::FwpmFilterDeleteByKey0, filterKey(kBarrierKeys, i));
    (void)fwpmEngineClose0(*s);
  }
}

TEST_F(FloorTest, FailedReinstallKeepsTheFloorInForce) {
  // A floor with a hole of more than 256 indexes: the deletion walk stops in the hole,
  // and the new set collides with the filters beyond it.
  ASSERT_TRUE(InstallBarrier(ManyV4(200)).ok());
  auto s = openFloorSession(0);
  ASSERT_TRUE(s.ok());
  // 200 prefixes make 412 filters. Removing 12 to 299 leaves 0 to 11 and 300 to 411, with a gap of
  // 288, wider than the 256 misses the walk accepts.
  for (int i = 12; i < 300; ++i)
    ASSERT_TRUE(fwpmDeleteByKey(*s, wfp::FwpmFilterDeleteByKey0, filterKey(kBarrierKeys, i)).ok());
  (void)fwpmEngineClose0(*s);
  const auto before = Indexes(kBarrierKeys, FloorFilters(kBarrierKeys));

  // The walk deletes 0 to 11 and stops in the gap; adding then runs into the old filter at index
  // 300, and the whole transaction is rolled back.
  auto err = InstallBarrier(ManyV4(200));
  ASSERT_TRUE(err);
  EXPECT_TRUE(wfp::IsCode(err, wfp::FWP_E_ALREADY_EXISTS));
  // Compares just the start of the message, so the line number after the colon may change.
  EXPECT_EQ(err.Message().rfind("Firewall error at src/host/winfw/floor.cpp:", 0), 0u) << err.Message();
  // Filters 0 to 11, deleted inside the failed transaction, must be back as well.
  EXPECT_EQ(Indexes(kBarrierKeys, FloorFilters(kBarrierKeys)), before);
  EXPECT_FALSE(Eval(Foreign("198.51.100.7")).permitted);
}

// A second thread keeps asking for a verdict on a foreign connection while the barrier is replaced
// 30 times. Were the old set removed and the new one added in separate steps, some evaluation
// could find no block.
TEST_F(FloorTest, ReinstallNeverOpensAGap) {
  ASSERT_TRUE(InstallBarrier(ManyV4(3)).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> evaluations{0}, leaks{0};
  std::thread evaluator([&] {
    const auto c = Foreign("198.51.100.7");
    while (!stop) {
      auto v = wfp::Evaluate(wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, c);
      // A failed evaluation counts as a leak too, so an engine that cannot answer during a swap
      // does not pass unnoticed.
      if (!v.ok() || v->permitted) ++leaks;
      ++evaluations;
    }
  });
  for (int round = 0; round < 30; ++round) {
    // Cycles through 0, 20 and 5 prefixes, that is 12, 52 and 22 filters, so the set both grows
    // and shrinks under the evaluator.
    ASSERT_TRUE(InstallBarrier(ManyV4(round % 3 == 0 ? 0 : round % 3 == 1 ? 20 : 5)).ok());
  }
  // Let the evaluator see the final state at least a few times.
  while (evaluations < 50) std::this_thread::yield();
  stop = true;
  // Joined before the counters are read, so that the last evaluation is counted.
  evaluator.join();
  EXPECT_EQ(leaks.load(), 0) << "of " << evaluations.load() << " evaluations";
}

TEST_F(FloorTest, LifelineAndBarrierAreIndependent) {
  const auto pub = Foreign("198.51.100.7");
  ASSERT_TRUE(EnableCrashFloor(Prefixes({"10.0.0.0/8"})).ok());
  EXPECT_TRUE(LifelineHeld());
  auto v = Eval(pub);
  // The crash floor is in force with its block, yet a foreign connection passes, because the
  // lifeline at 15 outranks the block at 0.
  EXPECT_TRUE(v.permitted);
  EXPECT_EQ(Name(*v.filter), "qv: Core is alive");

  // Re-installing keeps the same lifeline.
  auto lifeline_ids = [&] {
    std::vector<uint64_t> ids;
    for (auto& f : FloorFilters(kCrashFloorKeys))
      if (Name(f) == "qv: Core is alive") ids.push_back(f.filterId);
    return ids;
  };
  auto ids = lifeline_ids();
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(EnableCrashFloor(Prefixes({"10.0.0.0/8", "192.168.0.0/16"})).ok());
  // Equal ids mean the same four filters: ensureLifeline found its session open and added nothing,
  // and the walk by key passed them by.
  EXPECT_EQ(lifeline_ids(), ids);

  // The barrier blocks at once, lifeline or not, and its removal leaves the lifeline alone.
  ASSERT_TRUE(InstallBarrier({}).ok());
  // The lifeline is still held here. The barrier's block wins all the same, because it is in
  // another sublayer, where the lifeline's weight does not count.
  v = Eval(pub);
  EXPECT_FALSE(v.permitted);
  EXPECT_EQ(Name(*v.filter), "qv guardian barrier: block the rest");
  ASSERT_TRUE(RemoveBarrier().ok());
  EXPECT_TRUE(LifelineHeld());
  EXPECT_TRUE(Eval(pub).permitted);
  EXPECT_TRUE(FloorFilters(kBarrierKeys).empty());

  // The barrier is already gone, so this removal must leave the engine without any filter,
  // sublayer or provider, and the foreign connection passes for want of a block.
  ASSERT_TRUE(DisableCrashFloor().ok());
  EXPECT_FALSE(LifelineHeld());
  auto view = View();
  EXPECT_TRUE(view.filters.empty());
  EXPECT_TRUE(view.sublayers.empty());
  EXPECT_TRUE(view.providers.empty());
  EXPECT_TRUE(Eval(pub).permitted);
}

// Covers removal with nothing ever installed and removal twice in a row. Both succeed, because
// missing filters, sublayers and providers are not treated as errors.
TEST_F(FloorTest, RemovalIsIdempotent) {
  EXPECT_TRUE(RemoveBarrier().ok());
  EXPECT_TRUE(DisableCrashFloor().ok());
  ASSERT_TRUE(InstallBarrier(Prefixes({"10.0.0.0/8"})).ok());
  EXPECT_TRUE(RemoveBarrier().ok());
  EXPECT_TRUE(RemoveBarrier().ok());
  EXPECT_TRUE(View().providers.empty());
}

TEST_F(FloorTest, InvalidPrefixIsRefusedBeforeAnythingChanges) {
  // A default-constructed prefix is invalid. The check runs before a session is opened, so not
  // even the provider is registered.
  auto err = InstallBarrier({base::IPPrefix()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "winfw: invalid prefix \"invalid Prefix\"");
  EXPECT_TRUE(View().providers.empty());
}

}  // namespace
}  // namespace qv::winfw
