/*
 * Edits the server entries of config.yaml on its YAML node tree, so keys and entries an edit does
 * not touch are carried over. An edit loads the root, changes nodes in place and hands the whole
 * document to writeConfigRoot; returning early with an error leaves the file as it was. The loaded
 * result holds the config's lock until it goes out of scope, which keeps reading and writing one
 * step for other holders of that lock. Adding and fleet edits first turn an older single `server`
 * into a list through ensureServerList, while replacing, renaming and removing need the list to
 * exist. settleCurrent then fills a blank `current`.
 */
#include "core/setup/servers.h"

#include "base/format.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "core/setup/setup_internal.h"

namespace qv::setup {

namespace {

using yamldoc::Kind;

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// Null both for a missing key and for a value of another kind, so callers test one condition.
NodePtr ServersSeq(const NodePtr& root) {
  auto v = ValueOf(root, "servers");
  return v && v->Kind == Kind::kSequence ? v : nullptr;
}

std::string EntryName(const NodePtr& entry) { return scalarText(entry, "name"); }

// An entry that is not a mapping gives an empty record instead of being skipped, so the result has
// as many records as the file has entries.
config::Server Record(const NodePtr& entry) {
  if (!entry || entry->Kind != Kind::kMapping) return {};
  return config::Server{scalarText(entry, "name"), scalarText(entry, "link"), scalarText(entry, "udp")};
}

// A blank udp removes the key, so a UDP link that belonged to the previous link does not stay
// beside the new one.
void SetLinks(const NodePtr& entry, const std::string& link, const std::string& udp) {
  SetScalar(entry, "link", link);
  if (!Blank(udp)) SetScalar(entry, "udp", udp);
  else RemoveKey(entry, "udp");
}

base::Error EmptyLink(const std::string& name) { return base::Errorf("the link for server %q must not be empty", name); }

}  // namespace

std::vector<config::Server> readServers(const NodePtr& root) {
  std::vector<config::Server> out;
  if (auto seq = ServersSeq(root))
    for (const auto& item : seq->Content) out.push_back(Record(item));
  return out;
}

base::Result<ServerList> ListServers(const std::string& path) {
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  return ServerList{readServers(l->Root), scalarText(l->Root, "current")};
}

base::Error SetCurrentServer(const std::string& path, const std::string& name) {
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  auto list = readServers(l->Root);
  if (list.empty()) return base::New("the config has no servers list; add one first with qv setup or qv server add");
  for (const auto& s : list) {
    if (SameServerName(s.Name, name)) {
      // Stores the name as the list spells it, not as the caller typed it.
      SetScalar(l->Root, "current", s.Name);
      return writeConfigRoot(path, l->Doc);
    }
  }
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.Name);
  return base::Errorf("there is no server named %q; the list has: %s", name, base::Join(names, ", "));
}

NodePtr serverNode(const std::string& name, const std::string& link, const std::string& udp) {
  auto m = yamldoc::NewMapping();
  SetScalar(m, "name", name);
  SetScalar(m, "link", link);
  if (!Blank(udp)) SetScalar(m, "udp", udp);
  return m;
}

// The host serves as a name only if it also passes the server name check, so a link can be
// readable and still give no name.
base::Result<std::string> DeriveServerName(const std::string& link) {
  auto host = FindLinkHost(link);
  if (!host) return base::New("从链接推导服务器名字: 读不出主机");
  if (auto e = config::ValidateServerName(*host)) return e;
  return *host;
}

// Returns the existing list, or builds one and moves the older `server` and `udp.transport` into
// its first entry. An existing list is returned as it is, even when a `server` key stands beside
// it. Without a given name the link's host is used, or "legacy" when that yields no valid name.
// Only the tree changes; the caller has to write it.
NodePtr ensureServerList(const NodePtr& root, const std::string& legacyName) {
  if (auto seq = ServersSeq(root)) return seq;
  // Drops a `servers` value that is not a sequence, because appendPair does not look for an
  // existing key and would leave two.
  RemoveKey(root, "servers");
  auto seq = yamldoc::NewSequence();
  appendPair(root, "servers", seq);
  std::string legacy = scalarText(root, "server");
  if (legacy.empty()) return seq;
  std::string name = legacyName;
  if (name.empty()) {
    auto d = DeriveServerName(legacy);
    name = d.ok() ? *d : "legacy";
  }
  auto udpNode = ValueOf(root, "udp");
  std::string udp = scalarText(udpNode, "transport");
  seq->Content.push_back(serverNode(name, legacy, udp));
  RemoveKey(root, "server");
  // Only the transport moves into the entry; the udp mapping and its other keys stay.
  if (udpNode) RemoveKey(udpNode, "transport");
  return seq;
}

// Only fills a blank `current`, so a choice already made is kept. It looks at the first entry
// alone: if that has no name, `current` stays unset.
void settleCurrent(const NodePtr& root, const NodePtr& list) {
  if (!Blank(scalarText(root, "current")) || !list || list->Content.empty()) return;
  std::string first(base::TrimSpace(EntryName(list->Content.front())));
  if (!first.empty()) SetScalar(root, "current", first);
}

base::Result<bool> AddServer(const std::string& path, const std::string& name, const std::string& link,
                             const std::string& udp) {
  if (auto e = config::ValidateServerName(name)) return e;
  if (Blank(link)) return EmptyLink(name);
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  // Converting comes before adding, so an older single server is not lost. If it is named a.com
  // and "b" is added, the list becomes a.com, b and settleCurrent picks a.com.
  auto seq = ensureServerList(l->Root, "");
  bool added = true;
  for (const auto& entry : seq->Content) {
    // A match is updated in place, keeping its position, the spelling of its name and any other
    // keys.
    if (entry->Kind == Kind::kMapping && SameServerName(EntryName(entry), name)) {
      SetLinks(entry, link, udp);
      added = false;
      break;
    }
  }
  if (added) seq->Content.push_back(serverNode(name, link, udp));
  settleCurrent(l->Root, seq);
  if (auto e = writeConfigRoot(path, l->Doc)) return e;
  return added;
}

base::Error ReplaceServerLink(const std::string& path, const std::string& name, const std::string& link,
                              const std::string& udp) {
  if (Blank(link)) return EmptyLink(name);
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  // An older single `server` is not converted here, so such a config gets the error about the
  // missing list.
  auto seq = ServersSeq(l->Root);
  if (!seq) return base::New("the config has no servers list");
  for (const auto& entry : seq->Content) {
    if (entry->Kind == Kind::kMapping && SameServerName(EntryName(entry), name)) {
      SetLinks(entry, std::string(base::TrimSpace(link)), std::string(base::TrimSpace(udp)));
      return writeConfigRoot(path, l->Doc);
    }
  }
  return base::Errorf("there is no server named %q", name);
}

base::Error RenameServer(const std::string& path, const std::string& oldName, const std::string& newName) {
  if (auto e = config::ValidateServerName(newName)) return e;
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  auto seq = ServersSeq(l->Root);
  if (!seq) return base::New("the config has no servers list");
  NodePtr target;
  // The loop does not stop at the target, because a clash with newName may come later in the list.
  // The old name is tested first, so a new spelling that SameServerName equates with the old one
  // is no clash.
  for (const auto& entry : seq->Content) {
    // An entry written as a plain text has no name to change.
    if (entry->Kind != Kind::kMapping) continue;
    std::string n = EntryName(entry);
    if (SameServerName(n, oldName)) target = entry;
    else if (SameServerName(n, newName)) return base::Errorf("there is already a server named %q", n);
  }
  if (!target) return base::Errorf("there is no server named %q", oldName);
  SetScalar(target, "name", newName);
  // `current` refers to the server by name and has to follow the rename, or it would point at no
  // entry.
  if (SameServerName(scalarText(l->Root, "current"), oldName)) SetScalar(l->Root, "current", newName);
  return writeConfigRoot(path, l->Doc);
}

base::Error RemoveServer(const std::string& path, const std::string& name) {
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  // Tested before anything is erased, so `current` is not left naming a removed server.
  if (SameServerName(std::string(base::TrimSpace(scalarText(l->Root, "current"))), name))
    return base::Errorf(
        "%q is the server currently in use; switch away with qv server use <another name> before removing it", name);
  auto seq = ServersSeq(l->Root);
  if (!seq) return base::New("the config has no servers list");
  size_t before = seq->Content.size();
  // Erases every entry of that name, not just the first; an unchanged size afterwards means there
  // was no match.
  std::erase_if(seq->Content, [&](const NodePtr& e) { return SameServerName(EntryName(e), name); });
  if (seq->Content.size() == before) return base::Errorf("there is no server named %q", name);
  return writeConfigRoot(path, l->Doc);
}

base::Error MigrateLegacyServer(const std::string& path, const std::string& name) {
  if (auto e = config::ValidateServerName(name)) return e;
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  // With a list in place there is nothing to migrate, so a repeated call succeeds without a write.
  if (ServersSeq(l->Root)) return {};
  if (scalarText(l->Root, "server").empty()) return base::New("the config has no server to migrate");
  auto seq = ensureServerList(l->Root, name);
  settleCurrent(l->Root, seq);
  return writeConfigRoot(path, l->Doc);
}

// Appends "-n" and shortens the base from its end until the name check passes: "tokyo" with 2
// gives "tokyo-2", or "toky-2" if that is refused. An empty base skips the loop and returns "no
// name"; otherwise a failure returns the error for the shortest candidate.
base::Result<std::string> suffixedServerName(const std::string& baseName, int n) {
  std::string suffix = "-" + std::to_string(n);
  base::Error last = base::New("no name");
  for (size_t k = baseName.size(); k >= 1; --k) {
    std::string candidate = baseName.substr(0, k) + suffix;
    auto e = config::ValidateServerName(candidate);
    if (!e) return candidate;
    last = e;
  }
  return last;
}

// Merges a set of servers into the list in one write: removals first, then each server updates a
// matching entry or is appended. A missing or blank file is accepted and starts as an empty
// mapping.
base::Error ApplyFleetServers(const std::string& path, const std::vector<AdoptedServer>& servers,
                              const std::vector<std::string>& remove, std::optional<bool> global) {
  // The whole set is checked before loading, so one bad entry refuses the call.
  for (const auto& s : servers) {
    if (auto e = config::ValidateServerName(s.Name)) return e;
    if (Blank(s.Link)) return EmptyLink(s.Name);
  }
  auto l = loadConfigRootOrEmpty(path);
  if (!l.ok()) return l.error();
  auto seq = ensureServerList(l->Root, "");
  // Settled before the removals, so that a server in use only by default, as the first entry, is
  // protected from them as well.
  settleCurrent(l->Root, seq);
  for (const auto& r : remove) {
    // The server in use is skipped silently, unlike in RemoveServer. A blank name is skipped
    // because entries without a name also read as empty.
    if (Blank(r) || SameServerName(scalarText(l->Root, "current"), r)) continue;
    std::erase_if(seq->Content, [&](const NodePtr& e) { return SameServerName(EntryName(e), r); });
  }
  if (global) SetBool(l->Root, "global", *global);

  // Entries already updated or added in this call, so that two incoming servers cannot take the
  // same one. The plain pointers stay valid because the list holds the nodes and nothing is erased
  // after this point.
  std::vector<const yamldoc::Node*> claimed;
  auto isClaimed = [&](const NodePtr& e) { return std::find(claimed.begin(), claimed.end(), e.get()) != claimed.end(); };
  auto nameTaken = [&](const std::string& name, const NodePtr& except) {
    for (const auto& e : seq->Content)
      if (e != except && SameServerName(EntryName(e), name)) return true;
    return false;
  };
  for (const auto& s : servers) {
    std::string link(base::TrimSpace(s.Link)), udp(base::TrimSpace(s.UDP));
    NodePtr found;
    bool viaReplace = false;
    // An entry named by Replace takes precedence; the match key is tried only when that finds
    // nothing.
    if (!s.Replace.empty()) {
      for (const auto& e : seq->Content)
        if (!isClaimed(e) && e->Kind == Kind::kMapping && SameServerName(EntryName(e), s.Replace)) {
          found = e;
          viaReplace = true;
          break;
        }
    }
    if (!found && !s.MatchKey.empty()) {
      for (const auto& e : seq->Content)
        if (!isClaimed(e) && e->Kind == Kind::kMapping && ServerMatchKey(scalarText(e, "link")) == s.MatchKey) {
          found = e;
          break;
        }
    }
    if (found) {
      claimed.push_back(found.get());
      SetScalar(found, "link", link);
      // With a blank udp, an entry found through Replace loses its old value, while one found by
      // match key keeps it.
      if (!udp.empty()) SetScalar(found, "udp", udp);
      else if (viaReplace) RemoveKey(found, "udp");
      std::string oldName = EntryName(found);
      // If another entry holds the wanted name, this one keeps its old name, though its link has
      // already been updated.
      if (oldName != s.Name && !nameTaken(s.Name, found)) {
        SetScalar(found, "name", s.Name);
        if (SameServerName(scalarText(l->Root, "current"), oldName)) SetScalar(l->Root, "current", s.Name);
      }
      continue;
    }
    std::string candidate = s.Name;
    // Tries the plain name, then suffixes from 2: with "tokyo" and "tokyo-2" taken, the result is
    // "tokyo-3". Passing no exception makes the check cover the whole list, including servers
    // added earlier in this call.
    for (int k = 2; nameTaken(candidate, nullptr); ++k) {
      auto next = suffixedServerName(s.Name, k);
      if (!next.ok()) return next.error();
      candidate = *next;
    }
    auto node = serverNode(candidate, link, udp);
    seq->Content.push_back(node);
    claimed.push_back(node.get());
  }
  // Needed again because the list may have been empty the first time; the first server adopted
  // then becomes `current`.
  settleCurrent(l->Root, seq);
  return writeConfigRoot(path, l->Doc);
}

}  // namespace qv::setup
