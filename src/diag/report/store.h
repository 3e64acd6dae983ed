#pragma once
// The problem reports kept on this machine: one JSON file per report in the Guardian's
// reports folder, named by the time it was filed, its state in the name's ending.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "diag/report/bundle.h"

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

// Refusal to mark a report that is not pending: "report %q is not pending".
base::Error NotPendingError(const std::string& name);

// The safe form of a signature for a file name: [a-z0-9.-] kept, every other character
// (a multi-byte one counting once) "_", an empty result "unknown".
std::string SafeSignature(std::string_view signature);

class Store {
 public:
  explicit Store(std::string dir, int keep = kKeepLimit) : dir_(std::move(dir)), keep_(keep) {}
  const std::string& Dir() const { return dir_; }

  // Stores a new pending report named by at (UTC) and the signature, then prunes the
  // folder to the keep limit, oldest first whatever their state. The name comes back
  // together with the pruning's error: the report is stored even then.
  std::pair<std::string, base::Error> Put(const Bundle& b, base::Time at) const;
  // Replaces a still pending report; false without error when it is gone (sent, rejected
  // or pruned meanwhile).
  base::Result<bool> Rewrite(const std::string& name, const Bundle& b) const;
  // The pending entries of List, oldest first.
  base::Result<std::vector<Entry>> Pending() const;
  base::Error MarkSent(const std::string& name) const;
  base::Error MarkRejected(const std::string& name) const;
  // The rate limit: one report per signature in 6 hours, 10 in a UTC day. True means the
  // report may be made and has been counted. Never fails: any trouble answers false.
  bool Allow(const std::string& signature, base::Time now) const;

  // The reports, ordered by name (oldest first). A missing folder lists as empty; a folder
  // that cannot be read fails with the platform's error (access denied among them).
  base::Result<std::vector<Entry>> List() const;
  // The bytes of one report.
  base::Result<std::string> Read(const std::string& name) const;

 private:
  base::Error mark(const std::string& name, const char* ending) const;
  base::Error prune() const;

  std::string dir_;
  int keep_;
};

// A log source of LogWindow: its label and its file.
struct LogSource {
  std::string Label;
  std::string Path;
};

// The lines of the sources whose time (a line's local "YYYY/MM/DD HH:MM:SS" prefix, or that
// of the nearest stamped line before it) lies within [from, to], each as "[label] line",
// ordered by time; only the newest that fit in maxBytes − 64 are kept, after a line that
// says how many earlier ones were left out. Reads at most the last 4 MiB of each file.
std::vector<std::string> LogWindow(const std::vector<LogSource>& sources, base::Time from, base::Time to,
                                   size_t maxBytes);

}  // namespace qv::report
