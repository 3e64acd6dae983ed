#include "outbound/tun/reactor_records.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <vector>

namespace qv::tun {
namespace {

TEST(ReactorRecords, BatchesGrowWithThePeakAndNoneIsMadeWhileEnoughExist) {
  struct Case {
    size_t inUse, made, want;
  } cases[] = {
      {0, 0, 0},             // nothing open yet
      {1, 0, 64},            // the first socket makes a whole batch
      {64, 64, 0},           // the batch covers its own size
      {65, 64, 64},          // one past it: another batch
      {200, 64, 136},        // a jump larger than a batch makes the shortfall
      {1001, 1000, 250},     // past 256 made, a quarter of them
      {40000, 4000, 36000},  // the shortfall when it is larger still
      {10, 1000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordsToMake(c.inUse, c.made), c.want) << c.inUse << " in use, " << c.made << " made";
  }
}

size_t OpenFds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(ReactorRecords, MakesBatchesAheadLeavesNoDescriptorOpenAndSocketsStillWork) {
  boost::asio::io_context loop;
  // The listener first: the reactor's own descriptors open with it.
  boost::asio::ip::tcp::acceptor acc(loop, {boost::asio::ip::address_v4::loopback(), 0});
  ReactorRecords r(loop);
  size_t fds = OpenFds();
  r.Acquire(1);
  EXPECT_EQ(r.Made(), kRecordBatch);
  r.Acquire(kRecordBatch - 1);  // covered by the batch
  EXPECT_EQ(r.Made(), kRecordBatch);
  r.Release(kRecordBatch);
  r.Acquire(kRecordBatch);  // the released ones are there again
  EXPECT_EQ(r.Made(), kRecordBatch);
  r.Acquire(1);
  EXPECT_EQ(r.Made(), 2 * kRecordBatch);
  r.Release(1000);  // more than acquired: counts down to none, not below
  r.Acquire(2 * kRecordBatch);
  EXPECT_EQ(r.Made(), 2 * kRecordBatch);
  EXPECT_EQ(OpenFds(), fds);

  // Sockets opened on the loop afterwards (taking the records) open, connect and close.
  std::vector<boost::asio::ip::tcp::socket> socks;
  for (int i = 0; i < 100; ++i) {
    socks.emplace_back(loop);
    boost::system::error_code ec;
    socks.back().connect(acc.local_endpoint(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  socks.clear();
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace qv::tun
