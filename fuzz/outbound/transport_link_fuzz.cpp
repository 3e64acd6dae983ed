// Server links are pasted by users and arrive in shared lists. Whatever the text: its kind is
// one of the known kinds, the kind's parser accepts it or says why not, an accepted link
// gives a server with a port in range and a sing-box document that is JSON, the host and
// port the bypass reads agree with the parser, and every credential the parser takes from
// the link is hidden in what the transport child prints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "model/linkkind/linkkind.h"
#include "outbound/singboxout/links.h"
#include "outbound/tunnel/kinds.h"
#include "outbound/tunnel/stderr_sink.h"

namespace {

namespace sb = qv::singboxout;
namespace lk = qv::linkkind;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A child that prints the credential alone on a line has it hidden.
void Hidden(const std::string& link, const std::vector<std::string>& creds) {
  auto secrets = qv::tunnel::LinkSecrets(link);
  Check(!secrets.empty() && secrets.front() == link);
  qv::tunnel::StderrSink sink("fuzz", secrets);
  for (const auto& c : creds) {
    if (c.find_first_not_of(" \t\n\r\v\f") == std::string::npos ||
        c.find_first_of("\r\n") != std::string::npos || c.size() > 400)
      continue;
    sink.WriteLine(c);
    auto recent = sink.RecentStderr();
    Check(!recent.empty() && recent.back() == "<redacted>");
  }
  sink.Flush();
}

template <class L>
void Accepted(const std::string& link, const L& l, const std::string& host, int port,
              const std::vector<std::string>& creds) {
  Check(port >= 1 && port <= 65535 && !host.empty());
  auto doc = sb::SingboxConfig(l, "127.0.0.1:1080", "127.0.0.1:1081");
  Check(doc.ok() && nlohmann::json::accept(*doc));
  auto h = qv::tunnel::ServerHost(link);
  auto p = qv::tunnel::ServerPort(link);
  Check(h.ok() && *h == host && p.ok() && *p == port);
  Hidden(link, creds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string link(reinterpret_cast<const char*>(data), size);
  qv::base::LogCaptureStart();
  const std::string kind = lk::Kind(link);
  Check(kind == lk::kReality || kind == lk::kHysteria2 || kind == lk::kTrojan || kind == lk::kShadowsocks ||
        kind == lk::kVmess || kind == lk::kBrook);
  Check(lk::IsClientLink(link) == (kind != lk::kBrook || link.starts_with("brook://")));
  (void)qv::tunnel::ServerHost(link);
  (void)qv::tunnel::ServerPort(link);
  (void)sb::ServerIdentity(link);
  (void)qv::tunnel::LinkSecrets(link);

  if (kind == lk::kReality) {
    if (auto l = sb::ParseVless(link); l.ok()) Accepted(link, *l, l->Host, l->Port, {l->UUID});
  } else if (kind == lk::kHysteria2) {
    if (auto l = sb::ParseHysteria2Link(link); l.ok())
      Accepted(link, *l, l->Host, l->Port, {l->Password, l->ObfsPassword});
  } else if (kind == lk::kTrojan) {
    if (auto l = sb::ParseTrojanLink(link); l.ok()) Accepted(link, *l, l->Host, l->Port, {l->Password});
  } else if (kind == lk::kShadowsocks) {
    if (auto l = sb::ParseSSLink(link); l.ok()) Accepted(link, *l, l->Host, l->Port, {l->Password});
  } else if (kind == lk::kVmess) {
    if (auto l = sb::ParseVmessLink(link); l.ok()) Accepted(link, *l, l->Server, l->Port, {l->UUID});
  }
  (void)qv::base::LogCaptureTake();
  return 0;
}
