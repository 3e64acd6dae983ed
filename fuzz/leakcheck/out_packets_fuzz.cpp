// The packet lists the privileged helper sends back: a list decodes whole or is refused, what
// decodes writes back to the same list, and the deep judge takes any of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "leakcheck/leakcheck/deep.h"

namespace lc = qv::leakcheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto packets = lc::DecodeOutPackets(in);
  if (!packets.ok()) return 0;
  qv::base::Json list = qv::base::Json::array();
  for (const auto& p : *packets) list.push_back(p);
  const std::string text = qv::base::DumpHTMLSafe(list);
  auto again = lc::DecodeOutPackets(text);
  if (!again.ok() || again->size() != packets->size()) std::abort();
  qv::base::Json back = qv::base::Json::array();
  for (const auto& p : *again) back.push_back(p);
  if (qv::base::DumpHTMLSafe(back) != text) std::abort();

  lc::CanaryMarks marks;
  for (const auto& p : *packets)
    if (p.SrcPort % 3 == 0) marks.Flows.insert({p.Proto, p.SrcPort, p.Dst.Addr});
  auto [server, found] = lc::IdentifyTunnelServer(*packets, marks);
  for (const char* stage : {"deep_baseline", "deep_tunnel_drop", "deep_network_change"}) {
    lc::DeepWindow w;
    w.Test = stage;
    w.Packets = *packets;
    w.Complete = true;
    w.Server = found ? server : qv::base::IPAddr();
    w.Flows = marks.Flows;
    w.DropUntil = std::chrono::seconds(30);
    const lc::DeepFinding f = lc::JudgeDeep(w);
    if (f.DNSNames.size() > 20 || f.Other.size() > 10) std::abort();
    (void)qv::base::DumpHTMLSafe(qv::base::Json(lc::LocalizeDeep("zh-Hans", f)));
  }
  return 0;
}
