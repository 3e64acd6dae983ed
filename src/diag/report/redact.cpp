// Redaction of a failure report: an ordered series of substitutions over each free text.
// Boost's matcher is used because it keeps its backtracking state on the heap: log lines
// come from other programs and may be long.
#include <boost/regex.hpp>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "diag/report/bundle.h"

namespace qv::report {

namespace {

struct Tables {
  std::vector<base::IPPrefix> kept;
  boost::regex link, cred, credJSON, credColon, bearer, ipv4, ipv6, host;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16",
                          "127.0.0.0/8", "198.51.100.0/24", "198.18.0.0/15", "224.0.0.0/4", "0.0.0.0/8",
                          "255.255.255.255/32", "::1/128", "fe80::/10", "fc00::/7", "ff00::/8", "::/128"}) {
      auto pr = base::IPPrefix::Parse(p);
      if (!pr) std::abort();  // a built-in constant
      t.kept.push_back(*pr);
    }
    auto perl = boost::regex::perl;
    auto icase = boost::regex::perl | boost::regex::icase;
    t.link = boost::regex(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)", perl);
    // A key that ends in one of the words (api_key, access_token) counts as well: such keys
    // carry secrets as often as the bare words do.
    const std::string words = "(?:token|key|secret|password|passwd|uuid)";
    t.cred = boost::regex(R"(\b([A-Za-z0-9_-]*?)" + words + R"()=[^\s&"']+)", icase);
    t.credJSON = boost::regex(R"(("[A-Za-z0-9_-]*?)" + words + R"("\s*:\s*")(?:[^"\\]|\\.)*")", icase);
    t.credColon = boost::regex(R"(\b([A-Za-z0-9_-]*?)" + words + R"():[ \t]+[^\s&"'<]+)", icase);
    t.bearer = boost::regex(R"(\b(bearer)[ \t]+[A-Za-z0-9._~+/=-]+)", icase);
    t.ipv4 = boost::regex(R"(\b(?:\d{1,3}\.){3}\d{1,3}(?:/\d{1,2})?\b)", perl);
    t.ipv6 = boost::regex(R"(\b(?:[0-9a-fA-F]{0,4}:){2,7}[0-9a-fA-F]{1,4}(?:/\d{1,3})?\b)", perl);
    t.host = boost::regex(R"(\b(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z]{2,63})\b)", perl);
    return t;
  }();
  return t;
}

// Subdomains of these count as kept too, except the serverless-worker platform: names under
// it are users' own deployments.
constexpr const char* kKeptDomains[] = {"ipinfo.io", "cloudflare.com", "github.com", "microsoft.com",
                                        "localhost"};
constexpr const char* kKeptBareOnly = "workers.dev";

bool keptDomain(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == kKeptBareOnly) return true;
  for (const char* d : kKeptDomains) {
    std::string_view dv(d);
    if (h == dv) return true;
    if (h.size() > dv.size() && base::HasSuffix(h, dv) && h[h.size() - dv.size() - 1] == '.') return true;
  }
  return false;
}

std::string linkHost(std::string_view link) {
  auto p = link.find("://");
  std::string_view rest = link.substr(p + 3);
  auto cut = rest.find_first_of("/?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.find(':') != std::string_view::npos && rest.find(']') == std::string_view::npos)
    rest = rest.substr(0, rest.rfind(':'));
  return std::string(rest);
}

bool keptLink(std::string_view link) {
  if (link.find('?') != std::string_view::npos) return false;
  std::string_view rest = link.substr(link.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  return keptDomain(linkHost(link));
}

template <class F>
std::string replaceEach(const std::string& s, const boost::regex& re, F&& f) {
  std::string out;
  auto last = s.cbegin();
  for (boost::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += f((*it)[0].str());
    last = (*it)[0].second;
  }
  out.append(last, s.cend());
  return out;
}

class Redactor {
 public:
  // Passes until one finds nothing: a placeholder changes what borders the text beside it
  // ("em::1/8::1" reads as "::1/8" then "::1", but "<host>::1/8::1" holds the address
  // "8::1"), so a single pass could leave an address that a reader of the report, or the
  // next pass, sees. Each pass only turns text into placeholders; the bound is a backstop.
  std::string Text(const std::string& s) {
    std::string out = pass(s);
    for (int i = 0; i < 16; ++i) {
      std::string next = pass(out);
      if (next == out) break;
      out = std::move(next);
    }
    return out;
  }

 private:
  std::string pass(const std::string& s) {
    if (s.empty()) return s;
    const Tables& t = tables();
    std::string out = replaceEach(s, t.link, [](const std::string& m) { return keptLink(m) ? m : "<link>"; });
    out = boost::regex_replace(out, t.credJSON, "$1<redacted>\"");
    out = boost::regex_replace(out, t.cred, "$1=<redacted>");
    out = boost::regex_replace(out, t.credColon, "$1: <redacted>");
    out = boost::regex_replace(out, t.bearer, "$1 <redacted>");
    out = replaceEach(out, t.ipv4, [this](const std::string& m) { return address(m); });
    out = replaceEach(out, t.ipv6, [this](const std::string& m) { return address(m); });
    out = replaceEach(out, t.host, [](const std::string& m) { return keptDomain(m) ? m : "<host>"; });
    return out;
  }

  std::string address(const std::string& m) {
    auto slash = m.find('/');
    std::string addrText = m.substr(0, slash);
    std::string suffix = slash == std::string::npos ? "" : m.substr(slash);
    auto a = base::IPAddr::Parse(addrText);
    // After a word and a colon ("server:2001:db8::5") the match takes that colon too and
    // does not parse; the address behind it must not go out in clear.
    std::string lead;
    if (!a && !addrText.empty() && addrText[0] == ':') {
      size_t n = addrText.find_first_not_of(':');
      if (n != std::string::npos && n == 1) {
        lead = ":";
        a = base::IPAddr::Parse(addrText.substr(1));
      }
    }
    if (!a) return m;
    for (const auto& p : tables().kept)
      if (p.Contains(*a)) return m;
    std::string canon = a->String();
    auto [it, fresh] = book_.emplace(canon, static_cast<int>(book_.size()) + 1);
    (void)fresh;
    return lead + "<ip-" + std::to_string(it->second) + ">" + suffix;
  }

  std::map<std::string, int> book_;
};

base::Json checksJSON(const std::vector<Check>& cs) {
  base::Json arr = base::Json::array();
  for (const auto& c : cs) {
    base::Json j;
    j["name"] = c.Name;
    j["status"] = c.Status;
    if (!c.Detail.empty()) j["detail"] = c.Detail;
    if (!c.Hint.empty()) j["hint"] = c.Hint;
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace

Bundle Redact(Bundle b) {
  Redactor r;
  for (auto& c : b.Doctor) {
    c.Detail = r.Text(c.Detail);
    c.Hint = r.Text(c.Hint);
  }
  for (auto& c : b.DoctorAfter) {
    c.Detail = r.Text(c.Detail);
    c.Hint = r.Text(c.Hint);
  }
  for (auto& l : b.LogTail) l = r.Text(l);
  b.Failure.ErrorCode = r.Text(b.Failure.ErrorCode);
  return b;
}

base::Json BundleJSON(const Bundle& b) {
  base::Json j;
  j["schema"] = b.Schema;
  j["install_id"] = b.InstallID;
  j["qv_version"] = b.QVVersion;
  j["os"] = b.OS;
  if (!b.Arch.empty()) j["arch"] = b.Arch;
  if (!b.MacOSVersion.empty()) j["macos_version"] = b.MacOSVersion;
  j["occurred_at"] = b.OccurredAt;
  j["signature"] = b.Signature;
  base::Json f;
  f["code"] = b.Failure.Code;
  if (!b.Failure.Stage.empty()) f["stage"] = b.Failure.Stage;
  if (!b.Failure.ErrorCode.empty()) f["error_code"] = b.Failure.ErrorCode;
  j["failure"] = std::move(f);
  if (!b.Protection.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& t : b.Protection) {
      base::Json tj;
      tj["at"] = t.At;
      tj["state"] = t.State;
      if (!t.Code.empty()) tj["code"] = t.Code;
      arr.push_back(std::move(tj));
    }
    j["protection"] = std::move(arr);
  }
  if (!b.Doctor.empty()) j["doctor"] = checksJSON(b.Doctor);
  if (!b.LogTail.empty()) j["log_tail"] = b.LogTail;
  if (b.HasWindow) j["window"] = base::Json{{"from", b.Window.From}, {"to", b.Window.To}};
  if (!b.ProtectionAfter.empty()) j["protection_after"] = b.ProtectionAfter;
  if (!b.DoctorAfter.empty()) j["doctor_after"] = checksJSON(b.DoctorAfter);
  return j;
}

std::string EncodeBundle(const Bundle& b) {
  return base::DumpHTMLSafe(BundleJSON(b), 2);
}

}  // namespace qv::report
