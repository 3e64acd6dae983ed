// The web admin page's HTTP front: the routes over the share operations, the form reading, and
// the loopback listener.
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/stat.h>
#include <ostream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/httpserve/httpserve.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "model/qvlink/qvlink.h"
#include "server/srvshare/srvshare.h"
#include "server/srvui/srvui.h"

namespace qv::srvui {

// A const at namespace scope is local to its unit by default; extern lets another unit define the
// template. It has to contain the {{DATA}} marker, or the page is sent without its flags.
extern const char kPageTemplate[];

// 1 << 20 is 1048576 bytes, or 1 MiB; a request with a larger body is answered with 413 and never
// reaches a route.
inline constexpr size_t kBodyLimit = 1 << 20;
// Connections open at once: one administrator's browser needs a few.
inline constexpr size_t kMaxConnections = 32;

// Tests the host part only and needs a port to be present for the split to succeed. An empty host,
// as in ":8787", does not parse as an address and is refused.
bool IsLoopbackListen(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return false;
  if (hp->first == "localhost") return true;
  auto ip = base::IPAddr::Parse(hp->first);
  return ip && ip->IsLoopback();
}

bool IsLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  // A Host without a port names the default one.
  auto hp = base::SplitHostPort(host);
  if (!hp.ok()) hp = base::SplitHostPort(std::string(host) + ":80");
  if (!hp.ok()) return false;
  const auto& [name, port] = *hp;
  // The length and digit tests come before stoul, so it sees at most 99999 and can neither throw
  // nor overflow; 65536 is then refused by the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return false;
  // A literal IPv6 address comes in brackets, and nothing else does.
  const bool bracketed = host.front() == '[';
  if (!bracketed && base::EqualFold(name, "localhost")) return true;
  auto ip = base::IPAddr::Parse(name);
  // The split has removed the brackets, so the address family is compared with what the raw text
  // had: IPv6 must have come in brackets and IPv4 must not.
  return ip && ip->Is6() == bracketed && ip->IsLoopback();
}

namespace {

// Adds the closing newline itself, so callers pass their text without one.
Response plain(int status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n", false};
}

// Answers with status 200 and escapes the characters that matter in HTML. Caching is left unmarked
// here; handleLink sets that flag on its own answer.
Response json(const base::Json& j) {
  return {200, "application/json; charset=utf-8", base::DumpHTMLSafe(j) + "\n", false};
}

// The lookup is exact, so the name must be given in lower case, the form serveConn stores. A
// missing header and an empty one look the same to the caller.
std::string header(const Request& r, const std::string& name) {
  auto it = r.Headers.find(name);
  return it == r.Headers.end() ? "" : it->second;
}

// Without a '?', find returns npos and substr keeps the whole target; "/api/link?host=h" gives
// "/api/link".
std::string pathOf(const std::string& target) {
  return target.substr(0, target.find('?'));
}

// The page's own requests pass; a page of another site, a name that only resolves here, or a
// local program without the token printed at start does not.
bool allowed(const Settings& s, const Request& r, bool checkOrigin) {
  if (checkOrigin) {
    std::string host = header(r, "host");
    if (!IsLoopbackHost(host)) return false;
    auto origin = r.Headers.find("origin");
    if (origin == r.Headers.end() || origin->second != "http://" + host) return false;
  }
  std::string token = header(r, "x-qv-token");
  // An empty configured token refuses every request instead of matching an empty header. The
  // lengths must be equal before the comparison, which reads token.size() bytes from both buffers
  // in a time that does not depend on where they differ.
  return !s.Token.empty() && token.size() == s.Token.size() &&
         CRYPTO_memcmp(token.data(), s.Token.data(), token.size()) == 0;
}

// One text for all refusals, so the answer does not tell which check failed.
const char* kRefused = "open this page through a local SSH tunnel to show a link";

std::string configPath(const Settings& s) {
  return s.ConfigPath.empty() ? srvconf::kServerConfigPath : s.ConfigPath;
}

// Used after a failed read to tell a missing record from one that is there but cannot be read,
// since the two get different answers.
bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Asks for no token, because a browser opening a URL cannot add the custom header. The page
// therefore carries only the host setting and the flags, no links and no token.
Response handleIndex(const Settings& s) {
  auto [main, e] = srvconf::ReadServerConfig(configPath(s));
  // A failed read leaves sb false, so a missing record is treated as a brook server, whose new
  // shares need a host.
  bool sb = !e && (main.Type == "reality" || main.Type == "hysteria2");
  bool needsHost = !sb;
  bool canCreate = e || main.Type != "hysteria2";
  bool needsReplay = false;
  // Shares without a stored link have theirs built from a host when shown. A host in the settings
  // already covers that, so the shares are read only when it is blank. If reading them fails, the
  // flag stays false.
  if (!needsHost && base::TrimSpace(s.Host).empty()) {
    auto shares = srvshare::ReadShares(s.SharesDir);
    if (shares.ok())
      for (const auto& sh : *shares)
        if (sh.Config.Link.empty()) needsReplay = true;
  }
  base::Json data = base::Json::object();
  data["Host"] = s.Host;
  data["NeedsHost"] = needsHost;
  data["CanCreate"] = canCreate;
  data["NeedsReplayHost"] = needsReplay;
  std::string page = kPageTemplate;
  size_t at = page.find("{{DATA}}");
  // 8 is the length of "{{DATA}}", and only its first occurrence is replaced. The HTML-safe dump
  // keeps a host value from bringing markup into the page.
  if (at != std::string::npos) page.replace(at, 8, base::DumpHTMLSafe(data));
  return {200, "text/html; charset=utf-8", page, false};
}

Response handleShares(const Settings& s, const Request& r) {
  if (r.Method != "GET") return plain(405, "method not allowed");
  // No Origin check here: the route only reads, and browsers commonly send no Origin with a
  // same-origin GET.
  if (!allowed(s, r, false)) return plain(403, kRefused);
  auto shares = srvshare::ReadShares(s.SharesDir);
  if (!shares.ok()) return plain(500, shares.error().Message());
  base::Json list = base::Json::array();
  for (const auto& sh : *shares) list.push_back(srvshare::ShareView(sh));
  return json(list);
}

// Runs the cheap refusals first: method, guards, share name, main record, then host. The lock is
// taken only after them, so a refused request does not wait for it. The main record's type then
// decides whether a reality or a brook share is made.
Response handleShare(const Settings& s, const Request& r) {
  if (r.Method != "POST") return plain(405, "method not allowed");
  if (!allowed(s, r, true)) return plain(403, kRefused);
  auto f = FormFields(r);
  auto name = srvshare::CleanShareName(f["name"]);
  if (!name.ok()) return plain(400, name.error().Message());
  auto [main, e] = srvconf::ReadServerConfig(configPath(s));
  // A record that is there but does not read is no brook server to add a public listener to.
  if (e && fileExists(configPath(s))) return plain(500, e.Message());
  if (!e && main.Type == "hysteria2")
    return plain(400, "a hysteria2 main server does not support multi-user shares yet");
  std::string host(base::TrimSpace(f["host"]));
  if (host.empty()) host = s.Host;
  bool reality = !e && main.Type == "reality";
  // The settings' host is copied untrimmed, so it is trimmed again for this test. A reality share
  // takes its data from the main record and needs no host.
  if (!reality && base::TrimSpace(host).empty()) return plain(400, "host is required");
  auto lock = srvshare::ShareLock::Acquire();
  if (!lock.ok()) return plain(500, lock.error().Message());
  if (reality) {
    auto rec = srvshare::RealityShare(*name, s.SharesDir, main);
    if (!rec.ok()) return plain(500, rec.error().Message());
    base::Json j = base::Json::object();
    j["type"] = "reality";
    j["name"] = *name;
    j["link"] = qvlink::Encode(rec->Link);
    return json(j);
  }
  auto made = srvshare::CreateShare(*name, host, s.SharesDir, "", "");
  if (!made.ok()) return plain(500, made.error().Message());
  base::Json j = base::Json::object();
  j["name"] = *name;
  j["listen"] = made->Listen;
  j["link"] = made->Link;
  return json(j);
}

Response handleLink(const Settings& s, const Request& r) {
  // The routing runs inside a lambda so that each return, errors included, passes through the line
  // below that marks the answer as not to be stored.
  Response out = [&]() -> Response {
    if (r.Method != "POST") return plain(405, "method not allowed");
    if (!allowed(s, r, true)) return plain(403, kRefused);
    auto f = FormFields(r);
    auto name = srvshare::CleanShareName(f["name"]);
    if (!name.ok()) return plain(400, name.error().Message());
    // The path is built from the cleaned name; a name such as "a.b" or one with a slash was
    // refused above, so it cannot lead out of the share directory.
    std::string path = s.SharesDir + "/" + *name + ".yaml";
    auto sh = srvshare::ReadShare(s.SharesDir, *name);
    if (!sh.ok()) {
      if (!fileExists(path)) return plain(404, "this link no longer exists");
      return plain(500, "could not read this link");
    }
    std::string link;
    // A stored link is decoded and encoded again; without one, the link is built from the form's
    // host or, if that is blank, the settings' host.
    if (!sh->Config.Link.empty()) {
      link = qvlink::Encode(srvshare::MustDecodeQVLink(sh->Config.Link));
    } else {
      std::string host(base::TrimSpace(f["host"]));
      if (host.empty()) host = s.Host;
      auto l = srvconf::QvServerLink(host, sh->Config);
      if (!l.ok()) return plain(400, "Enter the server address to show this link.");
      link = *l;
    }
    base::Json j = base::Json::object();
    j["name"] = *name;
    j["link"] = link;
    return json(j);
  }();
  out.NoStore = true;
  return out;
}

Response handleRevoke(const Settings& s, const Request& r) {
  if (r.Method != "POST") return plain(405, "method not allowed");
  if (!allowed(s, r, true)) return plain(403, kRefused);
  auto f = FormFields(r);
  auto name = srvshare::CleanShareName(f["name"]);
  if (!name.ok()) return plain(400, name.error().Message());
  // Revoking takes the same lock as creating, so the two do not change the share records at the
  // same time.
  auto lock = srvshare::ShareLock::Acquire();
  if (!lock.ok()) return plain(500, lock.error().Message());
  if (auto e = srvshare::RevokeShare(*name, s.SharesDir)) return plain(500, e.Message());
  base::Json j = base::Json::object();
  j["ok"] = "true";
  return json(j);
}

// Adds only names that out does not hold yet, which is what gives an earlier source precedence
// over a later one.
void addQuery(std::map<std::string, std::string>& out, std::string_view q) {
  auto v = base::ParseQuery(q);
  // If parsing fails as a whole, the pairs are read one by one: in "a=1&b=%zz&c=3" the bad escape
  // costs only b, while a and c are kept.
  base::Values vals = v.ok() ? *v : base::Values{};
  if (!v.ok()) {
    // The pairs that did parse still count.
    for (const auto& pair : base::Split(q, "&")) {
      auto [k, val, found] = base::Cut(pair, "=");
      auto key = base::QueryUnescape(k);
      auto value = base::QueryUnescape(val);
      if (key.ok() && value.ok() && !key->empty()) vals.Add(*key, *value);
    }
  }
  for (const auto& [k, val] : vals)
    if (!out.count(k)) out[k] = val;
}

// The key must be given in lower case, as the header's parameter names are lowered before
// comparing. The value keeps its case and loses one pair of surrounding quotes. A piece without
// '=', such as "form-data", is skipped.
std::string paramOf(const std::string& headerValue, const std::string& key) {
  for (const auto& part : base::Split(headerValue, ";")) {
    auto [k, v, found] = base::Cut(base::TrimSpace(part), "=");
    if (!found || base::ToLower(base::TrimSpace(k)) != key) continue;
    std::string val(base::TrimSpace(v));
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    return val;
  }
  return "";
}

void addMultipart(std::map<std::string, std::string>& out, const std::string& body,
                  const std::string& boundary) {
  if (boundary.empty()) return;
  std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    // At the top of each round pos stands on a delimiter. After it, "--" marks the end of the body
    // and a line break starts a part.
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    // The line break before a delimiter belongs to the delimiter, so "guest\r\n--XyZ" gives the
    // value "guest". A last part with no delimiter after it is dropped.
    size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) break;
    std::string part = body.substr(pos, next - pos);
    size_t split = part.find("\r\n\r\n");
    if (split != std::string::npos) {
      std::string name, filename;
      bool hasFile = false;
      for (const auto& line : base::Split(part.substr(0, split), "\r\n")) {
        auto [k, v, found] = base::Cut(line, ":");
        if (!found || base::ToLower(base::TrimSpace(k)) != "content-disposition") continue;
        name = paramOf(std::string(v), "name");
        hasFile = base::Contains(base::ToLower(v), "filename=");
      }
      // File parts and parts without a name are left out, and the first part of a given name wins.
      // The 4 skips the blank line that ends the part's headers.
      if (!name.empty() && !hasFile && !out.count(name)) out[name] = part.substr(split + 4);
    }
    // Steps over the line break only, which puts pos back on the delimiter for the next round.
    pos = next + 2;
  }
}

}  // namespace

std::map<std::string, std::string> FormFields(const Request& r) {
  std::map<std::string, std::string> out;
  // The lowered copy serves only to recognise the type. The boundary is read from the original
  // header, because its case must match the body.
  std::string ct = base::ToLower(header(r, "content-type"));
  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    if (base::HasPrefix(ct, "application/x-www-form-urlencoded"))
      addQuery(out, r.Body);
    else if (base::HasPrefix(ct, "multipart/form-data"))
      addMultipart(out, r.Body, paramOf(header(r, "content-type"), "boundary"));
  }
  size_t q = r.Target.find('?');
  // The query is read after the body, so it can only fill in names the body did not give.
  if (q != std::string::npos) addQuery(out, std::string_view(r.Target).substr(q + 1));
  return out;
}

Response Handle(const Settings& s, const Request& r) {
  // A page of another site may reach this port by a name of its own that resolves here; the
  // Host it sends gives it away. A loopback name passes with any port: the user's end of an SSH
  // tunnel is a port of their choosing, or none (80).
  if (!s.Listen.empty() && !IsLoopbackHost(header(r, "host"))) return plain(403, kRefused);
  // Paths are compared whole, so "/api/share" and "/api/shares" cannot be confused and a trailing
  // slash gives 404.
  std::string path = pathOf(r.Target);
  if (path == "/api/shares") return handleShares(s, r);
  if (path == "/api/share") return handleShare(s, r);
  if (path == "/api/link") return handleLink(s, r);
  if (path == "/api/revoke") return handleRevoke(s, r);
  if (path == "/") return handleIndex(s);
  return plain(404, "404 page not found");
}

namespace {

// Serves requests on one connection, one after another, until the peer stops, a write fails or
// keep-alive ends. It translates between the HTTP layer's request and response types and those of
// the routes.
void serveConn(const Settings& s, httpserve::Conn& c) {
  httpserve::Limits limits;
  limits.BodyLimit = kBodyLimit;
  httpserve::Reader reader(c, limits);
  for (;;) {
    httpserve::Request m;
    auto got = reader.Next(&m);
    // A malformed request gets its 400 here; the next test then ends the connection, as it does
    // for any status other than a full request.
    if (got == httpserve::Reader::Status::kBad) {
      httpserve::Response bad{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request", false};
      c.Write(bad);
    }
    if (got != httpserve::Reader::Status::kRequest) return;
    if (m.BodyTooLarge) {
      httpserve::Response res{
          413, {{"Content-Type", "text/plain; charset=utf-8"}}, "request body too large\n", false};
      c.Write(res);
      return;
    }
    Request r;
    r.Method = m.Method;
    r.Target = m.Target;
    for (const auto& [name, value] : m.Headers) {
      std::string k = base::ToLower(name);
      // Names are stored in lower case for the exact lookups, and the first of several headers
      // with the same name wins.
      if (!r.Headers.count(k)) r.Headers[k] = value;
    }
    r.Body = std::move(m.Body);
    Response out = Handle(s, r);
    httpserve::Response res;
    res.Status = out.Status;
    res.Headers.emplace_back("Content-Type", out.ContentType);
    if (out.NoStore) res.Headers.emplace_back("Cache-Control", "no-store");
    // Tells browsers to keep to the declared type, so a plain-text error is not taken for HTML.
    res.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.KeepAlive = m.KeepAlive;
    res.Body = std::move(out.Body);
    if (!c.Write(res) || !m.KeepAlive) return;
  }
}

}  // namespace

base::Error ServeUI(const std::string& listen, const std::string& host, const std::string& dir,
                    std::ostream& out) {
  if (!IsLoopbackListen(listen))
    return base::New("server ui may only listen on a local address, 127.0.0.1:8787 for example");
  // 32 random bytes become 43 characters of unpadded URL-safe base64, which can stand in the
  // printed URL without escaping. If the random source fails, nothing is served.
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1)
    return base::New("the secure random source failed");
  Settings s;
  s.Listen = listen;
  s.Host = host;
  s.SharesDir = dir;
  s.Token = base::Base64RawURLEncode(raw);
  // The port is opened before the URL is printed, so a failed listen never leaves a URL on screen.
  // The flush shows it before Run blocks.
  auto fd = httpserve::ListenTCP(listen, 64);
  if (!fd.ok()) return fd.error();
  out << "qv server ui: http://" << listen << "/?t=" << s.Token << "\n"
      << "Tip: keep it on 127.0.0.1 and access it through SSH port forwarding.\n"
      << std::flush;
  // The handler borrows s from this frame, so no connection may still be using it once this
  // function returns.
  httpserve::Acceptor acceptor({kMaxConnections, [&s](httpserve::Conn& c) { serveConn(s, c); }});
  base::Error err = acceptor.Run(*fd);
  // The error is wrapped with the address while it still holds the cause; the shutdown steps
  // follow whether or not Run failed.
  if (err) err = base::Errorf("serve %s: %w", listen, err);
  acceptor.Stop();
  acceptor.ShutAll();
  ::close(*fd);
  return err;
}

}  // namespace qv::srvui
