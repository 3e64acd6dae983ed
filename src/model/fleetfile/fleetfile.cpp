/*
 * Derives the fleet directory and shared policy path from the configuration path, loads the shared
 * rules from there, and replaces JSON files atomically. LoadSharedRules goes from path to raw
 * bytes to parsed JSON; a missing file gives no rules silently, other failures give none and a log
 * line, so its caller has no error to handle. Both WriteJSONAtomic overloads end in the ordered
 * one, which serialises first and only then creates missing directories and hands the bytes over.
 */
#include "model/fleetfile/fleetfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/syserr.h"
#include "base/json.h"
#include "base/log.h"

namespace qv::fleetfile {

namespace {

// The configuration path may be written the Windows way or as a mapped local path; the
// directory keeps whichever separator the path itself uses.
std::string JoinBeside(std::string_view configPath, std::string_view name) {
  size_t cut = configPath.find_last_of("\\/");
  if (cut == std::string_view::npos) return std::string(name);
  std::string dir(configPath.substr(0, cut));
  char sep = configPath[cut];
  if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir.push_back(sep);  // "/" or "C:\"
  // A doubled separator is not tripled: "/x//config.yaml" cuts to "/x/", which already ends in
  // one, and gives "/x/fleet".
  if (dir.back() != sep) dir.push_back(sep);
  return dir + std::string(name);
}

// A bare "config.yaml" has no separator to copy, so '/' is used and the policy path becomes
// "fleet/shared-policy.json".
char SeparatorOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? '/' : path[cut];
}

base::Error SysError(const char* op, const std::string& path, int err) { return base::ErrnoError(err, op, path); }

// Creates parents first by recursing on everything before the last slash; the recursion ends at a
// directory that exists or at a path with no slash past its first character. The mode goes to each
// directory created here, while existing ones keep theirs.
base::Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  size_t cut = dir.find_last_of('/');
  if (cut != std::string::npos && cut > 0)
    if (auto err = MkdirAll(dir.substr(0, cut), mode)) return err;
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return {};
}

base::Error WriteBytesAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  size_t cut = path.find_last_of('/');
  std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
  if (auto err = MkdirAll(dir, 0700)) return err;
  return base::WriteFileAtomic(path, bytes, mode);
}

// A missing or null key leaves the list as it was, and a null element becomes an empty string. On
// false the list may be partly filled: ["a", 5] has already added "a", so the caller must discard
// it.
bool ReadList(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Dir(std::string_view configPath) {
  return JoinBeside(configPath, "fleet");
}

std::string SharedPolicyPath(std::string_view configPath) {
  std::string dir = Dir(configPath);
  char sep = SeparatorOf(configPath);
  if (dir.back() != sep) dir.push_back(sep);
  return dir + "shared-policy.json";
}

std::vector<config::Rule> LoadSharedRules(std::string_view configPath) {
  if (configPath.empty()) return {};
  std::string path = SharedPolicyPath(configPath);
  // Non-blocking, and only a regular file is read: a pipe put at this path would otherwise stall
  // the Core's router build until something writes to it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string data;
  int readErr = 0;
  struct stat st {};
  if (fd < 0) {
    readErr = errno;
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory opens read-only without error, so this check is what stops it; the log then says
    // "read error".
    readErr = EINVAL;
    close(fd);
  } else {
    char buf[65536];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = errno;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  if (readErr == ENOENT) return {};
  if (readErr != 0) {
    bool perm = readErr == EACCES || readErr == EPERM;
    base::Logf("fleet shared rules ignored: %s could not be read (%s)", path,
               perm ? "permission denied" : "read error");
    return {};
  }

  config::Rule rule;
  bool ok = false;
  try {
    // The throw lands in the catch below, so excessive depth is logged like malformed JSON.
    if (base::CheckJSONDepth(data)) throw std::runtime_error("nested too deep");
    auto j = nlohmann::json::parse(data);
    auto global = j.is_object() ? j.find("global") : j.end();
    // A null document is valid but empty. For "global" only the type is checked; its value does
    // not reach the rule.
    ok = j.is_null() || (j.is_object() && (global == j.end() || global->is_null() || global->is_boolean()) &&
                         ReadList(j, "direct", rule.Direct) && ReadList(j, "proxy", rule.Proxy));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    base::Logf("fleet shared rules ignored: %s is not valid shared-policy JSON", path);
    return {};
  }
  if (rule.Direct.empty() && rule.Proxy.empty()) return {};
  return {rule};
}

base::Error WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode) {
  std::string bytes;
  try {
    // Serialising before touching the disk means a throw here leaves the old file in place.
    bytes = base::DumpHTMLSafe(value, 2);
  } catch (const std::exception& e) {
    return base::New(std::string("json: ") + e.what());
  }
  bytes.push_back('\n');
  return WriteBytesAtomic(path, bytes, mode);
}

base::Error WriteJSONAtomic(const std::string& path, const nlohmann::json& value, mode_t mode) {
  nlohmann::ordered_json ordered;
  try {
    // Plain json keeps its keys sorted, so the text round trip fixes that order: {"b":2,"a":1} is
    // written with "a" first.
    ordered = nlohmann::ordered_json::parse(value.dump());
  } catch (const std::exception& e) {
    return base::New(std::string("json: ") + e.what());
  }
  return WriteJSONAtomic(path, ordered, mode);
}

}  // namespace qv::fleetfile
