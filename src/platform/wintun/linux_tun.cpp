// The Wintun stand-in on Linux: a TUN device without packet information, read in
// batches (one poll, then as many non-blocking reads as the batch holds). The host's stack
// may hand it TCP segments of up to 64 KiB with unfinished checksums (see offload.h): one
// read then yields a whole batch of packets, as the adapter's ring would.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "base/syserr.h"
#include "platform/wintun/offload.h"
#include "platform/wintun/wintun.h"

namespace qv::platform::wintun {
namespace {

constexpr int kBatch = 64;

// The header in front of every packet of a device opened with IFF_VNET_HDR (the kernel's
// virtio-net header, whose own C header does not compile as C++).
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;  // the host's byte order
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsCsum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTCPv4 = 1, kGsoTCPv6 = 4, kGsoECN = 0x80;
// Packets the host may queue towards the adapter before the kernel drops them: about what
// the adapter's 8 MiB receive ring holds at 1500 bytes. The kernel's default of 500 is
// shorter than one window of a few fast senders, and each drop costs a sender a
// retransmission.
constexpr int kTxQueueLen = 4096;

base::Error SysErr(const char* what) {
  return base::ErrnoError(errno, what);
}

class LinuxTUN final : public Device {
 public:
  LinuxTUN(int fd, int wake, std::string name, uint32_t mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu), scratch_(kScratch) {}
  ~LinuxTUN() override { (void)Close(); }

  // One reader at a time (the scratch buffer and the segment being cut are its).
  base::Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    std::shared_lock lk(fd_mu_);
    for (;;) {
      if (closed_.load()) return ErrClosed;
      auto n = readSome(bufs, sizes, offset);
      if (!n.ok() || *n > 0) return n;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return SysErr("tun poll");
    }
  }

  base::Result<int> TryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::shared_lock lk(fd_mu_);
    if (closed_.load()) return ErrClosed;
    return readSome(bufs, sizes, offset);
  }

  int ReadWaitFd() const override { return fd_; }

  base::Result<int> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    return WriteSegments(bufs, {}, offset);
  }

  // A segment larger than the MTU goes to the host whole, with the size to cut it at in the
  // header: the host's stack takes it as one (as from a device that offloads the cutting) and
  // cuts it only where it must pass it on in packets.
  base::Result<int> WriteSegments(std::span<const std::span<const uint8_t>> bufs,
                                  std::span<const uint16_t> segment, size_t offset) override {
    std::shared_lock lk(fd_mu_);
    if (closed_.load()) return ErrClosed;
    int n = 0;
    for (size_t i = 0; i < bufs.size(); ++i) {
      auto& b = bufs[i];
      if (b.size() < offset) return base::New("tun write: buffer smaller than offset");
      auto pkt = b.subspan(offset);
      // A packet within the MTU leaves whole, its checksums done: the header says nothing is
      // left to do.
      VnetHeader h{};
      iovec iov[3] = {{&h, sizeof h}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}, {}};
      int iovs = 2;
      uint8_t hdr[120];  // IP and TCP headers, options included
      // (Write gives no sizes: what it is handed goes out as it is.)
      if (pkt.size() > mtu_ && !segment.empty()) {
        const uint16_t seg = i < segment.size() ? segment[i] : 0;
        offload::Splitter sp;
        if (seg == 0 || pkt.size() > 0xffff || !sp.Load(pkt, seg) || sp.HeaderLen() >= mtu_ ||
            sp.HeaderLen() > sizeof hdr) {
          if (n > 0) return n;
          return base::Errorf("tun write: a packet of %d bytes is larger than the MTU %d", pkt.size(), mtu_);
        }
        // The host finishes the checksum of each piece: the field holds the pseudo-header's sum.
        const size_t ipLen = sp.IPHeaderLen(), hdrLen = sp.HeaderLen();
        std::memcpy(hdr, pkt.data(), hdrLen);
        uint16_t partial = offload::PseudoHeaderSum(pkt, ipLen, sp.V6());
        std::memcpy(hdr + ipLen + 16, &partial, 2);
        h.flags = kNeedsCsum;
        h.gso_type = sp.V6() ? kGsoTCPv6 : kGsoTCPv4;
        h.hdr_len = static_cast<uint16_t>(hdrLen);
        h.gso_size = static_cast<uint16_t>(std::min<size_t>(seg, mtu_ - hdrLen));
        h.csum_start = static_cast<uint16_t>(ipLen);
        h.csum_offset = 16;
        iov[1] = {hdr, hdrLen};
        iov[2] = {const_cast<uint8_t*>(pkt.data() + hdrLen), pkt.size() - hdrLen};
        iovs = 3;
      }
      if (auto err = writeOne(iov, iovs)) {
        if (n > 0) return n;
        return err;
      }
      ++n;
    }
    return n;
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Readers and writers leave as soon as the wake-up arrives; only then is the
    // descriptor released, so no operation can touch a reused descriptor number.
    std::unique_lock lk(fd_mu_);
    ::close(fd_);
    ::close(wake_);
    return {};
  }

  std::string Name() const override { return name_; }
  uint32_t MTU() const override { return mtu_; }
  int BatchSize() const override { return kBatch; }
  size_t AllowSegments(size_t max) override {
    seg_max_ = std::min(max, kScratch);
    return seg_max_;
  }

 private:
  base::Error writeOne(iovec* iov, int n) {
    for (;;) {
      if (::writev(fd_, iov, n) >= 0) return {};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return SysErr("tun write");
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0 && errno != EINTR) return SysErr("tun poll");
      if (closed_.load()) return ErrClosed;
    }
  }

  // Reads what waits, without blocking: a whole batch ends with the rest of a large
  // segment still to give (see TryRead), a short one only when nothing is left.
  base::Result<int> readSome(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             size_t offset) {
    int n = 0;
    size_t want = std::min(bufs.size(), sizes.size());
    while (static_cast<size_t>(n) < want) {
      auto& b = bufs[n];
      if (b.size() <= offset) return base::New("tun read: buffer smaller than offset");
      if (!split_.Done()) {
        // The rest of a large segment read before goes first, in order.
        size_t len = split_.Next(b.subspan(offset));
        if (len > 0) sizes[n++] = len;
        continue;
      }
      // With segments allowed and a buffer that holds any packet, the read goes straight into it.
      const bool direct = seg_max_ > 0 && b.size() - offset >= kScratch;
      uint8_t* dst = direct ? b.data() + offset : scratch_.data();
      VnetHeader h{};
      iovec iov[2] = {{&h, sizeof h}, {dst, direct ? b.size() - offset : scratch_.size()}};
      ssize_t r = ::readv(fd_, iov, 2);
      if (r >= static_cast<ssize_t>(sizeof h)) {
        auto pkt = std::span<uint8_t>(dst, static_cast<size_t>(r) - sizeof h);
        if (h.gso_type != kGsoNone) {
          // Cut into packets of gso_size bytes of payload, each summed whole, unless the reader
          // takes it whole; a kind the device did not offer (UDP) or cannot cut is lost, as a
          // full ring loses it.
          int kind = h.gso_type & ~kGsoECN;
          offload::Splitter& sp = split_;
          if ((kind != kGsoTCPv4 && kind != kGsoTCPv6) || !sp.Load(pkt, h.gso_size)) {
            sp = {};
            continue;
          }
          if (seg_max_ > 0 && pkt.size() <= seg_max_ && pkt.size() <= b.size() - offset) {
            sp = {};
            if (!direct) std::memcpy(b.data() + offset, pkt.data(), pkt.size());
            sizes[n++] = pkt.size();
          } else if (direct) {
            // Larger than the reader takes whole: cut from a copy, the buffer takes a piece.
            std::memcpy(scratch_.data(), pkt.data(), pkt.size());
            if (!sp.Load(std::span<uint8_t>(scratch_.data(), pkt.size()), h.gso_size)) sp = {};
          }
          continue;
        }
        if ((h.flags & kNeedsCsum) && !offload::CompleteChecksum(pkt, h.csum_start, h.csum_offset)) continue;
        // Larger than the buffer (or, read straight into one that holds segments, than the
        // MTU): the adapter drops it.
        if (pkt.size() > b.size() - offset || (direct && pkt.size() > mtu_)) continue;
        if (!direct) std::memcpy(b.data() + offset, pkt.data(), pkt.size());
        sizes[n++] = pkt.size();
        continue;
      }
      if (r >= 0 || errno == EINTR) continue;
      if (errno != EAGAIN) return SysErr("tun read");
      break;
    }
    return n;
  }

  std::shared_mutex fd_mu_;  // held shared by each operation, exclusively by Close
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
  std::string name_;
  uint32_t mtu_;
  // The largest packet the host hands over: an IP packet of 64 KiB.
  static constexpr size_t kScratch = 65536;
  std::vector<uint8_t> scratch_;
  offload::Splitter split_;
  size_t seg_max_ = 0;  // largest segment a read hands over whole; 0: all are cut
};

}  // namespace

base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, uint32_t mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Errorf("tun name %q is not valid", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::ErrnoError(errno, "open", "/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = base::Errorf("create tun %s: %w", name, base::ErrnoError(errno));
    ::close(fd);
    return err;
  }
  std::string actual = ifr.ifr_name;
  // Large TCP segments with checksums left to the device (offload.h). A kernel without these
  // offloads hands over plain packets, each with an empty header.
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    ::close(fd);
    return SysErr("socket");
  }
  ifreq mr{};
  std::memcpy(mr.ifr_name, actual.data(), actual.size());
  mr.ifr_mtu = static_cast<int>(mtu);
  base::Error err;
  if (::ioctl(s, SIOCSIFMTU, &mr) < 0)
    err = base::Errorf("set mtu %d on %s: %w", mtu, actual, base::ErrnoError(errno));
  ifreq qr{};
  std::memcpy(qr.ifr_name, actual.data(), actual.size());
  qr.ifr_qlen = kTxQueueLen;
  if (!err && ::ioctl(s, SIOCSIFTXQLEN, &qr) < 0) err = SysErr("set tun queue length");
  ifreq fr{};
  std::memcpy(fr.ifr_name, actual.data(), actual.size());
  if (!err && ::ioctl(s, SIOCGIFFLAGS, &fr) < 0) err = SysErr("get interface flags");
  fr.ifr_flags |= IFF_UP;
  if (!err && ::ioctl(s, SIOCSIFFLAGS, &fr) < 0) err = SysErr("bring tun up");
  ::close(s);
  if (err) {
    ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return SysErr("eventfd");
  }
  return std::unique_ptr<Device>(std::make_unique<LinuxTUN>(fd, wake, actual, mtu));
}

}  // namespace qv::platform::wintun
