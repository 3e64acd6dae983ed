#pragma once
// The document store under every edit of config.yaml: the file is edited as a YAML
// document tree, never as a decoded record, so comments, key order and keys this code
// does not know survive. Every edit reads the file afresh and writes the whole document
// back through one crash-safe path. Callers run the edits of one file one at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/yamldoc/yamldoc.h"

namespace qv::setup {

using yamldoc::NodePtr;

// Holds one config file for one read-modify-write: across processes through an advisory
// lock on path + ".lock", across this process's threads through a mutex; the thread that
// holds it may take it again. Released when the last copy goes.
class ConfigLock {
 public:
  static constexpr std::chrono::milliseconds kWait{10000};
  static base::Result<ConfigLock> Take(const std::string& path, std::chrono::milliseconds wait = kWait);

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};

struct LoadedRoot {
  NodePtr Root;     // the root mapping
  NodePtr Doc;      // what is written back
  ConfigLock Lock;  // held from the read until the edit is written or dropped
};

// Parses bytes already read from `path` (the path is only named in errors).
base::Result<LoadedRoot> ParseConfigRoot(const std::string& path, const std::string& bytes);

// The value node of the first pair whose key's text is exactly `key` (nullptr when absent).
NodePtr ValueOf(const NodePtr& mapping, const std::string& key);
// Cuts the first pair whose key is `key`; true when one was removed.
bool RemoveKey(const NodePtr& mapping, const std::string& key);

void SetScalar(const NodePtr& mapping, const std::string& key, const std::string& text);
void SetBool(const NodePtr& mapping, const std::string& key, bool b);
void SetSequence(const NodePtr& mapping, const std::string& key, const std::vector<std::string>& texts);
NodePtr FindOrCreateSequence(const NodePtr& mapping, const std::string& key);

// The first write of a fresh configuration.
base::Error WriteConfig(const std::string& path, const std::vector<std::string>& links,
                        const std::string& udp, bool force, const std::string& sid);
base::Error SetOwnerSID(const std::string& path, const std::string& sid);

}  // namespace qv::setup
