// The floor: block everything on the four connection layers except loopback, this
// program and the permitted prefixes; used as the Core's crash floor (with the
// lifeline) and as the Guardian's barrier.
#include <mutex>

#include "base/format.h"
#include "host/winfw/winfw.h"
#include "host/winfw/winfw_internal.h"
#include "host/winfw/winfw_testing.h"

namespace qv::winfw {

// Both floors return this error, so a refused barrier carries the crash floor's wording too.
const base::Error ErrTooManyFloorFilters = base::New("winfw: too many crash floor filters");

namespace {

constexpr uint32_t kMaxFilterIndex = 0xFFFF;  // exclusive: index 65535 is never used
// Counts misses in a row, not in total; deleteFloorFilters starts again from zero after an index
// that is not a miss.
constexpr uint32_t kMissesBeforeGiveUp = 256;
// Weights rank filters inside one sublayer: a permit at 10 beats the block at 0. The lifeline
// shares the crash floor's sublayer, and at 15 it outranks both, so that floor blocks nothing
// while the lifeline is held.
constexpr uint8_t kFloorPermitWeight = 10;
constexpr uint8_t kFloorBlockWeight = 0;
constexpr uint8_t kLifelineWeight = 15;

// The lifeline's dynamic session. The callers serialise; the mutex only keeps the
// check-and-open of the handle whole.
std::mutex lifeline_mu;
// Empty means that this process holds no lifeline.
std::optional<HANDLE> lifeline_session;

// Twelve is three groups (loopback, own program, block) on four layers; a prefix adds two,
// outbound and inbound of its family. 17 prefixes give 46.
size_t FloorFilterCount(size_t prefixes) {
  return 12 + 2 * prefixes;
}

struct SessionCloser {
  HANDLE h;
  ~SessionCloser() { (void)fwpmEngineClose0(h); }
};

}  // namespace

// Writes the index into the last two bytes, high byte first: index 300 (0x012C) ends the key in 01
// 2C. The same index gives the same key in any process, which is how an earlier floor is found
// again.
GUID filterKey(const FloorKeys& keys, uint16_t i) {
  GUID g = keys.FilterBase;
  g.Data4[6] = static_cast<uint8_t>(i >> 8);
  g.Data4[7] = static_cast<uint8_t>(i & 0xFF);
  return g;
}

// The caller picks the kind of object through proc. The error comes back unwrapped, and callers
// sort out codes such as "not found" before wrapping it.
base::Error fwpmDeleteByKey(HANDLE session, uint32_t (*proc)(HANDLE, const GUID*), const GUID& key) {
  return fwpmCall(proc, session, &key);
}

// Without a key the field keeps its default, which puts the filter outside the index range that
// deleteFloorFilters walks; the lifeline relies on this to survive a reinstall.
base::Error addFloorFilter(HANDLE session, const std::optional<GUID>& key, uint8_t weight,
                           const std::vector<wtFwpmFilterCondition0>& conditions, uint32_t action,
                           std::string_view displayName, const FloorKeys& keys, const GUID& layer) {
  auto dd = createWtFwpmDisplayData0(displayName, "");
  if (!dd.ok()) return dd.error();
  wfp::Filter f;
  if (key) f.filterKey = *key;
  f.displayData = std::move(*dd);
  f.flags = 0;
  f.providerKey = keys.Provider;
  f.layerKey = layer;
  f.subLayerKey = keys.Sublayer;
  f.weight = wfp::Value::Uint8(weight);
  f.filterCondition = conditions;
  f.action = action;
  uint64_t id = 0;
  if (auto err = fwpmFilterAdd0(session, &f, nullptr, &id)) return wrapErr(err);
  return {};
}

// Hands out indexes from 0 without gaps: 0 to 3 loopback, 4 to 7 own program, then the prefixes,
// with the block in the last four. Keys still in use make the add fail, so the old set must be
// deleted first. An error leaves the earlier adds in place; the caller's transaction undoes them.
base::Error addFloorFilters(HANDLE session, const std::vector<base::IPPrefix>& prefixes,
                            const FloorKeys& keys) {
  uint32_t index = 0;
  auto addEach = [&](std::initializer_list<GUID> layers, uint8_t weight,
                     const std::vector<wtFwpmFilterCondition0>& conds, uint32_t action,
                     const std::string& what) -> base::Error {
    for (const GUID& layer : layers) {
      // Tested before the cast, which would otherwise wrap a large index back to a key already
      // used.
      if (index >= kMaxFilterIndex) return ErrTooManyFloorFilters;
      GUID key = filterKey(keys, static_cast<uint16_t>(index++));
      if (auto err =
              addFloorFilter(session, key, weight, conds, action, keys.Name + ": " + what, keys, layer))
        return err;
    }
    return {};
  };
  const auto all = {kLayers[0], kLayers[1], kLayers[2], kLayers[3]};

  const std::vector<wtFwpmFilterCondition0> loopback = {
      {wfp::FWPM_CONDITION_FLAGS, wfp::FWP_MATCH_FLAGS_ALL_SET,
       wfp::Value::Uint32(wfp::FWP_CONDITION_FLAG_IS_LOOPBACK)}};
  if (auto err = addEach(all, kFloorPermitWeight, loopback, wfp::FWP_ACTION_PERMIT, "permit loopback"))
    return err;

  auto app = getCurrentProcessAppID();
  if (!app.ok()) return wrapErr(app.error());
  const std::vector<wtFwpmFilterCondition0> self = {
      {wfp::FWPM_CONDITION_ALE_APP_ID, wfp::FWP_MATCH_EQUAL, wfp::Value::Blob((*app)->data)}};
  if (auto err = addEach(all, kFloorPermitWeight, self, wfp::FWP_ACTION_PERMIT, "permit qv")) return err;

  for (const auto& prefix : prefixes) {
    const base::IPPrefix p = prefix.Masked();
    std::vector<wtFwpmFilterCondition0> cond(1);
    cond[0].fieldKey = wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS;
    cond[0].matchType = wfp::FWP_MATCH_EQUAL;
    base::Error err;
    // An IPv4-mapped prefix is not Is4 and goes to the IPv6 layers.
    if (p.Addr().Is4()) {
      // A /0 needs its own case, because shifting a 32-bit value by 32 is undefined. For /24 the
      // shift is 8 and the mask 0xFFFFFF00.
      uint32_t mask = p.Bits() == 0 ? 0 : 0xFFFFFFFFu << (32 - p.Bits());
      cond[0].conditionValue = wfp::Value::V4Mask(p.Addr().V4(), mask);
      err = addEach({kLayers[0], kLayers[1]}, kFloorPermitWeight, cond, wfp::FWP_ACTION_PERMIT,
                    "permit " + p.String());
    } else {
      cond[0].conditionValue = wfp::Value::V6Mask(p.Addr().As16(), static_cast<uint8_t>(p.Bits()));
      err = addEach({kLayers[2], kLayers[3]}, kFloorPermitWeight, cond, wfp::FWP_ACTION_PERMIT,
                    "permit " + p.String());
    }
    if (err) return err;
  }

  // No conditions means that it matches everything on the layer.
  return addEach(all, kFloorBlockWeight, {}, wfp::FWP_ACTION_BLOCK, "block the rest");
}

// Has no list of what is installed, so it probes the keys from index 0 and stops after 256 misses
// in a row. With 0 to 9 present, a filter at 265 is still reached after 255 misses, but one at 266
// is not.
base::Error deleteFloorFilters(HANDLE session, const FloorKeys& keys) {
  base::Error first;
  uint32_t misses = 0;
  for (uint32_t i = 0; i < kMaxFilterIndex && misses < kMissesBeforeGiveUp; ++i) {
    auto err =
        fwpmDeleteByKey(session, wfp::FwpmFilterDeleteByKey0, filterKey(keys, static_cast<uint16_t>(i)));
    if (err && wfp::IsCode(err, wfp::FWP_E_FILTER_NOT_FOUND)) {
      ++misses;
      continue;
    }
    misses = 0;
    // Another failure does not stop the walk; the first one is kept and returned at the end.
    if (err && !first) first = wrapErr(err);
  }
  return first;
}

// The session is dynamic, so its filters go when it closes, even if the process just dies, and the
// floor's block then takes effect. The filters refer to the crash floor's sublayer, so
// ensureFloorBase must have run before. A second call keeps the existing lifeline.
base::Error ensureLifeline() {
  std::lock_guard lk(lifeline_mu);
  if (lifeline_session) return {};
  auto s = openFloorSession(wfp::FWPM_SESSION_FLAG_DYNAMIC);
  if (!s.ok()) return s.error();
  auto err = runTransaction(*s, [](HANDLE h) -> base::Error {
    for (const GUID& layer : kLayers) {
      if (auto e = addFloorFilter(h, std::nullopt, kLifelineWeight, {}, wfp::FWP_ACTION_PERMIT,
                                  "qv: Core is alive", kCrashFloorKeys, layer))
        return e;
    }
    return {};
  });
  if (err) {
    (void)fwpmEngineClose0(*s);
    return err;
  }
  // Stored only after the commit, so a failed attempt leaves nothing held and the next call tries
  // again.
  lifeline_session = *s;
  return {};
}

bool LifelineHeld() {
  std::lock_guard lk(lifeline_mu);
  return lifeline_session.has_value();
}

base::Error installFloor(const std::vector<base::IPPrefix>& prefixes, bool lifeline, const FloorKeys& keys) {
  // Refuse what cannot be installed before anything changes, so that the floor in
  // force (if any) stays in force.
  if (FloorFilterCount(prefixes.size()) > kMaxFilterIndex) return ErrTooManyFloorFilters;
  for (const auto& p : prefixes)
    if (!p.IsValid()) return base::Errorf("winfw: invalid prefix %q", p.String());

  auto s = openFloorSession(0);
  if (!s.ok()) return s.error();
  SessionCloser closer{*s};
  if (auto err = ensureFloorBase(*s, keys)) return err;
  // Comes before the swap, so that the new block does not take effect while the Core lacks its
  // permits at 15.
  if (lifeline) {
    if (auto err = ensureLifeline()) return err;
  }
  // The old filters go and the new ones come in one transaction: no one ever sees the
  // floor without its block, and a failed install leaves the previous floor whole.
  return runTransaction(*s, [&](HANDLE h) -> base::Error {
    // Must come first: the new set reuses the same keys from index 0.
    if (auto err = deleteFloorFilters(h, keys)) return err;
    return addFloorFilters(h, prefixes, keys);
  });
}

// Carries on past failures to remove as much as it can, and returns the first error met.
base::Error removeFloor(const FloorKeys& keys) {
  base::Error pending;
  auto s = openFloorSession(0);
  if (!s.ok()) {
    pending = s.error();
  } else {
    // Every filter goes in one transaction: a process killed half-way through leaves the
    // floor whole, never its blocks without the permits before them (that would shut out
    // loopback and the server, and with them the next Core's transport).
    base::Error first;
    auto err = runTransaction(*s, [&](HANDLE h) -> base::Error {
      // The deletion error is kept aside instead of returned, since returning it would roll back
      // the filters that could be deleted.
      first = deleteFloorFilters(h, keys);
      return {};
    });
    pending = err ? err : first;
  }

  // Closed after the filters are gone; the other way round, the floor would block the living
  // Core's traffic in between. This also happens when the session above could not be opened.
  if (keys == kCrashFloorKeys) {
    std::lock_guard lk(lifeline_mu);
    if (lifeline_session) {
      (void)fwpmEngineClose0(*lifeline_session);  // the platform deletes the lifeline with it
      lifeline_session.reset();
    }
  }

  if (s.ok()) {
    // The sublayer refers to the provider, so it goes first. "Not found" and "in use" are not
    // errors here, which lets a removal be repeated.
    auto err = fwpmDeleteByKey(*s, wfp::FwpmSubLayerDeleteByKey0, keys.Sublayer);
    if (err && !wfp::IsCode(err, wfp::FWP_E_SUBLAYER_NOT_FOUND) && !wfp::IsCode(err, wfp::FWP_E_IN_USE) &&
        !pending)
      pending = wrapErr(err);
    err = fwpmDeleteByKey(*s, wfp::FwpmProviderDeleteByKey0, keys.Provider);
    if (err && !wfp::IsCode(err, wfp::FWP_E_PROVIDER_NOT_FOUND) && !wfp::IsCode(err, wfp::FWP_E_IN_USE) &&
        !pending)
      pending = wrapErr(err);
    (void)fwpmEngineClose0(*s);
  }
  return pending;
}

base::Error EnableCrashFloor(const std::vector<base::IPPrefix>& prefixes) {
  return installFloor(prefixes, true, kCrashFloorKeys);
}
base::Error DisableCrashFloor() {
  return removeFloor(kCrashFloorKeys);
}
// Takes no lifeline, and its separate sublayer keeps the crash floor's lifeline from overriding
// its block.
base::Error InstallBarrier(const std::vector<base::IPPrefix>& prefixes) {
  return installFloor(prefixes, false, kBarrierKeys);
}
base::Error RemoveBarrier() {
  return removeFloor(kBarrierKeys);
}
// Asks the engine, not this process, so it also sees a barrier that another process installed. One
// filter in the sublayer is enough; an empty sublayer does not count.
base::Result<bool> BarrierInstalled() {
  auto view = wfp::Snapshot();
  if (!view.ok()) return view.error();
  for (const auto& f : view->filters)
    if (f.subLayerKey == kBarrierKeys.Sublayer) return true;
  return false;
}

}  // namespace qv::winfw
