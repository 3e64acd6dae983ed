// /v0/blob-via: the checks before a relay, and the bypass step that lets the target server
// pass by the capture. The control lock is held only for the bypass step, so a relay never
// blocks a confirmed change or a repair while it waits for its transport or the store.
#include "base/format.h"
#include "base/log.h"
#include "core/control/control_internal.h"
#include "outbound/tunnel/kinds.h"

namespace qv::control::internal {

namespace {

constexpr size_t kBlobViaBodyLimit = size_t{4} << 20;
constexpr auto kBlobViaWork = std::chrono::seconds(40);

Response Failure(const BlobViaFailure& f) {
  return Answer(f.Status, "error", f.Code, "");
}

}  // namespace

std::optional<BlobViaFailure> Routes::bypassForBlobVia(const coreapi::BlobViaRequest& req,
                                                       const std::string& host) {
  if (!opts_.RefreshBypass) return std::nullopt;
  std::lock_guard lk(*lock_);
  if (opts_.Engine->State() == "armed") return BlobViaFailure{409, "blob_via_change_pending"};
  std::vector<std::string> links;
  for (const auto& l : opts_.BlobVia->CurrentLinks())
    if (!l.empty()) links.push_back(l);
  links.push_back(req.Link);
  if (!req.UDP.empty()) links.push_back(req.UDP);
  auto ctx = base::Context::Background();
  auto changed = opts_.RefreshBypass(ctx, links);
  if (!changed.ok()) {
    base::Logf("blob_via_failed step=bypass host=%s", host);
    return BlobViaFailure{502, "blob_via_bypass_failed"};
  }
  if (!*changed) return std::nullopt;
  base::Error err;
  if (!opts_.Mutator) {
    err = base::New("route re-capture unavailable: this Core has no live-change handler");
  } else if (auto change = opts_.Mutator->Rehijack(ctx); !change.ok()) {
    err = change.error();
  } else if (change->Apply) {
    err = change->Apply();
  }
  if (err) {
    base::Logf("blob_via_failed step=rehijack host=%s err=%v", host, err);
    return BlobViaFailure{502, "blob_via_bypass_failed"};
  }
  return std::nullopt;
}

Response Routes::BlobVia(const Request& r) {
  Response out;
  if (!RequireOwnerOrRoot(r, &out)) return out;
  const auto relay = opts_.BlobVia;
  if (!relay) return Failure({501, "blob_via_unavailable"});
  if (r.Body.size() > kBlobViaBodyLimit) return Failure({400, "blob_via_bad_request"});
  auto req = coreapi::DecodeBlobViaRequest(r.Body);
  if (!req.ok() || !coreapi::ValidBlobViaRequest(*req)) return Failure({400, "blob_via_bad_request"});
  if (!relay->TryBusy()) return Failure({409, "blob_via_busy"});
  struct releaseOnReturn {
    BlobViaRelay* relay;
    ~releaseOnReturn() { relay->ReleaseBusy(); }
  } release{relay.get()};

  auto host = tunnel::ServerHost(req->Link);
  const std::string hostText = host.ok() ? *host : "";
  if (auto failed = bypassForBlobVia(*req, hostText)) return Failure(*failed);

  // The control connection does not end a relay early; the Core's run context and the
  // relay's own time limit do.
  auto [work, cancel] = base::WithTimeout(relay->Base(), kBlobViaWork);
  auto outcome = relay->Do(work, *req);
  cancel({});
  if (auto* f = std::get_if<BlobViaFailure>(&outcome)) return Failure(*f);
  return JSONResponse(200, coreapi::BlobViaResponseJSON(std::get<coreapi::BlobViaResponse>(outcome)));
}

}  // namespace qv::control::internal
