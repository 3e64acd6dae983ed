// Edits of any text given as a server document: every edit's output parses, keeps the
// listeners it had, and hardening twice changes nothing the second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "server/srvgen/srvgen.h"

namespace sg = qv::srvgen;

namespace {

// Both texts must yield listeners or both must fail. When neither does there is nothing to
// compare, so an edit of a document without readable listeners still passes.
void sameListeners(const std::string& before, const std::string& after) {
  auto a = sg::Listeners(before);
  auto b = sg::Listeners(after);
  if (a.ok() != b.ok()) abort();
  if (a.ok() && *a != *b) abort();
}

// An edit may refuse its input, which ends the check. Only text it did return has to parse.
void checkEdit(const std::string& in, const qv::base::Result<std::string>& out) {
  if (!out.ok()) return;
  if (!qv::base::ParseJson(*out).ok()) abort();
  sameListeners(in, *out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)sg::HardenState(text);
  auto h = sg::Harden(text);
  if (h.ok()) {
    // Unchanged means byte for byte, not merely equal JSON.
    if (!h->Changed && h->Text != text) abort();
    if (!qv::base::ParseJson(h->Text).ok()) abort();
    sameListeners(text, h->Text);
    auto again = sg::Harden(h->Text);
    if (!again.ok() || again->Changed || again->Text != h->Text) abort();
    // The state reader must agree with the edit, even where Harden found nothing to change.
    if (*sg::HardenState(h->Text) != "hardened") abort();
  }
  // Each edit starts from the original text, not from the previous edit's output.
  checkEdit(text, sg::AddRealityUser(text, "guest-id"));
  checkEdit(text, sg::RemoveRealityUser(text, "guest-id"));
  checkEdit(text, sg::AddHysteria2User(text, "guest-pw"));
  checkEdit(text, sg::RemoveHysteria2User(text, "guest-pw"));
  (void)sg::HasRealityUser(text, "guest-id");
  return 0;
}
