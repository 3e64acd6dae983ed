/*
 * Parses, classifies, compares and prints IP addresses, prefixes and address-port pairs, and
 * splits or joins host:port text. Both address kinds share one 16-byte array, with IPv4 kept in
 * the last four bytes behind the mapped prefix, and a kind tag tells a plain IPv4 address from an
 * IPv4-mapped IPv6 one. Prefix operations therefore use the same masking for both, adding 96 bits
 * for IPv4. Most classifiers unmap first, so a mapped address is judged by the IPv4 address it
 * carries.
 */
#include "base/netaddr.h"

#include <algorithm>
#include <cstring>

namespace qv::base {

namespace {

constexpr std::array<uint8_t, 16> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  int field = 0, val = 0, digits = 0;
  // Runs one step past the end so that the last field is closed by the same branch as a dot.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      // Rejects empty fields, as in 1..2.3, and stops a fifth field before it could index past the
      // four output bytes.
      if (digits == 0 || field > 3) return std::nullopt;
      out[static_cast<size_t>(field++)] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (digits == 1 && val == 0) return std::nullopt;  // leading zero
    val = val * 10 + (c - '0');
    // Checked after each digit, so val cannot overflow however long the input is.
    if (val > 255) return std::nullopt;
    ++digits;
  }
  if (field != 4) return std::nullopt;
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  // Byte offset at which "::" was seen, or -1. The fields after it are first stored directly
  // behind those before it and moved into place at the end.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  size_t i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int v = HexVal(s[off]);
      if (v < 0) break;
      if (off > 3) return std::nullopt;  // at most four hex digits a field
      acc = (acc << 4) + static_cast<uint32_t>(v);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // Without "::" a dotted tail must fill exactly the last four bytes, after six hex fields;
      // with it, the tail just has to fit.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      // s still starts at this field, so the digits already read as hex are read again as decimal.
      auto v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<long>(i));
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // After a field comes a colon with something behind it; this refuses a single trailing colon,
    // as in "1:".
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // two "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when all 16 bytes are filled, for example by a ninth field.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Opens the gap. For 1::2, i is 4 and e is 2, so n is 12: bytes 2 and 3 move to 14 and 15, and
    // bytes 2 to 13 become zero. The move runs backwards because the ranges can overlap.
    size_t n = 16 - i;
    size_t e = static_cast<size_t>(ellipsis);
    for (size_t j = i; j-- > e;) ip[j + n] = ip[j];
    for (size_t j = e; j < e + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero field
  }
  return ip;
}

std::string V4Text(const uint8_t* b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

// Keeps the first `bits` bits of a 16-byte value (offset by `skip` bits for IPv4).
std::array<uint8_t, 16> MaskBytes(std::array<uint8_t, 16> b, int bits) {
  for (int i = 0; i < 16; ++i) {
    // Number of leading bits kept in byte i. With bits = 20, bytes 0 and 1 keep 8, byte 2 keeps 4
    // (mask 0xf0) and the rest keep none.
    int keep = std::clamp(bits - i * 8, 0, 8);
    b[static_cast<size_t>(i)] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  return b;
}

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      return FromV4(*v4);
    }
    if (c == ':') {
      std::string_view zone;
      if (size_t pct = s.find('%'); pct != std::string_view::npos) {
        zone = s.substr(pct + 1);
        s = s.substr(0, pct);
        // A '%' has to be followed by a zone name.
        if (zone.empty()) return std::nullopt;
      }
      auto v6 = ParseV6(s);
      if (!v6) return std::nullopt;
      IPAddr a = FromV6(*v6);
      a.zone_ = std::string(zone);
      return a;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

IPAddr IPAddr::FromV4(uint32_t v) {
  return FromV4(std::array<uint8_t, 4>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

IPAddr IPAddr::FromV4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.kind_ = Kind::k4;
  a.b_ = kMappedPrefix;
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  return a;
}

// Mapped bytes stay IPv6 here; turning them into IPv4 takes an explicit Unmap.
IPAddr IPAddr::FromV6(const std::array<uint8_t, 16>& b) {
  IPAddr a;
  a.kind_ = Kind::k6;
  a.b_ = b;
  return a;
}

// The length alone selects the kind, and lengths other than 4 and 16 give none.
std::optional<IPAddr> IPAddr::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return FromV4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return FromV6(a);
  }
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  return kind_ == Kind::k6 && std::memcmp(b_.data(), kMappedPrefix.data(), 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return FromV4(std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]});
}

// Zones apply to IPv6; other addresses come back unchanged.
IPAddr IPAddr::WithZone(std::string zone) const {
  if (kind_ != Kind::k6) return *this;
  IPAddr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

uint32_t IPAddr::V4() const {
  if (kind_ != Kind::k4) return 0;
  return uint32_t(b_[12]) << 24 | uint32_t(b_[13]) << 16 | uint32_t(b_[14]) << 8 | b_[15];
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  if (a.Is6()) {
    static const std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.b_ == kOne;
  }
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    // The mask 0xf0 on the second byte covers 172.16 to 172.31.
    return a.b_[12] == 10 || (a.b_[12] == 172 && (a.b_[13] & 0xf0) == 16) ||
           (a.b_[12] == 192 && a.b_[13] == 168);
  }
  // The mask 0xfe ignores the lowest bit, so both fc and fd match (fc00::/7).
  return a.Is6() && (a.b_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  // Ten bits are compared, fe80::/10, so second bytes 0x80 to 0xbf match.
  return a.Is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[12] == 224 && a.b_[13] == 0 && a.b_[14] == 0;
  return a.Is6() && a.b_[0] == 0xff && a.b_[1] == 0x02;
}

// This scope has no IPv4 counterpart here, so mapped addresses give false.
bool IPAddr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && b_[0] == 0xff && b_[1] == 0x01;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return V4() == 0;
  return Is6() && b_ == std::array<uint8_t, 16>{};
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  IPAddr a = Unmap();
  if (a.Is4() && (a.V4() == 0 || a.V4() == 0xffffffffu)) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::string IPAddr::String() const {
  if (kind_ == Kind::kInvalid) return "invalid IP";
  if (kind_ == Kind::k4) return V4Text(b_.data() + 12);
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + V4Text(b_.data() + 12);
  } else {
    // The longest run of two or more zero fields becomes "::" (the first of equal runs).
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && b_[static_cast<size_t>(2 * j)] == 0 && b_[static_cast<size_t>(2 * j + 1)] == 0) ++j;
      if (j - i > best_len && j - i >= 2) {
        best = i;
        best_len = j - i;
      }
      // Continues after the run just measured, or one field on when there was none.
      i = j == i ? i + 1 : j;
    }
    static const char* kHex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // Stops on the run's last field, and the loop's own increment then steps past it.
        i += best_len - 1;
        continue;
      }
      // The field right after "::" needs no colon of its own. In 2001:db8::1 the run starts at
      // field 2 and is 5 long, so field 7 gets none. Without a run the sum is -1 and matches no
      // field.
      if (i != 0 && i != best + best_len) out += ':';
      unsigned v = unsigned(b_[static_cast<size_t>(2 * i)]) << 8 | b_[static_cast<size_t>(2 * i + 1)];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xf;
        // Skips leading zeros but prints the last digit regardless, so a zero field reads "0".
        if (d || started || shift == 0) {
          out += kHex[d];
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

// Gives 4 or 16 bytes, or none for an invalid address. The zone is not included.
std::vector<uint8_t> IPAddr::Bytes() const {
  if (kind_ == Kind::k4) return {b_.begin() + 12, b_.end()};
  if (kind_ == Kind::k6) return {b_.begin(), b_.end()};
  return {};
}

IPAddr IPAddr::Next() const {
  if (!IsValid()) return {};
  IPAddr a = *this;
  size_t lo = kind_ == Kind::k4 ? 12 : 0;
  for (size_t i = 16; i-- > lo;) {
    if (++a.b_[i] != 0) return a;
  }
  return {};
}

IPAddr IPAddr::Prev() const {
  if (!IsValid()) return {};
  IPAddr a = *this;
  size_t lo = kind_ == Kind::k4 ? 12 : 0;
  for (size_t i = 16; i-- > lo;) {
    if (a.b_[i]-- != 0) return a;
  }
  return {};
}

// Bit length is compared first, so an IPv4 address and its mapped IPv6 form differ although their
// bytes are equal.
std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  if (auto c = BitLen() <=> o.BitLen(); c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return zone_ <=> o.zone_;
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(s.substr(0, slash));
  // A prefix cannot carry a zone.
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  std::string_view bits_text = s.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below from overflowing.
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->BitLen()) return std::nullopt;
  return IPPrefix(*ip, bits);
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return {};
  int offset = addr_.Is4() ? 96 : 0;
  auto b = addr_.As16();
  auto masked = MaskBytes(b, bits_ + offset);
  IPAddr a = addr_.Is4()
                 ? IPAddr::FromV4(std::array<uint8_t, 4>{masked[12], masked[13], masked[14], masked[15]})
                 : IPAddr::FromV6(masked);
  return IPPrefix(a, bits_);
}

// Addresses of the other family or with a zone are not contained, so an IPv4 prefix does not match
// a mapped address unless the caller unmaps it.
bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.Zone().empty() || ip.BitLen() != addr_.BitLen()) return false;
  int offset = addr_.Is4() ? 96 : 0;
  return MaskBytes(ip.As16(), bits_ + offset) == MaskBytes(addr_.As16(), bits_ + offset);
}

bool IPPrefix::Overlaps(const IPPrefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = std::min(bits_, o.bits_);
  int offset = addr_.Is4() ? 96 : 0;
  return MaskBytes(addr_.As16(), bits + offset) == MaskBytes(o.addr_.As16(), bits + offset);
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view ip = s.substr(0, colon), port = s.substr(colon + 1);
  // At most five digits, so p stays below 100000 and cannot overflow before the range check.
  if (ip.empty() || port.empty() || port.size() > 5) return std::nullopt;
  bool bracketed = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return std::nullopt;
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + uint32_t(c - '0');
  }
  if (p > 65535) return std::nullopt;
  auto addr = IPAddr::Parse(ip);
  // Brackets are required around IPv6 and refused around IPv4. Without them, the last colon of an
  // address such as ::1 would be taken for the port separator.
  if (!addr || addr->Is6() != bracketed) return std::nullopt;
  return AddrPort{*addr, static_cast<uint16_t>(p)};
}

std::string AddrPort::String() const {
  if (!Addr.IsValid()) return "invalid AddrPort";
  if (Addr.Is4()) return Addr.String() + ":" + std::to_string(Port);
  return "[" + Addr.String() + "]:" + std::to_string(Port);
}

// Purely textual: neither host nor port is checked further, and either may be empty, so "host:"
// gives an empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) { return New("address " + std::string(hostport) + ": " + why); };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon has to follow the bracket directly. "[::1]:80:90" has too many colons, while
    // "[::1]80" has no port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    // j and k mark where the stray-bracket searches start, past the legitimate pair: in "[::1]:80"
    // j is 1 and k is 5.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host means that it needs brackets: "::1" and "80" give "[::1]:80", which
  // SplitHostPort takes apart again. The host is passed without brackets of its own.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace qv::base
