#pragma once
// The editor's own pieces: the locked read and the checked write of the document, the
// mapping helpers only the edits use, and the steps of each kind of edit.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/setup/probe.h"
#include "core/setup/store.h"
#include "model/config/config.h"

namespace qv::tunnel {
class Tunnel;
}

namespace qv::setup {

// ---- the document (store.cpp)

// Both take the file's lock before they read it; the lock stays with the result.
base::Result<LoadedRoot> loadConfigRoot(const std::string& path);
// A missing, empty or blank file gives a new document holding one empty mapping.
base::Result<LoadedRoot> loadConfigRootOrEmpty(const std::string& path);
// The same without the edit lock, for a caller that only reads: every writer replaces the file
// by a rename, so a read sees one whole version, and a read leaves no lock file behind.
base::Result<LoadedRoot> readConfigRootOrEmpty(const std::string& path);

base::Error writeConfigRoot(const std::string& path, const NodePtr& doc);
// The text of an edited document, once proven to read back with the Core's reader as that
// same document.
base::Result<std::string> emitConfig(const NodePtr& doc);
// Replaces the file through path + ".tmp": written, flushed, restricted, renamed.
base::Error writeConfigBytes(const std::string& path, const std::string& bytes);
// The scalar text of the key's value ("" for a missing key, a collection or an alias).
std::string scalarText(const NodePtr& mapping, const std::string& key);
void appendPair(const NodePtr& mapping, const std::string& key, NodePtr value);
int64_t ownerUIDFromEnv(const std::function<std::optional<std::string>(const std::string&)>& lookup);

// ---- links (identity.cpp)

bool looksLikeHost(const std::string& text);

// ---- rules (rules.cpp)

base::Error validateKind(std::string_view kind);
// The sequence that receives new patterns of the kind (created at the end when missing).
NodePtr findOrCreateRuleList(const NodePtr& root, const std::string& kind);

// ---- servers (servers.cpp)

std::vector<config::Server> readServers(const NodePtr& root);
NodePtr ensureServerList(const NodePtr& root, const std::string& legacyName);
void settleCurrent(const NodePtr& root, const NodePtr& list);
NodePtr serverNode(const std::string& name, const std::string& link, const std::string& udp);
base::Result<std::string> suffixedServerName(const std::string& base, int n);

// ---- egresses (egress.cpp)

bool egressExists(const NodePtr& root, const std::string& name);

// ---- the probe transport (probe.cpp)

struct ProbeTunnel {
  std::shared_ptr<tunnel::Tunnel> Tunnel;
  std::function<void()> Cleanup;
};
base::Result<ProbeTunnel> buildProbeTunnel(const std::string& dataDir, const std::string& link,
                                           const std::string& target, const ProbePrograms& programs = {});

}  // namespace qv::setup
