#pragma once
// A certificate authority of the test's own, made with openssl at test time, and one server
// certificate it signs. Clients trust it through the usual OpenSSL settings (SSL_CERT_FILE)
// or a CA file option; verification stays on.
#include <string>
#include <vector>

namespace qv::testing {

struct TestCA {
  std::string CAFile;    // the authority's certificate, to trust
  std::string CertFile;  // the server's certificate
  std::string KeyFile;   // the server's private key
};

// The authority and a server certificate for the names (an address or a host name each), all
// in dir. Empty files when openssl is missing or fails.
TestCA MakeTestCA(const std::string& dir, const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

}  // namespace qv::testing
