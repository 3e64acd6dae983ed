// Whatever Parse accepts is written back by Emit to a text that reads as the same tree
// with the same comments, that libfyaml's document reader reads as it reads the
// original, that the configuration reader takes or refuses alike, and that a second
// round leaves byte for byte as it is.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/config/config.h"
#include "tree_check.h"

using namespace qv::fuzzcheck;

namespace {

void SameConfig(std::string_view in, const std::string& out) {
  auto a = qv::config::Parse(in);
  auto b = qv::config::Parse(out);
  if (a.ok() != b.ok())
    Fail(std::string("config reader ") +
             (a.ok() ? "takes the input but not the emitted text: " + b.error().Message()
                     : "refuses the input but takes the emitted text: " + a.error().Message()),
         in, out);
  if (!a.ok()) return;
  const auto &x = *a, &y = *b;
  if (x.Server != y.Server || x.Transports != y.Transports || x.Servers != y.Servers ||
      x.Current != y.Current || x.Killswitch != y.Killswitch || x.OwnerUID != y.OwnerUID ||
      x.OwnerSID != y.OwnerSID || x.Rules != y.Rules || x.Hosts != y.Hosts || x.Bypass != y.Bypass ||
      x.Global != y.Global || x.Mode != y.Mode || x.UDP.Mode != y.UDP.Mode ||
      x.UDP.Transport != y.UDP.Transport || x.DataDir != y.DataDir || x.Reports != y.Reports ||
      x.DNS.FakeipFilter != y.DNS.FakeipFilter || x.DNS.China != y.DNS.China)
    Fail("config reader reads other values from the emitted text", in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = qv::yamldoc::Parse(in);
  if (!doc.ok()) return 0;
  auto out = qv::yamldoc::Emit(*doc);
  if (!out.ok()) Fail("Emit failed: " + out.error().Message(), in);
  auto back = qv::yamldoc::Parse(*out);
  if (!back.ok()) Fail("emitted text does not parse: " + back.error().Message(), in, *out);
  if (auto d = SameTree(**doc, **back); !d.empty()) Fail("tree differs after a round: " + d, in, *out);
  if (CommentTexts(**doc) != CommentTexts(**back)) Fail("comments differ after a round", in, *out);
  auto again = qv::yamldoc::Emit(*back);
  if (!again.ok() || *again != *out)
    Fail("a second round changes the text", in, *out + "\n=== second ===\n" + *again);

  // The emitted file means what the original meant to libfyaml's own reader.
  FyDoc fa(in);
  if (fa.doc) {
    FyDoc fb(*out);
    if (!fb.doc) Fail("libfyaml reads the input but not the emitted text", in, *out);
    const auto& d = **doc;
    if (d.Content.empty()) {
      if (fa.root() && !(fy_node_is_scalar(fa.root()) && FyText(fa.root(), in) == std::string()))
        Fail("empty tree for a non-empty libfyaml document", in, *out);
    } else {
      if (auto m = MatchesFy(*d.Content[0], fa.root(), in); !m.empty())
        Fail("tree differs from libfyaml: " + m, in, *out);
      if (auto m = MatchesFy(*d.Content[0], fb.root(), *out); !m.empty())
        Fail("libfyaml reads the emitted text differently: " + m, in, *out);
    }
  }
  // The Core's reader, which the editor's writes are held to, reads the emitted text as
  // the tree the document layer read, and that tree is the one it reads from the input.
  if (auto core = qv::config::ReadTree(in); core.ok()) {
    if (auto d = qv::yamldoc::Differs(**core, **doc); !d.empty())
      Fail("the document layer reads the input otherwise than the config reader: " + d, in, *out);
    auto coreOut = qv::config::ReadTree(*out);
    if (!coreOut.ok())
      Fail("the config reader refuses the emitted text: " + coreOut.error().Message(), in, *out);
    if (auto d = qv::yamldoc::Differs(**doc, **coreOut); !d.empty())
      Fail("the config reader reads the emitted text otherwise: " + d, in, *out);
  }
  SameConfig(in, *out);
  return 0;
}
