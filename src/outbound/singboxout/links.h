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

using vlessLink = Vless;

struct hysteria2Link {
  std::string password;
  std::string host;
  int port = 0;
  std::string sni;
  bool insecure = false;
  std::string obfs;
  std::string obfsPassword;
};

struct trojanLink {
  std::string password;
  std::string host;
  int port = 0;
  std::string sni;
  bool insecure = false;
  std::string fingerprint;
};

struct ssLink {
  std::string method;
  std::string password;
  std::string host;
  int port = 0;
};

struct vmessLink {
  std::string name;
  std::string server;
  int port = 0;
  std::string uuid;
  int alterID = 0;
  std::string security;
  std::string network;
  std::string host;
  std::string path;
  bool tls = false;
  std::string sni;
  std::string alpn;
};

base::Result<vlessLink> parseVlessLink(std::string_view link);
base::Result<hysteria2Link> parseHysteria2Link(std::string_view link);
base::Result<trojanLink> parseTrojanLink(std::string_view link);
base::Result<ssLink> parseSSLink(std::string_view link);
base::Result<vmessLink> parseVmessLink(std::string_view link);

// The first of four base64 alphabets that decodes the text (URL-safe raw, standard raw,
// URL-safe padded, standard padded), else the text unchanged.
std::string b64TryDecode(std::string_view text);
// A vmess JSON member as text: "" for absent/null, a string as is, a number's integer part.
std::string vmessJSONStr(const nlohmann::json& v);

// The inbounds: "socks-in" on the SOCKS address, then "http-in" when httpAddr is not empty.
base::Result<nlohmann::json> socksInbounds(const std::string& socksAddr, const std::string& httpAddr);

// The whole configuration document text (sorted keys, two-space indent, no final newline).
base::Result<std::string> singboxConfig(const vlessLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> singboxConfig(const hysteria2Link& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> singboxConfig(const trojanLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> singboxConfig(const ssLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr);
base::Result<std::string> singboxConfig(const vmessLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr);

}  // namespace qv::singboxout
