#pragma once
// The per-socket options of Windows sockets that pin a socket to one interface
// (IP_UNICAST_IF and IPV6_UNICAST_IF, option number 31 at the IP and IPv6 levels). On
// this machine the interface index is the one of the IP Helper model; when a network
// device of this namespace carries that interface's name the socket is bound to it
// (SO_BINDTODEVICE), otherwise the choice is only recorded and the socket follows the
// routing table, as it would on a machine with that one interface.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace qv::platform::winsock {

inline constexpr int kUnicastIfOption = 31;
enum class Level { kIP, kIPv6 };

// value: at the IP level the interface index in network byte order, at the IPv6 level
// the index as it is; 0 leaves the socket unpinned. An index the model does not know
// gives WSAEINVAL; a failed bind gives the system's errno.
base::Error SetUnicastInterface(int fd, Level level, uint32_t value);

// What one call chose (tests read it).
struct Choice {
  int FD = -1;
  winsock::Level Level = winsock::Level::kIP;
  uint32_t Index = 0;
  std::string Device;  // the device the socket was bound to, empty when only recorded
};

namespace internal {
// Called after every successful SetUnicastInterface; empty stops it.
void SetObserverForTest(std::function<void(const Choice&)> f);
}  // namespace internal

}  // namespace qv::platform::winsock
