#include "outbound/tun/reactor_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <vector>

namespace qv::tun {

size_t RecordsToMake(size_t inUse, size_t made) {
  if (inUse <= made) return 0;
  return std::max({inUse - made, kRecordBatch, made / 4});
}

void ReactorRecords::Acquire(size_t n) {
  inUse_ += n;
  if (off_) return;
  size_t want = RecordsToMake(inUse_, made_);
  if (want == 0) return;
  if (make(want))
    made_ += want;
  else
    off_ = true;
}

void ReactorRecords::Release(size_t n) {
  inUse_ -= std::min(n, inUse_);
}

bool ReactorRecords::make(size_t n) {
  // A descriptor the reactor cannot watch (epoll refuses /dev/null) still gets its record,
  // with no system call beyond that refusal; all stay open together, so that each takes a
  // record of its own, and are then released without closing the one descriptor they share.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<boost::asio::posix::stream_descriptor> held;
  held.reserve(n);
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    held.emplace_back(loop_);
    boost::system::error_code ec;
    held.back().assign(fd, ec);
    ok = !ec;
  }
  for (auto& d : held) {
    if (d.is_open()) (void)d.release();
  }
  ::close(fd);
  return ok;
}

}  // namespace qv::tun
