#pragma once
// Shared inside srvgen: the one serialiser and the parsing of a document.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::srvgen {

// Keys in ascending byte order, two-space indentation, < > & as \u escapes, no final newline.
std::string serialise(const nlohmann::json& doc);
base::Result<std::string> marshalServer(const std::vector<nlohmann::json>& inbounds);
base::Result<nlohmann::json> parseTree(const std::string& text);
base::Result<nlohmann::json> decodeServerConfig(const std::string& text);
bool routeEqualsHardened(const nlohmann::json& route);

// Where the SNI check dials and whom it trusts; the live check uses "<sni>:443" and the
// system's store.
struct SNIDial {
  std::string Address;  // "" for the SNI's port 443
  std::string CAFile;   // "" for the system's trust store
  int TimeoutMs = 8000;
};
std::vector<std::string> checkRealitySNIWith(const std::string& sni, const SNIDial& dial);
std::vector<std::string> realitySNIAdvice(const std::string& sni, const std::string& dialError,
                                          int chainSize);

}  // namespace qv::srvgen
