#include <string>

#include "base/json.h"
#include "leakcheck/leakcheck/settings.h"
#include "leakcheck/leakserve/leakserve.h"

namespace qv::leakserve {
namespace internal {
extern const char kPageTemplate[];
}  // namespace internal

namespace {

std::string htmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string RenderPage(const std::string& token, const leakcheck::EndpointDisclosure& e,
                       const std::string& lang) {
  base::Json checks = base::Json::array();
  for (const auto& r : leakcheck::Outline()) {
    base::Json j;
    to_json(j, r);
    checks.push_back(j);
  }
  base::Json titles = base::Json::object();
  for (const auto& [en, zh] : leakcheck::TitleTranslations(std::string(leakcheck::kLangSimplifiedChinese)))
    titles[en] = zh;
  base::Json data = base::Json::object();
  data["token"] = token;
  data["endpoints"] = {{"echo_v4", e.EchoV4}, {"echo_v6", e.EchoV6}, {"stun", e.STUN}, {"trace", e.Trace}};
  data["checks"] = checks;
  data["lang"] = lang;
  data["titles"] = titles;
  // The one address a deep-test closing may turn into a link.
  data["site"] = std::string(leakcheck::kWebSite);
  data["site_name"] = "qv";
  std::string page = internal::kPageTemplate;
  // Every value lands escaped for its place: text in the list, JSON with <, > and & escaped
  // inside the script, so that no value can end the script element.
  replaceAll(page, "{{ECHO_V4}}", htmlText(e.EchoV4));
  replaceAll(page, "{{ECHO_V6}}", htmlText(e.EchoV6));
  replaceAll(page, "{{STUN}}", htmlText(e.STUN));
  replaceAll(page, "{{TRACE}}", htmlText(e.Trace));
  replaceAll(page, "{{DATA}}", base::DumpHTMLSafe(data));
  return page;
}

}  // namespace qv::leakserve
