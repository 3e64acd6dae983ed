/*
 * Turns the YAML text of a configuration into a checked Config, or into an error for the first
 * rule it breaks. Parse drives the work: ReadConfig copies the document into the records,
 * resolveServers reduces a server list to one chosen link, and the rest of Parse decodes links,
 * fills in defaults and validates each section. The order matters, since later steps read what
 * earlier ones wrote: the chosen server sets the transports, and a default mode is in place before
 * modes are checked. The same name and host normalisers serve both validation and later lookups,
 * so a name accepted here is matched the same way afterwards.
 */
#include "model/config/config.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "model/config/yaml_reader.h"
#include "model/qvlink/qvlink.h"

namespace qv::config {

namespace {

// Used only to compare names, so that "Tokyo" and " tokyo" count as one. The stored names keep the
// spelling the user wrote.
std::string normalizeServerName(std::string_view name) {
  return base::ToLower(base::TrimSpace(name));
}

// ^S-1-[0-9]+(-[0-9]+){1,14}$
bool IsSID(std::string_view s) {
  if (!base::HasPrefix(s, "S-1-")) return false;
  s.remove_prefix(4);
  // Counts the numeric groups after "S-1-". "S-1-5-18" has the groups 5 and 18, so it ends with 2
  // and passes, while "S-1-5" ends with 1 and is refused.
  int groups = 0;
  while (true) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // An empty group is refused here. That covers a doubled dash and also a trailing one, because
    // after the dash is removed the loop comes back with no digits left.
    if (n == 0) return false;
    s.remove_prefix(n);
    ++groups;
    if (s.empty()) break;
    if (s.front() != '-') return false;
    s.remove_prefix(1);
  }
  // The first group is mandatory and 1 to 14 more follow it, hence 2 to 15 in total.
  return groups >= 2 && groups <= 15;
}

// Plain ASCII ranges, independent of the locale. Bytes of multi-byte UTF-8 characters fall outside
// them, so such names are refused.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A qv:// or qvlink:// text becomes the first plain link it carries; anything else stays as written.
base::Result<std::string> decodeServerLink(std::string_view link) {
  if (base::HasPrefix(link, qvlink::kPrefix) || base::HasPrefix(link, qvlink::kLegacyPrefix))
    return qvlink::Decode(link);
  return std::string(link);
}

bool ValidPort(std::string_view p) {
  if (p.empty()) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit also prevents overflow: v is at most 65535 before the next
    // multiplication, so a very long digit string stops early instead of wrapping round to a valid
    // value. "70000" goes 7, 70, 700, 7000, 70000 and is refused at the last digit.
    if (v > 65535) return false;
  }
  return v <= 65535;
}

std::string TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  // Brackets are stripped from both ends without being paired, so "[::1]" and a stray "::1]" both
  // give "::1".
  return std::string(s);
}

// host:port with port 53 when none is written; nothing is resolved.
std::string NormalizeSplitServer(std::string_view trimmed) {
  auto split = base::SplitHostPort(trimmed);
  if (split.ok()) {
    // A port that was written is kept, and the text is returned unchanged.
    if (!split.value().second.empty()) return std::string(trimmed);
    // A trailing colon: rejoin so an IPv6 host keeps its brackets.
    return base::JoinHostPort(split.value().first, "53");
  }
  std::string host = TrimBrackets(trimmed);
  if (host.find(':') != std::string::npos) return "[" + host + "]:53";
  return host + ":53";
}

// Builds the lookup table from the raw hosts section, keyed by normalised name. The first bad
// entry ends the whole call, so a caller gets either a full table or an error.
base::Result<std::map<std::string, base::IPAddr>> parseHostOverrides(
    const std::map<std::string, std::string>& hosts) {
  std::map<std::string, base::IPAddr> out;
  for (const auto& [key, value] : hosts) {
    std::string name = NormalizeHostName(key);
    if (name.empty()) return base::New("config: hosts 的域名不能为空");
    auto addr = base::IPAddr::Parse(base::TrimSpace(value));
    if (!addr) return base::Errorf("config: hosts[%s] 的值 %q 不是合法 IP 字面量(只支持 IPv4)", name, value);
    if (!addr->Is4()) return base::Errorf("config: hosts[%s] 只支持 IPv4,得到 %q", name, value);
    if (addr->IsUnspecified()) return base::Errorf("config: hosts[%s] 不能是 0.0.0.0", name);
    // Two distinct YAML keys can meet after normalisation, as "NAS.lan" and "nas.lan." do. emplace
    // would silently keep the first one, so the clash is reported before it.
    if (out.count(name)) return base::Errorf("config: hosts 里 %s 出现多次(大小写/尾点归一后相同)", name);
    out.emplace(name, *addr);
  }
  return out;
}

// Checks rules against the egress list by trimmed, lower-cased name. Parse runs ValidateEgresses
// first, so by then the names are known to be non-empty and unique and a via points at exactly one
// egress.
base::Error ValidateEgressRules(const std::vector<Rule>& rules, const std::vector<Egress>& egress) {
  std::set<std::string> names;
  for (const auto& e : egress) names.insert(base::ToLower(base::TrimSpace(e.Name)));
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    std::string_view via = base::TrimSpace(r.Via);
    // A via made only of blanks counts as absent, so such a rule must not carry a cidr either.
    if (!via.empty()) {
      if (!names.count(base::ToLower(via)))
        return base::Errorf("rules[%d]: via %q 不在 egress 清单里", i, r.Via);
      if (r.CIDR.empty())
        return base::Errorf("rules[%d]: via %q 没有 cidr —— 出口规则是白名单,必须逐条写出网段", i, r.Via);
      for (const auto& c : r.CIDR)
        if (!base::IPPrefix::Parse(base::TrimSpace(c)))
          return base::Errorf("rules[%d]: cidr %q 不是合法网段(要写成 10.84.0.0/16 这种)", i, c);
    } else if (!r.CIDR.empty()) {
      return base::Errorf("rules[%d]: 有 cidr 但没有 via —— cidr 只在 via 规则里有意义", i);
    }
  }
  return {};
}

// Decoding of the document into the records, refusing keys they do not declare.
bool ReadConfig(yaml::Reader& y, Config& c, bool& fakeipFilterSet) {
  using yaml::Reader;
  // The three helpers make callbacks that hold a reference to the target field. The field must
  // therefore outlive the Mapping call that uses them, which holds for the members of c and for
  // the local records below.
  auto text = [](std::string& s) { return [&s](Reader& r, fy_node* n) { return r.Text(n, s); }; };
  auto list = [](std::vector<std::string>& v) {
    return [&v](Reader& r, fy_node* n) { return r.TextList(n, v); };
  };
  auto flag = [](bool& b) { return [&b](Reader& r, fy_node* n) { return r.Bool(n, b); }; };

  auto readServer = [&](Reader& r, fy_node* n) {
    Server s;
    if (!r.Mapping(n, "config.Server",
                   {{"name", text(s.Name)}, {"link", text(s.Link)}, {"udp", text(s.UDP)}}))
      return false;
    // The record is filled in a local and added only once its whole mapping was read, so an entry
    // that fails leaves nothing half filled in the list. The three readers below work the same
    // way.
    c.Servers.push_back(std::move(s));
    return true;
  };
  auto readSplit = [&](Reader& r, fy_node* n) {
    SplitRule s;
    if (!r.Mapping(n, "config.SplitRule",
                   {{"domains", list(s.Domains)}, {"server", text(s.Server)}, {"servers", list(s.Servers)}}))
      return false;
    c.DNS.Split.push_back(std::move(s));
    return true;
  };
  auto readRule = [&](Reader& r, fy_node* n) {
    Rule rule;
    if (!r.Mapping(n, "config.Rule",
                   {{"direct", list(rule.Direct)},
                    {"proxy", list(rule.Proxy)},
                    {"via", text(rule.Via)},
                    {"cidr", list(rule.CIDR)}}))
      return false;
    c.Rules.push_back(std::move(rule));
    return true;
  };
  auto readEgress = [&](Reader& r, fy_node* n) {
    Egress e;
    if (!r.Mapping(n, "config.Egress", {{"name", text(e.Name)}, {"socks5", text(e.Socks5)}})) return false;
    c.Egress.push_back(std::move(e));
    return true;
  };

  // A false result can leave c partly filled. Parse then discards c and reports the text held by
  // the reader.
  return y.Mapping(
      y.Root(), "config.Config",
      {
          {"server", text(c.Server)},
          {"transports", list(c.Transports)},
          {"servers",
           [&](Reader& r, fy_node* n) {
             // readServer appends, so the list is emptied first and ends up holding only the
             // entries of this sequence.
             c.Servers.clear();
             return r.Sequence(n, readServer);
           }},
          {"current", text(c.Current)},
          {"killswitch", flag(c.Killswitch)},
          {"owner_uid", [&](Reader& r, fy_node* n) { return r.Int64(n, c.OwnerUID); }},
          {"owner_sid", text(c.OwnerSID)},
          {"dns",
           [&](Reader& r, fy_node* n) {
             return r.Mapping(n, "config.DNS",
                              {{"china", text(c.DNS.China)},
                               {"fakeip_cidr", text(c.DNS.FakeipCIDR)},
                               {"split", [&](Reader& r2, fy_node* m) { return r2.Sequence(m, readSplit); }},
                               {"fakeip_filter", [&](Reader& r2, fy_node* m) {
                                  // Tells a filter that was written from one that is missing or
                                  // null. An explicit empty list counts as written and stays
                                  // empty, while a missing or null one gets the defaults in Parse.
                                  fakeipFilterSet = !r2.IsNull(m);
                                  return r2.TextList(m, c.DNS.FakeipFilter);
                                }}});
           }},
          {"rules",
           [&](Reader& r, fy_node* n) {
             c.Rules.clear();
             return r.Sequence(n, readRule);
           }},
          {"hosts", [&](Reader& r, fy_node* n) { return r.AnyMapping(n, c.Hosts); }},
          {"lists",
           [&](Reader& r, fy_node* n) {
             return r.Mapping(
                 n, "config.Lists",
                 {{"china_domain", text(c.Lists.ChinaDomain)},
                  {"china_cidr", text(c.Lists.ChinaCIDR)},
                  {"auto_update", [&](Reader& r2, fy_node* m) { return r2.OptBool(m, c.Lists.AutoUpdate); }},
                  {"interval", text(c.Lists.Interval)}});
           }},
          {"udp",
           [&](Reader& r, fy_node* n) {
             return r.Mapping(n, "config.UDP",
                              {{"mode", text(c.UDP.Mode)}, {"transport", text(c.UDP.Transport)}});
           }},
          {"brook", text(c.Brook)},
          {"brook_url", text(c.BrookURL)},
          {"brook_sha256", text(c.BrookSHA256)},
          {"data_dir", text(c.DataDir)},
          {"bypass", list(c.Bypass)},
          {"reports", text(c.Reports)},
          {"reports_endpoint", text(c.ReportsEndpoint)},
          {"egress",
           [&](Reader& r, fy_node* n) {
             c.Egress.clear();
             return r.Sequence(n, readEgress);
           }},
          {"global", flag(c.Global)},
          {"mode", text(c.Mode)},
          {"router",
           [&](Reader& r, fy_node* n) {
             return r.Mapping(n, "config.Router", {{"lan_cidrs", list(c.Router.LANCIDRs)}});
           }},
          {"http_proxy", text(c.HTTPProxy)},
          {"singbox_url", text(c.SingboxURL)},
          {"singbox_sha256", text(c.SingboxSHA256)},
          {"singbox_bin", text(c.SingboxBin)},
      });
}

// Requires a non-empty server list, since it falls back to the front element. It checks and
// decodes each entry, then copies the chosen one into Server, Transports and UDP.Transport, so the
// rest of Parse handles it like a config with a single server.
base::Error resolveServers(Config& c) {
  if (!c.Transports.empty())
    return base::New(
        "config: servers 与 transports 不能同时配置 —— transports 是自动容灾优先级表(不健康就自动切),servers "
        "是用户手选的清单,两者都是「用哪条传输」的主人;请删掉 transports");
  for (size_t i = 0; i < c.Servers.size(); ++i) {
    Server& s = c.Servers[i];
    if (auto err = ValidateServerName(s.Name)) return base::Errorf("config: servers[%d]: %w", i, err);
    std::string norm = normalizeServerName(s.Name);
    // Comparing with the earlier entries only is enough to find each duplicate pair, and it gives
    // both indexes for the message.
    for (size_t j = 0; j < i; ++j)
      if (normalizeServerName(c.Servers[j].Name) == norm)
        return base::Errorf("config: servers[%d].name %q 与 servers[%d] 重名(名字比较不区分大小写)", i,
                            s.Name, j);
    if (base::TrimSpace(s.Link).empty()) return base::Errorf("config: servers[%d].link 不能为空", i);
    auto link = decodeServerLink(s.Link);
    if (!link.ok()) return base::Errorf("config: servers[%d].link: %w", i, link.error());
    s.Link = std::move(link.value());
    // A blank udp is reduced to a truly empty string, because Parse later tests UDP.Transport with
    // empty() without trimming it.
    if (base::TrimSpace(s.UDP).empty()) {
      s.UDP.clear();
    } else {
      auto udp = decodeServerLink(s.UDP);
      if (!udp.ok()) return base::Errorf("config: servers[%d].udp: %w", i, udp.error());
      s.UDP = std::move(udp.value());
    }
  }
  if (base::TrimSpace(c.Current).empty()) c.Current = c.Servers.front().Name;
  std::string want = normalizeServerName(c.Current);
  const Server* chosen = nullptr;
  for (const auto& s : c.Servers)
    if (normalizeServerName(s.Name) == want) {
      // The pointer stays valid to the end of the function because the vector is not resized after
      // this.
      chosen = &s;
      break;
    }
  if (!chosen) return base::Errorf("config: current %q 不在 servers 清单里", c.Current);
  // Takes over the spelling from the list: with a server named "Tokyo", a current of "TOKYO" is
  // stored as "Tokyo".
  c.Current = chosen->Name;
  c.Server = chosen->Link;
  c.Transports = {chosen->Link};
  // Replaces whatever the udp section gave, with an empty string if the server has no udp link. A
  // non-empty one must still meet the rule in Parse that udp.mode is "proxy".
  c.UDP.Transport = chosen->UDP;
  return {};
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Parse copies it into the config.
const std::vector<std::string>& DefaultFakeipFilter() {
  static const std::vector<std::string> patterns = {"*.lan",  "*.local",         "*.localdomain",
                                                    "*.arpa", "*.tailscale.com", "*.ts.net"};
  return patterns;
}

// Parse does not check the interval text, so unreadable, zero and negative values arrive here and
// fall back to 24 hours, as "-1h" does, instead of raising an error.
base::Duration Lists::RefreshInterval() const {
  constexpr base::Duration kDefault = std::chrono::hours(24);
  if (Interval.empty()) return kDefault;
  auto d = base::ParseDuration(Interval);
  if (!d.ok() || d.value() <= base::Duration::zero()) return kDefault;
  return d.value();
}

// Returns a copy, so changing it does not alter the config. The result is empty when no name
// matches, as with a config that uses server or transports and has no server list.
std::optional<Server> Config::CurrentServer() const {
  std::string want = normalizeServerName(Current);
  for (const auto& s : Servers)
    if (normalizeServerName(s.Name) == want) return s;
  return std::nullopt;
}

// Builds the table anew from the raw text on each call. Parse has already run the same check, so
// this can fail only if Hosts was changed afterwards or the config did not come from Parse.
base::Result<std::map<std::string, base::IPAddr>> Config::HostOverrides() const {
  return parseHostOverrides(Hosts);
}

// The name is judged as written, without trimming: a space at either end counts towards the length
// and is then refused as a character. The limit is in bytes, so 32 pass and 33 do not.
base::Error ValidateServerName(std::string_view name) {
  constexpr size_t kMax = 32;
  if (base::TrimSpace(name).empty()) return base::New("服务器名字不能为空");
  if (name.size() > kMax) return base::Errorf("服务器名字过长(%d > %d): %q", name.size(), kMax, name);
  for (char c : name)
    if (!IsNameChar(c)) return base::Errorf("服务器名字只允许字母数字与 . _ -,got %q", name);
  return {};
}

// Removes all trailing dots, so "NAS.Lan." gives "nas.lan". A name of dots alone becomes empty,
// which parseHostOverrides refuses.
std::string NormalizeHostName(std::string_view name) {
  std::string out = base::ToLower(base::TrimSpace(name));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Sorts the overrides into those that name a server host, which are only listed in Ignored, and
// the rest, which go into Applied with their address. Both sides are normalised before comparing,
// so case and a trailing dot do not hide a match. With no server hosts, all overrides are applied.
HostOverrideSplit SplitHostOverrides(const std::vector<std::string>& serverHosts,
                                     const std::map<std::string, base::IPAddr>& overrides) {
  std::set<std::string> servers;
  for (const auto& host : serverHosts) servers.insert(NormalizeHostName(host));
  HostOverrideSplit out;
  for (const auto& [name, addr] : overrides) {
    if (servers.count(NormalizeHostName(name)))
      out.Ignored.push_back(name);
    else
      out.Applied[name] = addr;
  }
  std::sort(out.Ignored.begin(), out.Ignored.end());
  return out;
}

// Works on trimmed copies and leaves the fields as written. The name is checked first so that the
// later messages can quote it.
base::Error Egress::Validate() const {
  std::string name(base::TrimSpace(Name));
  if (name.empty()) return base::New("egress: name 不能为空");
  if (auto err = ValidateServerName(name)) return base::Errorf("egress %q: %w", name, err);
  std::string socks(base::TrimSpace(Socks5));
  if (socks.empty()) return base::Errorf("egress %q: socks5 不能为空", name);
  auto split = base::SplitHostPort(socks);
  if (!split.ok()) return base::Errorf("egress %q: socks5 %q 不是 host:port", name, socks);
  const auto& [host, port] = split.value();
  // Only an IP literal gets past this point, so "localhost" is refused although it usually means a
  // loopback address. Brackets are stripped so that an IPv6 host parses whether or not the split
  // left them on.
  auto addr = base::IPAddr::Parse(TrimBrackets(host));
  if (!addr) return base::Errorf("egress %q: socks5 的主机必须是 IP 字面量,got %q", name, host);
  if (!addr->IsLoopback())
    return base::Errorf("egress %q: socks5 目前只支持 loopback 地址(如 127.0.0.1:1080),got %q", name, host);
  if (!ValidPort(port)) return base::Errorf("egress %q: socks5 端口不合法:%q", name, port);
  return {};
}

base::Error ValidateEgresses(const std::vector<Egress>& list) {
  std::set<std::string> seen;
  for (const auto& e : list) {
    if (auto err = e.Validate()) return err;
    // insert reports false in second when the name is already there. The key is lower-cased to
    // match the lookup in ValidateEgressRules, where two names differing only in case could not be
    // told apart.
    if (!seen.insert(base::ToLower(base::TrimSpace(e.Name))).second)
      return base::Errorf("egress %q: 名字重复", e.Name);
  }
  return {};
}

base::Error ValidateEgressCIDR(std::string_view cidr) {
  std::string_view t = base::TrimSpace(cidr);
  if (!base::IPPrefix::Parse(t)) return base::Errorf("cidr %q 不是合法网段(要写成 10.84.0.0/16 这种)", t);
  return {};
}

// Gives a fixed-length fingerprint of a pair of links. Both are decoded and trimmed first, so a
// wrapped link and the plain link it decodes to give the same digest. A link that cannot be
// decoded is hashed as its trimmed text, so there is no error to return.
std::string TransportDigest(std::string_view main, std::string_view udp) {
  auto normalise = [](std::string_view link) {
    std::string_view t = base::TrimSpace(link);
    auto d = decodeServerLink(t);
    return d.ok() ? std::string(base::TrimSpace(d.value())) : std::string(t);
  };
  std::string m = normalise(main);
  std::string u = normalise(udp);
  // A UDP link equal to the main one is treated as absent, so (A, A) and (A, empty) give the same
  // digest.
  if (u == m) u.clear();
  // The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would hash
  // the same bytes.
  std::string input = m + "\n" + u;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Keeps the first 16 of the 32 bytes of SHA-256, which makes 32 hex digits. The high half of
  // each byte comes first, so 0x3f is written as "3f".
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Gives the document as a tree without going through ReadConfig, so none of the key and value
// rules of Parse apply to the result.
base::Result<yamldoc::NodePtr> ReadTree(std::string_view data) {
  yaml::Reader y;
  if (!y.LoadStream(data)) return base::Errorf("yaml: %w", base::New(y.Error()));
  return y.Tree();
}

base::Result<Config> Parse(std::string_view data) {
  Config c;
  bool fakeipFilterSet = false;
  base::Error refused;
  {
    // The inner scope destroys the reader before the trim below, so that its memory is already
    // freed by then. The message is built inside the scope because it comes from the reader.
    yaml::Reader y;
    if (!y.Load(data) || !ReadConfig(y, c, fakeipFilterSet))
      refused = base::Errorf("yaml: %w", base::New(y.Error()));
  }
  if (refused) {
    // A large hostile document (aliases that expand far, say) leaves what the parser took
    // with the allocator once refused: it goes back to the system.
    if (data.size() >= (size_t{256} << 10)) malloc_trim(0);
    return refused;
  }
  if (c.OwnerUID < 0) return base::Errorf("config: owner_uid 不能为负: %d", c.OwnerUID);
  if (!c.OwnerSID.empty() && !IsSID(c.OwnerSID))
    return base::Errorf("config: owner_sid is not a Windows account SID: %q", c.OwnerSID);
  if (!c.Reports.empty() && c.Reports != "on" && c.Reports != "off")
    return base::Errorf("config: %w", base::Errorf("reports: %q is not one of on / off", c.Reports));

  // Must come before the transports block: it refuses a config that has both lists, and then fills
  // Transports itself.
  if (!c.Servers.empty())
    if (auto err = resolveServers(c)) return err;

  if (!c.Transports.empty()) {
    for (size_t i = 0; i < c.Transports.size(); ++i) {
      if (base::TrimSpace(c.Transports[i]).empty()) return base::Errorf("config: transports[%d] 不能为空", i);
      auto link = decodeServerLink(c.Transports[i]);
      if (!link.ok()) return link.error();
      c.Transports[i] = std::move(link.value());
    }
    // Whichever form the user chose, Server equals the first transport from here on. A server key
    // written next to transports is overwritten.
    c.Server = c.Transports.front();
  } else if (c.Server.empty()) {
    return base::New("config: server 或 transports 至少配一个");
  } else {
    auto link = decodeServerLink(c.Server);
    if (!link.ok()) return link.error();
    c.Server = std::move(link.value());
    c.Transports = {c.Server};
  }

  if (c.DNS.China.empty()) c.DNS.China = kDefaultChinaDNS;
  if (c.DNS.FakeipCIDR.empty()) c.DNS.FakeipCIDR = kDefaultFakeipCIDR;
  if (!fakeipFilterSet) c.DNS.FakeipFilter = DefaultFakeipFilter();

  if (c.UDP.Mode.empty()) c.UDP.Mode = kDefaultUDPMode;
  if (c.UDP.Mode != "block" && c.UDP.Mode != "proxy" && c.UDP.Mode != "direct-realtime")
    return base::Errorf("config: udp.mode 必须是 block/direct-realtime/proxy, got %q", c.UDP.Mode);
  if (!c.UDP.Transport.empty()) {
    if (c.UDP.Mode != "proxy")
      return base::Errorf("config: udp.transport 仅 udp.mode=proxy 生效,当前 mode=%q", c.UDP.Mode);
    auto link = decodeServerLink(c.UDP.Transport);
    if (!link.ok()) return base::Errorf("config: udp.transport: %w", link.error());
    c.UDP.Transport = std::move(link.value());
  }

  for (size_t i = 0; i < c.DNS.Split.size(); ++i) {
    SplitRule& s = c.DNS.Split[i];
    if (s.Domains.empty()) return base::Errorf("config: dns.split[%d].domains 不能为空", i);
    bool hasServer = !base::TrimSpace(s.Server).empty();
    if (hasServer && !s.Servers.empty())
      return base::Errorf("config: dns.split[%d] 同时写了 server 与 servers —— 二选一", i);
    // Folds the single form into the list, so the loop below and later readers need only look at
    // Servers.
    if (hasServer) s.Servers = {s.Server};
    if (s.Servers.empty()) return base::Errorf("config: dns.split[%d] 要有 server 或 servers", i);
    for (size_t j = 0; j < s.Servers.size(); ++j) {
      std::string_view t = base::TrimSpace(s.Servers[j]);
      if (t.empty()) return base::Errorf("config: dns.split[%d].servers[%d] 不能为空", i, j);
      // The new string is complete before the assignment, so t may safely view the element being
      // replaced.
      s.Servers[j] = NormalizeSplitServer(t);
    }
  }

  // The egress list goes first because the rule check relies on its names being valid and unique.
  if (auto err = ValidateEgresses(c.Egress)) return base::Errorf("config: %w", err);
  if (auto err = ValidateEgressRules(c.Rules, c.Egress)) return base::Errorf("config: %w", err);

  if (c.DataDir.empty()) c.DataDir = kDefaultDataDir;
  if (c.Mode.empty()) c.Mode = kDefaultMode;
  if (c.Mode != "host" && c.Mode != "router")
    return base::Errorf("config: mode 必须是 host/router, got %q", c.Mode);

  for (size_t i = 0; i < c.Router.LANCIDRs.size(); ++i)
    if (!base::IPPrefix::Parse(base::TrimSpace(c.Router.LANCIDRs[i])))
      return base::Errorf("config: router.lan_cidrs[%d] 不是合法 CIDR: %q", i, c.Router.LANCIDRs[i]);

  // Only the verdict is used and the table is dropped. Hosts keeps its text, and HostOverrides
  // builds the table again on demand. The messages already start with "config:", so they are not
  // wrapped as those above are.
  if (auto hosts = parseHostOverrides(c.Hosts); !hosts.ok()) return hosts.error();
  return c;
}

}  // namespace qv::config
