#include "core/setup/egress.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "core/setup/setup_internal.h"
#include "model/config/config.h"

namespace qv::setup {
namespace {

using yamldoc::Kind;

bool IsSeq(const NodePtr& n) {
  return n && n->Kind == Kind::kSequence;
}

std::string NameKey(std::string_view name) {
  return base::ToLower(base::TrimSpace(name));
}

bool SameName(std::string_view a, std::string_view b) {
  return NameKey(a) == NameKey(b);
}

NodePtr Sequence(const NodePtr& root, const std::string& key) {
  NodePtr v = ValueOf(root, key);
  return IsSeq(v) ? v : nullptr;
}

bool RoutesVia(const NodePtr& entry, std::string_view name) {
  if (entry->Kind != Kind::kMapping) return false;
  std::string via(base::TrimSpace(scalarText(entry, "via")));
  return !via.empty() && SameName(via, name);
}

}  // namespace

bool egressExists(const NodePtr& root, const std::string& name) {
  NodePtr list = Sequence(root, "egress");
  if (!list) return false;
  return std::any_of(list->Content.begin(), list->Content.end(),
                     [&](const NodePtr& item) { return SameName(scalarText(item, "name"), name); });
}

base::Result<std::vector<EgressEntry>> ListEgresses(const std::string& configPath) {
  auto loaded = loadConfigRoot(configPath);
  if (!loaded.ok()) return loaded.error();
  const NodePtr& root = loaded->Root;
  // A name that stands twice (a file the model refuses) is listed once, at its first place,
  // with the later item's address.
  std::vector<std::string> order;
  std::map<std::string, EgressEntry> filed;
  if (NodePtr list = Sequence(root, "egress")) {
    for (const auto& item : list->Content) {
      std::string name = scalarText(item, "name");
      std::string key = NameKey(name);
      if (key.empty()) continue;
      if (!filed.count(key)) order.push_back(key);
      filed[key] = EgressEntry{name, scalarText(item, "socks5"), {}};
    }
  }
  if (NodePtr rules = Sequence(root, "rules")) {
    for (const auto& entry : rules->Content) {
      if (entry->Kind != Kind::kMapping) continue;
      auto it = filed.find(NameKey(scalarText(entry, "via")));
      if (it == filed.end() || it->first.empty()) continue;
      NodePtr cidr = ValueOf(entry, "cidr");
      if (!IsSeq(cidr)) continue;
      for (const auto& item : cidr->Content) {
        std::string t(base::TrimSpace(item->Kind == Kind::kScalar ? item->Value : std::string()));
        if (!t.empty()) it->second.CIDR.push_back(t);
      }
    }
  }
  std::vector<EgressEntry> out;
  for (const auto& key : order) out.push_back(filed[key]);
  return out;
}

base::Error AddEgress(const std::string& configPath, const std::string& name, const std::string& socks5) {
  if (auto err = config::Egress{name, socks5}.Validate()) return err;
  auto loaded = loadConfigRoot(configPath);
  if (!loaded.ok()) return loaded.error();
  NodePtr list = FindOrCreateSequence(loaded->Root, "egress");
  std::string addr(base::TrimSpace(socks5));
  auto it = std::find_if(list->Content.begin(), list->Content.end(), [&](const NodePtr& item) {
    return item->Kind == Kind::kMapping && SameName(scalarText(item, "name"), name);
  });
  if (it != list->Content.end()) {
    SetScalar(*it, "socks5", addr);
  } else {
    auto item = yamldoc::NewMapping();
    appendPair(item, "name", yamldoc::NewScalar(std::string(base::TrimSpace(name))));
    appendPair(item, "socks5", yamldoc::NewScalar(addr));
    list->Content.push_back(item);
  }
  return writeConfigRoot(configPath, loaded->Doc);
}

base::Error RouteViaEgress(const std::string& configPath, const std::string& name, const std::string& cidr) {
  std::string prefix(base::TrimSpace(cidr));
  if (auto err = config::ValidateEgressCIDR(prefix)) return err;
  auto loaded = loadConfigRoot(configPath);
  if (!loaded.ok()) return loaded.error();
  const NodePtr& root = loaded->Root;
  if (!egressExists(root, name))
    return base::Errorf("there is no egress named %q; add one first with qv egress add %s <socks5 address>",
                        name, name);
  NodePtr rules = FindOrCreateSequence(root, "rules");
  auto it = std::find_if(rules->Content.begin(), rules->Content.end(),
                         [&](const NodePtr& e) { return RoutesVia(e, name); });
  if (it != rules->Content.end()) {
    NodePtr list = ValueOf(*it, "cidr");
    if (!list) {
      list = yamldoc::NewSequence();
      appendPair(*it, "cidr", list);
    }
    // A second cidr key would leave a file no YAML reader accepts, and replacing the value
    // would lose what the user wrote there.
    if (!IsSeq(list))
      return base::Errorf(
          "the rules entry routing through %q has a cidr that is not a list; fix it in %s first", name,
          configPath);
    for (const auto& item : list->Content)
      if (item->Kind == Kind::kScalar && base::TrimSpace(item->Value) == prefix) return {};
    list->Content.push_back(yamldoc::NewScalar(prefix));
  } else {
    auto entry = yamldoc::NewMapping();
    appendPair(entry, "via", yamldoc::NewScalar(std::string(base::TrimSpace(name))));
    auto list = yamldoc::NewSequence();
    list->Content.push_back(yamldoc::NewScalar(prefix));
    appendPair(entry, "cidr", list);
    rules->Content.push_back(entry);
  }
  return writeConfigRoot(configPath, loaded->Doc);
}

base::Error RemoveEgress(const std::string& configPath, const std::string& name) {
  auto loaded = loadConfigRoot(configPath);
  if (!loaded.ok()) return loaded.error();
  const NodePtr& root = loaded->Root;
  if (!egressExists(root, name)) return base::Errorf("there is no egress named %q", name);

  if (NodePtr list = Sequence(root, "egress")) {
    auto& items = list->Content;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const NodePtr& item) { return SameName(scalarText(item, "name"), name); }),
                items.end());
    if (items.empty()) RemoveKey(root, "egress");
  }
  if (NodePtr rules = Sequence(root, "rules")) {
    // New rule patterns land in the first rules entry, which may be a route: only the route's
    // own keys go, and the entry only when nothing of the user's is left in it.
    auto& entries = rules->Content;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const NodePtr& e) {
                                   if (!RoutesVia(e, name)) return false;
                                   RemoveKey(e, "via");
                                   RemoveKey(e, "cidr");
                                   return e->Content.empty();
                                 }),
                  entries.end());
    if (entries.empty()) RemoveKey(root, "rules");
  }
  return writeConfigRoot(configPath, loaded->Doc);
}

}  // namespace qv::setup
