/*
 * Answers requests to list or change the routing rules in a configuration file, by pattern or by
 * preset group. ServeRules checks the caller, the config path and the method, decodes the body and
 * edits the file under the shared ConfigEdit lock. With the lock released it asks the Core to
 * reload and answers through RuleList, which reads the saved state from disk again. Which app
 * added a rule is kept in a separate origins file; failures there are logged and do not fail the
 * request.
 */
#include "guardian/localapi/rules_route.h"

#include <map>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/coreapi/coreapi.h"
#include "core/coreapi/unix_http.h"
#include "core/setup/rules.h"
#include "diag/rulereviewsrc/rulereviewsrc.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/localapi/decode.h"
#include "guardian/localapi/localapi.h"
#include "model/config/config.h"
#include "model/fleetfile/fleetfile.h"
#include "model/policy/policy.h"
#include "model/preset/preset.h"
#include "model/rulereview/rulereview.h"
#include "outbound/embedded/embedded.h"
#include "platform/paths/paths.h"

namespace qv::localapi {

using base::Error;
using base::Json;

namespace {

constexpr size_t kRulesLimit = 4096;

// The change request; every field optional, others ignored.
struct RulesRequest {
  // Which fields count depends on the action: add and remove use pattern and patterns, edit uses
  // the add and remove lists, and the group actions use group. The app is what gets recorded as
  // the origin of an added rule.
  std::string action, kind, pattern;
  std::vector<std::string> patterns, add, remove;
  std::string group;
  bool force = false;
  std::string app;
};

// Reads the first JSON value and ignores what follows it, so {"action":"add"} x decodes like
// {"action":"add"}. A field that is absent or null keeps its default, and one of the wrong type
// refuses the whole request. Bodies over 4096 bytes are refused before parsing.
base::Result<RulesRequest> DecodeRulesRequest(std::string_view body) {
  if (body.size() > kRulesLimit) return BodyTooLarge();
  auto end = guardianapi::FirstValueEnd(body);
  if (!end) return base::New("unexpected end of JSON input");
  auto j = base::ParseJson(body.substr(0, *end));
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("rules request is not an object");
  RulesRequest r;
  auto text = [&](const char* k, std::string& out) -> bool {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto list = [&](const char* k, std::vector<std::string>& out) -> bool {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      // Elements before the bad one are already in out, but a false result discards the whole
      // request, so the partial list is not used.
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  bool ok = text("action", r.action) && text("kind", r.kind) && text("pattern", r.pattern) &&
            list("patterns", r.patterns) && list("add", r.add) && list("remove", r.remove) &&
            text("group", r.group) && text("app", r.app);
  if (auto it = j->find("force"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean())
      ok = false;
    else
      r.force = it->get<bool>();
  }
  if (!ok) return base::New("rules request does not fit");
  return r;
}

Response Code(int status, const std::string& code) {
  nlohmann::ordered_json j;
  j["code"] = code;
  return JSONAnswer(status, j);
}

std::string Joined(const std::vector<std::string>& v) {
  return base::Join(v, ",");
}

// ---- fleet membership, the least the list needs ----

struct Membership {
  bool member = false;
  std::string admin;
};

// A state that cannot be loaded comes back as an error, distinct from member = false, so that
// RuleList can log the first and stay silent on the second.
base::Result<Membership> MemberSharing(const std::string& config_path) {
  auto loaded = fleetstate::LoadMemberState(fleetstate::MemberStatePath(config_path));
  if (!loaded.ok()) return loaded.error();
  Membership m;
  m.member = loaded->IsMember;
  m.admin = loaded->State.Admin;
  return m;
}

// ---- rule origins ----

std::map<std::string, std::string> LoadRuleOrigins(const std::string& path) {
  // Problems with this file give an empty map, since origins are an extra to the list. A missing
  // file is normal and is not logged; other read failures and bad content are.
  std::map<std::string, std::string> out;
  auto bytes = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!bytes.ok()) {
    if (!base::Is(bytes.error(), base::ErrNotExist))
      base::Logf("guardian_rule_origins_read_failed err=%v", bytes.error());
    return out;
  }
  auto j = base::ParseJson(*bytes);
  if (!j.ok() || !j->is_object()) {
    base::Logf("guardian_rule_origins_unreadable err=%v",
               j.ok() ? base::New("rule origins are not a JSON object") : j.error());
    return out;
  }
  for (auto it = j->begin(); it != j->end(); ++it) {
    // One value that is not text drops the whole map, including the entries already copied.
    if (!it.value().is_string()) {
      base::Logf("guardian_rule_origins_unreadable err=%v", base::Errorf("origin %q is not text", it.key()));
      return {};
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

void SaveRuleOrigins(const std::string& path, const std::map<std::string, std::string>& origins) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : origins) j[k] = v;
  // The replace handler matters: by default dump throws on text that is not valid UTF-8, and an
  // app name or pattern may contain such bytes. A failed write is logged and the rule change still
  // stands.
  if (auto err =
          base::WriteFileAtomic(path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600))
    base::Logf("guardian_rule_origins_write_failed err=%v", err);
}

// Keys an origin by kind and canonical pattern, for instance direct|example.com, so that different
// spellings of one rule meet in one entry. A pattern that does not validate has no key and
// therefore no origin.
std::optional<std::string> OriginKey(const std::string& kind, const std::string& pattern) {
  auto canonical = setup::ValidateRulePattern(pattern);
  if (!canonical.ok()) return std::nullopt;
  return kind + "|" + *canonical;
}

// Records for the add action only. Removing a rule leaves its entry in the file, but RuleList
// shows just the entries whose rules are in the lists. The file is read, changed and written back,
// so the caller must hold the ConfigEdit lock.
void RecordRuleOrigin(const std::string& path, const std::string& action, const std::string& kind,
                      const std::string& pattern, const std::string& app) {
  if (path.empty() || action != "add") return;
  auto key = OriginKey(kind, pattern);
  if (!key) return;
  auto [name, usable] = CleanRuleOriginApp(app);
  if (!usable) return;
  auto origins = LoadRuleOrigins(path);
  // The lookup inserts an empty text for a new key. A usable name is not empty, so a new key is
  // always written, and the file is left alone when the name is the same.
  if (origins[*key] == name) return;
  origins[*key] = name;
  SaveRuleOrigins(path, origins);
}

// ---- the list ----

namespace {

// The review's sentences name files (the Core's china list, the config): as Windows names them.
void showWindowsPaths(nlohmann::ordered_json& v) {
  if (v.is_string())
    v = platform::WindowsPathsIn(v.get<std::string>());
  else if (v.is_structured())
    for (auto& e : v) showWindowsPaths(e);
}

}  // namespace

// Only a failure to list the rules ends in 500. The other parts (groups, global, review, origins,
// shared rules) come from their own sources, and what cannot be read is left out. An empty changed
// marks a plain read, and the field is then omitted.
Response RuleList(const RulesRoute& route, bool requires_restart, std::optional<bool> changed) {
  auto lists = setup::ListRules(route.ConfigPath);
  if (!lists.ok()) {
    base::Logf("guardian_rules_read_failed path=%s err=%s", platform::WindowsPathOf(route.ConfigPath),
               platform::WindowsPathsIn(lists.error().Message()));
    return Code(500, "rules_read_failed");
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!lists->Direct.empty()) j["direct"] = lists->Direct;
  if (!lists->Proxy.empty()) j["proxy"] = lists->Proxy;

  auto classified = preset::Classify(lists->Direct);
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& p : preset::All()) {
    auto norm = [](const std::string& s) { return base::ToLower(base::TrimSpace(s)); };
    int installed = 0, stale = 0;
    // Counts the group's rules found in the file: those in the preset's Direct list, ignoring case
    // and outer spaces, are installed, and the rest are stale.
    for (const auto& rule : classified.Groups[p.Name]) {
      bool current =
          std::any_of(p.Direct.begin(), p.Direct.end(), [&](const auto& d) { return norm(d) == norm(rule); });
      current ? ++installed : ++stale;
    }
    int total = static_cast<int>(p.Direct.size());
    // A stale rule makes the group partial whatever else is installed. Without one, and with a
    // total of 5: 0 installed is off, 3 is partial and 5 is on.
    std::string state = stale > 0                        ? "partial"
                        : (total == 0 || installed == 0) ? "off"
                        : installed >= total             ? "on"
                                                         : "partial";
    nlohmann::ordered_json g;
    g["name"] = p.Name;
    g["title"] = p.Title;
    if (!p.Summary.empty()) g["summary"] = p.Summary;
    g["state"] = state;
    g["installed"] = installed;
    g["total"] = total;
    if (auto all = p.AllDomains(); !all.empty()) g["domains"] = all;
    groups.push_back(std::move(g));
  }
  if (!groups.empty()) j["groups"] = groups;
  if (!classified.Custom.empty()) j["custom"] = classified.Custom;
  if (!route.ConfigPath.empty()) j["config_path"] = platform::WindowsPathOf(route.ConfigPath);

  std::optional<config::Config> cfg;
  if (auto bytes = base::ReadFileAtMost(route.ConfigPath, yamldoc::kMaxBytes); bytes.ok())
    if (auto parsed = config::Parse(*bytes); parsed.ok()) cfg = std::move(*parsed);
  // Known either way once the config reads, so a page can tell smart routing from unknown.
  if (cfg) j["global"] = cfg->Global;
  if (auto review = ReviewRulesAt(route.ConfigPath, route.CoreStatus)) {
    nlohmann::ordered_json shown = *review;
    showWindowsPaths(shown);
    j["review"] = std::move(shown);
  }
  j["requires_restart"] = requires_restart;
  if (changed) j["changed"] = *changed;

  if (!route.OriginsPath.empty()) {
    auto origins = LoadRuleOrigins(route.OriginsPath);
    nlohmann::json published = nlohmann::json::object();
    auto publish = [&](const std::string& kind, const std::vector<std::string>& patterns) {
      for (const auto& p : patterns)
        if (auto key = OriginKey(kind, p))
          if (auto it = origins.find(*key); it != origins.end()) published[*key] = it->second;
    };
    publish("direct", lists->Direct);
    publish("proxy", lists->Proxy);
    if (!published.empty()) j["origins"] = published;
  }

  // An unreadable membership state costs the answer its shared rules and a log line, no more. The
  // shared lists stay apart from direct and proxy, because they do not come from the rules in this
  // config.
  auto member = MemberSharing(route.ConfigPath);
  if (!member.ok()) {
    base::Logf("guardian_rules_member_state_unreadable err=%v", member.error());
  } else if (member->member) {
    std::vector<std::string> direct, proxy;
    for (const auto& r : fleetfile::LoadSharedRules(route.ConfigPath)) {
      direct.insert(direct.end(), r.Direct.begin(), r.Direct.end());
      proxy.insert(proxy.end(), r.Proxy.begin(), r.Proxy.end());
    }
    if (!direct.empty()) j["shared_direct"] = direct;
    if (!proxy.empty()) j["shared_proxy"] = proxy;
    if (!member->admin.empty()) j["shared_from"] = member->admin;
  }
  return JSONAnswer(200, j);
}

// The editor's refusals as the route's codes; nothing for any other error.
std::optional<Response> RuleRefusal(const Error& err) {
  // The typed error is tried first because it names both rules, which the answer passes on. The
  // plain error below gives the same code without them. Conflicts with existing policy are 409, a
  // malformed pattern is 400.
  if (auto* c = base::As<policy::CoveredError>(err)) {
    nlohmann::ordered_json j;
    j["code"] = "rules_covered_by_proxy";
    j["rule"] = c->Rule;
    j["blocked_by"] = c->Covering;
    return JSONAnswer(409, j);
  }
  if (base::Is(err, policy::ErrRuleCovered)) return Code(409, "rules_covered_by_proxy");
  if (base::Is(err, policy::ErrRiskyDirectRule)) return Code(409, "rules_risky_direct");
  if (base::Is(err, policy::ErrInvalidRulePattern)) return Code(400, "rules_invalid_pattern");
  return std::nullopt;
}

// Takes the code back out of the finished answer, so the log line names the same code the client
// receives.
std::string RefusalCode(const Response& r) {
  auto j = base::ParseJson(r.Body);
  return j.ok() ? j->value("code", "") : "";
}

}  // namespace

// Returns the trimmed name and whether it may be recorded. Blank names, control characters (below
// 0x20, and 0x7f to 0x9f) and names over 64 characters are not usable. The limit counts code
// points, not bytes: 64 letters of three bytes each, 192 bytes, still pass.
std::pair<std::string, bool> CleanRuleOriginApp(const std::string& app) {
  std::string name(base::TrimSpace(app));
  if (name.empty()) return {name, false};
  size_t count = 0;
  for (size_t i = 0; i < name.size();) {
    auto [cp, n] = base::DecodeRune(name, i);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return {name, false};
    ++count;
    // Advances by at least one byte, so a decoder result of length 0 cannot keep the loop on the
    // same spot.
    i += n ? n : 1;
  }
  return {name, count <= 64};
}

// The context limits the call to 3 seconds, so a Core that hangs cannot hold the rules request for
// long. An empty error means success, and every status other than 200 is a failure.
base::Error ReloadCoreRulesAt(const std::string& socket_path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto r = coreapi::internal::UnixHttp(ctx, socket_path, "POST", "/v0/reload", "application/json", "",
                                       std::chrono::seconds(1), std::chrono::seconds(3));
  cancel({});
  if (!r.ok()) return r.error();
  if (r->Status != 200) return base::Errorf("core reload answered %d", r->Status);
  return {};
}

// Gives no report when the config cannot be read or parsed, and RuleList then omits the review.
// Without a status source from the caller, the counters come from the Core on its default socket.
std::optional<rulereview::Report> ReviewRulesAt(const std::string& configPath,
                                                const rulereviewsrc::StatusSource& source) {
  auto bytes = base::ReadFile(configPath);
  if (!bytes.ok()) return std::nullopt;
  auto cfg = config::Parse(*bytes);
  if (!cfg.ok()) return std::nullopt;
  rulereviewsrc::StatusSource counters = source;
  if (!counters)
    counters = [] {
      return coreapi::FetchStatusReportContext(base::Context::Background(), coreapi::DefaultSocketPath());
    };
  return rulereview::Review(rulereviewsrc::Assemble(*cfg, embedded::ChinaDomainList(), counters));
}

// The checks run caller, config path, method, so a stranger learns neither whether a config is set
// nor which methods exist. route.ConfigEdit must point to a mutex, as a POST with a readable body
// locks it unconditionally.
Response ServeRules(Request& r, const RulesRoute& route) {
  if (!AuthorizeOwnerPeer(r, route.OwnerUID)) {
    nlohmann::ordered_json j;
    j["error"] = "rules require owner or root peer";
    return JSONAnswer(403, j);
  }
  if (base::TrimSpace(route.ConfigPath).empty()) {
    nlohmann::ordered_json j;
    j["error"] = "rules unavailable: no config path";
    return JSONAnswer(501, j);
  }
  // Without a reload hook a running Core cannot be told of changes, so the list then says that a
  // restart is required.
  if (r.Method == "GET") return RuleList(route, !route.Reload, std::nullopt);
  if (r.Method != "POST") {
    nlohmann::ordered_json j;
    j["error"] = "method not allowed";
    return JSONAnswer(405, j);
  }

  auto req = DecodeRulesRequest(r.Body);
  if (!req.ok()) return Code(400, "rules_bad_request");
  std::vector<std::string> patterns;
  if (!base::TrimSpace(req->pattern).empty()) patterns.push_back(req->pattern);
  patterns.insert(patterns.end(), req->patterns.begin(), req->patterns.end());
  auto [uid, got] = PeerUIDFrom(r);
  // Written before the action is checked, so requests that are refused further down leave a trace
  // as well.
  base::Logf("guardian_rules_change_requested action=%s kind=%s patterns=%q uid=%d", LogWord(req->action),
             LogWord(req->kind), Joined(patterns), got ? uid : 0);

  bool changed = false;
  Error failed;
  const std::string& action = req->action;
  {
    // Held over the edit and the origin record, so that two requests cannot overwrite each other's
    // change. It is released before the reload and the final list, which may wait on the Core.
    std::lock_guard lock(*route.ConfigEdit);
    if (action == "add" || action == "remove" || action == "edit") {
      std::vector<std::string> add, remove;
      if (action == "add") add = patterns;
      if (action == "remove") remove = patterns;
      if (action == "edit") {
        add = req->add;
        remove = req->remove;
        // For an edit, patterns is rebuilt from both lists so that the log lines show what was
        // changed. The request's own pattern and patterns are ignored for this action.
        patterns = add;
        patterns.insert(patterns.end(), remove.begin(), remove.end());
      }
      if ((add.empty() && remove.empty()) || (req->kind != "direct" && req->kind != "proxy"))
        return Code(400, "rules_bad_request");
      auto res = setup::EditRules(route.ConfigPath, req->kind, add, remove, req->force);
      if (res.Error) {
        // A refusal by policy goes back to the client with its code. Any other error is kept in
        // failed and ends in the 500 below, shared with the group actions.
        if (auto refusal = RuleRefusal(res.Error)) {
          base::Logf("guardian_rule_change_refused code=%s action=%s kind=%s patterns=%q err=%v",
                     RefusalCode(*refusal), action, req->kind, Joined(patterns), res.Error);
          return *refusal;
        }
        failed = res.Error;
      }
      changed = res.Changed;
    } else if (action == "enable_group" || action == "disable_group") {
      auto all = preset::All();
      auto it =
          std::find_if(all.begin(), all.end(), [&](const preset::Preset& p) { return p.Name == req->group; });
      if (it == all.end()) return Code(400, "rules_unknown_group");
      // The two directions use different lists: enabling writes the preset's Direct entries,
      // disabling removes everything AllDomains names.
      failed = action == "enable_group"
                   ? setup::ApplyGroup(route.ConfigPath, "direct", it->Direct, true)
                   : setup::ApplyGroup(route.ConfigPath, "direct", it->AllDomains(), false);
      // ApplyGroup reports an error but not whether anything differed, so a group action that
      // succeeds counts as a change and leads to a reload.
      changed = true;
    } else {
      return Code(400, "rules_unknown_action");
    }
    if (failed) {
      base::Logf("guardian_rules_change_failed action=%s kind=%s err=%v", action, LogWord(req->kind), failed);
      return Code(500, "rules_change_failed");
    }
    base::Logf("guardian_rules_change_ok action=%s kind=%s patterns=%q changed=%v", action,
               LogWord(req->kind), Joined(patterns), changed);
    if (changed && action != "edit")
      for (const auto& p : patterns) RecordRuleOrigin(route.OriginsPath, action, req->kind, p, req->app);
  }
  // Nothing changed, so neither the fleet hook nor the Core is called.
  if (!changed) return RuleList(route, !route.Reload, false);
  if (route.FleetIssueSoon) route.FleetIssueSoon();
  bool requires_restart = true;
  if (route.Reload) {
    // A failed reload does not fail the request, because the rules are already saved. The answer
    // then keeps requires_restart true, which tells the client that the Core has yet to take them
    // up.
    if (Error err = route.Reload()) {
      base::Logf("guardian_rules_reload_failed err=%v", err);
    } else {
      base::Logf("guardian_rules_reloaded action=%s kind=%s", action, LogWord(req->kind));
      requires_restart = false;
    }
  }
  return RuleList(route, requires_restart, true);
}

}  // namespace qv::localapi
