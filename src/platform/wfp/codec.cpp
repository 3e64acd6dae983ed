/*
 * Turns the filtering engine's state into one flat byte string and back. Encode and Decode walk
 * the same fields in the same order (magic, write id, next filter id, then four counted lists of
 * records), so a change to one needs the same change in the other. Reader keeps a failure flag
 * that stays set: once a read runs short, later reads give zeros or empty values. Decode can
 * therefore read whole records and look at the flag only at the loop heads and at the end.
 * Integers are copied as they lie in memory, in the byte order of the machine.
 */
#include "platform/wfp/codec.h"

#include <cstring>

namespace qv::platform::wfp::store {

namespace {

// Holds zero bytes, so it must be compared with memcmp over all eight bytes, not as a C string.
constexpr char kMagic[8] = {'Q', 'V', 'W', 'F', 'P', '\x01', '\0', '\0'};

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
  // The count is in UTF-16 units, not bytes: a two-letter string writes the count 2 and then 4
  // bytes.
  void Text(const std::u16string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Raw(s.data(), s.size() * 2);
  }
  // Written field by field, 4 + 2 + 2 + 8 = 16 bytes. Decode's minimum size for a condition counts
  // on this.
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
  // The type tag decides what follows it. A type without a case here writes its tag alone, and
  // Reader::Val refuses tags it does not list, so a new type needs a case in both switches.
  void Val(const Value& v) {
    U32(v.type);
    switch (v.type) {
      case FWP_UINT8:
      case FWP_UINT16:
      case FWP_UINT32:
      case FWP_UINT64:
        // All four integer widths take 8 bytes in the file; only the tag tells them apart.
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
    // An empty vector may give a null data pointer, so nothing is appended for a zero length.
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
    // Checked before the vector is made, so a count of four billion in a short file fails without
    // allocating.
    if (!Has(n)) return {};
    std::vector<uint8_t> b(n);
    Raw(b.data(), n);
    return b;
  }
  std::u16string Text() {
    uint32_t n = U32();
    // Widened before doubling: in 32 bits 0x80000000 * 2 would wrap to 0 and pass the check.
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
    // Any nonzero byte counts as present. After a failed read the byte is 0, so the result is
    // empty.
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
        // The payload length of an unlisted tag is not known, so nothing after it could be found;
        // the whole read fails.
        ok_ = false;
    }
    return v;
  }
  // Compares the bytes left with n instead of forming p_ + n, which could point past the buffer.
  // It returns the flag, so after one failure it refuses even a length that would fit.
  bool Has(size_t n) {
    if (size_t(end_ - p_) < n) ok_ = false;
    return ok_;
  }
  void Raw(void* dst, size_t n) {
    if (n == 0) return;
    if (!Has(n)) {
      // Callers such as Decode's magic buffer pass uninitialised memory; zeroing it keeps them
      // from using stray bytes.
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

}  // namespace

std::string Encode(const State& s, uint64_t write_id) {
  Writer w;
  w.Raw(kMagic, sizeof kMagic);
  w.U64(write_id);
  w.U64(s.nextFilterId);
  w.U32(static_cast<uint32_t>(s.sessions.size()));
  // The map keys are not written, because every record carries its own key and Decode rebuilds the
  // maps from those.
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
  // out() returns an lvalue reference, so without the move the whole buffer would be copied.
  return std::move(w.out());
}

// Fills *s as it reads, so after a false return *s may hold part of the records and must be thrown
// away.
bool Decode(std::string_view data, State* s) {
  Reader r(data.data(), data.size());
  char magic[8];
  r.Raw(magic, 8);
  if (!r.ok() || std::memcmp(magic, kMagic, 8) != 0) return false;
  // Read only to step over its 8 bytes; HeaderWriteId is the way to get it.
  r.U64();  // write id
  s->nextFilterId = r.U64();
  // The count is read once, in the loop's first clause. Testing ok() each round stops a huge count
  // from spinning on after the bytes run out.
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
    // p refers into x. std::move is only a cast, so the key is read for the lookup before the
    // assignment empties x. A repeated key replaces the earlier record.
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
    // 24 bytes is the least a condition can take: 16 for the field key, 4 for the match type, 4
    // for the value's tag. A count of 1000 thus needs 24000 bytes left before the resize. The
    // failure stays in the reader, so after the break the final return gives false.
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

std::optional<uint64_t> HeaderWriteId(std::string_view head) {
  // The size test comes first, so that the compare and the copy below stay inside head.
  if (head.size() < kHeaderSize || std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  uint64_t id;
  // Copied rather than read through a cast pointer, since head.data() need not be aligned for a
  // uint64_t.
  std::memcpy(&id, head.data() + sizeof kMagic, sizeof id);
  return id;
}

}  // namespace qv::platform::wfp::store
