#pragma once
// The source and build trees of this run, and the way to them for a program the test runs
// as another user. A clone under /root (mode 0700) sits behind a folder no other user may
// pass, so without help such a program could not even be started (exec fails, status 127).
// The help is a mount namespace of the program's own: the barred folder is covered with a
// fresh tmpfs others may pass and the trees are bound back at their own paths. What lies
// beside the trees stays out of reach, as it was; nothing of the host's changes.
#include <string>
#include <vector>

namespace qv::testing {

// The source and build trees of this run (QV_SOURCE_DIR, QV_BINARY_DIR and the build tree that
// holds the running program, found by its CMakeCache.txt), real paths, none inside another.
std::vector<std::string> TestTrees();

// The source tree ("." when none can be found).
std::string SourceTree();

// True when path lies strictly inside folder.
bool PathUnder(const std::string& path, const std::string& folder);

// s in single quotes for /bin/sh.
std::string ShellQuote(const std::string& s);

// A shell command that runs cover (one that mounts over folder, in a mount namespace of the
// caller's own) and then binds every test tree under folder back at its own path, so that a
// program given a /root of its own still finds the build's programs: cover alone when no
// tree lies under folder.
std::string CoverKeepingTrees(const std::string& folder, const std::string& cover);

// The way to the trees, worked out once in the test's process (before any fork: a forked
// child must not be the first to ask).
struct TreeWay {
  std::vector<std::string> barred;  // the top folders others may not pass on the way to a tree
  std::vector<std::string> kept;    // the trees under them
};
const TreeWay& TheWayToTrees();

// In a forked child that is still root and is about to become another user: gives it the
// mount namespace above (nothing when no folder bars the way). False when it could not.
// Only async-signal-safe calls: the child of a process with threads may use it.
bool OpenTheWay(const TreeWay& way);

// mkdir -p with only async-signal-safe calls (a forked child's); false when a folder could not
// be made.
bool MakeFolders(const char* path);

// The same as a shell command for a shell already in a mount namespace of its own with private
// propagation ("true" when no folder bars the way).
std::string OpenTheWayCommand();

// argv run with the way open, for a program that is spawned rather than forked (setpriv and
// the program after it): argv as it is when no folder bars the way.
std::vector<std::string> WithTheWayOpen(std::vector<std::string> argv);

}  // namespace qv::testing
