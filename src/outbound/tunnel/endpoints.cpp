#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "model/linkkind/linkkind.h"
#include "outbound/singboxout/links.h"
#include "outbound/singboxout/port.h"
#include "outbound/tunnel/kinds.h"

namespace qv::tunnel {

namespace {

// The endpoint parameter of a brook:// link: "server", else the one named after its host.
base::Result<std::string> brookEndpoint(const base::URL& u) {
  auto q = u.Query();
  std::string ep = q.Get("server");
  if (ep.empty() && !u.Hostname().empty()) ep = q.Get(u.Hostname());
  if (ep.empty()) return base::Errorf("brook link 缺 server/%s endpoint 参数", u.Hostname());
  return ep;
}

}  // namespace

base::Result<int> ValidPort(long long n) {
  if (n < 1 || n > 65535) return base::Errorf("端口 %d 越界", n);
  return static_cast<int>(n);
}

base::Result<int> PortFromString(const std::string& text) {
  if (text.empty()) return base::New("link 缺端口");
  auto v = singboxout::AtoiStrict(text);
  if (!v) return base::Errorf("端口 %q 不是数字", text);
  return ValidPort(*v);
}

base::Result<std::string> HostFromEndpoint(const std::string& endpoint) {
  if (auto u = base::ParseURL(endpoint); u.ok() && !u->Host.empty()) {
    if (u->Hostname().empty()) return base::Errorf("拆分 endpoint %q: host 为空", endpoint);
    return u->Hostname();
  }
  auto hp = base::SplitHostPort(endpoint);
  if (hp.ok()) return hp->first;
  if (!endpoint.empty() && endpoint.find(':') == std::string::npos) return endpoint;
  return base::Errorf("拆分 endpoint %q: %w", endpoint, hp.error());
}

base::Result<int> PortFromEndpoint(const std::string& endpoint) {
  if (auto u = base::ParseURL(endpoint); u.ok() && !u->Host.empty()) return PortFromString(u->Port());
  auto hp = base::SplitHostPort(endpoint);
  if (!hp.ok()) return base::Errorf("拆分 endpoint %q: %w", endpoint, hp.error());
  return PortFromString(hp->second);
}

base::Result<std::string> VmessHost(const std::string& link) {
  auto l = singboxout::ParseVmessLink(link);
  if (!l.ok()) return l.error();
  return l->Server;
}

base::Result<std::string> SSHost(const std::string& link) {
  auto l = singboxout::ParseSSLink(link);
  if (!l.ok()) return l.error();
  return l->Host;
}

base::Result<std::string> ServerHost(const std::string& link) {
  auto kind = linkkind::Kind(link);
  if (kind == "vmess") return VmessHost(link);
  if (kind == "trojan" || kind == "reality" || kind == "hysteria2") {
    auto u = base::ParseURL(link);
    if (!u.ok()) return base::Errorf("解析 link: %w", singboxout::URLCause(u.error()));
    if (u->Hostname().empty()) return base::New("link 缺 host");
    return u->Hostname();
  }
  if (kind == "shadowsocks") return SSHost(link);
  if (!base::HasPrefix(link, "brook://")) return HostFromEndpoint(link);
  auto u = base::ParseURL(link);
  if (!u.ok()) return base::Errorf("解析 brook link: %w", singboxout::URLCause(u.error()));
  auto ep = brookEndpoint(*u);
  if (!ep.ok()) return ep.error();
  return HostFromEndpoint(*ep);
}

base::Result<int> ServerPort(const std::string& link) {
  for (const char* p : {"vless://", "hysteria2://", "hy2://", "trojan://"}) {
    if (!base::HasPrefix(link, p)) continue;
    auto u = base::ParseURL(link);
    if (!u.ok()) return base::Errorf("解析 link: %w", singboxout::URLCause(u.error()));
    return PortFromString(u->Port());
  }
  if (base::HasPrefix(link, "ss://")) {
    auto l = singboxout::ParseSSLink(link);
    if (!l.ok()) return l.error();
    return ValidPort(l->Port);
  }
  if (base::HasPrefix(link, "vmess://")) {
    auto l = singboxout::ParseVmessLink(link);
    if (!l.ok()) return l.error();
    return ValidPort(l->Port);
  }
  if (base::HasPrefix(link, "brook://")) {
    auto u = base::ParseURL(link);
    if (!u.ok()) return base::Errorf("解析 brook link: %w", singboxout::URLCause(u.error()));
    auto ep = brookEndpoint(*u);
    if (!ep.ok()) return ep.error();
    return PortFromEndpoint(*ep);
  }
  return PortFromEndpoint(link);
}

}  // namespace qv::tunnel
