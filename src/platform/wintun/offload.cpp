/*
 * Cuts large TCP segments into packets that fit a device's MTU and computes the checksums they
 * carry. Sum adds bytes in memory order and can be chained by passing one result into the next;
 * Finish folds the total once. A Splitter keeps a view of one segment: Load checks the headers and
 * counts the pieces, then each Next writes one self-contained packet. Device::WriteSegments drives
 * that pair and hands the pieces to the device's own Write.
 */
#include "platform/wintun/offload.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/wintun/wintun.h"

namespace qv::platform::wintun::offload {
namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

uint32_t Load32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}
void Store32(uint8_t* b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}
void Store16(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
uint16_t Load16(const uint8_t* b) {
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
void StoreSum(uint8_t* at, uint16_t c) {
  std::memcpy(at, &c, 2);
}

}  // namespace

// Words of 32 bits fold to the same result as 16-bit ones, since 2^16 is 1 modulo 0xffff. An odd
// last byte is padded with zero, so when sums are chained only the final span may have an odd
// length.
uint64_t Sum(std::span<const uint8_t> b, uint64_t sum) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  // 32-bit words into a 64-bit sum: no carry is lost below 2^32 words.
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    sum += v;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    sum += v;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint8_t last[2] = {p[0], 0};
    uint16_t v;
    std::memcpy(&v, last, 2);
    sum += v;
  }
  return sum;
}

// One fold can carry again: 0x1ffff gives 0x10000, then 1, and the result is 0xfffe.
uint16_t Finish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool CompleteChecksum(std::span<uint8_t> packet, size_t start, size_t offset) {
  // The start is tested first so that the subtraction cannot wrap. In a packet of 40 bytes, start
  // 30 and offset 9 fail because 11 > 10.
  if (start >= packet.size() || offset + 2 > packet.size() - start) return false;
  uint16_t c = Finish(Sum(packet.subspan(start)));
  StoreSum(packet.data() + start + offset, c);
  return true;
}

uint16_t PseudoHeaderSum(std::span<const uint8_t> p, size_t ipLen, bool v6) {
  const size_t tcpLen = p.size() - ipLen;
  uint64_t sum = v6 ? Sum(p.subspan(8, 32)) : Sum(p.subspan(12, 8));
  uint8_t tail[4] = {0, kTCP, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen)};
  // Finish complements, so the second complement restores the plain folded sum, which a later pass
  // over the segment adds in.
  return static_cast<uint16_t>(~Finish(Sum(std::span<const uint8_t>(tail, 4), sum)));
}

bool Splitter::Load(std::span<const uint8_t> p, size_t mss) {
  // Cleared before any check, so a refused packet leaves Done() true and Next() returning 0.
  count_ = next_ = 0;
  if (mss == 0 || p.size() < 20) return false;
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    ipLen_ = static_cast<size_t>(p[0] & 0x0f) * 4;
    // The mask covers the more-fragments bit and the fragment offset but leaves out don't-fragment
    // (0x4000), which is allowed.
    if (ipLen_ < 20 || p[9] != kTCP || (Load16(p.data() + 6) & 0x3fff) != 0) return false;  // fragments
    v6_ = false;
  } else if (version == 6) {
    ipLen_ = 40;
    if (p.size() < 40 || p[6] != kTCP) return false;
    v6_ = true;
  } else {
    return false;
  }
  if (p.size() < ipLen_ + 20) return false;
  size_t tcpLen = static_cast<size_t>(p[ipLen_ + 12] >> 4) * 4;
  if (tcpLen < 20 || p.size() < ipLen_ + tcpLen) return false;
  // Only a view is kept: the caller's bytes must stay in place and unchanged until the last Next.
  pkt_ = p;
  hdrLen_ = ipLen_ + tcpLen;
  mss_ = mss;
  payload_ = p.size() - hdrLen_;
  // Rounds up: 4000 bytes at 1400 make 3 pieces, the last of 1200. A segment without payload still
  // gives one packet, its headers.
  count_ = payload_ == 0 ? 1 : (payload_ + mss - 1) / mss;
  return true;
}

size_t Splitter::Next(std::span<uint8_t> dst) {
  if (next_ >= count_) return 0;
  size_t i = next_++;
  size_t off = i * mss_;
  size_t len = std::min(mss_, payload_ - off);
  size_t total = hdrLen_ + len;
  if (dst.size() < total) {
    next_ = count_;
    return 0;
  }
  uint8_t* d = dst.data();
  std::memcpy(d, pkt_.data(), hdrLen_);
  std::memcpy(d + hdrLen_, pkt_.data() + hdrLen_ + off, len);
  uint8_t* tcp = d + ipLen_;
  // Sequence numbers count payload bytes, so each piece moves on by its offset; unsigned
  // arithmetic wraps at 2^32 as TCP's does.
  Store32(tcp + 4, Load32(tcp + 4) + static_cast<uint32_t>(off));
  // FIN and PSH belong to the end of the data, so only the last piece keeps them; CWR stays on the
  // first alone.
  if (i + 1 < count_) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (i > 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
  const uint16_t tcpTotal = static_cast<uint16_t>(total - ipLen_);
  // The pseudo-header: addresses, protocol, TCP length.
  uint8_t pseudo[40];
  uint64_t sum;
  if (v6_) {
    Store16(d + 4, tcpTotal);
    std::memcpy(pseudo, d + 8, 32);
    sum = Sum(std::span<const uint8_t>(pseudo, 32));
  } else {
    Store16(d + 2, static_cast<uint16_t>(total));
    Store16(d + 4, static_cast<uint16_t>(Load16(d + 4) + i));  // each piece its own identification
    d[10] = d[11] = 0;
    StoreSum(d + 10, Finish(Sum(std::span<const uint8_t>(d, ipLen_))));
    std::memcpy(pseudo, d + 12, 8);
    sum = Sum(std::span<const uint8_t>(pseudo, 8));
  }
  uint8_t tail[4] = {0, kTCP, static_cast<uint8_t>(tcpTotal >> 8), static_cast<uint8_t>(tcpTotal)};
  sum = Sum(std::span<const uint8_t>(tail, 4), sum);
  // The copied field must be zero while summing, or the old value would be counted into the new
  // checksum.
  tcp[16] = tcp[17] = 0;
  StoreSum(tcp + 16, Finish(Sum(std::span<const uint8_t>(tcp, tcpTotal), sum)));
  return total;
}

}  // namespace qv::platform::wintun::offload

namespace qv::platform::wintun {

// A device that cannot hand the host a whole segment cuts it into the packets the host would
// have had from the adapter, and writes those.
base::Result<int> Device::WriteSegments(std::span<const std::span<const uint8_t>> bufs,
                                        std::span<const uint16_t> segment, size_t offset) {
  const size_t mtu = MTU();
  std::vector<uint8_t> pieces;
  std::vector<std::span<const uint8_t>> out;
  int taken = 0;
  for (size_t i = 0; i < bufs.size(); ++i) {
    auto b = bufs[i];
    if (b.size() < offset) return base::New("tun write: buffer smaller than offset");
    auto pkt = b.subspan(offset);
    if (pkt.size() <= mtu) {
      auto n = Write(bufs.subspan(i, 1), offset);
      // Once packets have been taken, their count is returned in place of the error.
      if (!n.ok() || *n == 0) return taken > 0 ? base::Result<int>(taken) : n;
      ++taken;
      continue;
    }
    const uint16_t seg = i < segment.size() ? segment[i] : 0;
    offload::Splitter sp;
    if (seg == 0 || !sp.Load(pkt, seg) || sp.HeaderLen() >= mtu) {
      if (taken > 0) return taken;
      return base::Errorf("tun write: a packet of %d bytes is larger than the MTU %d", pkt.size(), mtu);
    }
    // Headers count against the MTU: with 1500, 56 bytes of headers and a segment size of 1460,
    // pieces carry 1444. The second Load recounts them at that size.
    const size_t mss = std::min<size_t>(seg, mtu - sp.HeaderLen());
    sp.Load(pkt, mss);
    // Each slot leaves offset bytes free in front of its piece, because Write skips that many in
    // every buffer.
    const size_t slot = offset + mtu;
    const size_t count = (pkt.size() - sp.HeaderLen() + mss - 1) / mss;
    pieces.resize(slot * count);
    out.clear();
    for (size_t k = 0; k < count; ++k) {
      size_t len = sp.Next(std::span<uint8_t>(pieces).subspan(k * slot + offset, mtu));
      out.emplace_back(pieces.data() + k * slot, offset + len);
    }
    size_t done = 0;
    while (done < out.size()) {
      auto n = Write(std::span<const std::span<const uint8_t>>(out).subspan(done), offset);
      if (!n.ok() || *n == 0) {
        // Nothing of this segment has gone out yet, so it is not counted. After a partial write it
        // counts as taken, since some pieces have already left.
        if (done == 0) return taken > 0 || n.ok() ? base::Result<int>(taken) : n;
        break;  // the rest of this segment is lost, as packets the adapter cannot take are
      }
      done += static_cast<size_t>(*n);
    }
    ++taken;
  }
  return taken;
}

}  // namespace qv::platform::wintun
