#include "tun/link.h"

#include <cstring>

namespace qv::tun {

LinkEndpoint::LinkEndpoint(std::shared_ptr<platform::wintun::Device> dev, uint32_t mtu)
    : dev_(std::move(dev)), mtu_(mtu), slot_size_(mtu + 8) {
  in_slots_.assign(kInboundQueue, std::vector<uint8_t>(slot_size_));
  in_len_.assign(kInboundQueue, 0);
  for (size_t i = 0; i < kInboundQueue; ++i) in_free_.push_back(i);
  in_ready_.reserve(kInboundQueue);
  out_slots_.assign(kOutboundQueue, std::vector<uint8_t>(kPacketOffset + mtu));
  out_len_.assign(kOutboundQueue, 0);
  for (size_t i = 0; i < kOutboundQueue; ++i) out_free_.push_back(i);
  out_ready_.reserve(kOutboundQueue);
}

LinkEndpoint::~LinkEndpoint() {
  Close();
  // Its read has failed by now; the wait is only so that it never outlives the buffers.
  if (in_thread_.joinable()) in_thread_.join();
}

void LinkEndpoint::Attach(std::function<void()> wake) {
  wake_ = std::move(wake);
  in_thread_ = std::thread([this] { pumpInbound(); });
  out_thread_ = std::thread([this] { pumpOutbound(); });
}

void LinkEndpoint::pumpInbound() {
  const int batch = std::max(1, dev_->BatchSize());
  std::vector<size_t> slots;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes(batch);
  for (;;) {
    slots.clear();
    {
      std::unique_lock lk(in_mu_);
      // The stack is behind: wait for it rather than drop, so the adapter's own queue
      // holds the packets meanwhile.
      in_cv_.wait(lk, [&] { return in_closed_ || !in_free_.empty(); });
      if (in_closed_) return;
      while (!in_free_.empty() && slots.size() < static_cast<size_t>(batch)) {
        slots.push_back(in_free_.back());
        in_free_.pop_back();
      }
    }
    bufs.clear();
    for (size_t s : slots) bufs.emplace_back(in_slots_[s]);
    auto n = dev_->Read(bufs, std::span<size_t>(sizes.data(), slots.size()), kPacketOffset);
    if (!n.ok()) {
      // A closed device ends the pump; nothing is reported.
      std::lock_guard lk(in_mu_);
      for (size_t s : slots) in_free_.push_back(s);
      return;
    }
    bool was_empty;
    {
      std::lock_guard lk(in_mu_);
      was_empty = in_ready_.empty();
      for (size_t i = 0; i < slots.size(); ++i) {
        size_t s = slots[i];
        bool keep = static_cast<int>(i) < *n && sizes[i] > 0;
        if (keep) {
          uint8_t version = in_slots_[s][kPacketOffset] >> 4;
          if (version != 4 && version != 6) {
            dropped_in_.fetch_add(1, std::memory_order_relaxed);
            keep = false;
          }
        }
        if (keep) {
          in_len_[s] = sizes[i];
          in_ready_.push_back(s);
        } else {
          in_free_.push_back(s);
        }
      }
      if (in_ready_.empty()) continue;
    }
    if (was_empty && wake_) wake_();
  }
}

size_t LinkEndpoint::DrainInbound(const std::function<void(std::span<const uint8_t>)>& fn, size_t max) {
  // Packets are handed to the stack outside the lock, so the pump keeps reading meanwhile.
  std::vector<size_t> take;
  {
    std::lock_guard lk(in_mu_);
    size_t n = std::min(max, in_ready_.size());
    take.assign(in_ready_.begin(), in_ready_.begin() + n);
    in_ready_.erase(in_ready_.begin(), in_ready_.begin() + n);
  }
  for (size_t s : take) fn(std::span<const uint8_t>(in_slots_[s].data() + kPacketOffset, in_len_[s]));
  if (!take.empty()) {
    std::lock_guard lk(in_mu_);
    for (size_t s : take) in_free_.push_back(s);
    in_cv_.notify_one();
  }
  std::lock_guard lk(in_mu_);
  if (!in_ready_.empty() && wake_) {
    // More arrived meanwhile: make sure the stack comes back for it.
    wake_();
  }
  return take.size();
}

bool LinkEndpoint::WriteOutbound(size_t len, const std::function<void(uint8_t*)>& copy) {
  if (len == 0 || len > mtu_) {
    dropped_out_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  size_t s;
  {
    std::unique_lock lk(out_mu_);
    // A full queue means the adapter is slower than the stack for a moment: wait a little
    // for the pump rather than lose the packet, since a lost segment costs the flow a
    // retransmission time-out. The wait is bounded so the stack never stalls for long.
    if (!out_closed_ && out_free_.empty())
      out_free_cv_.wait_for(lk, std::chrono::milliseconds(5), [&] { return out_closed_ || !out_free_.empty(); });
    if (out_closed_ || out_free_.empty()) {
      dropped_out_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    s = out_free_.back();
    out_free_.pop_back();
  }
  copy(out_slots_[s].data() + kPacketOffset);
  std::lock_guard lk(out_mu_);
  out_len_[s] = len;
  out_ready_.push_back(s);
  if (out_ready_.size() == 1) out_cv_.notify_one();
  return true;
}

void LinkEndpoint::pumpOutbound() {
  std::vector<size_t> batch;
  std::vector<std::span<const uint8_t>> bufs;
  const size_t max_batch = std::max(1, dev_->BatchSize());
  for (;;) {
    {
      std::unique_lock lk(out_mu_);
      out_cv_.wait(lk, [&] { return out_closed_ || !out_ready_.empty(); });
      if (out_closed_) return;
      size_t n = std::min(max_batch, out_ready_.size());
      batch.assign(out_ready_.begin(), out_ready_.begin() + n);
      out_ready_.erase(out_ready_.begin(), out_ready_.begin() + n);
    }
    size_t done = 0;
    while (done < batch.size()) {
      bufs.clear();
      for (size_t i = done; i < batch.size(); ++i)
        bufs.emplace_back(out_slots_[batch[i]].data(), kPacketOffset + out_len_[batch[i]]);
      auto n = dev_->Write(bufs, kPacketOffset);
      if (!n.ok() || *n <= 0) {
        // The device refused the packet: it is lost, the rest of the batch still goes.
        dropped_out_.fetch_add(1, std::memory_order_relaxed);
        done++;
      } else {
        done += static_cast<size_t>(*n);
      }
    }
    std::lock_guard lk(out_mu_);
    for (size_t s : batch) out_free_.push_back(s);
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
    dev_->Close();
    {
      std::lock_guard lk(in_mu_);
      in_closed_ = true;
      in_cv_.notify_all();
    }
    if (out_thread_.joinable()) out_thread_.join();
    // The inbound pump ends on its own once its read fails; Close does not wait for it.
  });
}

uint64_t LinkEndpoint::DroppedInbound() const { return dropped_in_.load(); }
uint64_t LinkEndpoint::DroppedOutbound() const { return dropped_out_.load(); }

std::pair<std::shared_ptr<LinkEndpoint>, std::function<void()>> NewWGEndpoint(
    std::shared_ptr<platform::wintun::Device> dev, uint32_t mtu) {
  auto ep = std::make_shared<LinkEndpoint>(std::move(dev), mtu);
  return {ep, [ep] { ep->Close(); }};
}

}  // namespace qv::tun
