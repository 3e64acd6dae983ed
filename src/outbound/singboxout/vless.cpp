#include "outbound/singboxout/vless.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "outbound/singboxout/port.h"

namespace qv::singboxout {

base::Result<Vless> ParseVless(std::string_view link) {
  if (link.substr(0, 8) != "vless://") return base::New("不是 vless:// 链接");
  auto u = base::ParseURL(link);
  if (!u.ok()) return base::Errorf("解析 vless 链接: %w", URLCause(u.error()));
  if (u->Username.empty()) return base::New("vless 链接缺 uuid");
  auto host = u->Hostname();
  if (host.empty()) return base::New("vless 链接缺 host");
  auto portText = u->Port();
  auto port = PortInRange(portText);
  if (!port) return base::Errorf("vless 链接端口非法: %q", portText);
  auto q = u->Query();
  if (q.Get("security") != "reality")
    return base::Errorf("仅支持 security=reality, got %q", q.Get("security"));
  Vless v;
  v.UUID = u->Username;
  v.Host = host;
  v.Port = *port;
  v.PublicKey = q.Get("pbk");
  v.ShortID = q.Get("sid");
  v.SNI = q.Get("sni");
  if (v.PublicKey.empty() || v.ShortID.empty() || v.SNI.empty())
    return base::New("reality 链接缺 pbk/sid/sni 之一");
  v.Flow = q.Get("flow");
  if (v.Flow.empty()) v.Flow = "xtls-rprx-vision";
  v.Fingerprint = q.Get("fp");
  if (v.Fingerprint.empty()) v.Fingerprint = "chrome";
  return v;
}

std::string ServerIdentity(std::string_view link) {
  auto v = ParseVless(base::TrimSpace(link));
  if (!v.ok()) return "";
  return "reality:" + v->PublicKey + ":" + base::ToLower(v->ShortID) + ":" + base::ToLower(v->UUID);
}

nlohmann::json Vless::Outbound() const {
  return {
      {"type", "vless"},
      {"tag", "reality-out"},
      {"server", Host},
      {"server_port", Port},
      {"uuid", UUID},
      {"flow", Flow},
      {"tls",
       {
           {"enabled", true},
           {"server_name", SNI},
           {"utls", {{"enabled", true}, {"fingerprint", Fingerprint}}},
           {"reality", {{"enabled", true}, {"public_key", PublicKey}, {"short_id", ShortID}}},
       }},
  };
}

}  // namespace qv::singboxout
