#include "tunnel/kinds.h"

#include "base/atomic_file.h"
#include "base/format.h"
#include "singboxout/links.h"
#include "tunnel/exec_runner.h"
#include "tunnel/health.h"

namespace qv::tunnel {

std::vector<std::string> brookArgs(const std::string& link, const std::string& socksAddr,
                                   const std::string& httpAddr) {
  std::vector<std::string> a = {"connect", "-l", link, "--socks5", socksAddr};
  if (!httpAddr.empty()) {
    a.push_back("--http");
    a.push_back(httpAddr);
  }
  return a;
}

base::Result<std::shared_ptr<Tunnel>> NewBrook(const std::string& brookPath, const std::string& link,
                                               const std::string& probeTarget, const std::string& httpAddr) {
  auto port = pickFreePort();
  if (!port.ok()) return port.error();
  auto socks = base::Sprintf("127.0.0.1:%d", *port);
  RunnerFactory brookFactory =
      [link, httpAddr, brookPath](const std::string& socksAddr) -> base::Result<std::shared_ptr<Runner>> {
    auto r = startWithStderr({brookPath, brookArgs(link, socksAddr, httpAddr)}, "brook", {link});
    if (!r.ok()) return base::Errorf("启动传输进程: %w", r.error());
    return std::shared_ptr<Runner>(*r);
  };
  return newWithHTTP(socks, httpAddr, brookFactory, socks5Health(probeTarget));
}

namespace {

template <class Link>
base::Result<std::shared_ptr<Tunnel>> newSingbox(base::Result<Link> (*parse)(std::string_view),
                                                 const std::string& singboxPath, const std::string& link,
                                                 const std::string& probeTarget,
                                                 const std::string& configPath, const std::string& httpAddr) {
  if (auto l = parse(link); !l.ok()) return l.error();
  auto port = pickFreePort();
  if (!port.ok()) return port.error();
  auto socks = base::Sprintf("127.0.0.1:%d", *port);
  RunnerFactory factory = [parse, singboxPath, link, configPath,
                           httpAddr](const std::string& socksAddr) -> base::Result<std::shared_ptr<Runner>> {
    auto l = parse(link);
    if (!l.ok()) return l.error();
    auto doc = singboxout::singboxConfig(*l, socksAddr, httpAddr);
    if (!doc.ok()) return doc.error();
    // The file holds the link's credentials: it is created private (a fresh 0600 file
    // renamed into place), so no byte of it is ever readable by others.
    if (auto err = base::WriteFileAtomic(configPath, *doc, 0600))
      return base::Errorf("写 sing-box 配置: %w", err);
    auto r = startWithStderr({singboxPath, {"run", "-c", configPath}}, "singbox", {link});
    if (!r.ok()) return base::Errorf("启动 sing-box: %w", r.error());
    return std::shared_ptr<Runner>(*r);
  };
  return newWithHTTP(socks, httpAddr, factory, socks5Health(probeTarget));
}

}  // namespace

base::Result<std::shared_ptr<Tunnel>> NewReality(const std::string& singboxPath, const std::string& link,
                                                 const std::string& probeTarget,
                                                 const std::string& configPath, const std::string& httpAddr) {
  return newSingbox(&singboxout::parseVlessLink, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewHysteria2(const std::string& singboxPath, const std::string& link,
                                                   const std::string& probeTarget,
                                                   const std::string& configPath,
                                                   const std::string& httpAddr) {
  return newSingbox(&singboxout::parseHysteria2Link, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewTrojan(const std::string& singboxPath, const std::string& link,
                                                const std::string& probeTarget, const std::string& configPath,
                                                const std::string& httpAddr) {
  return newSingbox(&singboxout::parseTrojanLink, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewShadowsocks(const std::string& singboxPath, const std::string& link,
                                                     const std::string& probeTarget,
                                                     const std::string& configPath,
                                                     const std::string& httpAddr) {
  return newSingbox(&singboxout::parseSSLink, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewVmess(const std::string& singboxPath, const std::string& link,
                                               const std::string& probeTarget, const std::string& configPath,
                                               const std::string& httpAddr) {
  return newSingbox(&singboxout::parseVmessLink, singboxPath, link, probeTarget, configPath, httpAddr);
}

}  // namespace qv::tunnel
