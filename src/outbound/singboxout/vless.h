#pragma once
// VLESS-REALITY server links: the record, its parser, its sing-box outbound and the
// identity that tells two REALITY deployments apart.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::singboxout {

struct Vless {
  std::string UUID;
  std::string Host;
  int Port = 0;
  std::string PublicKey;
  std::string ShortID;
  std::string SNI;
  std::string Flow;
  std::string Fingerprint;

  // The sing-box outbound object for this server.
  nlohmann::json Outbound() const;
};

base::Result<Vless> ParseVless(std::string_view link);
// "reality:<public key>:<short id, lower case>:<uuid, lower case>", or "" when the trimmed
// link is not a valid REALITY link.
std::string ServerIdentity(std::string_view link);

}  // namespace qv::singboxout
