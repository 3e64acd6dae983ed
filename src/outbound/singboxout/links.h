#pragma once
// The sing-box link kinds other than VLESS-REALITY, and the sing-box client configuration
// document every kind writes: one SOCKS inbound (and a private HTTP one when asked) in
// front of the kind's single outbound.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "outbound/singboxout/vless.h"

namespace qv::singboxout {

struct Hysteria2Link {
  std::string Password;
  std::string Host;
  int Port = 0;
  std::string SNI;
  bool Insecure = false;
  std::string Obfs;
  std::string ObfsPassword;
};

struct TrojanLink {
  std::string Password;
  std::string Host;
  int Port = 0;
  std::string SNI;
  bool Insecure = false;
  std::string Fingerprint;
};

struct SSLink {
  std::string Method;
  std::string Password;
  std::string Host;
  int Port = 0;
};

struct VmessLink {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Security;
  std::string Network;
  std::string Host;
  std::string Path;
  bool TLS = false;
  std::string SNI;
  std::string ALPN;
};

base::Result<Hysteria2Link> ParseHysteria2Link(std::string_view link);
base::Result<TrojanLink> ParseTrojanLink(std::string_view link);
base::Result<SSLink> ParseSSLink(std::string_view link);
base::Result<VmessLink> ParseVmessLink(std::string_view link);

// The first of four base64 alphabets that decodes the text (URL-safe raw, standard raw,
// URL-safe padded, standard padded), else the text unchanged.
std::string B64TryDecode(std::string_view text);
// A vmess JSON member as text: "" for absent/null, a string as is, a number's integer part.
std::string VmessJSONStr(const nlohmann::json& v);

// The whole configuration document text (sorted keys, two-space indent, no final newline).
base::Result<std::string> SingboxConfig(const Vless& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> SingboxConfig(const Hysteria2Link& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> SingboxConfig(const TrojanLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> SingboxConfig(const SSLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> SingboxConfig(const VmessLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr);

}  // namespace qv::singboxout
