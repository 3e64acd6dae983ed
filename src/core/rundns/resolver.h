#pragma once
// The Core's resolvers: DNS over HTTPS in its JSON form, or plain DNS to one server, each
// always dialling through the dialer it is given (the direct dialer, so that lookups
// leave through the physical interface and never loop into the adapter). The connection
// path's dialer, the server bypass and the overlay lookups all use them.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "outbound/dialer/dialer.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::rundns {

namespace asio = boost::asio;

// Both kinds: Resolve gives one address (the dialer's Resolver), ResolveAll all of them in
// answer order. IPv4-mapped addresses come back as IPv4. Safe for concurrent calls.
class RunResolver : public dialer::Resolver {
 public:
  virtual asio::awaitable<base::Result<std::vector<base::IPAddr>>> ResolveAll(base::Context ctx,
                                                                              std::string host) = 0;
};

// An upstream whose lower-cased text begins with "https://" is asked by DNS over HTTPS
// (JSON answers, HTTP/2 preferred, 5 s per request, its text used as written); any other
// text names a DNS server asked on port 53, over UDP and over TCP after a truncated
// answer. The dialer may be null for the HTTPS form only (then the system dials).
//
// DNS over HTTPS errors: "DoH request: %w", "DoH returned %d", "the DoH response was not
// valid JSON: %w", "DoH resolution failed, Status=%d", "the DoH answer had no A/AAAA
// records". Plain DNS: "no addresses resolved for %s" from Resolve when the name has none.
std::shared_ptr<RunResolver> NewResolver(const std::string& upstream,
                                         std::shared_ptr<netconn::NetDialer> dialer);

}  // namespace qv::rundns
