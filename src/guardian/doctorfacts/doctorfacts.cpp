/*
 * Turns observations into the tunnel and fleet facts of a doctor report, keeping each failure as
 * text in the fact. The tunnel fact is a chain of early returns: health, server list, link
 * address, then the probe, whose error code is folded into a short answer. The fleet fact is drawn
 * from one fleet answer or the error that replaced it.
 */
#include "guardian/doctorfacts/doctorfacts.h"

#include "core/setup/identity.h"
#include "model/linkkind/linkkind.h"

namespace qv::doctorfacts {

doctor::TunnelFact DoctorTunnelFact(const base::Context& ctx, const std::vector<std::string>& transports,
                                    const TunnelHealthFunc& healthy, const ProbeFunc& probe) {
  doctor::TunnelFact f;
  // An empty function is turned into an error result, so the check below covers both cases.
  auto h = healthy ? healthy(ctx) : base::Result<bool>(base::New("no tunnel health source"));
  if (!h.ok()) {
    f.Err = h.error().Message();
    return f;
  }
  if (*h) {
    f.Healthy = true;
    return f;
  }
  if (transports.empty()) {
    f.AnswerErr = "this check could not read the server list; run qv doctor to check the server";
    return f;
  }
  const std::string* link = nullptr;
  for (const auto& t : transports)
    if (linkkind::AnswersTCP(linkkind::Kind(t))) {
      link = &t;
      break;
    }
  if (!link) {
    f.UDPOnly = true;
    return f;
  }
  auto host = setup::FindLinkHost(*link);
  int port = setup::LinkPort(*link);
  if (!host || host->empty() || port == 0) {
    f.AnswerErr = "could not read the server address from the link";
    return f;
  }
  // Set before the probe, so a failed probe still names the server. The brackets are for display;
  // the probe gets the bare host.
  f.Server = (host->find(':') != std::string::npos ? "[" + *host + "]" : *host) + ":" + std::to_string(port);
  if (!probe) {
    f.AnswerErr = "this check does not dial the server";
    return f;
  }
  auto r = probe(ctx, *host, port);
  if (!r.ok()) {
    f.AnswerErr = r.error().Message();
    return f;
  }
  const std::string& code = r->ErrorCode;
  // Reachable is tested first, so a code left beside a successful dial is ignored.
  if (r->Reachable)
    f.Answer = "answered";
  else if (code == "dns")
    f.Answer = "dns";
  else if (code == "refused" || code == "timeout")
    f.Answer = "no_answer";
  else if (code == "no_route" || code == "network_unreachable")
    f.Answer = "local";
  else
    f.Answer = "unknown";
  return f;
}

std::optional<doctor::FleetFact> DoctorFleetFact(const base::Error& err,
                                                 const guardianapi::FleetResponse& answer) {
  if (err) return doctor::FleetFact{.Err = err.Message()};
  if (!answer.Initialized && answer.MemberOf.empty()) return std::nullopt;
  doctor::FleetFact f;
  f.MemberOf = answer.MemberOf;
  f.LastCode = answer.LastCode;
  f.Admin = answer.Initialized;
  f.Servers = static_cast<int>(answer.Servers.size());
  for (const auto& s : answer.Servers)
    if (s.Pending) f.Pending.push_back({s.Name, s.SSH, s.PendingCode});
  return f;
}

}  // namespace qv::doctorfacts
