// An in-memory adapter: the host's packets queue up for the device's reads, and the
// device's writes queue up for the host.
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/wintun/wintun.h"

namespace qv::platform::wintun {
namespace {

// The state both ends of the pipe share. Each holds a shared_ptr to it, so the event descriptor
// stays open until the last of them is gone.
struct PipeState {
  std::mutex mu;  // guards everything below
  // Serves readers waiting on in and hosts waiting on out, hence notify_all: a single wake-up
  // could reach the wrong side.
  std::condition_variable cv;
  std::deque<std::optional<std::vector<uint8_t>>> in;  // nullopt = an empty read
  std::deque<std::vector<uint8_t>> out;
  // How many coming writes to refuse; each refusal uses up one.
  int fail_writes = 0;
  bool closed = false;
  // The read-wait event: readable while in holds something (or the pipe is closed).
  int ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Mirrors whether the event's counter is non-zero, so updateReady touches the descriptor only on
  // a change and one read always clears it.
  bool signaled = false;
  ~PipeState() {
    if (ready >= 0) close(ready);
  }
  void updateReady() {  // with mu held
    bool want = closed || !in.empty();
    if (want == signaled) return;
    uint64_t v = 1;
    if (want)
      (void)!write(ready, &v, sizeof v);
    else
      (void)!read(ready, &v, sizeof v);
    signaled = want;
  }
};

class PipeDevice final : public Device {
 public:
  PipeDevice(std::shared_ptr<PipeState> st, std::string name, uint32_t mtu)
      : st_(std::move(st)), name_(std::move(name)), mtu_(mtu) {}
  ~PipeDevice() override { (void)Close(); }

  base::Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->closed || !st_->in.empty(); });
    // The lock is still held from the wait, so no other reader can empty the queue in between.
    return take(bufs, sizes, offset);
  }

  base::Result<int> TryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::lock_guard lk(st_->mu);
    return take(bufs, sizes, offset);
  }

  int ReadWaitFd() const override { return st_->ready; }

  // Copies what follows offset in each buffer, so the caller may reuse its buffers afterwards.
  // Sizes are not compared with the MTU here.
  base::Result<int> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return ErrClosed;
    int n = 0;
    for (auto& b : bufs) {
      if (st_->fail_writes > 0) {
        --st_->fail_writes;
        return base::New("pipe write refused");
      }
      st_->out.emplace_back(b.begin() + offset, b.end());
      ++n;
    }
    st_->cv.notify_all();
    return n;
  }

  // May be called repeatedly. The descriptor is left open and turns readable for good, which wakes
  // a poller whose next read then gets ErrClosed. Packets already in out can still be received.
  base::Error Close() override {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->updateReady();
    st_->cv.notify_all();
    return {};
  }

  std::string Name() const override { return name_; }
  uint32_t MTU() const override { return mtu_; }
  int BatchSize() const override { return 64; }

 private:
  // Needs mu held. Returns 0 when nothing is queued; once closed, it gives ErrClosed even if
  // packets remain.
  base::Result<int> take(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    if (st_->closed) return ErrClosed;
    int n = 0;
    size_t want = std::min(bufs.size(), sizes.size());
    while (static_cast<size_t>(n) < want && !st_->in.empty()) {
      auto& front = st_->in.front();
      if (!front) {
        // An empty read is used up only when it comes first; behind packets it ends the batch and
        // waits. A queue of packet, nullopt, packet gives 1, 0, 1 over three calls.
        if (n == 0) st_->in.pop_front();
        break;
      }
      auto& b = bufs[n];
      // A packet longer than the room after offset is cut to fit, and a buffer with no room gets
      // size 0.
      size_t len = std::min(front->size(), b.size() > offset ? b.size() - offset : 0);
      if (len) std::memcpy(b.data() + offset, front->data(), len);  // an empty packet has no data at all
      sizes[n++] = len;
      st_->in.pop_front();
    }
    st_->updateReady();
    return n;
  }

  std::shared_ptr<PipeState> st_;
  std::string name_;
  uint32_t mtu_;
};

class PipeHostImpl final : public PipeHost {
 public:
  explicit PipeHostImpl(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
  void Send(std::span<const uint8_t> packet) override {
    std::lock_guard lk(st_->mu);
    st_->in.emplace_back(std::vector<uint8_t>(packet.begin(), packet.end()));
    st_->updateReady();
    st_->cv.notify_all();
  }
  void SendEmptyRead() override {
    std::lock_guard lk(st_->mu);
    st_->in.emplace_back(std::nullopt);
    st_->updateReady();
    st_->cv.notify_all();
  }
  void FailWrites(int n) override {
    std::lock_guard lk(st_->mu);
    // Replaces the remaining count instead of adding to it.
    st_->fail_writes = n;
  }
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds wait) override {
    std::unique_lock lk(st_->mu);
    // Waits for a packet or the timeout only: closing the device does not end the wait early.
    if (!st_->cv.wait_for(lk, wait, [&] { return !st_->out.empty(); })) return std::nullopt;
    auto p = std::move(st_->out.front());
    st_->out.pop_front();
    return p;
  }
  size_t Pending() const override {
    std::lock_guard lk(st_->mu);
    return st_->out.size();
  }

 private:
  std::shared_ptr<PipeState> st_;
};

}  // namespace

// Both ends get the same state, so either may be destroyed first.
Pipe NewPipe(const std::string& name, uint32_t mtu) {
  auto st = std::make_shared<PipeState>();
  return Pipe{std::make_unique<PipeDevice>(st, name, mtu), std::make_shared<PipeHostImpl>(st)};
}

}  // namespace qv::platform::wintun
