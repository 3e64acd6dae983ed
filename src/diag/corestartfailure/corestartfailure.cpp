#include "diag/corestartfailure/corestartfailure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/syserr/syserr.h"

namespace qv::corestartfailure {

using base::Error;
using base::Errorf;

namespace {

constexpr const char* kTempPrefix = ".core-start-failure-";

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Error Write(const std::string& path, int schemaVersion, int pid, base::Time at, const std::string& code) {
  base::Json j = base::Json::object();
  j["schema_version"] = schemaVersion;
  j["pid"] = pid;
  j["at"] = base::FormatRFC3339Nano(at);
  j["code"] = code;
  std::string data = j.dump();
  std::string dir = DirOf(path);
  std::string tmpl = dir + "/" + kTempPrefix + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("create core start failure record: %w", platform::ErrnoError(errno, "open", tmpl));
  std::string tmp(name.data());
  auto fail = [&](const char* op) {
    Error e = platform::ErrnoError(errno, op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error e = platform::ErrnoError(errno, "close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = platform::ErrnoError(errno, "rename", path);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

base::Result<Record> Read(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  auto j = base::ParseJson(*data);
  if (!j.ok()) return Errorf("parse core start failure record: %w", j.error());
  auto typeError = [](const char* what) {
    return Errorf("parse core start failure record: %w", base::New(std::string(what)));
  };
  if (!j->is_object()) return typeError("the record is not a JSON object");
  Record r;
  const auto& o = *j;
  if (auto it = o.find("schema_version"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return typeError("schema_version is not an integer");
    r.SchemaVersion = it->get<int>();
  }
  if (auto it = o.find("pid"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return typeError("pid is not an integer");
    r.PID = it->get<int>();
  }
  if (auto it = o.find("at"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return typeError("at is not a time");
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t.ok()) return Errorf("parse core start failure record: %w", t.error());
    r.At = *t;
  }
  if (auto it = o.find("code"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return typeError("code is not a string");
    r.Code = it->get<std::string>();
  }
  if (r.SchemaVersion != 1) return Errorf("core start failure record: unknown schema version: %d", r.SchemaVersion);
  return r;
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::ErrnoError(errno, "remove", path);
  return {};
}

Error Discard(const std::string& path) {
  Error result = Remove(path);
  std::string dir = DirOf(path);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(kTempPrefix, 0) != 0) continue;
      std::string full = dir + "/" + name;
      struct stat st;
      if (::lstat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(full.c_str());
    }
    ::closedir(d);
  }
  return result;
}

}  // namespace qv::corestartfailure
