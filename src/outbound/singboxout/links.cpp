#include "outbound/singboxout/links.h"

#include <climits>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "outbound/singboxout/port.h"
#include "outbound/singboxout/singboxout_testing.h"

namespace qv::singboxout {

using nlohmann::json;

std::optional<long long> AtoiStrict(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  unsigned long long v = 0;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;  // out of the 64-bit range
    v = v * 10 + d;
  }
  if (neg) return v == 9223372036854775808ULL ? LLONG_MIN : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

std::optional<int> PortInRange(std::string_view text) {
  auto v = AtoiStrict(text);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

base::Error URLCause(const base::Error& parseErr) {
  const auto& causes = parseErr.Causes();
  return causes.empty() ? parseErr : causes.front();
}

namespace {

base::Error atoiError(std::string_view text) {
  return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
}

base::Result<std::string> document(const json& outbound, const std::string& socksAddr,
                                   const std::string& httpAddr) {
  auto inbounds = SocksInbounds(socksAddr, httpAddr);
  if (!inbounds.ok()) return inbounds.error();
  json doc = {
      {"log", {{"level", "warn"}, {"timestamp", false}}},
      {"inbounds", *inbounds},
      {"outbounds", json::array({outbound})},
  };
  return base::DumpSorted(doc, 2);
}

bool trueFlag(const std::string& v) {
  return v == "1" || v == "true";
}

// The parts of a URL-shaped link shared by hysteria2 and trojan.
struct urlParts {
  std::string user, host, portText;
  base::Values q;
};

}  // namespace

base::Result<json> SocksInbounds(const std::string& socksAddr, const std::string& httpAddr) {
  auto inbound = [](const char* type, const char* tag, const std::string& host, int port) {
    return json{{"type", type}, {"tag", tag}, {"listen", host}, {"listen_port", port}};
  };
  auto s = base::SplitHostPort(socksAddr);
  if (!s.ok()) return base::Errorf("拆分 socks 地址 %q: %w", socksAddr, s.error());
  auto sp = AtoiStrict(s->second);
  if (!sp || *sp < INT_MIN || *sp > INT_MAX)
    return base::Errorf("socks 端口 %q: %w", s->second, atoiError(s->second));
  json arr = json::array({inbound("socks", "socks-in", s->first, static_cast<int>(*sp))});
  if (httpAddr.empty()) return arr;
  auto h = base::SplitHostPort(httpAddr);
  if (!h.ok()) return base::Errorf("拆分 http 地址 %q: %w", httpAddr, h.error());
  auto hp = AtoiStrict(h->second);
  if (!hp || *hp < INT_MIN || *hp > INT_MAX)
    return base::Errorf("http 端口 %q: %w", h->second, atoiError(h->second));
  arr.push_back(inbound("http", "http-in", h->first, static_cast<int>(*hp)));
  return arr;
}

base::Result<std::string> SingboxConfig(const Vless& l, const std::string& socksAddr,
                                        const std::string& httpAddr) {
  return document(l.Outbound(), socksAddr, httpAddr);
}

// --- hysteria2 ---

base::Result<Hysteria2Link> ParseHysteria2Link(std::string_view link) {
  if (!base::HasPrefix(link, "hysteria2://") && !base::HasPrefix(link, "hy2://"))
    return base::New("不是 hysteria2:// / hy2:// 链接");
  auto u = base::ParseURL(link);
  if (!u.ok()) return base::Errorf("解析 hysteria2 链接: %w", URLCause(u.error()));
  if (u->Username.empty()) return base::New("hysteria2 链接缺 password");
  Hysteria2Link l;
  l.Password = u->Username;
  l.Host = u->Hostname();
  if (l.Host.empty()) return base::New("hysteria2 链接缺 host");
  auto port = PortInRange(u->Port());
  if (!port) return base::Errorf("hysteria2 链接端口非法: %q", u->Port());
  l.Port = *port;
  auto q = u->Query();
  l.SNI = q.Get("sni");
  if (l.SNI.empty()) l.SNI = l.Host;
  l.Insecure = trueFlag(q.Get("insecure"));
  l.Obfs = q.Get("obfs");
  l.ObfsPassword = q.Get("obfs-password");
  return l;
}

base::Result<std::string> SingboxConfig(const Hysteria2Link& l, const std::string& socksAddr,
                                        const std::string& httpAddr) {
  json ob = {
      {"type", "hysteria2"},
      {"tag", "hy2-out"},
      {"server", l.Host},
      {"server_port", l.Port},
      {"password", l.Password},
      {"tls", {{"enabled", true}, {"server_name", l.SNI}, {"insecure", l.Insecure}}},
  };
  if (!l.Obfs.empty()) ob["obfs"] = {{"type", l.Obfs}, {"password", l.ObfsPassword}};
  return document(ob, socksAddr, httpAddr);
}

// --- trojan ---

base::Result<TrojanLink> ParseTrojanLink(std::string_view link) {
  if (!base::HasPrefix(link, "trojan://")) return base::New("不是 trojan:// 链接");
  auto u = base::ParseURL(link);
  if (!u.ok()) return base::Errorf("解析 trojan 链接: %w", URLCause(u.error()));
  if (u->Username.empty()) return base::New("trojan 链接缺 password");
  TrojanLink l;
  l.Password = u->Username;
  l.Host = u->Hostname();
  if (l.Host.empty()) return base::New("trojan 链接缺 host");
  auto port = PortInRange(u->Port());
  if (!port) return base::Errorf("trojan 链接端口非法: %q", u->Port());
  l.Port = *port;
  auto q = u->Query();
  l.SNI = q.Get("sni");
  if (l.SNI.empty()) l.SNI = l.Host;
  l.Insecure = trueFlag(q.Get("insecure"));
  l.Fingerprint = q.Get("fp");
  return l;
}

base::Result<std::string> SingboxConfig(const TrojanLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr) {
  json tls = {{"enabled", true}, {"server_name", l.SNI}, {"insecure", l.Insecure}};
  if (!l.Fingerprint.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", l.Fingerprint}};
  json ob = {
      {"type", "trojan"},      {"tag", "trojan-out"},    {"server", l.Host},
      {"server_port", l.Port}, {"password", l.Password}, {"tls", tls},
  };
  return document(ob, socksAddr, httpAddr);
}

// --- shadowsocks ---

std::string B64TryDecode(std::string_view text) {
  for (auto dec :
       {base::Base64RawURLDecode, base::Base64RawStdDecode, base::Base64URLDecode, base::Base64Decode}) {
    auto r = dec(text);
    if (r.ok()) return *r;
  }
  return std::string(text);
}

base::Result<SSLink> ParseSSLink(std::string_view link) {
  if (!base::HasPrefix(link, "ss://")) return base::New("不是 ss:// 链接");
  std::string_view rest = link.substr(5);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string user, hostPart;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    user = B64TryDecode(rest.substr(0, at));
    hostPart = std::string(rest.substr(at + 1));
  } else {
    std::string dec = B64TryDecode(rest);
    auto at2 = dec.rfind('@');
    if (at2 == std::string::npos) return base::New("ss legacy 链接缺 @host:port");
    user = dec.substr(0, at2);
    hostPart = dec.substr(at2 + 1);
  }
  auto colon = user.find(':');
  if (colon == std::string::npos) return base::New("ss 链接缺 method:password");
  SSLink l;
  l.Method = user.substr(0, colon);
  l.Password = user.substr(colon + 1);
  if (l.Method.empty() || l.Password.empty()) return base::New("ss 链接 method/password 为空");
  auto hp = base::SplitHostPort(hostPart);
  if (!hp.ok()) return base::Errorf("ss 链接 host:port 非法 %q: %w", hostPart, hp.error());
  l.Host = hp->first;
  if (l.Host.empty()) return base::New("ss 链接缺 host");
  auto port = PortInRange(hp->second);
  if (!port) return base::Errorf("ss 链接端口非法: %q", hp->second);
  l.Port = *port;
  return l;
}

base::Result<std::string> SingboxConfig(const SSLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr) {
  json ob = {
      {"type", "shadowsocks"}, {"tag", "ss-out"},    {"server", l.Host},
      {"server_port", l.Port}, {"method", l.Method}, {"password", l.Password},
  };
  return document(ob, socksAddr, httpAddr);
}

// --- vmess ---

std::string VmessJSONStr(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= -9.2e18 && d <= 9.2e18) return std::to_string(static_cast<long long>(d));
    return "0";
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<VmessLink> ParseVmessLink(std::string_view link) {
  if (!base::HasPrefix(link, "vmess://")) return base::New("不是 vmess:// 链接");
  std::string_view body = link.substr(8);
  if (auto h = body.find('#'); h != std::string_view::npos) body = body.substr(0, h);
  std::string dec = B64TryDecode(body);
  if (dec == body) return base::New("vmess 链接 base64 解码失败");
  if (auto err = base::CheckJSONDepth(dec)) return base::Errorf("vmess 链接 JSON 解析失败: %w", err);
  json obj;
  try {
    obj = json::parse(dec);
  } catch (const json::exception& e) {
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos && what[0] == '[') what = what.substr(p + 2);
    // The decoder quotes the text it was reading, which may be the user id: keep only where
    // and why it stopped.
    if (auto p = what.find("; last read: "); p != std::string::npos) {
      auto q = what.rfind("; expected ");
      what = q != std::string::npos && q > p ? what.substr(0, p) + what.substr(q) : what.substr(0, p);
    }
    return base::Errorf("vmess 链接 JSON 解析失败: %w", base::New(what));
  }
  if (!obj.is_object())
    return base::Errorf("vmess 链接 JSON 解析失败: %w",
                        base::Errorf("cannot unmarshal %s into an object", std::string(obj.type_name())));
  auto get = [&](const char* k) { return obj.contains(k) ? VmessJSONStr(obj[k]) : std::string(); };
  VmessLink l;
  l.Name = get("ps");
  l.Server = get("add");
  if (l.Server.empty()) return base::New("vmess 链接缺 add(服务器地址)");
  auto portText = get("port");
  if (portText.empty()) return base::New("vmess 链接缺 port");
  auto port = PortInRange(portText);
  if (!port) return base::Errorf("vmess 链接端口非法: %q", portText);
  l.Port = *port;
  l.UUID = get("id");
  if (l.UUID.empty()) return base::New("vmess 链接缺 id(uuid)");
  if (auto aid = get("aid"); !aid.empty()) {
    auto v = AtoiStrict(aid);
    l.AlterID = v && *v >= INT_MIN && *v <= INT_MAX ? static_cast<int>(*v) : 0;
  }
  l.Security = get("scy");
  if (l.Security.empty()) l.Security = "auto";
  l.Network = get("net");
  if (l.Network.empty()) l.Network = "tcp";
  if (l.Network != "tcp" && l.Network != "ws" && l.Network != "h2" && l.Network != "http" &&
      l.Network != "grpc")
    return base::Errorf("vmess net=%q 暂不支持(支持 tcp/ws/grpc/h2)", l.Network);
  l.Host = get("host");
  l.Path = get("path");
  auto tls = get("tls");
  l.TLS = tls == "tls" || tls == "true" || tls == "1";
  l.SNI = get("sni");
  if (l.SNI.empty()) l.SNI = l.Host;
  if (l.SNI.empty()) l.SNI = l.Server;
  l.ALPN = get("alpn");
  return l;
}

base::Result<std::string> SingboxConfig(const VmessLink& l, const std::string& socksAddr,
                                        const std::string& httpAddr) {
  json ob = {
      {"type", "vmess"}, {"tag", "vmess-out"},     {"server", l.Server},    {"server_port", l.Port},
      {"uuid", l.UUID},  {"security", l.Security}, {"alter_id", l.AlterID},
  };
  if (l.Network == "ws") {
    json t = {{"type", "ws"}};
    if (!l.Path.empty()) t["path"] = l.Path;
    if (!l.Host.empty()) t["headers"] = {{"Host", l.Host}};
    ob["transport"] = t;
  } else if (l.Network == "h2" || l.Network == "http") {
    json t = {{"type", "http"}};
    if (!l.Path.empty()) t["path"] = l.Path;
    if (!l.Host.empty()) t["host"] = json::array({l.Host});
    ob["transport"] = t;
  } else if (l.Network == "grpc") {
    ob["transport"] = {{"type", "grpc"}, {"service_name", l.Path}};
  }
  if (l.TLS) {
    json t = {{"enabled", true}, {"server_name", l.SNI}};
    if (!l.ALPN.empty()) t["alpn"] = base::Split(l.ALPN, ",");
    ob["tls"] = t;
  }
  return document(ob, socksAddr, httpAddr);
}

}  // namespace qv::singboxout
