#pragma once
// IP addresses, prefixes and address:port pairs with the usual text forms
// ("192.0.2.1", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4", "10.0.0.0/8", "[::1]:53").
// An IPv4-mapped IPv6 address is an IPv6 address: it differs from its IPv4 form until Unmap().
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::base {

class IPAddr {
 public:
  // The invalid (zero) address: neither v4 nor v6, prints "invalid IP".
  IPAddr() = default;

  // Strict text forms: dotted quad without leading zeros, or IPv6 with optional
  // embedded dotted quad and optional "%zone".
  static std::optional<IPAddr> Parse(std::string_view s);
  // uint32 in host order: FromV4(0x7f000001) is 127.0.0.1.
  static IPAddr FromV4(uint32_t v);
  static IPAddr FromV4(std::array<uint8_t, 4> b);
  static IPAddr FromV6(const std::array<uint8_t, 16>& b);
  // 4 bytes give an IPv4 address, 16 an IPv6 one; other lengths nothing.
  static std::optional<IPAddr> FromBytes(std::span<const uint8_t> b);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped one; any other address as it is.
  IPAddr Unmap() const;
  int BitLen() const { return kind_ == Kind::k4 ? 32 : kind_ == Kind::k6 ? 128 : 0; }
  const std::string& Zone() const { return zone_; }
  // IPv6 only; an IPv4 address stays zoneless.
  IPAddr WithZone(std::string zone) const;

  // Classification; an IPv4-mapped address is classified as its IPv4 form.
  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsUnspecified() const;
  bool IsGlobalUnicast() const;

  std::string String() const;
  // 4 bytes for IPv4, 16 for IPv6, none when invalid.
  std::vector<uint8_t> Bytes() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> As16() const { return b_; }
  // IPv4 only: the value in host order.
  uint32_t V4() const;

  // The next and previous addresses; invalid when they would leave the family.
  IPAddr Next() const;
  IPAddr Prev() const;

  // Invalid < IPv4 < IPv6; then by address, then by zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

 private:
  enum class Kind : uint8_t { kInvalid, k4, k6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> b_{};  // IPv4 kept in the last four bytes after ::ffff:
  std::string zone_;
};

class IPPrefix {
 public:
  IPPrefix() = default;
  // A zone is dropped; bits is not checked here, IsValid says whether it fits the family.
  IPPrefix(const IPAddr& addr, int bits) : addr_(addr.WithZone("")), bits_(bits) {}

  // "10.0.0.0/8", "2001:db8::/32". The address keeps bits beyond the length (see Masked);
  // zones and lengths with leading zeros or out of range are rejected.
  static std::optional<IPPrefix> Parse(std::string_view s);

  bool IsValid() const {
    return addr_.IsValid() && addr_.Zone().empty() && bits_ >= 0 && bits_ <= addr_.BitLen();
  }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The same prefix with the bits beyond its length cleared.
  IPPrefix Masked() const;
  // Same family (IPv4-mapped addresses are IPv6 here), no zone, and the leading bits match.
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const IPPrefix& o) const;
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // "10.0.0.0/8"; "invalid Prefix" when invalid.
  std::string String() const;

  bool operator==(const IPPrefix& o) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

struct AddrPort {
  IPAddr Addr;
  uint16_t Port = 0;

  // "1.2.3.4:80" or "[::1]:80" (brackets required for IPv6).
  static std::optional<AddrPort> Parse(std::string_view s);
  bool IsValid() const { return Addr.IsValid(); }
  // "1.2.3.4:80", "[fe80::1%eth0]:80"; "invalid AddrPort" when the address is invalid.
  std::string String() const;
  auto operator<=>(const AddrPort& o) const = default;
  bool operator==(const AddrPort& o) const = default;
};

// Splits "host:port", "[ipv6]:port" or "[ipv6%zone]:port"; the port may be empty or a name.
// Errors read "address <input>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with brackets when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qv::base
