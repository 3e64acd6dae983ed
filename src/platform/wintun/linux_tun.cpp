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
#include "platform/wintun/offload.h"
#include "platform/wintun/wintun.h"
#include "base/syserr.h"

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
    std::shared_lock lk(fd_mu_);
    if (closed_.load()) return ErrClosed;
    int n = 0;
    // Every packet leaves whole, its checksums done: the header says nothing is left to do.
    VnetHeader h{};
    for (auto& b : bufs) {
      if (b.size() < offset) return base::New("tun write: buffer smaller than offset");
      for (;;) {
        iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(b.data() + offset), b.size() - offset}};
        ssize_t r = ::writev(fd_, iov, 2);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          if (n > 0) return n;
          return SysErr("tun write");
        }
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0 && errno != EINTR) return SysErr("tun poll");
        if (closed_.load()) return ErrClosed;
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

 private:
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
      VnetHeader h{};
      iovec iov[2] = {{&h, sizeof h}, {scratch_.data(), scratch_.size()}};
      ssize_t r = ::readv(fd_, iov, 2);
      if (r >= static_cast<ssize_t>(sizeof h)) {
        auto pkt = std::span<uint8_t>(scratch_.data(), static_cast<size_t>(r) - sizeof h);
        if (h.gso_type != kGsoNone) {
          // Cut into packets of gso_size bytes of payload, each summed whole; a kind the
          // device did not offer (UDP) or cannot cut is lost, as a full ring loses it.
          int kind = h.gso_type & ~kGsoECN;
          if (kind != kGsoTCPv4 && kind != kGsoTCPv6)
            split_ = {};
          else if (!split_.Load(pkt, h.gso_size))
            split_ = {};
          continue;
        }
        if ((h.flags & kNeedsCsum) && !offload::CompleteChecksum(pkt, h.csum_start, h.csum_offset)) continue;
        if (pkt.size() > b.size() - offset) continue;  // larger than the MTU: the adapter drops it
        std::memcpy(b.data() + offset, pkt.data(), pkt.size());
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
