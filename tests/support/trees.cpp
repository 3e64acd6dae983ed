/*
 * Finds the source and build trees and makes them reachable for another user when a folder on the
 * way bars passage. TestTrees feeds TheWayToTrees, which works out the barred folders and the
 * trees beneath them once per process. Two forms act on that result in the same order: open the
 * trees, cover the barred folder, bind the trees back. OpenTheWay does it by system calls in a
 * forked child, OpenTheWayCommand and WithTheWayOpen as shell text.
 */
#include "support/trees.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/run_program.h"

namespace qv::testing {

namespace {

std::string realPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string s = r;
  free(r);
  return s;
}

// The build tree that holds the running program, and the source tree it was configured from
// (CMAKE_HOME_DIRECTORY), for a test run without CTest's environment.
void ownTrees(std::string* build, std::string* source) {
  std::filesystem::path p = realPath("/proc/self/exe");
  for (p = p.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (!std::filesystem::exists(p / "CMakeCache.txt", ec)) continue;
    *build = p.string();
    // The key starts with a newline so that it matches only at the start of a line; the value runs
    // to the next newline.
    const std::string cache = Slurp((p / "CMakeCache.txt").string()),
                      key = "\nCMAKE_HOME_DIRECTORY:INTERNAL=";
    if (auto at = cache.find(key); at != std::string::npos) {
      auto from = at + key.size();
      *source = cache.substr(from, cache.find('\n', from) - from);
    }
    return;
  }
}

// The first folder on the way to tree (the tree itself left out) that others may not pass.
std::string barredOnTheWay(const std::string& tree) {
  // For /root/clone/build this checks /root and then /root/clone; no slash follows the last name,
  // so the tree itself is not checked.
  for (size_t at = tree.find('/', 1); at != std::string::npos; at = tree.find('/', at + 1)) {
    std::string folder = tree.substr(0, at);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) return folder;
  }
  return "";
}

}  // namespace

bool MakeFolders(const char* path) {
  char p[PATH_MAX];
  size_t n = strlen(path);
  if (n >= sizeof p) return false;
  memcpy(p, path, n + 1);
  // Cuts the copy at each slash in turn: /a/b makes /a, then /a/b when i reaches the final NUL.
  // Starting at 1 keeps the leading slash from giving an empty path.
  for (size_t i = 1; i <= n; ++i) {
    if (p[i] != '/' && p[i] != '\0') continue;
    char c = p[i];
    p[i] = '\0';
    if (::mkdir(p, 0755) != 0 && errno != EEXIST) return false;
    p[i] = c;
  }
  return true;
}

std::vector<std::string> TestTrees() {
  std::string build, source;
  ownTrees(&build, &source);
  std::vector<std::string> all;
  for (const char* env : {"QV_SOURCE_DIR", "QV_BINARY_DIR"})
    if (const char* v = std::getenv(env); v && *v) all.push_back(realPath(v));
  for (const auto& t : {build, source})
    if (!t.empty()) all.push_back(realPath(t));
  std::sort(all.begin(), all.end());
  std::vector<std::string> trees;
  for (const auto& t : all)
    if (!t.empty() && t != "/" && (trees.empty() || (t != trees.back() && !PathUnder(t, trees.back()))))
      trees.push_back(t);
  return trees;
}

std::string SourceTree() {
  if (const char* src = std::getenv("QV_SOURCE_DIR"); src && *src) return src;
  std::string build, source;
  ownTrees(&build, &source);
  return source.empty() ? "." : source;
}

// The character after the prefix must be a slash, so /root2/x is not under /root. folder must
// carry no trailing slash, except / itself, whose slash is already part of the prefix.
bool PathUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}

// A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and
// reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// With one tree the text is exec 3<tree, cover, mkdir, bind from /proc/self/fd/3, exec 3<&-,
// joined by && so that a failure stops the rest. exec without a command leaves the descriptor open
// in the shell itself.
std::string CoverKeepingTrees(const std::string& folder, const std::string& cover) {
  std::string open, back;
  int fd = 3;
  for (const auto& t : TestTrees()) {
    if (!PathUnder(t, folder)) continue;
    // A descriptor opened before the cover still reaches the tree; mount must not resolve
    // its name, which the cover now hides.
    open += "exec " + std::to_string(fd) + "<" + ShellQuote(t) + " && ";
    back += " && mkdir -p " + ShellQuote(t) + " && mount --no-canonicalize --rbind /proc/self/fd/" +
            std::to_string(fd) + " " + ShellQuote(t) + " && exec " + std::to_string(fd) + "<&-";
    ++fd;
  }
  return open + cover + back;
}

const TreeWay& TheWayToTrees() {
  static const TreeWay way = [] {
    TreeWay w;
    const auto trees = TestTrees();
    std::vector<std::string> found;
    for (const auto& t : trees)
      if (auto f = barredOnTheWay(t); !f.empty()) found.push_back(f);
    // Once each; a folder barred inside another is covered with it.
    std::sort(found.begin(), found.end());
    for (const auto& f : found)
      if (w.barred.empty() || (f != w.barred.back() && !PathUnder(f, w.barred.back()))) w.barred.push_back(f);
    for (const auto& t : trees)
      for (const auto& f : w.barred)
        if (PathUnder(t, f)) w.kept.push_back(t);
    return w;
  }();
  return way;
}

bool OpenTheWay(const TreeWay& way) {
  if (way.barred.empty()) return true;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Without this the mounts below could propagate to the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // A fixed array, since the forked child of a threaded process must not allocate; TestTrees
  // gathers at most four paths, so 16 leaves room.
  constexpr size_t kMost = 16;
  int fds[kMost];
  // The trees are opened after unshare, as a bind takes its source from the caller's own
  // namespace, and before the covers hide their names.
  size_t n = std::min(way.kept.size(), kMost);
  for (size_t i = 0; i < n; ++i)
    if ((fds[i] = ::open(way.kept[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) return false;
  // 0711: others pass through to the trees but list nothing, as before.
  for (const auto& f : way.barred)
    if (::mount("tmpfs", f.c_str(), "tmpfs", 0, "mode=0711") != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    char from[64] = "/proc/self/fd/";
    const size_t prefix = strlen(from);
    if (!FormatDecimal(fds[i], from + prefix, sizeof from - prefix)) return false;
    if (!MakeFolders(way.kept[i].c_str()) ||
        ::mount(from, way.kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return false;
    ::close(fds[i]);
  }
  return true;
}

std::string OpenTheWayCommand() {
  std::string cmd;
  for (const auto& f : TheWayToTrees().barred)
    cmd += (cmd.empty() ? "" : " && ") +
           CoverKeepingTrees(f, "mount -t tmpfs -o mode=0711 tmpfs " + ShellQuote(f));
  return cmd.empty() ? "true" : cmd;
}

std::vector<std::string> WithTheWayOpen(std::vector<std::string> argv) {
  if (TheWayToTrees().barred.empty()) return argv;
  // The sh after the script becomes $0 and argv becomes $1 onwards, so "$@" runs it without
  // requoting; exec puts the program in the shell's place, so its exit status is the command's.
  std::vector<std::string> wrapped = {"/usr/bin/unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      OpenTheWayCommand() + " && exec \"$@\"",
                                      "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace qv::testing
