#pragma once
// The bridge between the Wintun adapter and the user-space stack. The stack's thread reads
// what the host writes into the adapter itself, waiting on the adapter's read-wait event
// beside its own wake-ups, so a packet reaches the stack with no hand-over between threads;
// one pump thread writes what the stack sends out onto the adapter (a few packets at a
// time the stack's thread writes itself). Packet buffers are allocated once, up front;
// those for segments larger than the MTU when first needed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/wintun/wintun.h"

namespace qv::tun {

// Packets the stack may have queued for the adapter at once; more are dropped.
constexpr size_t kOutboundQueue = 256;
// The largest TCP segment the stack may send the adapter in one piece (see
// userstack::Stack::Options::MaxSegment), and how many such may be queued at once beside
// the packets of the MTU. Their buffers are made when first needed.
constexpr size_t kMaxSegment = 65535;
constexpr size_t kSegmentQueue = 32;
// The largest segment of the host's the device may hand over whole, when it can (the
// largest packet the stack takes), and the room of a buffer for one read then (the largest
// packet the host's device may give).
constexpr size_t kInboundSegment = 65535;
constexpr size_t kInboundBuffer = 65536;
// Packets read from the adapter in one go.
constexpr size_t kInboundBatch = 64;
// Bytes in front of each packet in the device buffers.
constexpr size_t kPacketOffset = 4;
// Inbound packets handed to the stack between two hand-overs of a batch's outbound packets:
// the bound on how many acknowledgements of one connection can fold into one.
constexpr size_t kInboundPerFlush = 64;
// Packets a batch may have for the stack's thread to write them itself instead of the pump.
constexpr size_t kDirectWrite = 4;

class LinkEndpoint {
 public:
  LinkEndpoint(std::shared_ptr<platform::wintun::Device> dev, uint32_t mtu);
  ~LinkEndpoint();
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  uint32_t MTU() const { return mtu_; }
  // Whether DrainInbound may hand over TCP segments larger than the MTU, whole (with their
  // TCP checksum possibly unfinished: the stack must not check it).
  bool InboundSegments() const { return in_segments_; }

  // The stack side. Attach starts the outbound pump; wake is kept for callers that wait on
  // the stack (nothing inbound needs it now: the stack's thread watches InboundWaitFd). Call
  // once.
  void Attach(std::function<void()> wake);
  // Reads up to max waiting inbound packets from the adapter, without waiting, and hands
  // each (exactly its own length) to fn on the caller's thread, the stack's; returns how many
  // were read (a packet of another IP version is read and dropped). max read means more may
  // wait: drain again before waiting on InboundWaitFd. Only ever one caller. ahead, when
  // set, first sees the packets of each read of the adapter together, before fn sees each.
  using Batch = std::span<const std::span<const uint8_t>>;
  size_t DrainInbound(const std::function<void(std::span<const uint8_t>)>& fn, size_t max,
                      const std::function<void(Batch)>& ahead = {});
  // Polls readable while inbound packets wait; -1 once the adapter is closed or failed.
  int InboundWaitFd() const;
  // Queues one packet for the adapter, copying it; false (the packet is dropped) when
  // the queue stays full for 5 ms, the packet is larger than the MTU, or the endpoint is
  // closed.
  // `copy` writes the packet's len bytes to the destination.
  bool WriteOutbound(size_t len, const std::function<void(uint8_t*)>& copy);
  // The same without the wait: a full queue refuses the packet (kFull) and the caller
  // keeps it, waits with WaitOutboundSpace and offers it again; nothing is counted as
  // dropped then. kDropped: too large, or the endpoint is closed. A TCP segment larger than
  // the MTU (up to kMaxSegment) is taken with its MSS in `segment`: the device cuts it there.
  enum class Put { kQueued, kFull, kDropped };
  Put TryWriteOutbound(size_t len, const std::function<void(uint8_t*)>& copy, uint16_t segment = 0);
  // Waits until the pump has freed a slot of the queue that holds len bytes, or for timeout
  // at most; true when one is free (or the endpoint is closed, so that nothing waits on it).
  bool WaitOutboundSpace(std::chrono::milliseconds timeout, size_t len = 0);
  // Between these two calls (on the stack's thread) queued packets are held back and handed
  // to the outbound pump together, one wake-up for the lot (a batch of at most kDirectWrite
  // packets, with the pump idle, is written by the calling thread itself), also after every
  // kInboundPerFlush packets that DrainInbound hands in. A pure acknowledgement held back is
  // replaced in place by a later one of the same connection that acknowledges more: the
  // host's stack then handles one acknowledgement instead of several, and loses nothing,
  // since each covers all before it. Duplicates (the same number) are all kept, as they
  // signal loss.
  void BeginOutboundBatch();
  void FlushOutbound();

  // Segments larger than the MTU that have passed either way so far (stack's thread only):
  // unchanged over a while, the link has carried no bulk data meanwhile.
  uint64_t LargeSegments() const { return large_; }
  // Gives the memory of the buffers for such segments back to the system, the device's
  // reads' and the free outbound slots'; each takes it again when next used (stack's thread
  // only, between DrainInbound calls). Returns the bytes given back.
  size_t ReleaseSegmentBuffers();

  // Stops the outbound pump, closes the device (which ends the inbound pump) and waits for
  // the outbound pump to end. Idempotent.
  void Close();

  // Packets dropped: of another IP version, or refused by the device, or with the
  // outbound queue full.
  uint64_t DroppedInbound() const;
  uint64_t DroppedOutbound() const;
  // Pure acknowledgements replaced by a later one before they were written.
  uint64_t CoalescedOutbound() const;

 private:
  void pumpOutbound();

  std::shared_ptr<platform::wintun::Device> dev_;
  uint32_t mtu_;
  size_t slot_size_;
  std::function<void()> wake_;

  // Inbound: the stack thread's buffers for one read.
  bool in_segments_ = false;
  bool in_drained_ = true;  // the last read found nothing more waiting
  std::vector<std::unique_ptr<uint8_t[]>> in_slots_;
  std::vector<std::span<uint8_t>> in_bufs_;
  std::vector<size_t> in_len_;
  std::vector<std::span<const uint8_t>> in_batch_;  // the packets of one read, for ahead
  std::atomic<bool> in_closed_{false};

  // Outbound: slots filled by the stack, written by the pump; those from kOutboundQueue on
  // hold segments larger than the MTU.
  std::mutex out_mu_;                    // guards out_free_, seg_free_, out_ready_, out_closed_
  std::condition_variable out_cv_;       // packets ready for the pump
  std::condition_variable out_free_cv_;  // slots free for the stack
  std::vector<std::unique_ptr<uint8_t[]>> out_slots_;
  std::vector<size_t> out_len_;
  std::vector<uint16_t> out_seg_;
  std::vector<size_t> out_free_, seg_free_, out_ready_;
  void freeSlotLocked(size_t s);
  uint8_t* slot(size_t s);
  bool out_closed_ = false;

  // The stack thread's batch: slots filled and not yet handed to the pump, slots it freed by
  // replacing an acknowledgement, and where each connection's last held-back pure
  // acknowledgement sits.
  struct HeldAck {
    uint8_t Key[36];  // addresses and ports
    uint8_t KeyLen;
    uint32_t Seq, Ack;
    size_t Staged;  // index into staged_
  };
  void flushStagedLocked();
  // Whether a segment above the MTU waits in out_ready_ (those go to the pump).
  bool largeReadyLocked() const;
  // Writes the slots' packets to the device; the caller is the one writer (writing_).
  void writeSlots(const std::vector<size_t>& slots);
  bool writing_ = false;  // guarded by out_mu_: the pump or the stack thread is writing
  std::vector<size_t> direct_;
  bool batching_ = false;
  std::vector<size_t> staged_;
  bool staged_large_ = false;  // a segment above the MTU is among them
  std::vector<size_t> spare_;
  std::vector<HeldAck> held_acks_;

  uint64_t large_ = 0;
  std::atomic<uint64_t> dropped_in_{0}, dropped_out_{0}, coalesced_out_{0};
  std::thread out_thread_;
  std::once_flag close_once_;
};

// Joins the device to a new link endpoint; the returned function closes it.
std::pair<std::shared_ptr<LinkEndpoint>, std::function<void()>> NewWGEndpoint(
    std::shared_ptr<platform::wintun::Device> dev, uint32_t mtu);

}  // namespace qv::tun
