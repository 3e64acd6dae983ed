#pragma once
// The client links the first-run commands accept: qv:// and qvlink:// links, and plain
// proxy links of a known kind (a brook link only with its brook:// prefix).
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::cli {

// The display form of a link: it never shows an address or a credential.
std::string RedactLink(const std::string& link);

struct ResolvedLinks {
  std::string FirstPlain;           // probed and advised on
  std::vector<std::string> Config;  // as written into the config: each plain link as qv://
};
base::Result<ResolvedLinks> ResolveConfigLinks(const std::string& text);

struct NormalizedLink {
  std::string Plain;   // the first plain link
  std::string Config;  // the link as a qv:// link
};
base::Result<NormalizedLink> NormalizeClientLink(const std::string& text);

// The warning for a plain link pasted with its credential in the clear, or "".
std::string RawLinkRisk(const std::string& text);
// Advice on the link's protocol, or "".
std::string ProtocolAdvisory(const std::string& link);

struct TransportChange {
  std::string OldMain;
  std::vector<std::string> OldLinks;
  std::string OldUDP;
  std::string NewUDP;
  std::vector<std::string> NewLinks;
};
// What replacing the transports of an existing config changed, one line each.
std::vector<std::string> TransportChangeLines(const TransportChange& c);

}  // namespace qv::cli
