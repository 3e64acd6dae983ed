// Reading and editing an existing server document. An edit that changes nothing hands the
// caller's text back untouched, so callers can tell "no change" by the bytes.
#include <unordered_set>
#include "base/format.h"
#include "base/json.h"
#include "server/srvgen/srvgen.h"
#include "server/srvgen/srvgen_internal.h"

namespace qv::srvgen {

using nlohmann::json;

base::Result<json> parseTree(const std::string& text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  return json(*parsed);
}

base::Result<json> decodeServerConfig(const std::string& text) {
  auto tree = parseTree(text);
  if (!tree.ok()) return tree.error();
  if (!tree->is_object() || !tree->contains("inbounds"))
    return base::New("not a sing-box server config (no inbounds)");
  return tree;
}

bool routeEqualsHardened(const json& route) {
  // Through text and back, as a file would be read, so numbers compare as parsed numbers.
  auto fresh = parseTree(serialise(HardenedRoute()));
  return fresh.ok() && *fresh == route;
}

std::string Listener::String() const {
  return base::Sprintf("%s/%d", Proto, Port);
}

base::Result<std::string> HardenState(const std::string& text) {
  auto doc = decodeServerConfig(text);
  if (!doc.ok()) return doc.error();
  json route = doc->contains("route") ? (*doc)["route"] : json();
  if (routeEqualsHardened(route)) return std::string("hardened");
  if (route.is_object() && route.contains("rules") && route["rules"].is_array() && !route["rules"].empty())
    return std::string("custom");
  return std::string("no_rules");
}

base::Result<HardenResult> Harden(const std::string& text) {
  auto doc = decodeServerConfig(text);
  if (!doc.ok()) return doc.error();
  json route = doc->contains("route") ? (*doc)["route"] : json();
  if (routeEqualsHardened(route)) return HardenResult{text, false};
  (*doc)["route"] = HardenedRoute();
  return HardenResult{serialise(*doc), true};
}

base::Result<std::vector<Listener>> Listeners(const std::string& text) {
  auto doc = parseTree(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::New("the server config is not a JSON object");
  std::vector<Listener> out;
  if (doc->contains("inbounds")) {
    const json& ins = (*doc)["inbounds"];
    if (!ins.is_null() && !ins.is_array()) return base::New("the server config's inbounds is not a list");
    if (ins.is_array()) {
      for (const auto& in : ins) {
        if (!in.is_object()) return base::New("an inbound of the server config is not an object");
        std::string type;
        if (in.contains("type") && !in["type"].is_null()) {
          if (!in["type"].is_string()) return base::New("an inbound's type is not text");
          type = in["type"].get<std::string>();
        }
        int64_t port = 0;
        if (in.contains("listen_port") && !in["listen_port"].is_null()) {
          const json& p = in["listen_port"];
          if (!p.is_number_integer() && !p.is_number_unsigned())
            return base::New("an inbound's listen_port is not an integer");
          port = p.get<int64_t>();
        }
        if (port == 0) continue;
        bool udp = type == "tuic" || type == "hysteria" || type == "hysteria2";
        out.push_back(Listener{udp ? "udp" : "tcp", static_cast<int>(port)});
      }
    }
  }
  if (out.empty()) return base::New("the server config has no listening inbounds");
  return out;
}

namespace {

// The first inbound object whose type is `type`, or null.
json* firstInbound(json& doc, const std::string& type) {
  if (!doc.is_object() || !doc.contains("inbounds") || !doc["inbounds"].is_array()) return nullptr;
  for (auto& in : doc["inbounds"])
    if (in.is_object() && in.contains("type") && in["type"].is_string() &&
        in["type"].get<std::string>() == type)
      return &in;
  return nullptr;
}

json usersOf(const json& inbound) {
  if (inbound.contains("users") && inbound.at("users").is_array()) return inbound.at("users");
  return json::array();
}

bool hasKey(const json& user, const char* key, const std::string& value) {
  return user.is_object() && user.contains(key) && user[key].is_string() &&
         user[key].get<std::string>() == value;
}

base::Result<json*> realityInbound(json& doc) {
  if (!doc.is_object() || !doc.contains("inbounds") || !doc["inbounds"].is_array())
    return base::New("配置缺 inbounds");
  json* in = firstInbound(doc, "vless");
  if (!in) return base::New("配置里没有 vless(reality)入站");
  return in;
}

}  // namespace

base::Result<std::string> AddRealityUser(const std::string& text, const std::string& uuid) {
  auto doc = parseTree(text);
  if (!doc.ok()) return doc.error();
  auto in = realityInbound(*doc);
  if (!in.ok()) return in.error();
  json users = usersOf(**in);
  for (const auto& u : users)
    if (hasKey(u, "uuid", uuid)) return text;
  users.push_back({{"uuid", uuid}, {"flow", "xtls-rprx-vision"}});
  (**in)["users"] = users;
  return serialise(*doc);
}

base::Result<std::string> RemoveRealityUser(const std::string& text, const std::string& uuid) {
  auto doc = parseTree(text);
  if (!doc.ok()) return doc.error();
  auto in = realityInbound(*doc);
  if (!in.ok()) return in.error();
  json kept = json::array();
  bool dropped = false;
  for (const auto& u : usersOf(**in)) {
    if (hasKey(u, "uuid", uuid))
      dropped = true;
    else
      kept.push_back(u);
  }
  if (!dropped) return base::Errorf("uuid %s 不存在", uuid);
  (**in)["users"] = kept;
  return serialise(*doc);
}

base::Result<bool> HasRealityUser(const std::string& text, const std::string& uuid) {
  auto doc = parseTree(text);
  if (!doc.ok()) return doc.error();
  auto in = realityInbound(*doc);
  if (!in.ok()) return in.error();
  for (const auto& u : usersOf(**in))
    if (hasKey(u, "uuid", uuid)) return true;
  return false;
}

base::Result<std::string> AddHysteria2User(const std::string& text, const std::string& password) {
  if (password.empty()) return base::New("hysteria2 password 为空");
  auto doc = parseTree(text);
  if (!doc.ok()) return doc.error();
  json* in = firstInbound(*doc, "hysteria2");
  if (!in) return text;
  json users = usersOf(*in);
  for (const auto& u : users)
    if (hasKey(u, "password", password)) return text;
  users.push_back({{"password", password}});
  (*in)["users"] = users;
  return serialise(*doc);
}

base::Result<std::string> RemoveHysteria2User(const std::string& text, const std::string& password) {
  auto doc = parseTree(text);
  if (!doc.ok()) return doc.error();
  json* in = firstInbound(*doc, "hysteria2");
  if (!in) return text;
  json kept = json::array();
  bool dropped = false;
  for (const auto& u : usersOf(*in)) {
    if (hasKey(u, "password", password))
      dropped = true;
    else
      kept.push_back(u);
  }
  if (!dropped) return text;
  (*in)["users"] = kept;
  return serialise(*doc);
}

base::Result<UserEditResult> ApplyUserEdits(const std::string& text, const std::vector<UserEdit>& edits) {
  auto doc = parseTree(text);
  if (!doc.ok()) return doc.error();
  auto vless = realityInbound(*doc);
  if (!vless.ok()) return vless.error();
  json* hy2 = firstInbound(*doc, "hysteria2");
  // One reading and one rendering for all of them, with the users looked up in sets: the
  // same result as the edits one by one on the text, without reading a big file per edit.
  json ids = usersOf(**vless);
  json pws = hy2 ? usersOf(*hy2) : json::array();
  std::unordered_set<std::string> haveID, havePW;
  for (const auto& u : ids)
    if (u.is_object() && u.contains("uuid") && u["uuid"].is_string())
      haveID.insert(u["uuid"].get<std::string>());
  for (const auto& u : pws)
    if (u.is_object() && u.contains("password") && u["password"].is_string())
      havePW.insert(u["password"].get<std::string>());
  auto drop = [](json& users, const char* key, const std::string& value) {
    json kept = json::array();
    for (auto& u : users)
      if (!hasKey(u, key, value)) kept.push_back(std::move(u));
    users = std::move(kept);
  };
  UserEditResult r;
  bool idsEdited = false, pwsEdited = false;
  for (const auto& e : edits) {
    bool changed = false;
    if (e.Add) {
      if (!haveID.count(e.UUID)) {
        ids.push_back({{"uuid", e.UUID}, {"flow", "xtls-rprx-vision"}});
        haveID.insert(e.UUID);
        changed = idsEdited = true;
      }
      if (!e.Password.empty() && hy2 && !havePW.count(e.Password)) {
        pws.push_back({{"password", e.Password}});
        havePW.insert(e.Password);
        changed = pwsEdited = true;
      }
    } else {
      if (haveID.erase(e.UUID)) {
        drop(ids, "uuid", e.UUID);
        changed = idsEdited = true;
      }
      if (!e.Password.empty() && hy2 && havePW.erase(e.Password)) {
        drop(pws, "password", e.Password);
        changed = pwsEdited = true;
      }
    }
    r.Changed += changed;
  }
  if (r.Changed == 0) {
    r.Text = text;
    return r;
  }
  if (idsEdited) (**vless)["users"] = std::move(ids);
  if (pwsEdited) (*hy2)["users"] = std::move(pws);
  r.Text = serialise(*doc);
  return r;
}

}  // namespace qv::srvgen
