#include "platform/wfp/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "platform/enforce/enforce.h"
#include "platform/paths/paths.h"
#include "platform/proc/proc.h"

namespace qv::platform::wfp::store {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'W', 'F', 'P', '\x01', '\0', '\0'};
constexpr uint32_t ERROR_INVALID_DATA = 13;

std::string Dir() {
  return FacilityDir("wfp");
}
std::string StatePath() {
  return Dir() + "/engine.state";
}
std::string LockPath() {
  return Dir() + "/engine.lock";
}

// ---- encoding ----

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void I32(int32_t v) { Raw(&v, 4); }
  void Bytes(const std::vector<uint8_t>& b) {
    U32(static_cast<uint32_t>(b.size()));
    Raw(b.data(), b.size());
  }
  void Text(const std::u16string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Raw(s.data(), s.size() * 2);
  }
  void Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Raw(g.Data4.data(), 8);
  }
  void OptGuid(const std::optional<GUID>& g) {
    U8(g ? 1 : 0);
    if (g) Guid(*g);
  }
  void Display(const DisplayData& d) {
    Text(d.name);
    Text(d.description);
  }
  void Val(const Value& v) {
    U32(v.type);
    switch (v.type) {
      case FWP_UINT8:
      case FWP_UINT16:
      case FWP_UINT32:
      case FWP_UINT64:
        U64(v.uint);
        break;
      case FWP_BYTE_BLOB_TYPE:
        Bytes(v.blob);
        break;
      case FWP_BYTE_ARRAY16_TYPE:
        Raw(v.array16.data(), 16);
        break;
      case FWP_V4_ADDR_MASK:
        U32(v.v4.addr);
        U32(v.v4.mask);
        break;
      case FWP_V6_ADDR_MASK:
        Raw(v.v6.addr.data(), 16);
        U8(v.v6.prefixLength);
        break;
      default:
        break;
    }
  }
  void Raw(const void* p, size_t n) {
    if (n) out_.append(static_cast<const char*>(p), n);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  Reader(const char* p, size_t n) : p_(p), end_(p + n) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return p_ == end_; }
  uint8_t U8() {
    uint8_t v = 0;
    Raw(&v, 1);
    return v;
  }
  uint16_t U16() {
    uint16_t v = 0;
    Raw(&v, 2);
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    Raw(&v, 4);
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    Raw(&v, 8);
    return v;
  }
  int32_t I32() {
    int32_t v = 0;
    Raw(&v, 4);
    return v;
  }
  std::vector<uint8_t> Bytes() {
    uint32_t n = U32();
    if (!Has(n)) return {};
    std::vector<uint8_t> b(n);
    Raw(b.data(), n);
    return b;
  }
  std::u16string Text() {
    uint32_t n = U32();
    if (!Has(size_t(n) * 2)) return {};
    std::u16string s(n, u'\0');
    Raw(s.data(), size_t(n) * 2);
    return s;
  }
  GUID Guid() {
    GUID g;
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    Raw(g.Data4.data(), 8);
    return g;
  }
  std::optional<GUID> OptGuid() {
    if (!U8()) return std::nullopt;
    return Guid();
  }
  DisplayData Display() {
    DisplayData d;
    d.name = Text();
    d.description = Text();
    return d;
  }
  Value Val() {
    Value v;
    v.type = U32();
    switch (v.type) {
      case FWP_UINT8:
      case FWP_UINT16:
      case FWP_UINT32:
      case FWP_UINT64:
        v.uint = U64();
        break;
      case FWP_BYTE_BLOB_TYPE:
        v.blob = Bytes();
        break;
      case FWP_BYTE_ARRAY16_TYPE:
        Raw(v.array16.data(), 16);
        break;
      case FWP_V4_ADDR_MASK:
        v.v4.addr = U32();
        v.v4.mask = U32();
        break;
      case FWP_V6_ADDR_MASK:
        Raw(v.v6.addr.data(), 16);
        v.v6.prefixLength = U8();
        break;
      case FWP_EMPTY:
        break;
      default:
        ok_ = false;
    }
    return v;
  }
  bool Has(size_t n) {
    if (size_t(end_ - p_) < n) ok_ = false;
    return ok_;
  }
  void Raw(void* dst, size_t n) {
    if (n == 0) return;
    if (!Has(n)) {
      std::memset(dst, 0, n);
      return;
    }
    std::memcpy(dst, p_, n);
    p_ += n;
  }

 private:
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

std::string Encode(const State& s, uint64_t write_id) {
  Writer w;
  w.Raw(kMagic, sizeof kMagic);
  w.U64(write_id);
  w.U64(s.nextFilterId);
  w.U32(static_cast<uint32_t>(s.sessions.size()));
  for (const auto& [k, r] : s.sessions) {
    w.Guid(r.key);
    w.I32(r.pid);
    w.U64(r.startTime);
  }
  w.U32(static_cast<uint32_t>(s.providers.size()));
  for (const auto& [k, r] : s.providers) {
    const auto& p = r.provider;
    w.Guid(p.providerKey);
    w.Display(p.displayData);
    w.U32(p.flags);
    w.Bytes(p.providerData);
    w.Text(p.serviceName);
    w.Guid(r.owner);
  }
  w.U32(static_cast<uint32_t>(s.sublayers.size()));
  for (const auto& [k, r] : s.sublayers) {
    const auto& l = r.sublayer;
    w.Guid(l.subLayerKey);
    w.Display(l.displayData);
    w.U32(l.flags);
    w.OptGuid(l.providerKey);
    w.Bytes(l.providerData);
    w.U16(l.weight);
    w.Guid(r.owner);
  }
  w.U32(static_cast<uint32_t>(s.filters.size()));
  for (const auto& [k, r] : s.filters) {
    const auto& f = r.filter;
    w.Guid(f.filterKey);
    w.Display(f.displayData);
    w.U32(f.flags);
    w.OptGuid(f.providerKey);
    w.Bytes(f.providerData);
    w.Guid(f.layerKey);
    w.Guid(f.subLayerKey);
    w.Val(f.weight);
    w.U32(static_cast<uint32_t>(f.filterCondition.size()));
    for (const auto& c : f.filterCondition) {
      w.Guid(c.fieldKey);
      w.U32(c.matchType);
      w.Val(c.conditionValue);
    }
    w.U32(f.action);
    w.U64(f.filterId);
    w.U64(f.effectiveWeight);
    w.Guid(r.owner);
  }
  return std::move(w.out());
}

bool Decode(const char* p, size_t n, State* s) {
  Reader r(p, n);
  char magic[8];
  r.Raw(magic, 8);
  if (!r.ok() || std::memcmp(magic, kMagic, 8) != 0) return false;
  r.U64();  // write id
  s->nextFilterId = r.U64();
  for (uint32_t i = 0, c = r.U32(); r.ok() && i < c; ++i) {
    SessionRec x;
    x.key = r.Guid();
    x.pid = r.I32();
    x.startTime = r.U64();
    s->sessions[x.key] = x;
  }
  for (uint32_t i = 0, c = r.U32(); r.ok() && i < c; ++i) {
    ProviderRec x;
    auto& p = x.provider;
    p.providerKey = r.Guid();
    p.displayData = r.Display();
    p.flags = r.U32();
    p.providerData = r.Bytes();
    p.serviceName = r.Text();
    x.owner = r.Guid();
    s->providers[p.providerKey] = std::move(x);
  }
  for (uint32_t i = 0, c = r.U32(); r.ok() && i < c; ++i) {
    SubLayerRec x;
    auto& l = x.sublayer;
    l.subLayerKey = r.Guid();
    l.displayData = r.Display();
    l.flags = r.U32();
    l.providerKey = r.OptGuid();
    l.providerData = r.Bytes();
    l.weight = r.U16();
    x.owner = r.Guid();
    s->sublayers[l.subLayerKey] = std::move(x);
  }
  for (uint32_t i = 0, c = r.U32(); r.ok() && i < c; ++i) {
    FilterRec x;
    auto& f = x.filter;
    f.filterKey = r.Guid();
    f.displayData = r.Display();
    f.flags = r.U32();
    f.providerKey = r.OptGuid();
    f.providerData = r.Bytes();
    f.layerKey = r.Guid();
    f.subLayerKey = r.Guid();
    f.weight = r.Val();
    uint32_t nc = r.U32();
    if (!r.Has(size_t(nc) * 24)) break;
    f.filterCondition.resize(nc);
    for (auto& cond : f.filterCondition) {
      cond.fieldKey = r.Guid();
      cond.matchType = r.U32();
      cond.conditionValue = r.Val();
    }
    f.action = r.U32();
    f.filterId = r.U64();
    f.effectiveWeight = r.U64();
    x.owner = r.Guid();
    s->filters[f.filterKey] = std::move(x);
  }
  return r.ok() && r.AtEnd();
}

uint64_t RandomWriteId() {
  GUID g;
  UuidCreate(&g);
  uint64_t v;
  std::memcpy(&v, g.Data4.data(), 8);
  return v ^ (uint64_t(g.Data1) << 32) ^ g.Data2;
}

// The last state this process read or wrote, known by the random id each write stamps
// into the file's header: a reused inode number cannot pass for an unchanged file.
std::mutex cache_mu;
std::string cache_path;
uint64_t cache_id = 0;
std::shared_ptr<const State> cache_state;

void Remember(const std::string& path, uint64_t id, std::shared_ptr<const State> st) {
  std::lock_guard lk(cache_mu);
  cache_path = path;
  cache_id = id;
  cache_state = std::move(st);
}

bool ReadAll(int fd, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t off = 0;
  while (off < out->size()) {
    ssize_t n = pread(fd, out->data() + off, out->size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<const State>> Load() {
  const std::string path = StatePath();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::shared_ptr<const State>(std::make_shared<State>());
    return CodeError(ERROR_INVALID_DATA);
  }
  char head[16];
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, 8) != 0) {
    close(fd);
    return CodeError(ERROR_INVALID_DATA);
  }
  uint64_t id;
  std::memcpy(&id, head + 8, 8);
  {
    std::lock_guard lk(cache_mu);
    if (cache_state && cache_path == path && cache_id == id) {
      close(fd);
      return cache_state;
    }
  }
  std::string data;
  bool read_ok = ReadAll(fd, &data);
  close(fd);
  auto st = std::make_shared<State>();
  if (!read_ok || !Decode(data.data(), data.size(), st.get())) return CodeError(ERROR_INVALID_DATA);
  std::shared_ptr<const State> shared = st;
  Remember(path, id, shared);
  return shared;
}

base::Error Save(const State& state) {
  // In the enforcing mode no filter is stored unless the kernel hands new flows to the
  // filter daemon, which answers from what is stored.
  if (enforce::Enabled()) {
    if (auto err = enforce::EnsureFilterHook()) {
      base::Logf("wfp: %s", err.Message());
      return CodeError(ERROR_WRITE_FAULT);
    }
  }
  const std::string path = StatePath();
  const uint64_t id = RandomWriteId();
  std::string data = Encode(state, id);
  // Durability across a machine crash is not part of this engine (the real one drops
  // non-persistent objects at boot too); the rename alone makes the change atomic.
  if (base::WriteFileAtomic(path, data, {.mode = 0644, .sync = false})) return CodeError(ERROR_WRITE_FAULT);
  Remember(path, id, std::make_shared<const State>(state));
  return {};
}

std::set<GUID> DeadSessions(const State& state, bool (*open_here)(const GUID&)) {
  std::set<GUID> dead;
  const int self = getpid();
  for (const auto& [key, rec] : state.sessions) {
    bool alive = rec.pid == self ? open_here(key) : ProcessAlive(ProcessIdentity{rec.pid, rec.startTime, ""});
    if (!alive) dead.insert(key);
  }
  return dead;
}

bool Prune(State& state, const std::set<GUID>& dead) {
  bool changed = false;
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    if (dead.count(it->first)) {
      it = state.sessions.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  auto owned_by_dead = [&](const GUID& owner) { return !owner.IsZero() && dead.count(owner) > 0; };
  for (auto it = state.filters.begin(); it != state.filters.end();) {
    const auto& f = it->second;
    bool orphan = !f.filter.subLayerKey.IsZero() && f.filter.subLayerKey != FWPM_SUBLAYER_UNIVERSAL &&
                  owned_by_dead(state.sublayers.count(f.filter.subLayerKey)
                                    ? state.sublayers.at(f.filter.subLayerKey).owner
                                    : GUID{});
    if (owned_by_dead(f.owner) || orphan) {
      it = state.filters.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto it = state.sublayers.begin(); it != state.sublayers.end();) {
    if (owned_by_dead(it->second.owner)) {
      it = state.sublayers.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto it = state.providers.begin(); it != state.providers.end();) {
    if (owned_by_dead(it->second.owner)) {
      it = state.providers.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

EngineLock& EngineLock::operator=(EngineLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

uint32_t EngineLock::Acquire(uint32_t wait_ms) {
  Release();
  // Each acquisition opens its own description of the lock file, so two sessions of
  // one process exclude each other exactly as two processes do.
  int fd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_WRITE_FAULT;
  if (wait_ms == INFINITE || wait_ms > MaxTransactionWaitMSec) wait_ms = MaxTransactionWaitMSec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return ERROR_SUCCESS;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return ERROR_WRITE_FAULT;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      close(fd);
      return FWP_E_TIMEOUT;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

void EngineLock::Release() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace qv::platform::wfp::store
