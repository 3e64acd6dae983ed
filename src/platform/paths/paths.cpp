#include "platform/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace qv::platform {

std::string Root() {
  const char* r = std::getenv("QV_PLATFORM_ROOT");
  std::string root = (r && *r) ? r : "/var/lib/qv/machine";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string MapWindowsPath(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '\\') c = '/';
  bool drive = s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
  if (!drive) return s;
  char letter = static_cast<char>(s[0] >= 'a' ? s[0] - 'a' + 'A' : s[0]);
  std::string rest = s.substr(2);
  if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
  return Root() + "/" + letter + rest;
}

std::string WindowsPathOf(std::string_view local) {
  std::string root = Root() + "/";
  std::string s(local);
  if (s.rfind(root, 0) != 0 || s.size() < root.size() + 1) return s;
  char letter = s[root.size()];
  bool drive = letter >= 'A' && letter <= 'Z' && (s.size() == root.size() + 1 || s[root.size() + 1] == '/');
  if (!drive) return s;
  std::string rest = s.substr(root.size() + 1);
  for (auto& c : rest)
    if (c == '/') c = '\\';
  return std::string(1, letter) + ":" + (rest.empty() ? "\\" : rest);
}

namespace {

bool endsPath(char c) {
  return c == '"' || c == '\'' || c == ':' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}' ||
         c == '\n' || c == '\r' || c == '\t';
}

// Where the path that starts at `from` ends.
size_t pathEnd(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && !endsPath(s[i])) {
    if (s[i] == ' ') {
      // A blank goes on only into a word that holds a separator before its own end.
      size_t j = i + 1;
      bool sep = false;
      while (j < s.size() && s[j] != ' ' && !endsPath(s[j])) {
        if (s[j] == '/') {
          sep = true;
          break;
        }
        ++j;
      }
      if (!sep) break;
    }
    ++i;
  }
  while (i > from && s[i - 1] == '.') --i;
  return i;
}

}  // namespace

std::string WindowsPathsIn(std::string_view text) {
  const std::string root = Root() + "/";
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = text.find(root, at);
    if (hit == std::string_view::npos) break;
    size_t end = pathEnd(text, hit);
    std::string shown = WindowsPathOf(text.substr(hit, end - hit));
    out.append(text.substr(at, hit - at));
    out += shown;
    at = std::max(end, hit + 1);
  }
  out.append(text.substr(at));
  return out;
}

namespace {

// Log lines leave the process (the logs route, qv logs, the diagnostics archive), so what they
// name under the root is named by its Windows path, whichever line it is. Set as the program
// loads: a program that can name a path under the root links this file.
[[maybe_unused]] const bool g_logShaped = (base::SetLogShaper(&WindowsPathsIn), true);

}  // namespace

std::string ProgramDataDir() {
  return MapWindowsPath("C:\\ProgramData\\qv");
}
std::string StateDir() {
  return MapWindowsPath("C:\\ProgramData\\qv\\state");
}
std::string ProgramFilesDir() {
  return MapWindowsPath("C:\\Program Files\\qv");
}
std::string ProgramFilesExe() {
  return MapWindowsPath("C:\\Program Files\\qv\\qv.exe");
}

std::string StartedPathOfLink(std::string link) {
  constexpr std::string_view kMark = " (deleted)";
  if (link.size() > kMark.size() && link.ends_with(kMark)) link.resize(link.size() - kMark.size());
  return link;
}

namespace {

std::string ReadSelfLink() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? StartedPathOfLink(std::string(buf, static_cast<size_t>(n))) : std::string();
}

// Read as the program loads, before anything can have replaced its file.
const std::string g_started = ReadSelfLink();

}  // namespace

std::string StartedExecutable() {
  return g_started.empty() ? ReadSelfLink() : g_started;
}

std::string FacilityDir(std::string_view facility) {
  std::string dir = Root() + "/.platform/" + std::string(facility);
  MakeDirs(dir, 0755);
  return dir;
}

std::string SharedFacilityDir(std::string_view facility) {
  std::string dir = Root() + "/.platform/" + std::string(facility);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 01777) == 01777) return dir;
  MakeDirs(dir, 0755);
  // Only its owner (the first to make it) can widen it; everyone else finds it so already.
  (void)chmod(dir.c_str(), 01777);
  return dir;
}

std::string UserCacheDir() {
  std::string dir = MapWindowsPath("C:\\Users\\" + std::to_string(geteuid()) + "\\AppData\\Local");
  std::string users = MapWindowsPath("C:\\Users");
  struct stat st;
  if (stat(users.c_str(), &st) != 0) {
    if (!MakeDirs(users, 0755)) return "";
    (void)chmod(users.c_str(), 01777);
  }
  if (!MakeDirs(dir, 0700)) return "";
  return dir;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), mode)) return false;
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return true;
}

}  // namespace qv::platform
