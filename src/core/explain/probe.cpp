#include <chrono>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/explain/explain.h"
#include "outbound/netconn/neterr.h"

namespace qv::explain {

std::string_view ProbeMessage(std::string_view code) {
  if (code == "no_host") return "there is no host to test";
  if (code == "bad_port") return "the port is not valid";
  if (code == "dns") return "the domain does not resolve";
  if (code == "refused") return "connection refused (nothing is listening on that port)";
  if (code == "timeout") return "timed out (no answer)";
  if (code == "canceled") return "canceled";
  if (code == "no_route") return "there is no route to that host";
  if (code == "network_unreachable") return "the network is unreachable";
  if (code == "link_unparsed") return "no host could be parsed out of the link";
  if (code == "core_unreachable") return "could not measure (is qv running?)";
  return "unreachable";
}

std::string ClassifyProbeError(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  if (base::Is(err, base::ErrCanceled)) return "canceled";
  if (base::As<netconn::DNSError>(err)) return "dns";
  if (auto* op = base::As<netconn::OpError>(err)) {
    if (base::As<netconn::TimeoutError>(err)) return "timeout";
    std::string cause;
    for (const auto& c : op->Causes) cause += c.Message();
    if (cause.empty()) cause = op->Message;
    if (cause.find("connection refused") != std::string::npos) return "refused";
    if (cause.find("network is unreachable") != std::string::npos) return "network_unreachable";
    if (cause.find("no route to host") != std::string::npos) return "no_route";
  }
  return "unknown";
}

boost::asio::awaitable<coreapi::ProbeResult> ProbeServer(base::Context ctx, netconn::DialerPtr dialer,
                                                         std::string host, int64_t port) {
  coreapi::ProbeResult r;
  r.Host = std::string(base::TrimSpace(host));
  if (port <= 0) port = 443;
  r.Port = static_cast<int>(std::min<int64_t>(port, std::numeric_limits<int>::max()));
  if (r.Host.empty()) {
    r.Error = std::string(ProbeMessage("no_host"));
    r.ErrorCode = "no_host";
    co_return r;
  }
  if (port > 65535) {
    r.Error = base::Sprintf("the port is not valid: %d", port);
    r.ErrorCode = "bad_port";
    co_return r;
  }
  auto [dctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
  std::string address = r.Host.find(':') != std::string::npos ? "[" + r.Host + "]:" + std::to_string(port)
                                                              : r.Host + ":" + std::to_string(port);
  const auto start = std::chrono::steady_clock::now();
  auto conn = co_await dialer->DialContext(dctx, "tcp", address);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cancel({});
  if (!conn.ok()) {
    r.ErrorCode = ClassifyProbeError(conn.error());
    r.Error = std::string(ProbeMessage(r.ErrorCode));
    co_return r;
  }
  (void)(*conn)->Close();
  r.Reachable = true;
  r.RTTMS = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  co_return r;
}

std::string ProbeResultJSON(const coreapi::ProbeResult& r) {
  base::Json o = base::Json::object();
  o["host"] = r.Host;
  o["port"] = r.Port;
  o["reachable"] = r.Reachable;
  if (r.RTTMS != 0) o["rtt_ms"] = r.RTTMS;
  if (!r.Error.empty()) o["error"] = r.Error;
  if (!r.ErrorCode.empty()) o["error_code"] = r.ErrorCode;
  return base::DumpHTMLSafe(o);
}

base::Result<std::pair<std::string, int64_t>> ParseProbeRequest(std::string_view body) {
  static const base::Error bad = base::New("bad request");
  auto j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) return bad;
  std::pair<std::string, int64_t> out{"", 0};
  if (auto it = j->find("host"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return bad;
    out.first = it->get<std::string>();
  }
  if (auto it = j->find("port"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return bad;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return bad;
    out.second = it->get<int64_t>();
  }
  return out;
}

}  // namespace qv::explain
