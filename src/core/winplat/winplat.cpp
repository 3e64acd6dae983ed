/*
 * Opens the capture adapter and builds a dialer whose sockets are pinned around it. OpenTUN puts
 * the library in place, creates the adapter and wraps its device in a link endpoint, whose close
 * function then owns the teardown. DirectDialer looks up one interface index per address family
 * and fixes both in a hook that runs for each socket. An index of 0 travels the whole way as "no
 * interface known" and leaves that family unpinned.
 */
#include "core/winplat/winplat.h"
#include "core/winplat/winplat_internal.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/format.h"
#include "host/hostnet/hostnet.h"
#include "outbound/embedded/embedded.h"
#include "outbound/provision/provision.h"
#include "platform/iphlp/iphlp.h"
#include "platform/winsock/winsock.h"
#include "platform/wintun/wintun.h"

namespace qv::winplat {

namespace {

constexpr const char* kDefaultTUNName = "qv0";
constexpr const char* kWintunVersion = "0.14.1";
// Only asked which interface is best; nothing is ever sent to them.
constexpr const char* kReferenceV4 = "1.1.1.1";
constexpr const char* kReferenceV6 = "2606:4700:4700::1111";

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives "", which OpenTUN takes as an unknown path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

// "[2001:db8::1]:443" loses its port; text that does not split is passed on whole, so a bare
// address still reaches addrIsV6.
std::string HostOf(const std::string& destination) {
  if (auto hp = base::SplitHostPort(destination); hp.ok()) return hp->first;
  return destination;
}

}  // namespace

base::Result<OpenedTUN> OpenTUN(const std::string& name, const std::string& addr, uint32_t mtu) {
  // A program whose own path is unknown still tries to create the adapter: the library
  // may already be there.
  if (std::string dir = ExecutableDir(); !dir.empty()) {
    // Runs before the adapter exists, so an error here leaves nothing to close.
    auto put = provision::EnsureWintun(dir, embedded::WintunImage(), kWintunVersion);
    if (!put.ok())
      return base::Errorf("extracting the embedded wintun.dll into the exe directory: %w", put.error());
  }
  auto adapter = platform::wintun::CreateAdapter(name.empty() ? kDefaultTUNName : name, mtu);
  if (!adapter.ok())
    return base::Errorf(
        "creating the wintun adapter (needs administrator; qv extracts wintun.dll into its own exe "
        "directory, "
        "so check that directory is writable if this fails): %w",
        adapter.error());
  std::string reported = adapter->Device->Name();
  // The caller has no Close function yet at this point, so the device must be closed here or the
  // adapter would stay behind.
  if (reported.empty()) {
    (void)adapter->Device->Close();
    return base::Errorf("getting the wintun adapter name: %w", base::New("the adapter reported no name"));
  }
  auto [link, close] = tun::NewWGEndpoint(adapter->Device, mtu);
  OpenedTUN out;
  out.Link = link;
  out.Handle.Name = reported;
  out.Handle.Addr = addr;
  out.Handle.MTU = mtu;
  out.Handle.LUID = adapter->LUID;
  // Closing the endpoint closes the device, which takes the adapter out of the table.
  out.Close = close;
  return out;
}

uint32_t unicastIfV4Value(uint32_t index) {
  // Only the IPv4 option needs this swap; the hook passes the IPv6 index in host order.
  return htonl(index);
}

uint32_t bestInterfaceIndex(const base::IPAddr& addr) {
  auto idx = platform::iphlp::GetBestInterfaceEx(addr.Is4In6() ? addr.Unmap() : addr);
  return idx.ok() ? *idx : 0;
}

bool addrIsV6(const std::string& host) {
  auto a = base::IPAddr::Parse(host);
  return a && !a->Is4() && !a->Is4In6();
}

netconn::SocketControl unicastInterfaceHook(uint32_t v4Index, uint32_t v6Index) {
  return [v4Index, v6Index](int fd, bool, const std::string& destination) -> base::Error {
    // The CGNAT question is asked per socket, so its answer can change during the dialer's life
    // while the two indexes cannot.
    if (!hostnet::SingleTableShouldBind(destination, [] { return hostnet::CGNATHeldByAnInterface(); }))
      return {};
    namespace ws = platform::winsock;
    // An IPv4-mapped host, or one that does not parse as an address, goes on to the IPv4 branch.
    if (addrIsV6(HostOf(destination))) {
      if (v6Index == 0) return {};
      return ws::SetUnicastInterface(fd, ws::Level::kIPv6, v6Index);
    }
    if (v4Index == 0) return {};
    return ws::SetUnicastInterface(fd, ws::Level::kIP, unicastIfV4Value(v4Index));
  };
}

std::shared_ptr<netconn::NetDialer> DirectDialer() {
  uint32_t v4 = bestInterfaceIndex(*base::IPAddr::Parse(kReferenceV4));
  uint32_t v6 = bestInterfaceIndex(*base::IPAddr::Parse(kReferenceV6));
  return std::make_shared<netconn::NetDialer>(std::chrono::seconds(10), unicastInterfaceHook(v4, v6));
}

}  // namespace qv::winplat
