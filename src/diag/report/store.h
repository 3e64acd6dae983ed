#pragma once
// The problem reports kept on this machine: one JSON file per report in the Guardian's
// reports folder, named by the time it was filed, its state in the name's ending.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qv::report {

// C:\ProgramData\qv\state\reports
std::string DefaultDir();
inline constexpr int kKeepLimit = 50;

struct Entry {
  std::string Name;
  std::string Path;
  std::string State;               // "sent", "pending" or "rejected"
  std::optional<base::Time> Time;  // from the name, UTC; absent when the name gives none
};

// Refusal of a name that could leave the folder.
extern const base::Error ErrBadReportName;

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // The reports, ordered by name (oldest first). A missing folder lists as empty; a folder
  // that cannot be read fails with the platform's error (access denied among them).
  base::Result<std::vector<Entry>> List() const;
  // The bytes of one report.
  base::Result<std::string> Read(const std::string& name) const;

 private:
  std::string dir_;
};

}  // namespace qv::report
