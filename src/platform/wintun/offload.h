#pragma once
// The TUN device's offloads (internal to the package and its tests): the host's stack hands
// the device TCP segments of up to 64 KiB with their checksums left for the device to finish,
// one read each instead of one per packet, and the device cuts them into packets of the MTU
// as the host would have sent them. What leaves the device is therefore exactly what the
// adapter's users expect: whole packets, each within the MTU, every checksum complete.
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::platform::wintun::offload {

// The ones' complement sum of b (RFC 1071), added to sum, not folded; in the bytes' own order.
uint64_t Sum(std::span<const uint8_t> b, uint64_t sum = 0);
// Folds a sum to 16 bits and complements it: the checksum to store (memory order).
uint16_t Finish(uint64_t sum);

// Completes a checksum the host left partial: the field at start+offset holds the sum of the
// pseudo-header, the sum over everything from start on goes there. False when it lies
// outside the packet.
bool CompleteChecksum(std::span<uint8_t> packet, size_t start, size_t offset);

// What the TCP checksum field of a segment holds while its checksum is left to whoever cuts or
// receives it: the folded sum of the pseudo-header (addresses, protocol, the TCP length of the
// whole packet), not complemented, in memory order. The packet's IP header is ipLen bytes.
uint16_t PseudoHeaderSum(std::span<const uint8_t> packet, size_t ipLen, bool v6);

// One large TCP segment (IPv4 or IPv6 without extension headers) and the size of the pieces
// its payload is cut into.
class Splitter {
 public:
  // False, and nothing to give, when the packet is not such a segment or mss is 0.
  bool Load(std::span<const uint8_t> packet, size_t mss);
  // Writes the next packet to dst and returns its length; 0 once all are given (or when dst
  // is too small, which skips the rest).
  size_t Next(std::span<uint8_t> dst);
  bool Done() const { return next_ >= count_; }
  // Of the segment loaded: its IP header, its IP and TCP headers, whether it is IPv6.
  size_t IPHeaderLen() const { return ipLen_; }
  size_t HeaderLen() const { return hdrLen_; }
  bool V6() const { return v6_; }

 private:
  std::span<const uint8_t> pkt_;
  size_t ipLen_ = 0, hdrLen_ = 0, mss_ = 0, payload_ = 0, count_ = 0, next_ = 0;
  bool v6_ = false;
};

}  // namespace qv::platform::wintun::offload
