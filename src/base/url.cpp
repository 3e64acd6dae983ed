#include "base/url.h"

#include "base/format.h"

namespace qv::base {

namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delims, ':' and "[]" for ports and IPv6 literals; "<>\"" because the host
    // parser refuses their escaped forms anyway.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return New("invalid URL escape " + Quote(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      // Hosts may escape only non-ASCII bytes, except the "%25" that introduces a zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25")
        return New("invalid URL escape " + Quote(esc));
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost))
          return New("invalid URL escape " + Quote(esc));
      }
      i += 3;
    } else {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode))
        return New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return New("invalid port " + Quote(colon_port) + " after host");
    // The zone after "%25" may use escapes the rest of the host may not.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return New("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  u.Username = *name;
  u.HasUser = true;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    u.Password = *pass;
    u.HasPassword = true;
  }
  return {};
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.Path = *path;
  u.RawPath = Escape(u.Path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

Error Parse(std::string_view raw, URL& u) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return New("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return {};
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return New("missing protocol scheme");
      u.Scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.Scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.Opaque = std::string(rest);
      return {};
    }
    // "cache_object:foo/bar" would otherwise pass for a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return New("first path segment in URL cannot contain colon");
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  return SetPath(u, rest);
}

std::pair<std::string_view, std::string_view> SplitHostPortLoose(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

std::string Build(const URL& u, bool redact) {
  std::string buf;
  if (!u.Scheme.empty()) buf += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    buf += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.HasUser) {
      if (!(u.OmitHost && u.Host.empty() && !u.HasUser)) {
        if (!u.Host.empty() || !u.Path.empty() || u.HasUser) buf += "//";
        if (u.HasUser) {
          buf += Escape(u.Username, Mode::kUserPassword);
          if (u.HasPassword)
            buf += ":" + (redact ? std::string("xxxxx") : Escape(u.Password, Mode::kUserPassword));
          buf += '@';
        }
        if (!u.Host.empty()) buf += Escape(u.Host, Mode::kHost);
      }
    }
    std::string path = u.EscapedPath();
    if (!path.empty() && path[0] != '/' && !u.Host.empty()) buf += '/';
    // A first segment with a colon must not read as a scheme.
    if (buf.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) buf += "./";
    buf += path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) buf += "?" + u.RawQuery;
  if (!u.Fragment.empty()) buf += "#" + u.EscapedFragment();
  return buf;
}

}  // namespace

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}

std::vector<std::string> Values::GetAll(const std::string& key) const {
  std::vector<std::string> out;
  auto [b, e] = m_.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void Values::Set(const std::string& key, const std::string& value) {
  m_.erase(key);
  m_.emplace(key, value);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : m_) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string URL::Hostname() const {
  return std::string(SplitHostPortLoose(Host).first);
}
std::string URL::Port() const {
  return std::string(SplitHostPortLoose(Host).second);
}

Values URL::Query() const {
  Values v;
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    v.Add(*key, *value);
  }
  return v;
}

Result<Values> ParseQuery(std::string_view query) {
  URL u;
  u.RawQuery = std::string(query);
  Values v = u.Query();
  // Report the first pair Query() skipped.
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return New("invalid semicolon separator in query");
    size_t eq = pair.find('=');
    if (auto key = QueryUnescape(pair.substr(0, eq)); !key) return key.error();
    if (eq != std::string_view::npos)
      if (auto value = QueryUnescape(pair.substr(eq + 1)); !value) return value.error();
  }
  return v;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    auto f = Unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  return Build(*this, false);
}
std::string URL::Redacted() const {
  return Build(*this, true);
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  URL url;
  if (Error err = Parse(u, url)) return Errorf("parse %q: %w", u, err);
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  std::string_view frag = raw.substr(hash + 1);
  auto f = Unescape(frag, Mode::kFragment);
  if (!f) return Errorf("parse %q: %w", raw, f.error());
  url.Fragment = *f;
  url.RawFragment = Escape(url.Fragment, Mode::kFragment) == frag ? "" : std::string(frag);
  return url;
}

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}
Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Mode::kPathSegment);
}
std::string QueryEscape(std::string_view s) {
  return Escape(s, Mode::kQueryComponent);
}
std::string PathEscape(std::string_view s) {
  return Escape(s, Mode::kPathSegment);
}

}  // namespace qv::base
