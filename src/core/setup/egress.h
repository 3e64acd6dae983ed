#pragma once
// Named egresses in config.yaml: the `egress` section (name, loopback SOCKS5 address) and the
// `rules` entries that send address ranges to an egress under `via`. Names are compared
// trimmed and ignoring case; ranges by their trimmed text.
#include <string>
#include <vector>

#include "base/error.h"
#include "core/setup/store.h"

namespace qv::setup {

struct EgressEntry {
  std::string Name;               // as written
  std::string Socks5;             // as written; empty when missing
  std::vector<std::string> CIDR;  // trimmed, in file order across the entries naming it
};

base::Result<std::vector<EgressEntry>> ListEgresses(const std::string& configPath);
// Adds the egress, or updates the socks5 address of the one with that name.
base::Error AddEgress(const std::string& configPath, const std::string& name, const std::string& socks5);
base::Error RouteViaEgress(const std::string& configPath, const std::string& name, const std::string& cidr);
// Removes the egress and its routes; rules that shared an entry with a route stay.
base::Error RemoveEgress(const std::string& configPath, const std::string& name);

}  // namespace qv::setup
