#pragma once
// The Core's side of the capture platform that opens the adapter and dials around it:
// OpenTUN makes the Wintun adapter and hands the user-space stack its link endpoint, and
// DirectDialer builds the dialer whose connections leave through the physical interface
// even while the capture routes send everything else into the adapter.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "core/capture/capture.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/tun/link.h"

namespace qv::winplat {

struct OpenedTUN {
  std::shared_ptr<tun::LinkEndpoint> Link;
  capture::TUNHandle Handle;    // the one handle type the capture takes too
  std::function<void()> Close;  // closes the endpoint and removes the adapter
};

// Puts the Wintun library beside the executable (when its path is known) and creates the
// adapter ("qv0" for an empty name). Errors: "extracting the embedded wintun.dll into the
// exe directory: %w", "creating the wintun adapter (needs administrator; ...): %w",
// "getting the wintun adapter name: %w".
base::Result<OpenedTUN> OpenTUN(const std::string& name, const std::string& addr, uint32_t mtu);

// A new dialer with a 10 s connect time-out whose sockets to destinations that must not
// loop into the adapter (public addresses, CGNAT ones while no interface holds one) are
// pinned to the interfaces that were best towards 1.1.1.1 and 2606:4700:4700::1111 when
// it was built. Build it before the capture routes exist.
std::shared_ptr<netconn::NetDialer> DirectDialer();

}  // namespace qv::winplat
