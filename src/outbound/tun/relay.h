#pragma once
// What runs on a flow's loop once the engine has its near side (internal to the
// package): the DNS answers to port 53, and the relay between the near and far sides.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "outbound/netconn/conn.h"
#include "outbound/tun/engine.h"

namespace qv::tun {

// Where one relayed flow's bytes are counted.
struct Meter {
  ConnCounter& Conns;
  ByteAttributor& Bytes;
  uint16_t Port;  // the host application's
  bool UDP;
};

// The first bytes the host sends within wait (at most kInitialReadMax); none when it is silent.
asio::awaitable<std::vector<uint8_t>> ReadInitial(netconn::Conn& near, base::Duration wait);
// The same once something is known to have arrived (bytes, the end, a reset): one read, no timer.
asio::awaitable<std::vector<uint8_t>> ReadArrived(netconn::Conn& near);

// Answers each datagram (UDP) or length-prefixed message (TCP) until the host falls silent
// for kDNSSilence; then closes near.
asio::awaitable<void> ServeDNS(std::shared_ptr<netconn::Conn> near, DNSResponder& dns);
asio::awaitable<void> ServeDNSOverTCP(std::shared_ptr<netconn::Conn> near, DNSResponder& dns);

// Copies both ways until both directions end (TCP: each with a half-close) or neither has
// moved a byte for idle; a UDP flow that has not been answered and then spoken again ends
// after unrepliedIdle already. Closes both sides.
asio::awaitable<void> Relay(std::shared_ptr<netconn::Conn> near, std::shared_ptr<netconn::Conn> far,
                            std::vector<uint8_t> initial, const Meter& meter, base::Duration idle,
                            base::Duration unrepliedIdle);

}  // namespace qv::tun
