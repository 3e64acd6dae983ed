#include "guardian/policypush/policysync_push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "fleet/policysync/policysync.h"
#include "model/config/config.h"
#include "platform/paths/paths.h"

namespace qv::policypush {

using base::Error;

std::string DefaultStatePath() {
  return platform::StateDir() + "/policy-sync.json";
}

std::string PolicyDigest(bool global, const std::vector<std::string>& direct,
                         const std::vector<std::string>& proxy) {
  base::Json j = base::Json::object();
  j["Global"] = global;
  j["Direct"] = base::Json::array();
  for (const auto& d : direct) j["Direct"].push_back(d);
  j["Proxy"] = base::Json::array();
  for (const auto& p : proxy) j["Proxy"].push_back(p);
  return base::HexEncode(base::SHA256(base::DumpHTMLSafe(j)));
}

namespace {

// Whether the Core runs the configured server now: its transport digest names the pair
// (the UDP link as the Core takes it, by the UDP mode), else the host it reports is the
// server link's host.
bool coreRunsConfigured(const config::Config& cfg, const coreapi::RuntimeState& rt) {
  const std::string udp = cfg.UDP.Mode == "proxy" ? cfg.UDP.Transport : "";
  if (!rt.TransportDigest.empty())
    return fleetblob::MatchesPrimaryTransport(cfg.Server, udp, rt.TransportDigest);
  auto host = setup::FindLinkHost(cfg.Server);
  if (!host) return false;
  std::string h(base::TrimSpace(*host));
  return !h.empty() && base::EqualFold(h, base::TrimSpace(rt.ServerHost));
}

}  // namespace

std::map<std::string, std::string> PolicyPusher::loadState() const {
  std::map<std::string, std::string> out;
  auto bytes = base::ReadFile(StatePath);
  if (!bytes.ok()) return out;
  auto j = base::ParseJson(*bytes);
  if (!j.ok() || !j->is_object()) return out;
  auto it = j->find("pushed");
  if (it == j->end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e)
    if (e->is_string()) out[e.key()] = e->get<std::string>();
  return out;
}

void PolicyPusher::saveState(const std::map<std::string, std::string>& pushed) const {
  base::Json j = base::Json::object();
  j["pushed"] = base::Json::object();
  for (const auto& [id, digest] : pushed) j["pushed"][id] = digest;
  const std::string text = base::DumpHTMLSafe(j);
  // In place: a torn file reads as empty, which only costs one push again.
  int fd = ::open(StatePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

Error PolicyPusher::failed(const Error& e) {
  const int n = ++failures_;
  int64_t wait = 60;
  for (int i = 1; i < n && wait < 3600; ++i) wait *= 2;
  if (wait > 3600) wait = 3600;
  retryAt_ = Now() + std::chrono::seconds(wait);
  if (e.Message() == lastErr_) return {};
  lastErr_ = e.Message();
  return e;
}

Error PolicyPusher::PushIfChanged(const base::Context& ctx) {
  // 1-2.
  if (!Protected || !Protected()) {
    wasProtected_ = false;
    return {};
  }
  if (!wasProtected_) {
    wasProtected_ = true;
    lastMod_ = 0;
    retryAt_ = base::ZeroTime();
  }
  // 3.
  const base::Time now = Now();
  if (!base::IsZero(retryAt_) && now < retryAt_) return {};
  // 4-5.
  struct stat st;
  if (::stat(ConfigPath.c_str(), &st) != 0) return {};
  const int64_t mod = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  if (lastMod_ != 0 && lastMod_ == mod) return {};
  auto bytes = base::ReadFile(ConfigPath);
  if (!bytes.ok()) return bytes.error();
  auto cfg = config::Parse(*bytes);
  if (!cfg.ok()) return {};
  // 6-7.
  auto d = policysync::Derive(cfg->Server);
  if (!d.ok()) return {};
  std::vector<std::string> direct, proxy;
  for (const auto& r : cfg->Rules) {
    direct.insert(direct.end(), r.Direct.begin(), r.Direct.end());
    proxy.insert(proxy.end(), r.Proxy.begin(), r.Proxy.end());
  }
  const std::string digest = PolicyDigest(cfg->Global, direct, proxy);
  // 8.
  auto pushed = loadState();
  if (auto it = pushed.find(d->BlobID); it != pushed.end() && it->second == digest) {
    lastMod_ = mod;
    return {};
  }
  // The put lands on the server the Core runs now: only when that is the configured one.
  if (!Runtime) return {};
  auto rt = Runtime(ctx);
  if (!rt.ok() || !coreRunsConfigured(*cfg, *rt)) return {};
  // 9-10.
  const int64_t version = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto blob =
      policysync::Seal(d->BlobID, d->Key, version, base::FormatRFC3339(now), cfg->Global, direct, proxy);
  if (!blob.ok()) return blob.error();
  if (Error e = fleetblob::PutBlob(ctx, *Dial, d->BlobID, *blob, Store)) return failed(e);
  // 11.
  failures_ = 0;
  retryAt_ = base::ZeroTime();
  lastErr_.clear();
  pushed[d->BlobID] = digest;
  saveState(pushed);
  lastMod_ = mod;
  base::Logf("guardian_policy_sync_pushed blob=%s… version=%d direct=%d proxy=%d", d->BlobID.substr(0, 8),
             version, direct.size(), proxy.size());
  return {};
}

void PolicyPusher::Run(const base::Context& ctx) {
  do {
    if (Error e = PushIfChanged(ctx)) base::Logf("guardian_policy_sync_failed err=%v", e);
  } while (ctx.WaitFor(Tick));
}

}  // namespace qv::policypush
