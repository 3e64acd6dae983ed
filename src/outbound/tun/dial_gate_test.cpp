#include "outbound/tun/dial_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace qv::tun {
namespace {

namespace asio = boost::asio;

// Callers that each hold their place until told to leave, recording when they got in.
struct Callers {
  explicit Callers(size_t limit = 2, std::chrono::milliseconds wait = kDialWait) : gate(limit, wait) {}
  DialGate gate;
  std::vector<int> entered;
  std::vector<std::optional<bool>> result = std::vector<std::optional<bool>>(6);
  size_t most = 0;

  asio::awaitable<void> caller(int i) {
    bool in = gate.TryEnter() || co_await gate.Wait();
    result[i] = in;
    if (!in) co_return;
    entered.push_back(i);
    most = std::max(most, gate.InFlight());
  }
};

TEST(DialGate, AtMostTheBoundInFlightTheRestInOrderOfArrival) {
  asio::io_context io;
  Callers c;
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, c.caller(i), asio::detached);
  io.poll();
  EXPECT_EQ(c.entered, (std::vector<int>{0, 1}));
  EXPECT_EQ(c.gate.Waiting(), 3u);
  c.gate.Leave();  // the place passes on: still two in flight
  io.restart();
  io.poll();
  EXPECT_EQ(c.entered, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(c.gate.InFlight(), 2u);
  // A newcomer queues behind those already waiting.
  asio::co_spawn(io, c.caller(5), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(c.gate.Waiting(), 3u);
  for (int i = 0; i < 3; ++i) c.gate.Leave();  // 1, 2 and then 3 leave
  io.restart();
  io.poll();
  EXPECT_EQ(c.entered, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(c.most, 2u);
  for (int i = 0; i < 2; ++i) c.gate.Leave();
  EXPECT_EQ(c.gate.InFlight(), 0u);
  EXPECT_TRUE(c.gate.TryEnter());
}

TEST(DialGate, OpeningReleasesTheWaitersEmptyHandedAndLetsEveryoneIn) {
  asio::io_context io;
  Callers c;
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, c.caller(i), asio::detached);
  io.poll();
  c.gate.Open();
  io.restart();
  io.poll();
  EXPECT_EQ(c.result[2], false);
  EXPECT_EQ(c.result[3], false);
  EXPECT_EQ(c.gate.Waiting(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.gate.TryEnter());
}

// Dials that hang keep their places; a flow behind them goes once its wait is over.
TEST(DialGate, AWaiterGoesBesideSlowDialsOnceItsWaitIsOver) {
  asio::io_context io;
  Callers c(1, std::chrono::milliseconds(20));
  ASSERT_TRUE(c.gate.TryEnter());  // a dial that never ends
  asio::co_spawn(io, c.caller(0), asio::detached);
  io.poll();
  EXPECT_TRUE(c.entered.empty());
  for (int i = 0; i < 100 && c.entered.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.restart();
    io.poll();
  }
  EXPECT_EQ(c.entered, (std::vector<int>{0}));
  EXPECT_EQ(c.gate.InFlight(), 2u);
  EXPECT_EQ(c.gate.Waiting(), 0u);
  c.gate.Leave();
  c.gate.Leave();
  EXPECT_EQ(c.gate.InFlight(), 0u);
}

asio::awaitable<void> waitIn(DialGate& gate) {
  (void)co_await gate.Wait();
}

// A loop that shuts down with callers still waiting destroys their frames unresumed: a later
// Leave must find none of them (the sanitizers see a stale one).
TEST(DialGate, WaitersDestroyedUnresumedLeaveNothingBehind) {
  DialGate gate(1);
  {
    asio::io_context io;
    ASSERT_TRUE(gate.TryEnter());
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, waitIn(gate), asio::detached);
    io.poll();
    EXPECT_EQ(gate.Waiting(), 3u);
  }
  EXPECT_EQ(gate.Waiting(), 0u);
  gate.Leave();
  EXPECT_EQ(gate.InFlight(), 0u);
}

}  // namespace
}  // namespace qv::tun
