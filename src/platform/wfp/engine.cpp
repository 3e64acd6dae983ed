// Sessions, transactions and objects of the filtering engine model.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/proc/proc.h"
#include "platform/wfp/store.h"
#include "platform/wfp/wfp.h"

namespace qv::platform::wfp {

namespace {

using store::State;

// The engine lock is a member, so it is held for as long as the transaction exists and goes with
// it on reset.
struct Txn {
  store::EngineLock lock;
  State work;
  // Set when a call in the transaction succeeds or when pruning at the start removed something; a
  // commit writes the file only then.
  bool dirty = false;
};

// Held by shared_ptr, so a call still running on one thread keeps its session alive while another
// thread closes the handle. Once the session is published in the map, txn is touched only under
// mu.
struct SessionState {
  std::mutex mu;  // one call at a time on a session
  GUID key;
  bool dynamic = false;
  // How long Acquire may wait for the engine lock; stays 0 when the session is opened without a
  // Session.
  uint32_t waitMs = 0;
  ProcessIdentity owner;
  std::optional<Txn> txn;
};

// The sessions this process has open.
std::mutex sessions_mu;
// sessions, open_keys and next_handle are all guarded by sessions_mu. A key is in open_keys
// exactly while its session is in the map, and handles count up from 1, so a closed handle is not
// handed out again.
std::map<HANDLE, std::shared_ptr<SessionState>> sessions;
std::set<GUID> open_keys;
HANDLE next_handle = 1;

// Given to DeadSessions as the test for sessions of this process. It takes sessions_mu, and Mutate
// calls it while holding a session's mu, so the lock order is session first, then sessions_mu.
// Taking a session's mu while holding sessions_mu could deadlock.
bool OpenHere(const GUID& key) {
  std::lock_guard lk(sessions_mu);
  return open_keys.count(key) > 0;
}

std::shared_ptr<SessionState> Find(HANDLE h) {
  std::lock_guard lk(sessions_mu);
  auto it = sessions.find(h);
  return it == sessions.end() ? nullptr : it->second;
}

uint32_t CodeOf(const base::Error& e) {
  // An error that carries no code is reported as a write fault, even when it came from loading.
  return ErrorCode(e).value_or(ERROR_WRITE_FAULT);
}

// The owner an object added by this session gets (zero for an ordinary session), and
// the session's record in the state, which ties the objects to this process.
GUID Adopt(State& st, const SessionState& s) {
  // An ordinary session leaves no record in the state, and OwnerDead treats its zero owner as one
  // that cannot die.
  if (!s.dynamic) return GUID{};
  // Finds the record or makes it, so the second and later objects of a session only rewrite the
  // same values.
  auto& rec = st.sessions[s.key];
  rec.key = s.key;
  rec.pid = s.owner.PID;
  rec.startTime = s.owner.StartTime;
  return s.key;
}

// Runs fn on the state as this session sees it: its transaction's working copy, or,
// outside a transaction, the committed state under the engine lock, written back when
// fn succeeds (an implicit transaction). fn leaves the state unchanged when it fails.
template <class F>
uint32_t Mutate(HANDLE h, F&& fn) {
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(s->mu);
  if (s->txn) {
    // Works on the transaction's copy alone. The engine lock has been held since the transaction
    // began, so nothing is loaded, pruned or saved here.
    uint32_t rc = fn(s->txn->work, *s);
    if (rc == ERROR_SUCCESS) s->txn->dirty = true;
    return rc;
  }
  store::EngineLock lock;
  // Taken before Load: otherwise another process could save between the load and the save below,
  // and its change would be lost.
  if (uint32_t rc = lock.Acquire(s->waitMs)) return rc;
  auto cur = store::Load();
  if (!cur.ok()) return CodeOf(cur.error());
  State work = **cur;
  bool pruned = store::Prune(work, store::DeadSessions(work, OpenHere));
  uint32_t rc = fn(work, *s);
  // Pruning is kept even when fn fails, which is why fn must leave the state untouched on failure.
  // If a delete returns FWP_E_FILTER_NOT_FOUND after a prune, the pruned state is saved and the
  // caller still gets that code, even if the save fails too.
  if (rc == ERROR_SUCCESS || pruned) {
    if (auto err = store::Save(work); err && rc == ERROR_SUCCESS) rc = CodeOf(err);
  }
  return rc;
}

// Answers `probe` from the committed state when the session is not in a transaction
// and the probe already knows the outcome (a missing object), so that a miss takes
// neither the lock nor a copy. Returns ERROR_SUCCESS when the real call must run.
template <class P>
uint32_t Probe(HANDLE h, P&& probe) {
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard lk(s->mu);
    // The working copy may differ from the committed state, so only the real call can answer.
    if (s->txn) return ERROR_SUCCESS;
  }
  auto cur = store::Load();
  // Not a success for the caller: Mutate runs next, loads again and reports any error itself.
  if (!cur.ok()) return ERROR_SUCCESS;
  // The committed state may still hold objects of dead sessions, since pruning happens only in
  // writers, so the probe gets the dead set to discount them.
  return probe(**cur, store::DeadSessions(**cur, OpenHere));
}

bool OwnerDead(const GUID& owner, const std::set<GUID>& dead) {
  return !owner.IsZero() && dead.count(owner);
}

bool KnownLayer(const GUID& l) {
  return l == FWPM_LAYER_ALE_AUTH_CONNECT_V4 || l == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 ||
         l == FWPM_LAYER_ALE_AUTH_CONNECT_V6 || l == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
}

// Any layer that is not one of these two counts as IPv4, so KnownLayer has to be asked first, as
// FwpmFilterAdd0 does.
bool V6Layer(const GUID& l) {
  return l == FWPM_LAYER_ALE_AUTH_CONNECT_V6 || l == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
}

// The number is held in 64 bits whatever its declared type, so 70000 marked FWP_UINT16 has to be
// refused here. Types without a narrower range pass.
bool UintFits(const Value& v) {
  switch (v.type) {
    case FWP_UINT8:
      return v.uint <= 0xFF;
    case FWP_UINT16:
      return v.uint <= 0xFFFF;
    case FWP_UINT32:
      return v.uint <= 0xFFFFFFFF;
    default:
      return true;
  }
}

// Ties each field to the value types and match types it accepts. ConditionMatches relies on this:
// it compares v.uint or v.blob without looking at the type, and looks at the match type only for
// the flags field.
uint32_t CheckCondition(const GUID& layer, const FilterCondition& c) {
  const auto& v = c.conditionValue;
  const uint32_t t = v.type;
  const bool eq = c.matchType == FWP_MATCH_EQUAL;
  bool ok;
  if (c.fieldKey == FWPM_CONDITION_FLAGS) {
    ok = t == FWP_UINT32 &&
         (eq || c.matchType == FWP_MATCH_FLAGS_ALL_SET || c.matchType == FWP_MATCH_FLAGS_ANY_SET ||
          c.matchType == FWP_MATCH_FLAGS_NONE_SET);
  } else if (c.fieldKey == FWPM_CONDITION_ALE_APP_ID) {
    ok = eq && t == FWP_BYTE_BLOB_TYPE;
  } else if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS ||
             c.fieldKey == FWPM_CONDITION_IP_LOCAL_ADDRESS) {
    // The address family must be that of the layer: a V6 layer takes a full 16-byte address or a
    // prefix of at most 128 bits, a V4 layer a 32-bit address or an address with mask.
    ok = eq &&
         (V6Layer(layer) ? (t == FWP_BYTE_ARRAY16_TYPE || (t == FWP_V6_ADDR_MASK && v.v6.prefixLength <= 128))
                         : (t == FWP_UINT32 || t == FWP_V4_ADDR_MASK));
  } else if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_PORT || c.fieldKey == FWPM_CONDITION_IP_LOCAL_PORT) {
    ok = eq && t == FWP_UINT16;
  } else if (c.fieldKey == FWPM_CONDITION_IP_PROTOCOL) {
    ok = eq && t == FWP_UINT8;
  } else if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_INTERFACE) {
    ok = eq && t == FWP_UINT64;
  } else {
    return FWP_E_CONDITION_NOT_FOUND;
  }
  return ok && UintFits(v) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Makes the id from the resolved path, so a symbolic link and its target give the same bytes. The
// path "/a" becomes 2F 00 61 00 00 00: UTF-16 with the low byte first and a two-byte terminator.
// *out is not touched on failure.
uint32_t CanonicalAppId(const std::string& path, std::vector<uint8_t>* out) {
  // realpath needs room for PATH_MAX bytes when it is given a buffer.
  char buf[PATH_MAX];
  // The file has to exist; any other reason realpath fails gives this same code.
  if (path.empty() || !realpath(path.c_str(), buf)) return ERROR_FILE_NOT_FOUND;
  auto u = UTF16FromString(buf);
  if (!u.ok()) return ERROR_INVALID_PARAMETER;
  out->clear();
  for (char16_t c : *u) {
    out->push_back(static_cast<uint8_t>(c & 0xFF));
    out->push_back(static_cast<uint8_t>(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, const void* authIdentity,
                         const Session* session, HANDLE* engineHandle) {
  if (!engineHandle || serverName || authIdentity) return ERROR_INVALID_PARAMETER;
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT)
    return ERROR_INVALID_PARAMETER;
  // Only an elevated caller may manage the engine.
  if (geteuid() != 0) return ERROR_ACCESS_DENIED;
  auto s = std::make_shared<SessionState>();
  if (session) {
    s->key = session->sessionKey;
    s->dynamic = (session->flags & FWPM_SESSION_FLAG_DYNAMIC) != 0;
    s->waitMs = session->txnWaitTimeoutInMSec;
  }
  // A zero key, or no Session at all, asks for a generated one.
  if (s->key.IsZero() && UuidCreate(&s->key) != ERROR_SUCCESS) return ERROR_WRITE_FAULT;
  s->owner = Self();
  // Held from the key check to the inserts, so two threads opening with the same key cannot both
  // get through. The check covers only sessions of this process.
  std::lock_guard lk(sessions_mu);
  if (open_keys.count(s->key)) return FWP_E_ALREADY_EXISTS;
  HANDLE h = next_handle++;
  sessions[h] = s;
  open_keys.insert(s->key);
  *engineHandle = h;
  return ERROR_SUCCESS;
}

uint32_t FwpmEngineClose0(HANDLE engineHandle) {
  // Declared outside the block, so the session outlives its removal from the map. The block ends
  // before s->mu is taken, which keeps the lock order described at OpenHere.
  std::shared_ptr<SessionState> s;
  {
    std::lock_guard lk(sessions_mu);
    auto it = sessions.find(engineHandle);
    if (it == sessions.end()) return ERROR_INVALID_HANDLE;
    s = it->second;
    sessions.erase(it);
    // From here on no reader counts the session's objects: it is no longer open here.
    open_keys.erase(s->key);
  }
  // Waits for a call still running on this session in another thread.
  std::lock_guard lk(s->mu);
  // This also gives up the transaction's engine lock, which must happen before the Acquire below.
  s->txn.reset();  // an open transaction is abandoned
  if (!s->dynamic) return ERROR_SUCCESS;
  // Take the objects out of the file too, so that the state does not carry them.
  auto cur = store::Load();
  // A first look without the lock: a dynamic session that has no record in the committed state has
  // nothing to remove.
  if (!cur.ok() || !(*cur)->sessions.count(s->key)) return ERROR_SUCCESS;
  store::EngineLock lock;
  if (lock.Acquire(MaxTransactionWaitMSec) != ERROR_SUCCESS)
    return ERROR_SUCCESS;  // the next writer prunes them
  // Loaded again, since another process may have written the file before the lock was obtained.
  cur = store::Load();
  if (!cur.ok()) return ERROR_SUCCESS;
  State work = **cur;
  // The session's key has already left open_keys, so OpenHere no longer vouches for it. A failed
  // save is ignored because the handle is gone by now and the close cannot be undone.
  if (store::Prune(work, store::DeadSessions(work, OpenHere))) (void)store::Save(work);
  return ERROR_SUCCESS;
}

uint32_t FwpmTransactionBegin0(HANDLE engineHandle, uint32_t flags) {
  auto s = Find(engineHandle);
  if (!s) return ERROR_INVALID_HANDLE;
  if (flags != 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard lk(s->mu);
  if (s->txn) return FWP_E_TXN_IN_PROGRESS;
  // Built in a local, so a failure below drops the lock with it and leaves the session without a
  // transaction.
  Txn t;
  if (uint32_t rc = t.lock.Acquire(s->waitMs)) return rc;
  auto cur = store::Load();
  if (!cur.ok()) return CodeOf(cur.error());
  t.work = **cur;
  // Starts dirty if anything was pruned, so that even a transaction without changes writes the
  // shorter state on commit.
  t.dirty = store::Prune(t.work, store::DeadSessions(t.work, OpenHere));
  s->txn.emplace(std::move(t));
  return ERROR_SUCCESS;
}

uint32_t FwpmTransactionCommit0(HANDLE engineHandle) {
  auto s = Find(engineHandle);
  if (!s) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(s->mu);
  if (!s->txn) return FWP_E_NO_TXN_IN_PROGRESS;
  uint32_t rc = ERROR_SUCCESS;
  // With nothing changed the file is not rewritten.
  if (s->txn->dirty) {
    if (auto err = store::Save(s->txn->work)) rc = CodeOf(err);
  }
  // Comes after the save, because it lets go of the engine lock. It runs on a failed save too: the
  // changes are lost and the caller has to begin again.
  s->txn.reset();
  return rc;
}

uint32_t FwpmTransactionAbort0(HANDLE engineHandle) {
  auto s = Find(engineHandle);
  if (!s) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(s->mu);
  if (!s->txn) return FWP_E_NO_TXN_IN_PROGRESS;
  // Drops the working copy, including what was pruned at the start; the file was not touched.
  s->txn.reset();
  return ERROR_SUCCESS;
}

uint32_t FwpmProviderAdd0(HANDLE engineHandle, const Provider* provider, const void* sd) {
  if (!provider || sd) return ERROR_INVALID_PARAMETER;
  return Mutate(engineHandle, [&](State& st, SessionState& s) -> uint32_t {
    // A copy, because a generated key has to be stored in it; the caller's object stays as it was.
    Provider p = *provider;
    if (p.providerKey.IsZero() && UuidCreate(&p.providerKey) != ERROR_SUCCESS) return ERROR_WRITE_FAULT;
    if (st.providers.count(p.providerKey)) return FWP_E_ALREADY_EXISTS;
    // Called after the last check that can fail. Inside a transaction the working copy lives on
    // after an error, so a session record added too early would stay in it.
    GUID owner = Adopt(st, s);
    // The right side is evaluated first, so the key is read from an object already moved from.
    // That works because moving a GUID merely copies it.
    st.providers[p.providerKey] = store::ProviderRec{std::move(p), owner};
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmSubLayerAdd0(HANDLE engineHandle, const SubLayer* subLayer, const void* sd) {
  if (!subLayer || sd) return ERROR_INVALID_PARAMETER;
  return Mutate(engineHandle, [&](State& st, SessionState& s) -> uint32_t {
    SubLayer l = *subLayer;
    // Looks in the state passed in, so a provider added earlier in the same transaction counts.
    if (l.providerKey && !st.providers.count(*l.providerKey)) return FWP_E_PROVIDER_NOT_FOUND;
    if (l.subLayerKey.IsZero() && UuidCreate(&l.subLayerKey) != ERROR_SUCCESS) return ERROR_WRITE_FAULT;
    // The universal sublayer exists without a record in the map, so its key has to be refused by
    // name.
    if (l.subLayerKey == FWPM_SUBLAYER_UNIVERSAL || st.sublayers.count(l.subLayerKey))
      return FWP_E_ALREADY_EXISTS;
    GUID owner = Adopt(st, s);
    st.sublayers[l.subLayerKey] = store::SubLayerRec{std::move(l), owner};
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmFilterAdd0(HANDLE engineHandle, const Filter* filter, const void* sd, uint64_t* id) {
  if (!filter || sd) return ERROR_INVALID_PARAMETER;
  // The checks down to Mutate need no state, so a malformed filter is turned away without taking
  // the engine lock or loading the file. They also run before the handle is looked at.
  if (!KnownLayer(filter->layerKey)) return FWP_E_LAYER_NOT_FOUND;
  for (const auto& c : filter->filterCondition)
    if (uint32_t rc = CheckCondition(filter->layerKey, c)) return rc;
  if (filter->action != FWP_ACTION_BLOCK && filter->action != FWP_ACTION_PERMIT)
    return ERROR_INVALID_PARAMETER;
  // Stays 0, the lowest weight, when the filter gives none.
  uint64_t weight = 0;
  switch (filter->weight.type) {
    case FWP_EMPTY:
      break;
    case FWP_UINT8:
      if (filter->weight.uint > 15) return ERROR_INVALID_PARAMETER;
      // Places 0 to 15 in the top four bits: 1 becomes 0x1000000000000000 and 15 becomes
      // 0xF000000000000000. A 16 would be shifted out to 0, hence the limit above.
      weight = filter->weight.uint << 60;
      break;
    case FWP_UINT64:
      weight = filter->weight.uint;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  return Mutate(engineHandle, [&](State& st, SessionState& s) -> uint32_t {
    Filter f = *filter;
    if (f.subLayerKey.IsZero()) f.subLayerKey = FWPM_SUBLAYER_UNIVERSAL;
    if (f.subLayerKey != FWPM_SUBLAYER_UNIVERSAL && !st.sublayers.count(f.subLayerKey))
      return FWP_E_SUBLAYER_NOT_FOUND;
    if (f.providerKey && !st.providers.count(*f.providerKey)) return FWP_E_PROVIDER_NOT_FOUND;
    if (f.filterKey.IsZero() && UuidCreate(&f.filterKey) != ERROR_SUCCESS) return ERROR_WRITE_FAULT;
    if (st.filters.count(f.filterKey)) return FWP_E_ALREADY_EXISTS;
    f.effectiveWeight = weight;
    // The counter is part of the state, so an aborted transaction also takes back the ids it gave
    // out.
    f.filterId = st.nextFilterId++;
    // Set before the state is saved, so *id counts only if the call returns ERROR_SUCCESS.
    if (id) *id = f.filterId;
    GUID owner = Adopt(st, s);
    st.filters[f.filterKey] = store::FilterRec{std::move(f), owner};
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  uint32_t miss = Probe(engineHandle, [&](const State& st, const std::set<GUID>& dead) -> uint32_t {
    auto it = st.filters.find(*key);
    // A filter whose owning session is dead counts as missing, even while the file still holds it.
    return it == st.filters.end() || OwnerDead(it->second.owner, dead) ? FWP_E_FILTER_NOT_FOUND
                                                                       : ERROR_SUCCESS;
  });
  // Also passes on ERROR_INVALID_HANDLE from the probe.
  if (miss) return miss;
  return Mutate(engineHandle, [&](State& st, SessionState&) -> uint32_t {
    // Looked up again under the lock, since another process may have deleted the filter after the
    // probe.
    return st.filters.erase(*key) ? ERROR_SUCCESS : FWP_E_FILTER_NOT_FOUND;
  });
}

uint32_t FwpmFilterDeleteById0(HANDLE engineHandle, uint64_t id) {
  return Mutate(engineHandle, [&](State& st, SessionState&) -> uint32_t {
    // The map is ordered by key, not by id, so this is a linear search. It returns right after the
    // erase, which makes the iterator invalid.
    for (auto it = st.filters.begin(); it != st.filters.end(); ++it) {
      if (it->second.filter.filterId == id) {
        st.filters.erase(it);
        return ERROR_SUCCESS;
      }
    }
    return FWP_E_FILTER_NOT_FOUND;
  });
}

uint32_t FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  return Mutate(engineHandle, [&](State& st, SessionState&) -> uint32_t {
    if (!st.sublayers.count(*key)) return FWP_E_SUBLAYER_NOT_FOUND;
    // Refused while a filter points to the sublayer, so that no filter is left naming one that is
    // gone.
    for (const auto& [k, f] : st.filters)
      if (f.filter.subLayerKey == *key) return FWP_E_IN_USE;
    st.sublayers.erase(*key);
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  return Mutate(engineHandle, [&](State& st, SessionState&) -> uint32_t {
    if (!st.providers.count(*key)) return FWP_E_PROVIDER_NOT_FOUND;
    // Both sublayers and filters can name a provider. An empty providerKey compares unequal to any
    // key, so objects without a provider do not block the delete.
    for (const auto& [k, l] : st.sublayers)
      if (l.sublayer.providerKey == *key) return FWP_E_IN_USE;
    for (const auto& [k, f] : st.filters)
      if (f.filter.providerKey == *key) return FWP_E_IN_USE;
    st.providers.erase(*key);
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmGetAppIdFromFileName0(const char16_t* fileName, ByteBlob** appId) {
  if (!fileName || !appId) return ERROR_INVALID_PARAMETER;
  // Freed by the unique_ptr if the path is refused; on success the caller owns the blob and gives
  // it back through FwpmFreeMemory0.
  auto blob = std::make_unique<ByteBlob>();
  if (uint32_t rc = CanonicalAppId(StringFromUTF16(fileName), &blob->data)) return rc;
  *appId = blob.release();
  return ERROR_SUCCESS;
}

void FwpmFreeMemory0(ByteBlob** p) {
  if (!p) return;
  // Deleting null does nothing, and the pointer is cleared afterwards, so a second call on the
  // same variable has no effect.
  delete *p;
  *p = nullptr;
}

// Gives the same bytes as FwpmGetAppIdFromFileName0, which matters because app ids are matched
// byte for byte.
base::Result<std::vector<uint8_t>> AppIdFromPath(std::string_view path) {
  std::vector<uint8_t> id;
  if (uint32_t rc = CanonicalAppId(std::string(path), &id)) return CodeError(rc);
  return id;
}

// ---- evaluation ----

namespace {

bool AddressMatches(const Address& a, const Value& v) {
  switch (v.type) {
    case FWP_UINT32:
      return !a.v6 && a.v4 == v.uint;
    case FWP_V4_ADDR_MASK:
      // Both sides are masked, so a filter address may have host bits set: 0x0A010203 with mask
      // 0xFFFF0000 matches any address that starts 0x0A01.
      return !a.v6 && (a.v4 & v.v4.mask) == (v.v4.addr & v.v4.mask);
    case FWP_BYTE_ARRAY16_TYPE:
      return a.v6 && a.bytes == v.array16;
    case FWP_V6_ADDR_MASK: {
      if (!a.v6) return false;
      int bits = v.v6.prefixLength;
      // Takes the prefix a byte at a time. For 20 bits the masks are 0xFF, 0xFF and then 0xFF <<
      // 4, cut to 0xF0; bits is then -4 and the loop ends. A prefix of 0 compares nothing and
      // matches every IPv6 address.
      for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((a.bytes[i] & mask) != (v.v6.addr[i] & mask)) return false;
      }
      return true;
    }
  }
  return false;
}

bool ConditionMatches(const FilterCondition& c, const Connection& conn) {
  const auto& v = c.conditionValue;
  if (c.fieldKey == FWPM_CONDITION_FLAGS) {
    // Loopback is the one flag ever set here, so an ALL_SET condition that asks for any other bit
    // cannot match.
    uint64_t flags = conn.loopback ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0;
    switch (c.matchType) {
      case FWP_MATCH_FLAGS_ALL_SET:
        return (flags & v.uint) == v.uint;
      case FWP_MATCH_FLAGS_ANY_SET:
        return (flags & v.uint) != 0;
      case FWP_MATCH_FLAGS_NONE_SET:
        return (flags & v.uint) == 0;
      default:
        return flags == v.uint;
    }
  }
  if (c.fieldKey == FWPM_CONDITION_ALE_APP_ID) return v.blob == conn.appId;
  if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS) return AddressMatches(conn.remoteAddress, v);
  if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_ADDRESS) return AddressMatches(conn.localAddress, v);
  if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_PORT) return v.uint == conn.remotePort;
  if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_PORT) return v.uint == conn.localPort;
  if (c.fieldKey == FWPM_CONDITION_IP_PROTOCOL) return v.uint == conn.protocol;
  if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_INTERFACE) return v.uint == conn.interfaceLuid;
  // A field not known here does not match, so a filter that carries one does not apply.
  return false;
}

// Conditions on one field are alternatives; every field present must match.
bool FilterMatches(const Filter& f, const Connection& conn) {
  // One entry for each field present, true once any of its conditions matched. With ports 80 and
  // 443 and protocol 6, a connection to port 443 over protocol 6 matches, but over protocol 17 it
  // does not.
  std::map<GUID, bool> fields;
  for (const auto& c : f.filterCondition) {
    bool& any = fields[c.fieldKey];
    any = any || ConditionMatches(c, conn);
  }
  for (const auto& [k, any] : fields)
    if (!any) return false;
  // A filter without conditions ends up here and matches every connection in its layer.
  return true;
}

// The universal sublayer has no record to hold a weight. 0x8000 puts it in the middle of the
// 16-bit range, so added sublayers can rank above or below it.
constexpr uint16_t kUniversalWeight = 0x8000;

}  // namespace

base::Result<Verdict> Evaluate(const GUID& layer, const Connection& conn) {
  if (!KnownLayer(layer)) return CodeError(FWP_E_LAYER_NOT_FOUND);
  auto cur = store::Load();
  if (!cur.ok()) return cur.error();
  // Reads the committed state without the engine lock, so changes in an open transaction are not
  // seen. best points into this state, so cur must stay alive until the verdict has copied its
  // filter.
  const State& st = **cur;
  auto dead = store::DeadSessions(st, OpenHere);

  // The deciding filter of each sublayer: the matching filter of highest weight
  // (on a tie the block, then the older filter).
  std::map<GUID, const Filter*> best;
  for (const auto& [key, rec] : st.filters) {
    const Filter& f = rec.filter;
    if (f.layerKey != layer || OwnerDead(rec.owner, dead)) continue;
    if (f.subLayerKey != FWPM_SUBLAYER_UNIVERSAL) {
      auto sl = st.sublayers.find(f.subLayerKey);
      // A filter is also left out when its sublayer is missing or belongs to a dead session.
      if (sl == st.sublayers.end() || OwnerDead(sl->second.owner, dead)) continue;
    }
    if (!FilterMatches(f, conn)) continue;
    // A reference to the map's slot, null for a sublayer seen for the first time, so the
    // assignment below updates the map.
    const Filter*& b = best[f.subLayerKey];
    // With equal weights, a block with id 9 beats a permit with id 3; between two permits with ids
    // 3 and 9, the one with id 3 stays.
    if (!b || f.effectiveWeight > b->effectiveWeight ||
        (f.effectiveWeight == b->effectiveWeight &&
         (f.action == FWP_ACTION_BLOCK) > (b->action == FWP_ACTION_BLOCK)) ||
        (f.effectiveWeight == b->effectiveWeight && f.action == b->action && f.filterId < b->filterId))
      b = &f;
  }
  // Sublayers from the highest weight down: a block anywhere wins, otherwise the
  // permit of the highest sublayer that decided.
  std::vector<std::pair<uint16_t, GUID>> order;
  for (const auto& [sub, f] : best) {
    // at() finds the record, because a filter outside the universal sublayer got into best only
    // after its sublayer was looked up.
    uint16_t w = sub == FWPM_SUBLAYER_UNIVERSAL ? kUniversalWeight : st.sublayers.at(sub).sublayer.weight;
    order.emplace_back(w, sub);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // Equal weights fall back to the key, so the order, and with it the filter reported, is the
    // same on every call.
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  Verdict v;
  for (const auto& [w, sub] : order) {
    const Filter* f = best[sub];
    if (f->action == FWP_ACTION_BLOCK) {
      v.permitted = false;
      v.filter = *f;
      return v;
    }
    // Remembers the first permit but goes on, since a lower sublayer may still block: a permit at
    // weight 0x9000 loses to a block in the universal sublayer at 0x8000.
    if (!v.filter) v.filter = *f;
  }
  // permitted is assigned only on a block, so a permit, or no match at all, keeps the default of
  // Verdict. With no match, filter stays empty.
  return v;
}

base::Result<EngineView> Snapshot() {
  auto cur = store::Load();
  if (!cur.ok()) return cur.error();
  const State& st = **cur;
  auto dead = store::DeadSessions(st, OpenHere);
  EngineView view;
  for (const auto& [k, r] : st.providers)
    if (!OwnerDead(r.owner, dead)) view.providers.push_back(r.provider);
  for (const auto& [k, r] : st.sublayers)
    if (!OwnerDead(r.owner, dead)) view.sublayers.push_back(r.sublayer);
  for (const auto& [k, r] : st.filters) {
    if (OwnerDead(r.owner, dead)) continue;
    auto sl = st.sublayers.find(r.filter.subLayerKey);
    // The universal sublayer is not in the map, so a failed lookup keeps the filter; only a
    // sublayer with a dead owner hides it.
    if (sl != st.sublayers.end() && OwnerDead(sl->second.owner, dead)) continue;
    view.filters.push_back(r.filter);
  }
  // The map goes by key; sorting by id lists the filters in the order their ids were given out.
  std::sort(view.filters.begin(), view.filters.end(),
            [](const Filter& a, const Filter& b) { return a.filterId < b.filterId; });
  return view;
}

}  // namespace qv::platform::wfp
