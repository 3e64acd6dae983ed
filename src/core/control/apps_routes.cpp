// The per-app traffic report. It takes no control lock: the buffer has its own.
#include "base/url.h"
#include "core/appattr/appattr.h"
#include "core/apptraffic/apptraffic.h"
#include "core/control/control_internal.h"

namespace qv::control::internal {

Response Routes::Apps(const Request& r) {
  if (!opts_.AppTraffic) return Answer(501, "error", "app attribution unavailable", "");
  // Malformed pairs are skipped, as the rest of the query is read.
  base::Values q;
  if (auto u = base::ParseURL("http://local/?" + r.Query); u.ok()) q = u->Query();
  const std::string window = q.Get("window");
  if (!window.empty() && window != "long") return Answer(400, "error", "window must be empty or long", "");
  const base::Duration w = window == "long" ? apptraffic::kLongWindow : apptraffic::kShortWindow;
  if (q.Get("subscribe") == "1") opts_.AppTraffic->SubscribeWindow(w);
  auto snap = opts_.AppTraffic->SnapshotWindow(w);
  appattr::AppTrafficResponse resp;
  resp.Subscribed = snap.Subscribed;
  resp.Report = std::move(snap.Report);
  if (snap.Err) resp.Error = snap.Err.Message();
  resp.WindowSeconds = std::chrono::duration_cast<std::chrono::seconds>(w).count();
  return JSONResponse(200, appattr::AppTrafficResponseJSON(resp));
}

}  // namespace qv::control::internal
