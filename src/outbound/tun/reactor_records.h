#pragma once
// Reactor records made ahead of need, in batches (internal to the package).
//
// Boost.Asio gives every socket a record in its loop's reactor, and when the socket closes it
// keeps the record for the next socket instead of freeing it. Made one at a time, as each flow
// dials, the records land between the flows' other allocations in the loop thread's heap: once
// a burst of flows has ended, each holds a page of which nothing else is in use, and the C
// library can give none of those pages back (some 4 KiB per flow of the burst). Made in batches
// before the flows need them, they sit together, a few dozen to a page.
#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace qv::tun {

// The smallest batch of records made at once.
constexpr size_t kRecordBatch = 64;

// How many records to make so that inUse sockets have one when made exist: none while enough
// exist, else the shortfall, at least kRecordBatch and a quarter of those made (so that the
// count of batches grows with the logarithm of the peak, not with the peak).
size_t RecordsToMake(size_t inUse, size_t made);

// One loop's records. Call Acquire and Release on that loop's thread only.
class ReactorRecords {
 public:
  explicit ReactorRecords(boost::asio::io_context& loop) : loop_(loop) {}
  ReactorRecords(const ReactorRecords&) = delete;
  ReactorRecords& operator=(const ReactorRecords&) = delete;

  // n sockets are about to open on the loop; makes a batch first when the reactor may lack
  // records for them.
  void Acquire(size_t n);
  // n sockets of an earlier Acquire have closed.
  void Release(size_t n);
  // Records made so far.
  size_t Made() const { return made_; }

 private:
  // Makes n records in the reactor and hands them straight back to it; false (and no more
  // tries) when the reactor refuses one.
  bool make(size_t n);

  boost::asio::io_context& loop_;
  size_t inUse_ = 0, made_ = 0;
  bool off_ = false;
};

}  // namespace qv::tun
