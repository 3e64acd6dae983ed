#pragma once
// The Wintun adapter as the TUN device layer presents it: batches of raw IP packets
// in and out. On this machine a Linux TUN device stands in for the adapter; unit
// tests use an in-memory packet pipe with the same interface.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::platform::wintun {

// Returned by every operation once the device is closed.
inline const base::Error ErrClosed = base::New("tun device closed");

class Device {
 public:
  virtual ~Device() = default;
  // Reads up to bufs.size() packets. Packet i is placed at bufs[i].data() + offset and its
  // length stored in sizes[i]. Blocks until at least one packet arrives or the device is
  // closed; may report 0 packets.
  virtual base::Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) = 0;
  // The same without waiting: 0 packets when none waits. A batch filled to the last buffer
  // may leave packets behind that ReadWaitFd does not show: read again before waiting.
  virtual base::Result<int> TryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) = 0;
  // The adapter's read-wait event: a descriptor that polls readable while packets wait for
  // TryRead. Owned by the device; after Close it may poll anything, and TryRead fails.
  virtual int ReadWaitFd() const = 0;
  // Writes one packet per buffer, each starting at offset. Returns how many were written.
  virtual base::Result<int> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
  // The same, where a packet may be one TCP segment larger than the MTU standing for the
  // packets it is cut into (the host then receives those, as the adapter would pass them one
  // by one): packet i with segment[i] > 0 is cut, when it exceeds the MTU, into packets with
  // at most segment[i] bytes of payload each (fewer where the headers leave less room under
  // the MTU), every checksum done, whatever its own TCP checksum says. It must then be an
  // IPv4 or IPv6 TCP segment without extension headers, up to 65535 bytes; another packet
  // above the MTU is refused. By default the device cuts here and writes the pieces; one
  // that can give the host a whole segment to cut does so. Returns how many of bufs it took.
  virtual base::Result<int> WriteSegments(std::span<const std::span<const uint8_t>> bufs,
                                          std::span<const uint16_t> segment, size_t offset);
  // Lets Read and TryRead hand over a TCP segment that the host sent in one piece whole (up
  // to `max` bytes, where the buffer holds it past the offset) instead of cutting it to the
  // MTU; buffers of 64 KiB past the offset spare the device a copy. Such a segment's TCP checksum may be left
  // as the host left it, unfinished: only a reader that does not check TCP checksums may ask. Returns the
  // size allowed from now on, 0 when the device always cuts (the default).
  virtual size_t AllowSegments(size_t max) {
    (void)max;
    return 0;
  }
  // Wakes pending reads (they fail with ErrClosed) and releases the device. Idempotent.
  virtual base::Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual uint32_t MTU() const = 0;
  // Most packets one Read or Write handles.
  virtual int BatchSize() const = 0;
};

// Opens (creating when needed) the TUN device `name`, sets its MTU and brings it up.
base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, uint32_t mtu);

// The host's end of an in-memory pipe: what the host "sends into the adapter" and
// what the stack wrote out of it.
class PipeHost {
 public:
  virtual ~PipeHost() = default;
  // A packet the host sends into the adapter; the device's next Read returns it.
  virtual void Send(std::span<const uint8_t> packet) = 0;
  // Makes the device's next Read report zero packets.
  virtual void SendEmptyRead() = 0;
  // Makes the device refuse the next `n` packet writes.
  virtual void FailWrites(int n) = 0;
  // The next packet the stack wrote to the device, waiting at most `wait`.
  virtual std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds wait) = 0;
  // Packets written so far and not yet received.
  virtual size_t Pending() const = 0;
};

struct Pipe {
  std::unique_ptr<wintun::Device> Device;
  std::shared_ptr<PipeHost> Host;
};

// An in-memory device of the given MTU; `name` is what Name() reports.
Pipe NewPipe(const std::string& name, uint32_t mtu);

// The adapter as the driver creates it: its device, and the interface that appears in
// the IP Helper model (type 53, a virtual adapter) from creation until the device closes.
struct Adapter {
  std::shared_ptr<wintun::Device> Device;  // Close() also takes the interface out of the model
  uint64_t LUID = 0;
  uint32_t Index = 0;
};

// Creates the adapter `name`. Inside a network namespace made with `ip netns add` the
// device is a real TUN device of that name; in the machine's own network it is an
// in-memory device that no host traffic reaches (logged once per adapter), so that the
// machine's interfaces stay as they are. An interface of the model left with the same
// name by a process that died is replaced.
base::Result<Adapter> CreateAdapter(const std::string& name, uint32_t mtu);

}  // namespace qv::platform::wintun
