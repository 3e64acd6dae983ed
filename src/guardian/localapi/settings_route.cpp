/*
 * Answers reads and changes of the settings. ServeSettings checks the caller, then that a config
 * path is wired, then the method. An accepted POST is decoded, applied with ConfigEdit held, and
 * answered by Answer with the settings read back from disk. The Core restart comes after the lock
 * is released, so a slow restart does not hold up other edits.
 */
#include "guardian/localapi/settings_route.h"

#include <map>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/localsettings/localsettings.h"
#include "core/setup/egress.h"
#include "core/setup/transports.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/decode.h"
#include "guardian/localapi/localapi.h"

namespace qv::localapi {

namespace api = guardianapi;
using base::Error;

namespace {

// The most bytes of a POST body the decoder is given; a longer body is expected to end in
// settings_bad_request.
constexpr size_t kSettingsLimit = 4096;

Response Codes(int status, std::map<std::string, std::string> m) {
  return JSONAnswer(status, base::Json(m));
}

// The settings as they stand; on failure the refusal to answer.
base::Result<api::Settings> ReadSettings(const SettingsRoute& route) {
  api::Settings s;
  auto mode = setup::UDPMode(route.ConfigPath);
  if (!mode.ok()) {
    base::Logf("guardian_settings_read_failed path=%s err=%v", route.ConfigPath, mode.error());
    return mode.error();
  }
  s.UDPMode = *mode;
  auto egresses = setup::ListEgresses(route.ConfigPath);
  if (!egresses.ok()) {
    base::Logf("guardian_settings_read_failed path=%s err=%v", route.ConfigPath, egresses.error());
    return egresses.error();
  }
  // Set to an empty list first, so that a config without egresses is answered as [] and the field
  // is still there.
  s.Egresses = std::vector<api::Egress>{};
  for (const auto& e : *egresses) s.Egresses->push_back(api::Egress{e.Name, e.Socks5, e.CIDR});
  auto local = localsettings::Load(route.SettingsPath);
  if (!local.ok()) {
    base::Logf("guardian_settings_local_read_failed err=%v", local.error());
    // A settings.json that cannot be loaded does not fail the whole answer: automatic updates are
    // shown as off. A config.yaml that cannot be read does fail it, with a 500.
    s.AutoUpdate = false;
  } else {
    s.AutoUpdate = local->AutoUpdateOn();
  }
  return s;
}

// Reads the files again after a change, so the reply shows what is stored and not what was asked
// for. A GET passes nullopt and an empty string, and its reply then carries neither field.
Response Answer(const SettingsRoute& route, std::optional<bool> changed, const std::string& applied) {
  auto s = ReadSettings(route);
  if (!s.ok()) return Codes(500, {{"code", "settings_read_failed"}});
  s->Changed = changed;
  s->Applied = applied;
  return JSONText(200, api::Marshal(*s));
}

}  // namespace

// A POST dereferences route.ConfigEdit, so it must be set; Controller may be null.
Response ServeSettings(Request& r, const SettingsRoute& route) {
  if (!AuthorizeOwnerPeer(r, route.OwnerUID))
    return Codes(403, {{"error", "settings require owner or root peer"}});
  if (base::TrimSpace(route.ConfigPath).empty())
    return Codes(501, {{"error", "settings unavailable: no config path"}});
  if (r.Method == "GET") return Answer(route, std::nullopt, "");
  if (r.Method != "POST") return Codes(405, {{"error", "method not allowed"}});

  auto change = DecodeLenient<api::SettingsChange>(r.Body, kSettingsLimit);
  if (!change.ok()) return Codes(400, {{"code", "settings_bad_request"}});
  const auto& c = *change;
  auto [uid, got] = PeerUIDFrom(r);
  base::Logf("guardian_settings_change_requested action=%s udp_mode=%q name=%q socks5=%q cidr=%q uid=%d",
             LogWord(c.Action), c.UDPMode, c.Name, c.SOCKS5, c.CIDR, got ? uid : 0);

  // Handled apart because it touches settings.json alone: being the owner is not enough here, and
  // no restart follows.
  if (c.Action == "set_auto_update") {
    if (!(got && uid == kRootUID)) return Codes(403, {{"error", "auto update requires root peer"}});
    // The field is optional, so leaving it out is refused and not taken as false.
    if (!c.AutoUpdate) return Codes(400, {{"code", "settings_bad_request"}});
    bool before = true;
    Error err;
    {
      std::lock_guard lock(*route.ConfigEdit);
      err = localsettings::Update(route.SettingsPath, [&](localsettings::Settings& s) {
        // Taken inside the update, so that changed compares with the very value being replaced: on
        // before and true asked for gives changed=false.
        before = s.AutoUpdateOn();
        s.AutoUpdate = *c.AutoUpdate;
      });
    }
    if (err) {
      base::Logf("guardian_settings_change_failed action=%s err=%v", c.Action, err);
      return Codes(500, {{"code", "settings_change_failed"}});
    }
    bool changed = before != *c.AutoUpdate;
    base::Logf("guardian_settings_change_ok action=%s auto_update=%v changed=%v", c.Action, *c.AutoUpdate,
               changed);
    return Answer(route, changed, "saved");
  }

  bool changed = false;
  {
    // The lock spans both reads and the edit between them, so a difference between before and
    // after comes from this edit and not from another holder of the lock.
    std::lock_guard lock(*route.ConfigEdit);
    // Read before the action is looked at, so a missing config.yaml is answered with
    // settings_change_failed even when the action is unknown.
    auto before = base::ReadFileAtMost(route.ConfigPath, yamldoc::kMaxBytes);
    if (!before.ok()) {
      base::Logf("guardian_settings_change_failed action=%s err=%v", LogWord(c.Action), before.error());
      return Codes(500, {{"code", "settings_change_failed"}});
    }
    Error refused;
    if (c.Action == "egress_add") {
      refused = setup::AddEgress(route.ConfigPath, c.Name, c.SOCKS5);
    } else if (c.Action == "egress_route") {
      refused = setup::RouteViaEgress(route.ConfigPath, c.Name, c.CIDR);
    } else if (c.Action == "egress_remove") {
      refused = setup::RemoveEgress(route.ConfigPath, c.Name);
    } else if (c.Action == "set_udp_mode") {
      refused = setup::SetUDPMode(route.ConfigPath, c.UDPMode).second;
    } else {
      return Codes(400, {{"code", "settings_unknown_action"}});
    }
    if (refused) {
      base::Logf("guardian_settings_change_refused action=%s err=%v", c.Action, refused);
      return Codes(400, {{"code", "settings_invalid"}, {"error", refused.Message()}});
    }
    auto after = base::ReadFileAtMost(route.ConfigPath, yamldoc::kMaxBytes);
    // A failed second read counts as a change, so that the restart is not skipped for an edit that
    // may have been written.
    changed = !after.ok() || *after != *before;
  }

  std::string applied = "next_start";
  if (changed && route.Controller) {
    // The restart gets 60 seconds of its own, not tied to the request. If it fails, the edit stays
    // in config.yaml and the answer is a 500.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto how = route.Controller->RestartCoreForSettings(ctx);
    cancel({});
    if (!how.ok()) {
      base::Logf("guardian_settings_restart_failed action=%s err=%v", c.Action, how.error());
      return Codes(500, {{"code", "settings_restart_failed"}});
    }
    applied = *how;
  }
  base::Logf("guardian_settings_change_ok action=%s changed=%v applied=%s", c.Action, changed, applied);
  return Answer(route, changed, applied);
}

}  // namespace qv::localapi
