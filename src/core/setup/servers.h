#pragma once
// Edits of the server list in config.yaml: `servers` (the servers a user may switch
// between), `current` (the one in use) and the older single `server` with its
// `udp.transport`. Names are compared with SameServerName.
#include <optional>
#include <string>
#include <vector>

#include "core/setup/store.h"
#include "model/config/config.h"

namespace qv::setup {

struct AdoptedServer {
  std::string Name;
  std::string Link;
  std::string UDP;
  std::string MatchKey;
  std::string Replace;
};

struct ServerList {
  std::vector<config::Server> Servers;
  std::string Current;
};

base::Result<ServerList> ListServers(const std::string& path);
base::Error SetCurrentServer(const std::string& path, const std::string& name);
// True when a new entry was appended, false when an entry of that name was updated.
base::Result<bool> AddServer(const std::string& path, const std::string& name, const std::string& link,
                             const std::string& udp);
base::Error ReplaceServerLink(const std::string& path, const std::string& name, const std::string& link,
                              const std::string& udp);
base::Error RenameServer(const std::string& path, const std::string& oldName, const std::string& newName);
base::Error RemoveServer(const std::string& path, const std::string& name);
base::Error MigrateLegacyServer(const std::string& path, const std::string& name);
base::Error ApplyFleetServers(const std::string& path, const std::vector<AdoptedServer>& servers,
                              const std::vector<std::string>& remove, std::optional<bool> global);
base::Result<std::string> DeriveServerName(const std::string& link);

}  // namespace qv::setup
