#include "core/setup/store.h"

#include <sys/stat.h>

#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/syserr.h"
#include "core/setup/setup_internal.h"
#include "model/config/config.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"

namespace qv::setup {

namespace {

base::Result<std::string> ReadAll(const std::string& path, bool* missing = nullptr) {
  auto r = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  if (!r.ok() && missing) *missing = base::Is(r.error(), base::ErrNotExist);
  return r;
}

bool Blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

namespace {

// One edit of a config file at a time, across processes (an advisory lock on a file beside
// it: the config itself is replaced by a rename, so a lock on it would not outlive a write)
// and across the threads of this one; the thread holding it may take it again.
struct fileLock {
  std::recursive_timed_mutex mu;
  int fd = -1;
  int depth = 0;
};

std::mutex locksMu;
std::map<std::string, std::shared_ptr<fileLock>>& Locks() {
  static std::map<std::string, std::shared_ptr<fileLock>> m;
  return m;
}

}  // namespace

struct ConfigLock::Held {
  std::shared_ptr<fileLock> lock;
  ~Held() {
    if (--lock->depth == 0) {
      ::close(lock->fd);  // releases the advisory lock
      lock->fd = -1;
    }
    lock->mu.unlock();
  }
};

base::Result<ConfigLock> ConfigLock::Take(const std::string& path, std::chrono::milliseconds wait) {
  std::shared_ptr<fileLock> l;
  {
    std::lock_guard<std::mutex> g(locksMu);
    auto& slot = Locks()[path];
    if (!slot) slot = std::make_shared<fileLock>();
    l = slot;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string lockPath = path + ".lock";
  auto busy = [&] {
    return base::Errorf("the config %s is being edited by another program (its lock %s stays held)", path,
                        lockPath);
  };
  if (!l->mu.try_lock_until(deadline)) return busy();
  if (l->depth == 0) {
    // Never through a symbolic link planted in its place.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      auto e = base::Errorf("locking the config %s: %w", path, base::ErrnoError(errno, "open", lockPath));
      l->mu.unlock();
      return e;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        auto e = base::Errorf("locking the config %s: %w", path, base::ErrnoError(errno));
        ::close(fd);
        l->mu.unlock();
        return e;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        l->mu.unlock();
        return busy();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    l->fd = fd;
  }
  ++l->depth;
  ConfigLock out;
  out.held_ = std::make_shared<Held>();
  out.held_->lock = std::move(l);
  return out;
}

base::Result<LoadedRoot> ParseConfigRoot(const std::string& path, const std::string& bytes) {
  auto doc = yamldoc::Parse(bytes);
  if (!doc.ok()) return base::Errorf("parsing the config %s: %w", path, doc.error());
  // An edit keeps what it did not touch only when the editor reads the file as the Core does.
  auto core = config::ReadTree(bytes);
  if (!core.ok()) return base::Errorf("parsing the config %s: %w", path, core.error());
  if (auto d = yamldoc::Differs(**core, **doc); !d.empty())
    return base::Errorf(
        "the config %s cannot be edited safely: the editor reads it otherwise than the Core (%s)", path, d);
  NodePtr top = *doc;
  if (top->Kind == yamldoc::Kind::kDocument && !top->Content.empty() &&
      top->Content[0]->Kind == yamldoc::Kind::kMapping)
    return LoadedRoot{top->Content[0], top};
  if (top->Kind == yamldoc::Kind::kMapping) return LoadedRoot{top, top};
  return base::Errorf("the config %s is not a YAML mapping", path);
}

namespace {

base::Result<LoadedRoot> loadLocked(const std::string& path) {
  auto bytes = ReadAll(path);
  if (!bytes.ok()) return base::Errorf("reading the config %s: %w", path, bytes.error());
  return ParseConfigRoot(path, *bytes);
}

base::Result<LoadedRoot> loadOrEmptyLocked(const std::string& path) {
  bool missing = false;
  auto bytes = ReadAll(path, &missing);
  if (!bytes.ok()) {
    if (missing) {
      auto m = yamldoc::NewMapping();
      return LoadedRoot{m, yamldoc::NewDocument(m)};
    }
    return base::Errorf("reading the config %s: %w", path, bytes.error());
  }
  if (Blank(*bytes)) {
    auto m = yamldoc::NewMapping();
    return LoadedRoot{m, yamldoc::NewDocument(m)};
  }
  return ParseConfigRoot(path, *bytes);
}

}  // namespace

base::Result<LoadedRoot> loadConfigRoot(const std::string& path) {
  auto lock = ConfigLock::Take(path);
  if (!lock.ok()) return lock.error();
  auto r = loadLocked(path);
  if (r.ok()) r->Lock = *lock;
  return r;
}

base::Result<LoadedRoot> loadConfigRootOrEmpty(const std::string& path) {
  auto lock = ConfigLock::Take(path);
  if (!lock.ok()) return lock.error();
  auto r = loadOrEmptyLocked(path);
  if (r.ok()) r->Lock = *lock;
  return r;
}

base::Result<LoadedRoot> readConfigRootOrEmpty(const std::string& path) {
  return loadOrEmptyLocked(path);
}

base::Error writeConfigBytes(const std::string& path, const std::string& bytes) {
  auto lock = ConfigLock::Take(path);
  if (!lock.ok()) return lock.error();
  // Every writer of the file holds its lock, so while it is held no temporary file of the
  // config is still being written: any left is a crashed write's.
  base::RemoveStaleTemporaries(path);
  // The file holds credentials: it is restricted before it takes the target's place,
  // so no moment exists where the new content is readable by others.
  base::AtomicWriteOptions opts{.Mode = 0600, .BeforeRename = [](const std::string& tmp) {
                                  return secdir::RestrictToAdministrators(tmp);
                                }};
  if (auto e = base::WriteFileAtomic(path, bytes, opts)) {
    // The old file is still in place when only the rename failed.
    if (base::As<base::RenameError>(e)) return base::Errorf("replacing the config %s: %w", path, e);
    return base::Errorf("writing the config %s: %w", path, e);
  }
  return secdir::RestrictToAdministrators(path);
}

namespace {

// An alias must follow its anchor; an edit that removed or replaced an anchored value
// would otherwise leave a file that no reader accepts.
base::Error CheckAliases(const NodePtr& n, std::vector<std::string>& anchors) {
  if (!n) return {};
  if (!n->Anchor.empty()) anchors.push_back(n->Anchor);
  if (n->Kind == yamldoc::Kind::kAlias &&
      std::find(anchors.begin(), anchors.end(), n->Value) == anchors.end())
    return base::Errorf("alias *%s has no anchor before it", n->Value);
  for (const auto& c : n->Content)
    if (auto e = CheckAliases(c, anchors)) return e;
  return {};
}

}  // namespace

base::Error writeConfigRoot(const std::string& path, const NodePtr& doc) {
  auto bytes = emitConfig(doc);
  if (!bytes.ok()) return bytes.error();
  return writeConfigBytes(path, *bytes);
}

base::Result<std::string> emitConfig(const NodePtr& doc) {
  auto bytes = yamldoc::Emit(doc);
  if (!bytes.ok()) return base::Errorf("serializing the config: %w", bytes.error());
  // What is written must read back, with the reader the Core uses, as the tree that was
  // edited: otherwise the old file stays, since a write would change what nobody edited.
  std::vector<std::string> anchors;
  if (auto e = CheckAliases(doc, anchors)) return base::Errorf("serializing the config: %w", e);
  auto back = config::ReadTree(*bytes);
  if (!back.ok()) return base::Errorf("serializing the config: %w", back.error());
  if (auto d = yamldoc::Differs(*doc, **back); !d.empty())
    return base::Errorf("serializing the config: the written text would read back otherwise (%s)", d);
  return bytes;
}

NodePtr ValueOf(const NodePtr& m, const std::string& key) {
  if (!m || m->Kind != yamldoc::Kind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < m->Content.size(); i += 2) {
    const auto& k = m->Content[i];
    if (k->Kind == yamldoc::Kind::kScalar && k->Value == key) return m->Content[i + 1];
  }
  return nullptr;
}

std::string scalarText(const NodePtr& m, const std::string& key) {
  auto v = ValueOf(m, key);
  return v && v->Kind == yamldoc::Kind::kScalar ? v->Value : std::string();
}

bool RemoveKey(const NodePtr& m, const std::string& key) {
  if (!m) return false;
  for (size_t i = 0; i + 1 < m->Content.size(); i += 2) {
    const auto& k = m->Content[i];
    if (k->Kind == yamldoc::Kind::kScalar && k->Value == key) {
      m->Content.erase(m->Content.begin() + static_cast<long>(i),
                       m->Content.begin() + static_cast<long>(i) + 2);
      return true;
    }
  }
  return false;
}

void appendPair(const NodePtr& m, const std::string& key, NodePtr value) {
  m->Content.push_back(yamldoc::NewScalar(key));
  m->Content.push_back(std::move(value));
}

namespace {
void setTagged(const NodePtr& m, const std::string& key, const std::string& text, const std::string& tag) {
  if (auto v = ValueOf(m, key)) {
    v->SetScalar(text, tag, yamldoc::Style::kPlain);
    return;
  }
  appendPair(m, key, yamldoc::NewScalar(text, tag));
}
}  // namespace

void SetScalar(const NodePtr& m, const std::string& key, const std::string& text) {
  setTagged(m, key, text, "!!str");
}

void SetBool(const NodePtr& m, const std::string& key, bool b) {
  setTagged(m, key, b ? "true" : "false", "!!bool");
}

void SetSequence(const NodePtr& m, const std::string& key, const std::vector<std::string>& texts) {
  auto seq = yamldoc::NewSequence();
  for (const auto& t : texts) seq->Content.push_back(yamldoc::NewScalar(t));
  for (size_t i = 0; i + 1 < m->Content.size(); i += 2) {
    const auto& k = m->Content[i];
    if (k->Kind == yamldoc::Kind::kScalar && k->Value == key) {
      m->Content[i + 1] = seq;
      return;
    }
  }
  appendPair(m, key, seq);
}

NodePtr FindOrCreateSequence(const NodePtr& m, const std::string& key) {
  auto v = ValueOf(m, key);
  if (v && v->Kind == yamldoc::Kind::kSequence) return v;
  RemoveKey(m, key);
  auto seq = yamldoc::NewSequence();
  appendPair(m, key, seq);
  return seq;
}

int64_t ownerUIDFromEnv(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  auto v = lookup("SUDO_UID");
  if (!v) return 0;
  std::string s = *v;
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return 0;
  s = s.substr(b, e - b + 1);
  static const std::regex dec(R"(^[+-]?[0-9]{1,18}$)");
  if (!std::regex_match(s, dec)) return 0;
  int64_t n = std::stoll(s);
  return n < 1 ? 0 : n;
}

base::Error WriteConfig(const std::string& path, const std::vector<std::string>& links,
                        const std::string& udp, bool force, const std::string& sid) {
  if (links.empty()) return base::New("setup: no transport link");
  struct stat st;
  if (!force && stat(path.c_str(), &st) == 0)
    return base::Errorf("a config already exists at %s (pass --force to overwrite it)", path);

  auto root = yamldoc::NewMapping();
  if (links.size() == 1)
    SetScalar(root, "server", links[0]);
  else
    SetSequence(root, "transports", links);
  SetBool(root, "global", true);
  SetBool(root, "killswitch", true);
  int64_t uid = ownerUIDFromEnv([](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  if (uid != 0) appendPair(root, "owner_uid", yamldoc::NewScalar(std::to_string(uid), "!!int"));
  if (!sid.empty()) SetScalar(root, "owner_sid", sid);
  if (!udp.empty()) {
    auto u = yamldoc::NewMapping();
    SetScalar(u, "transport", udp);
    appendPair(root, "udp", u);
  }
  auto bytes = emitConfig(yamldoc::NewDocument(root));
  if (!bytes.ok()) return bytes.error();

  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !platform::MakeDirs(path.substr(0, slash), 0755))
    return base::ErrnoError(errno, "mkdir", path.substr(0, slash));
  // Through a temporary file so a forced first write that stops midway leaves the old file whole.
  return writeConfigBytes(path, *bytes);
}

base::Error SetOwnerSID(const std::string& path, const std::string& sid) {
  static const std::regex re(R"(^S-1-[0-9]+(-[0-9]+){1,14}$)");
  if (!std::regex_match(sid, re)) return base::Errorf("%q is not a Windows account SID", sid);
  auto loaded = loadConfigRoot(path);
  if (!loaded.ok()) return loaded.error();
  SetScalar(loaded->Root, "owner_sid", sid);
  return writeConfigRoot(path, loaded->Doc);
}

}  // namespace qv::setup
