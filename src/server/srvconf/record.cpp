// The record: protocol names, strict reading, writing, and generation from the install flags.
#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <set>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "model/yamldoc/yamldoc.h"
#include "server/srvconf/srvconf.h"
#include "server/srvconf/srvconf_internal.h"
#include "server/srvgen/srvgen.h"

namespace qv::srvconf {

int64_t EffectivePort(const ServerConfig& c) {
  return c.Port <= 0 ? 443 : c.Port;
}

base::Result<std::string> NormalizeServerProtocol(const std::string& name) {
  if (name.empty() || name == "brook") return std::string("brook");
  if (name == "reality" || name == "hysteria2") return name;
  return base::Errorf("unsupported server protocol %q (brook, reality and hysteria2 are supported)", name);
}

base::Error ServerConfigComplete(const ServerConfig& c) {
  auto t = NormalizeServerProtocol(c.Type);
  std::string type = t.ok() ? *t : "brook";
  if (type == "reality" || type == "hysteria2") {
    if (c.Link.empty()) return base::Errorf("the %s server config has no link", type);
    return {};
  }
  if (c.Listen.empty() || c.Password.empty())
    return base::New("the brook server config has no listen/password");
  return {};
}

namespace {

base::Error parseRecord(const std::string& bytes, ServerConfig& c) {
  auto doc = yamldoc::Parse(bytes);
  if (!doc.ok()) return doc.error();
  const yamldoc::NodePtr& d = *doc;
  if (!d || d->Content.empty() || !d->Content[0]) return base::New("the file holds no YAML document");
  const yamldoc::NodePtr& top = d->Content[0];
  if (top->Kind != yamldoc::Kind::kMapping) return base::New("the document is not a mapping");
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < top->Content.size(); i += 2) {
    const auto& k = top->Content[i];
    const auto& v = top->Content[i + 1];
    if (k->Kind != yamldoc::Kind::kScalar) return base::Errorf("line %d: a key is not a text", k->Line + 1);
    const std::string& key = k->Value;
    if (!seen.insert(key).second) return base::Errorf("line %d: key %q appears twice", k->Line + 1, key);
    if (v->Kind != yamldoc::Kind::kScalar)
      return base::Errorf("line %d: the value of %q is not a single value", v->Line + 1, key);
    bool null =
        v->Style == yamldoc::Style::kPlain && (v->Value.empty() || v->Value == "~" || v->Value == "null");
    std::string text = null ? "" : v->Value;
    std::string* field = nullptr;
    if (key == "type")
      field = &c.Type;
    else if (key == "listen")
      field = &c.Listen;
    else if (key == "password")
      field = &c.Password;
    else if (key == "sni")
      field = &c.SNI;
    else if (key == "link")
      field = &c.Link;
    else if (key == "udp_link")
      field = &c.UDPLink;
    else if (key == "port") {
      if (null) continue;
      bool quoted = v->Style == yamldoc::Style::kSingleQuoted || v->Style == yamldoc::Style::kDoubleQuoted;
      char* end = nullptr;
      errno = 0;
      long long n = quoted || text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
      if (quoted || text.empty() || errno != 0 || *end != '\0')
        return base::Errorf("line %d: port %q is not an integer", v->Line + 1, text);
      c.Port = n;
      continue;
    } else {
      return base::Errorf("line %d: field %s not found in the server config", k->Line + 1, key);
    }
    *field = text;
  }
  return {};
}

bool plainSafe(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char ch : s)
    if (!(std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == '/')) return false;
  // Words YAML would read as another type stay quoted.
  static const std::set<std::string> words = {"true", "false", "yes", "no", "on", "off", "null", "y", "n"};
  if (words.count(base::ToLower(s))) return false;
  if (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.') return false;
  return true;
}

std::string scalar(const std::string& s) {
  if (plainSafe(s)) return s;
  std::string out;
  base::AppendJSONString(out, s);  // a JSON string is a YAML double-quoted scalar
  return out;
}

}  // namespace

std::pair<ServerConfig, base::Error> ReadServerConfig(const std::string& path) {
  ServerConfig c;
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return {c, base::Errorf("reading the server config %s: %w", path, bytes.error())};
  if (auto e = parseRecord(*bytes, c))
    return {ServerConfig{}, base::Errorf("parsing the server config: %w", e)};
  return {c, ServerConfigComplete(c)};
}

std::string EncodeServerConfig(const ServerConfig& c) {
  std::string out;
  auto add = [&](const char* key, const std::string& v) {
    if (!v.empty()) out += std::string(key) + ": " + scalar(v) + "\n";
  };
  add("type", c.Type);
  add("listen", c.Listen);
  add("password", c.Password);
  add("sni", c.SNI);
  if (c.Port != 0) out += "port: " + std::to_string(c.Port) + "\n";
  add("link", c.Link);
  add("udp_link", c.UDPLink);
  return out;
}

base::Error writePrivateFile(const std::string& path, const std::string& bytes) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (!dir.empty()) {
    if (auto e = mkdirAll(dir)) return e;
  }
  // Replaced whole and owner-only from the first byte: it holds credentials.
  return base::WriteFileAtomic(path, bytes, 0600);
}

base::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError(ENOTDIR, "mkdir", dir);
  }
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0) {
      (void)::chmod(part.c_str(), 0755);
      continue;
    }
    int e = errno;
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::ErrnoError(e, "mkdir", part);
  }
  return {};
}

base::Error WriteServerConfig(const std::string& path, bool force, const ServerConfig& c) {
  if (auto e = ServerConfigComplete(c)) return e;
  struct stat st {};
  if (!force && ::stat(path.c_str(), &st) == 0)
    return base::Errorf("a server config already exists at %s (pass --force to overwrite it)", path);
  return writePrivateFile(path, EncodeServerConfig(c));
}

base::Error WriteServerSingbox(const std::string& bytes, bool force) {
  struct stat st {};
  if (!force && ::stat(kSingboxServerFile, &st) == 0)
    return base::Errorf("%s already exists (pass --force to overwrite it)", kSingboxServerFile);
  return writePrivateFile(kSingboxServerFile, bytes);
}

base::Result<Generated> GenerateServerConfig(const std::string& protocol, const std::string& hostIn,
                                             const std::string& sni, const std::string& listen, int64_t port,
                                             const std::string& password, bool udpLane) {
  auto proto = NormalizeServerProtocol(protocol);
  if (!proto.ok()) return proto.error();
  std::string host(base::TrimSpace(hostIn));
  int p = port > INT32_MAX ? INT32_MAX : port < 0 ? 0 : static_cast<int>(port);
  Generated g;
  if (*proto == "reality") {
    if (host.empty())
      return base::New("reality needs --host <public_IP_or_domain> (the link is generated from it)");
    auto r = srvgen::GenerateReality(host, sni, p);
    if (!r.ok()) return r.error();
    g.Record = ServerConfig{"reality", "", "", r->SNI, r->Port, srvgen::ClientLink(*r), ""};
    if (udpLane) {
      auto h = srvgen::GenerateHysteria2(host, sni, p);
      if (!h.ok()) return h.error();
      auto text = srvgen::CombinedServerConfig({*r, *h});
      if (!text.ok()) return text.error();
      g.Singbox = *text;
      g.Record.UDPLink = srvgen::ClientLink(*h);
    } else {
      auto text = srvgen::ServerConfig(*r);
      if (!text.ok()) return text.error();
      g.Singbox = *text;
    }
    return g;
  }
  if (*proto == "hysteria2") {
    if (host.empty())
      return base::New("hysteria2 needs --host <public_IP_or_domain> (the link is generated from it)");
    auto h = srvgen::GenerateHysteria2(host, sni, p);
    if (!h.ok()) return h.error();
    auto text = srvgen::ServerConfig(*h);
    if (!text.ok()) return text.error();
    g.Singbox = *text;
    g.Record = ServerConfig{"hysteria2", "", "", h->SNI, h->Port, srvgen::ClientLink(*h), ""};
    return g;
  }
  std::string pw = password;
  if (pw.empty()) {
    auto r = RandomPassword();
    if (!r.ok()) return r.error();
    pw = *r;
  }
  g.Record = ServerConfig{"brook", listen, pw, "", 0, "", ""};
  return g;
}

base::Result<ServerConfig> BuildServerConfig(const InstallFlags& f, std::ostream& err) {
  auto proto = NormalizeServerProtocol(f.Protocol);
  std::string host(base::TrimSpace(f.Host));
  bool sb = proto.ok() && (*proto == "reality" || *proto == "hysteria2");
  if (host.empty() && sb) {
    std::string detected = DetectPublicAddress ? DetectPublicAddress() : "";
    std::string preferred(base::TrimSpace(f.PreferHost));
    std::vector<std::string> addrs;
    if (!preferred.empty() && !base::IPAddr::Parse(preferred) && LookupHostAddresses)
      addrs = LookupHostAddresses(preferred);
    auto choice = ChooseServerHost(preferred, detected, addrs);
    host = choice.Host;
    if (!choice.Note.empty()) err << choice.Note << "\n";
  }
  bool udp = proto.ok() && *proto == "reality" && !f.TCPOnly;
  auto g = GenerateServerConfig(f.Protocol, host, f.SNI, f.Listen, f.Port, f.Password, udp);
  if (!g.ok()) return g.error();
  if (!g->Singbox.empty()) {
    if (auto e = WriteServerSingbox(g->Singbox, f.Force)) return e;
  }
  return g->Record;
}

}  // namespace qv::srvconf
