#pragma once
// Runs a program as a child process and collects what it wrote, for tests of the real
// executable: standard output and standard error apart, and its exit status.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; -1 when it was killed (the timeout included)
};

struct ProgramOptions {
  std::map<std::string, std::string> env;  // set on top of this process's environment
  std::vector<std::string> unset;          // removed from it
  std::optional<uid_t> uid;                // run as this user (needs root)
  std::string cwd;                         // the working directory ("" keeps this one's)
  int timeoutMs = 60000;                   // killed after this
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& opts = {});

// A fresh temporary directory removed with this value.
struct TempRoot {
  std::string path;
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

}  // namespace qv::testing
