// The browser half arrives from a page as JSON, and saved machine facts are read back the same
// way: either decodes to a whole record or is refused, and whatever decodes can be judged,
// translated and written without a fault. A decoded browser report written out reads back
// as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "leakcheck/leakcheck/leakcheck.h"

namespace lc = qv::leakcheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto browser = lc::DecodeBrowserReport(in);
  auto facts = lc::DecodeLocalFacts(in);
  if (!browser.ok() && !facts.ok()) return 0;
  const lc::BrowserReport b = browser.ok() ? *browser : lc::BrowserReport{};
  const lc::LocalFacts f = facts.ok() ? *facts : lc::LocalFacts{};
  const lc::Report en = lc::Judge({}, b, f);
  if (en.Findings.size() != lc::Outline().size()) std::abort();
  const lc::Report zh = lc::Localize("zh-Hans", en);
  (void)qv::base::DumpHTMLSafe(qv::base::Json(zh));
  if (browser.ok()) {
    auto again = lc::DecodeBrowserReport(qv::base::DumpHTMLSafe(qv::base::Json(b)));
    if (!again.ok() ||
        qv::base::DumpHTMLSafe(qv::base::Json(*again)) != qv::base::DumpHTMLSafe(qv::base::Json(b)))
      std::abort();
  }
  if (facts.ok()) {
    const std::string text = qv::base::DumpHTMLSafe(qv::base::Json(f));
    auto again = lc::DecodeLocalFacts(text);
    if (!again.ok() || qv::base::DumpHTMLSafe(qv::base::Json(*again)) != text) std::abort();
  }
  return 0;
}
