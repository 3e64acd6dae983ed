/*
 * Builds tunnels from share links by pairing a factory that starts the outside program with a
 * SOCKS5 health check. Each constructor picks a free loopback port once and hands the address,
 * factory and check to NewWithHTTP; the factory then runs at each start of the child with the
 * SOCKS address it is given. Brook takes the link as an argument, while the sing-box kinds share
 * one template that turns the link into a configuration file first. Both pass the output of
 * LinkSecrets to the child's error relay, so that credentials from the link are replaced in the
 * log.
 */
#include "outbound/tunnel/kinds.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "outbound/singboxout/links.h"
#include "outbound/tunnel/exec_runner.h"
#include "outbound/tunnel/health.h"

namespace qv::tunnel {

namespace {

// Query parameters whose values are credentials in the links of every kind.
bool secretParam(std::string_view name) {
  // The match is exact and case-sensitive, and the caller passes the name already percent-decoded.
  // A new link parameter that carries a credential has to be added here to be hidden.
  for (const char* k : {"password", "obfs-password", "username", "token", "uuid", "pbk", "sid"})
    if (name == k) return true;
  return false;
}

}  // namespace

std::vector<std::string> LinkSecrets(const std::string& link) {
  // The whole link comes first, so the list is never empty, even for a link no branch below
  // understands.
  std::vector<std::string> out{link};
  auto add = [&](const std::string& s) {
    // Blank values are left out, since replacing them would hit ordinary text; duplicates are
    // dropped too. The value is stored untrimmed, exactly as the link carries it.
    if (base::TrimSpace(s).empty()) return;
    for (const auto& have : out)
      if (have == s) return;
    out.push_back(s);
  };
  // Adds the text as written and both decodings, which conventionally differ over a plus sign:
  // query decoding makes it a space, path decoding keeps it. A decoding that fails is skipped.
  auto addEscaped = [&](std::string_view raw) {
    add(std::string(raw));
    if (auto dec = base::QueryUnescape(raw); dec.ok()) add(*dec);
    if (auto dec = base::PathUnescape(raw); dec.ok()) add(*dec);
  };
  std::string_view rest = link;
  // The fragment is cut so that it does not stick to the last credential; it remains covered as
  // part of the whole link.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);

  if (base::HasPrefix(link, "vmess://")) {
    // The whole JSON object rides base64-encoded: the encoded text, the decoded object
    // and the user id inside it are each a form of the secret.
    std::string body(rest.substr(8));
    add(body);
    std::string dec = singboxout::B64TryDecode(body);
    // Text the decoder gives back unchanged has no decoded form to add or parse.
    if (dec == body) return out;
    add(dec);
    auto obj = base::ParsePlainJson(dec);
    if (obj.ok() && obj->is_object())
      for (const char* k : {"id", "password"})
        if (obj->contains(k)) add(singboxout::VmessJSONStr((*obj)[k]));
    return out;
  }
  if (base::HasPrefix(link, "ss://")) {
    rest.remove_prefix(5);
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    std::string user;
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
      addEscaped(rest.substr(0, at));
      user = singboxout::B64TryDecode(rest.substr(0, at));
    } else {
      // Without an '@' the link is one base64 block holding method, password and server together,
      // so the block and its decoded text are both added before the user part is cut out.
      add(std::string(rest));
      std::string dec = singboxout::B64TryDecode(rest);
      add(dec);
      // The last '@' ends the user part, so a password may contain one:
      // "aes-256-gcm:p@ss@host:8388" gives the user part "aes-256-gcm:p@ss".
      auto at2 = dec.rfind('@');
      if (at2 == std::string::npos) return out;
      user = dec.substr(0, at2);
    }
    add(user);
    // The method ends at the first colon, and everything after it is the password, further colons
    // included.
    if (auto colon = user.find(':'); colon != std::string::npos) add(user.substr(colon + 1));
    return out;
  }
  // URL-shaped links: the user information as written and decoded, and the credential
  // parameters of the query as written and decoded.
  auto scheme = rest.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view auth = rest.substr(scheme + 3);
  std::string_view query;
  // The query has to be taken before the next line shortens auth to the part ahead of the path.
  // That cut also keeps an '@' in the path or query from being read as the end of the user
  // information.
  if (auto q = auth.find('?'); q != std::string_view::npos) query = auth.substr(q + 1);
  auth = auth.substr(0, auth.find_first_of("/?"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    addEscaped(info);
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      addEscaped(info.substr(0, colon));
      addEscaped(info.substr(colon + 1));
    }
  }
  for (auto& pair : base::Split(query, "&")) {
    // Splits at the first '=', so a value ending in base64 padding stays whole: "token=ab==" gives
    // "ab==".
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    // Decoding the name first lets a percent-encoded spelling of a credential parameter match as
    // well.
    auto name = base::QueryUnescape(pair.substr(0, eq));
    if (name.ok() && secretParam(*name)) addEscaped(pair.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> BrookArgs(const std::string& link, const std::string& socksAddr,
                                   const std::string& httpAddr) {
  std::vector<std::string> a = {"connect", "-l", link, "--socks5", socksAddr};
  // An empty address leaves the flag out altogether, and brook then gets no HTTP listener
  // argument.
  if (!httpAddr.empty()) {
    a.push_back("--http");
    a.push_back(httpAddr);
  }
  return a;
}

base::Result<std::shared_ptr<Tunnel>> NewBrook(const std::string& brookPath, const std::string& link,
                                               const std::string& probeTarget, const std::string& httpAddr) {
  // The port is chosen once for the tunnel, not at each start of the child.
  auto port = PickFreePort();
  if (!port.ok()) return port.error();
  auto socks = base::Sprintf("127.0.0.1:%d", *port);
  RunnerFactory brookFactory =
      [link, httpAddr, brookPath](const std::string& socksAddr) -> base::Result<std::shared_ptr<Runner>> {
    // The secrets are worked out from the same link that goes on the command line, so a child that
    // echoes its arguments has the link replaced in the log.
    auto r = StartWithStderr({brookPath, BrookArgs(link, socksAddr, httpAddr)}, "brook", LinkSecrets(link));
    if (!r.ok()) return base::Errorf("启动传输进程: %w", r.error());
    // Converts to the base pointer that the factory's type promises; ownership stays shared.
    return std::shared_ptr<Runner>(*r);
  };
  return NewWithHTTP(socks, httpAddr, brookFactory, SOCKS5Health(probeTarget));
}

namespace {

// Link is deduced from the parser's return type, which in turn selects how SingboxConfig treats
// the link.
template <class Link>
base::Result<std::shared_ptr<Tunnel>> newSingbox(base::Result<Link> (*parse)(std::string_view),
                                                 const std::string& singboxPath, const std::string& link,
                                                 const std::string& probeTarget,
                                                 const std::string& configPath, const std::string& httpAddr) {
  // Parsed here only to refuse a bad link at once, before a port is picked; the result is thrown
  // away.
  if (auto l = parse(link); !l.ok()) return l.error();
  auto port = PickFreePort();
  if (!port.ok()) return port.error();
  auto socks = base::Sprintf("127.0.0.1:%d", *port);
  RunnerFactory factory = [parse, singboxPath, link, configPath,
                           httpAddr](const std::string& socksAddr) -> base::Result<std::shared_ptr<Runner>> {
    // The factory keeps the link text and parses it again, so each start writes the configuration
    // afresh for the address it is given. That write replaces the file at configPath, so tunnels
    // running side by side need different paths.
    auto l = parse(link);
    if (!l.ok()) return l.error();
    auto doc = singboxout::SingboxConfig(*l, socksAddr, httpAddr);
    if (!doc.ok()) return doc.error();
    // The file holds the link's credentials: it is created private (a fresh 0600 file
    // renamed into place), so no byte of it is ever readable by others.
    if (auto err = base::WriteFileAtomic(configPath, *doc, 0600))
      return base::Errorf("写 sing-box 配置: %w", err);
    // Must come after the file is in place, because sing-box is given nothing but its path.
    auto r = StartWithStderr({singboxPath, {"run", "-c", configPath}}, "singbox", LinkSecrets(link));
    if (!r.ok()) return base::Errorf("启动 sing-box: %w", r.error());
    return std::shared_ptr<Runner>(*r);
  };
  // Health is judged through the SOCKS port alone; the HTTP address is not probed.
  return NewWithHTTP(socks, httpAddr, factory, SOCKS5Health(probeTarget));
}

}  // namespace

base::Result<std::shared_ptr<Tunnel>> NewReality(const std::string& singboxPath, const std::string& link,
                                                 const std::string& probeTarget,
                                                 const std::string& configPath, const std::string& httpAddr) {
  // This and the four constructors below differ only in the parser they pass; a change to how
  // sing-box is started belongs in newSingbox.
  return newSingbox(&singboxout::ParseVless, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewHysteria2(const std::string& singboxPath, const std::string& link,
                                                   const std::string& probeTarget,
                                                   const std::string& configPath,
                                                   const std::string& httpAddr) {
  return newSingbox(&singboxout::ParseHysteria2Link, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewTrojan(const std::string& singboxPath, const std::string& link,
                                                const std::string& probeTarget, const std::string& configPath,
                                                const std::string& httpAddr) {
  return newSingbox(&singboxout::ParseTrojanLink, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewShadowsocks(const std::string& singboxPath, const std::string& link,
                                                     const std::string& probeTarget,
                                                     const std::string& configPath,
                                                     const std::string& httpAddr) {
  return newSingbox(&singboxout::ParseSSLink, singboxPath, link, probeTarget, configPath, httpAddr);
}
base::Result<std::shared_ptr<Tunnel>> NewVmess(const std::string& singboxPath, const std::string& link,
                                               const std::string& probeTarget, const std::string& configPath,
                                               const std::string& httpAddr) {
  return newSingbox(&singboxout::ParseVmessLink, singboxPath, link, probeTarget, configPath, httpAddr);
}

}  // namespace qv::tunnel
