/*
 * Resolves an interface index through the iphlp table and binds the socket when a device bears the
 * alias found there. Observers hear of successful calls only, since the error returns come before
 * the report.
 */
#include "platform/winsock/winsock.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "platform/iphlp/iphlp.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::winsock {
namespace {

std::mutex observer_mu;  // guards observer
std::function<void(const Choice&)> observer;

}  // namespace

base::Error SetUnicastInterface(int fd, Level level, uint32_t value) {
  // On a little-endian machine, index 5 arrives at the IP level as 0x05000000 and becomes 5.
  const uint32_t index = level == Level::kIP ? ntohl(value) : value;
  Choice c{fd, level, index, ""};
  if (index != 0) {
    auto ifc = iphlp::GetIfEntryByIndex(index);
    if (!ifc.ok()) return WinError(kWSAEINVAL);
    if (::if_nametoindex(ifc->alias.c_str()) != 0) {
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifc->alias.data(),
                       static_cast<socklen_t>(ifc->alias.size())) != 0)
        return ErrnoError(errno, "setsockopt SO_BINDTODEVICE " + ifc->alias);
      c.Device = ifc->alias;
    }
  }
  // Calling a copy after unlocking lets the observer call SetObserverForTest itself without
  // deadlock.
  std::function<void(const Choice&)> f;
  {
    std::lock_guard lk(observer_mu);
    f = observer;
  }
  if (f) f(c);
  return {};
}

namespace internal {
void SetObserverForTest(std::function<void(const Choice&)> f) {
  std::lock_guard lk(observer_mu);
  observer = std::move(f);
}
}  // namespace internal

}  // namespace qv::platform::winsock
