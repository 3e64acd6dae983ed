#pragma once
// Reading a server name from the first bytes a client sent, for connections that
// arrive with only an address. Every reader looks only at the buffer it is given:
// no state, no waiting, never a read past its end.
#include <string>
#include <string_view>

namespace qv::dialer {

// The TLS server name, else the HTTP Host; empty when neither is found.
std::string SniffDomain(std::string_view bytes);
// The server name of a ClientHello held whole in the buffer's first record.
std::string SniffTLSClientHelloSNI(std::string_view bytes);
// The Host header of an HTTP/1 request, lower case; empty for IP literals.
std::string SniffHTTPHost(std::string_view bytes);
// The host part of a Host header value.
std::string HostWithoutPort(std::string_view value);

}  // namespace qv::dialer
