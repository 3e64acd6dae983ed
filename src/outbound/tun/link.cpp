#include "outbound/tun/link.h"

#include <cstring>

#include "base/pages.h"

namespace qv::tun {
namespace {

uint32_t Load32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

constexpr uint8_t kTcpFlagAck = 0x10;
constexpr size_t kTcpHeader = 20;

// Whether the packet is a TCP segment with no data, no options and only the ACK flag; its
// connection's addresses and ports go to key.
bool PureAck(const uint8_t* p, size_t len, uint8_t* key, uint8_t& key_len, uint32_t& seq, uint32_t& ack) {
  const uint8_t* tcp;
  if (len == 20 + kTcpHeader && p[0] == 0x45 && p[9] == 6 && (p[6] & 0x3f) == 0 && p[7] == 0) {
    std::memcpy(key, p + 12, 8);
    key_len = 12;
    tcp = p + 20;
  } else if (len == 40 + kTcpHeader && (p[0] >> 4) == 6 && p[6] == 6) {
    std::memcpy(key, p + 8, 32);
    key_len = 36;
    tcp = p + 40;
  } else {
    return false;
  }
  if ((tcp[12] >> 4) * 4 != kTcpHeader || tcp[13] != kTcpFlagAck) return false;
  std::memcpy(key + key_len - 4, tcp, 4);
  seq = Load32(tcp + 4);
  ack = Load32(tcp + 8);
  return true;
}

}  // namespace

LinkEndpoint::LinkEndpoint(std::shared_ptr<platform::wintun::Device> dev, uint32_t mtu)
    : dev_(std::move(dev)), mtu_(mtu), slot_size_(mtu + 8) {
  // Segments the host sends whole reach the stack whole: one packet for the stack to take
  // in place of dozens. Their buffers are left untouched until a read fills them.
  in_segments_ = dev_->AllowSegments(kInboundSegment) == kInboundSegment;
  // Fewer of them, for the memory a burst leaves touched: one read of each takes as long as
  // dozens of packets of the MTU.
  size_t batch = kInboundBatch;
  if (in_segments_) {
    slot_size_ = kPacketOffset + kInboundBuffer;
    batch = kInboundBatch / 4;
  }
  for (size_t i = 0; i < batch; ++i) {
    in_slots_.push_back(std::make_unique_for_overwrite<uint8_t[]>(slot_size_));
    in_bufs_.emplace_back(in_slots_.back().get(), slot_size_);
  }
  in_len_.assign(batch, 0);
  for (size_t i = 0; i < kOutboundQueue; ++i)
    out_slots_.push_back(std::make_unique<uint8_t[]>(kPacketOffset + mtu));
  out_slots_.resize(kOutboundQueue + kSegmentQueue);
  out_len_.assign(out_slots_.size(), 0);
  out_seg_.assign(out_slots_.size(), 0);
  for (size_t i = 0; i < kOutboundQueue; ++i) out_free_.push_back(i);
  for (size_t i = 0; i < kSegmentQueue; ++i) seg_free_.push_back(kOutboundQueue + kSegmentQueue - 1 - i);
  out_ready_.reserve(out_slots_.size());
}

uint8_t* LinkEndpoint::slot(size_t s) {
  auto& b = out_slots_[s];
  if (!b) b = std::make_unique_for_overwrite<uint8_t[]>(kPacketOffset + kMaxSegment);
  return b.get();
}

void LinkEndpoint::freeSlotLocked(size_t s) {
  (s < kOutboundQueue ? out_free_ : seg_free_).push_back(s);
}

LinkEndpoint::~LinkEndpoint() {
  Close();
}

void LinkEndpoint::Attach(std::function<void()> wake) {
  wake_ = std::move(wake);
  out_thread_ = std::thread([this] { pumpOutbound(); });
}

size_t LinkEndpoint::DrainInbound(const std::function<void(std::span<const uint8_t>)>& fn, size_t max,
                                  const std::function<void(Batch)>& ahead) {
  size_t read = 0, handed = 0;
  while (read < max && !in_closed_.load(std::memory_order_relaxed)) {
    size_t want = std::min(in_bufs_.size(), max - read);
    auto n = dev_->TryRead(std::span<const std::span<uint8_t>>(in_bufs_.data(), want),
                           std::span<size_t>(in_len_.data(), want), kPacketOffset);
    if (!n.ok()) {
      // A closed or failed device reads nothing more; nothing is reported.
      in_closed_ = true;
      break;
    }
    if (ahead && *n > 1) {
      in_batch_.clear();
      for (int i = 0; i < *n; ++i)
        if (in_len_[i] > 0) in_batch_.emplace_back(in_slots_[i].get() + kPacketOffset, in_len_[i]);
      ahead(in_batch_);
    }
    for (int i = 0; i < *n; ++i) {
      if (in_len_[i] == 0) continue;
      const uint8_t* p = in_slots_[i].get() + kPacketOffset;
      if ((p[0] >> 4) != 4 && (p[0] >> 4) != 6) {
        dropped_in_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (in_len_[i] > mtu_) ++large_;
      fn(std::span<const uint8_t>(p, in_len_[i]));
      // What the stack answered so far goes out now and then, not only at the round's end.
      if (++handed % kInboundPerFlush == 0 && batching_ && !staged_.empty()) {
        std::lock_guard lk(out_mu_);
        flushStagedLocked();
      }
    }
    read += static_cast<size_t>(*n);
    // A short read leaves nothing behind in the device; a full one may leave the rest of a
    // segment it is cutting, still in one of these buffers.
    in_drained_ = static_cast<size_t>(*n) < want;
    if (in_drained_) break;  // nothing more waits
  }
  return read;
}

int LinkEndpoint::InboundWaitFd() const {
  return in_closed_.load() ? -1 : dev_->ReadWaitFd();
}

bool LinkEndpoint::WriteOutbound(size_t len, const std::function<void(uint8_t*)>& copy) {
  Put r = TryWriteOutbound(len, copy);
  // A full queue means the adapter is slower than the stack for a moment: wait a little
  // for the pump rather than lose the packet. The wait is bounded so the caller never
  // stalls for long.
  if (r == Put::kFull && WaitOutboundSpace(std::chrono::milliseconds(5))) r = TryWriteOutbound(len, copy);
  if (r == Put::kFull) dropped_out_.fetch_add(1, std::memory_order_relaxed);
  return r == Put::kQueued;
}

bool LinkEndpoint::WaitOutboundSpace(std::chrono::milliseconds timeout, size_t len) {
  const bool large = len > mtu_;
  if (!large && !spare_.empty()) return true;
  std::unique_lock lk(out_mu_);
  auto& free = large ? seg_free_ : out_free_;
  // Packets held back go first, or the pump could not free what the wait is for.
  if (free.empty() && !staged_.empty()) flushStagedLocked();
  return out_free_cv_.wait_for(lk, timeout, [&] { return out_closed_ || !free.empty(); });
}

LinkEndpoint::Put LinkEndpoint::TryWriteOutbound(size_t len, const std::function<void(uint8_t*)>& copy,
                                                 uint16_t segment) {
  const bool large = len > mtu_;
  if (len == 0 || (large && (segment == 0 || len > kMaxSegment))) {
    dropped_out_.fetch_add(1, std::memory_order_relaxed);
    return Put::kDropped;
  }
  size_t s;
  if (!large && !spare_.empty()) {
    s = spare_.back();
    spare_.pop_back();
  } else {
    std::unique_lock lk(out_mu_);
    auto& free = large ? seg_free_ : out_free_;
    // Packets held back go first, or the pump could not free a slot for this one.
    if (free.empty() && !staged_.empty()) flushStagedLocked();
    if (out_closed_) {
      dropped_out_.fetch_add(1, std::memory_order_relaxed);
      return Put::kDropped;
    }
    if (free.empty()) return Put::kFull;
    s = free.back();
    free.pop_back();
  }
  uint8_t* pkt = slot(s) + kPacketOffset;
  if (large) ++large_;
  copy(pkt);
  out_seg_[s] = large ? segment : 0;
  if (large && batching_) staged_large_ = true;
  if (batching_) {
    HeldAck a;
    if (PureAck(pkt, len, a.Key, a.KeyLen, a.Seq, a.Ack)) {
      for (HeldAck& h : held_acks_) {
        if (h.KeyLen != a.KeyLen || std::memcmp(h.Key, a.Key, a.KeyLen) != 0) continue;
        if (h.Seq == a.Seq && static_cast<int32_t>(a.Ack - h.Ack) > 0) {
          // The new one takes the old one's place in the queue.
          spare_.push_back(staged_[h.Staged]);
          staged_[h.Staged] = s;
          out_len_[s] = len;
          h.Ack = a.Ack;
          coalesced_out_.fetch_add(1, std::memory_order_relaxed);
          return Put::kQueued;
        }
        h.Seq = a.Seq;
        h.Ack = a.Ack;
        h.Staged = staged_.size();
        staged_.push_back(s);
        out_len_[s] = len;
        return Put::kQueued;
      }
      a.Staged = staged_.size();
      held_acks_.push_back(a);
    }
    out_len_[s] = len;
    staged_.push_back(s);
    return Put::kQueued;
  }
  std::lock_guard lk(out_mu_);
  if (out_closed_) {
    freeSlotLocked(s);
    dropped_out_.fetch_add(1, std::memory_order_relaxed);
    return Put::kDropped;
  }
  out_len_[s] = len;
  out_ready_.push_back(s);
  if (out_ready_.size() == 1 && !writing_) out_cv_.notify_one();
  return Put::kQueued;
}

void LinkEndpoint::BeginOutboundBatch() {
  batching_ = true;
}

void LinkEndpoint::FlushOutbound() {
  if (!staged_.empty()) {
    std::unique_lock lk(out_mu_);
    if (!out_closed_ && !writing_ && out_ready_.empty() && staged_.size() <= kDirectWrite && !staged_large_) {
      // A few packets while the pump is idle go out from here: waking the pump would cost
      // more than the writes. Nothing else is queued, so the order holds.
      writing_ = true;
      direct_.assign(staged_.begin(), staged_.end());
      staged_.clear();
      held_acks_.clear();
      // What another thread queued meanwhile (it found this one writing and left it to it)
      // goes out from here too while it is a few packets: the pump sleeps on.
      for (;;) {
        lk.unlock();
        writeSlots(direct_);
        lk.lock();
        for (size_t s : direct_) freeSlotLocked(s);
        if (out_closed_ || out_ready_.empty() || out_ready_.size() > kDirectWrite || largeReadyLocked()) break;
        direct_.assign(out_ready_.begin(), out_ready_.end());
        out_ready_.clear();
      }
      writing_ = false;
      out_free_cv_.notify_one();
      if (!out_ready_.empty()) out_cv_.notify_one();
    } else {
      flushStagedLocked();
    }
  }
  batching_ = false;
  staged_large_ = false;
  held_acks_.clear();
  // Spare slots go back, so that the pump's free list tells the whole truth.
  if (!spare_.empty()) {
    std::lock_guard lk(out_mu_);
    out_free_.insert(out_free_.end(), spare_.begin(), spare_.end());
    spare_.clear();
  }
}

size_t LinkEndpoint::ReleaseSegmentBuffers() {
  size_t given = 0;
  // Only buffers a read can fill with a segment (the small ones' pages are few and in use),
  // and only when the device holds on to none of them.
  if (in_segments_ && in_drained_) {
    for (auto& b : in_slots_) given += base::ReleasePages(b.get(), slot_size_);
  }
  // A free slot is nobody's until the stack's thread takes it, and that is this thread.
  std::lock_guard lk(out_mu_);
  for (size_t s : seg_free_) {
    if (out_slots_[s]) given += base::ReleasePages(out_slots_[s].get(), kPacketOffset + kMaxSegment);
  }
  return given;
}

void LinkEndpoint::flushStagedLocked() {
  if (out_closed_) {
    dropped_out_.fetch_add(staged_.size(), std::memory_order_relaxed);
    for (size_t s : staged_) freeSlotLocked(s);
  } else {
    bool was_empty = out_ready_.empty();
    out_ready_.insert(out_ready_.end(), staged_.begin(), staged_.end());
    // A writer at work (the pump, or a thread writing a few packets itself) looks at the
    // queue again before it stops: only an idle pump needs waking.
    if (was_empty && !writing_) out_cv_.notify_one();
  }
  staged_.clear();
  staged_large_ = false;
  held_acks_.clear();
}

bool LinkEndpoint::largeReadyLocked() const {
  for (size_t s : out_ready_)
    if (out_seg_[s] != 0) return true;
  return false;
}

void LinkEndpoint::writeSlots(const std::vector<size_t>& slots) {
  std::vector<std::span<const uint8_t>> bufs;
  std::vector<uint16_t> segs;
  size_t done = 0;
  while (done < slots.size()) {
    bufs.clear();
    segs.clear();
    for (size_t i = done; i < slots.size(); ++i) {
      bufs.emplace_back(out_slots_[slots[i]].get(), kPacketOffset + out_len_[slots[i]]);
      segs.push_back(out_seg_[slots[i]]);
    }
    auto n = dev_->WriteSegments(bufs, segs, kPacketOffset);
    if (!n.ok() || *n <= 0) {
      // The device refused the packet: it is lost, the rest of the batch still goes.
      dropped_out_.fetch_add(1, std::memory_order_relaxed);
      done++;
    } else {
      done += static_cast<size_t>(*n);
    }
  }
}

void LinkEndpoint::pumpOutbound() {
  std::vector<size_t> batch;
  const size_t max_batch = std::max(1, dev_->BatchSize());
  for (;;) {
    {
      std::unique_lock lk(out_mu_);
      // One writer at a time: the stack thread may be writing a few packets itself.
      out_cv_.wait(lk, [&] { return out_closed_ || (!out_ready_.empty() && !writing_); });
      if (out_closed_) return;
      size_t n = std::min(max_batch, out_ready_.size());
      batch.assign(out_ready_.begin(), out_ready_.begin() + n);
      out_ready_.erase(out_ready_.begin(), out_ready_.begin() + n);
      writing_ = true;
    }
    writeSlots(batch);
    std::lock_guard lk(out_mu_);
    for (size_t s : batch) freeSlotLocked(s);
    writing_ = false;
    out_free_cv_.notify_one();
  }
}

void LinkEndpoint::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lk(out_mu_);
      out_closed_ = true;
      out_cv_.notify_all();
      out_free_cv_.notify_all();
    }
    in_closed_ = true;
    (void)dev_->Close();
    if (out_thread_.joinable()) out_thread_.join();
  });
}

uint64_t LinkEndpoint::DroppedInbound() const {
  return dropped_in_.load();
}
uint64_t LinkEndpoint::DroppedOutbound() const {
  return dropped_out_.load();
}
uint64_t LinkEndpoint::CoalescedOutbound() const {
  return coalesced_out_.load();
}

std::pair<std::shared_ptr<LinkEndpoint>, std::function<void()>> NewWGEndpoint(
    std::shared_ptr<platform::wintun::Device> dev, uint32_t mtu) {
  auto ep = std::make_shared<LinkEndpoint>(std::move(dev), mtu);
  return {ep, [ep] { ep->Close(); }};
}

}  // namespace qv::tun
