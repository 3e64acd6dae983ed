// The read-only diagnostics: explain and the direct probe. Neither takes the control lock.
#include <boost/asio/io_context.hpp>

#include "base/url.h"
#include "core/control/control_internal.h"
#include "core/explain/explain.h"
#include "outbound/netconn/run_sync.h"

namespace qv::control::internal {

namespace {
constexpr size_t kProbeBodyLimit = 4096;
}

Response Routes::Explain(const Request& r) {
  if (!opts_.Explain) return Answer(501, "error", "explain unavailable", "");
  std::string target;
  if (auto q = base::ParseQuery(r.Query); q.ok()) target = q->Get("target");
  auto meta = explain::ExplainTarget(target);
  if (!meta.ok()) return Answer(400, "error", meta.error().Message(), "");
  status::Report rep = Report();
  dialer::Outcome tcp = opts_.Explain(*meta);
  route::Meta udpMeta = *meta;
  udpMeta.UDP = true;
  dialer::Outcome udp = opts_.Explain(udpMeta);
  return JSONResponse(200,
                      explain::ExplainResponseJSON(explain::BuildExplainResponse(target, tcp, udp, &rep)));
}

Response Routes::Probe(const Request& r) {
  if (!opts_.ProbeDialer) return Answer(501, "error", "probe unavailable", "");
  if (r.BodyTooLarge || r.Body.size() > kProbeBodyLimit) return Answer(400, "error", "bad request", "");
  auto req = explain::ParseProbeRequest(r.Body);
  if (!req.ok()) return Answer(400, "error", "bad request", "");
  // The handler runs on a pool thread of its own, so the dial gets a private loop.
  boost::asio::io_context io;
  auto res = netconn::RunSync(
      io, explain::ProbeServer(base::Context::Background(), opts_.ProbeDialer, req->first, req->second));
  return JSONResponse(200, explain::ProbeResultJSON(res));
}

}  // namespace qv::control::internal
