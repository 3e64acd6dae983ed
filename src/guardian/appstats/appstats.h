#pragma once
// Per-application history for the Guardian's apps view: which applications appeared for the
// first time in the last ten minutes (SeenApps, seen-apps.json), and per application and
// hour how many distinct destinations it reached (AppFanoutStore, app-fanout.json), fed by
// AppFanoutCollector. Both stores load lazily on first use, keep their state in memory and
// write their file whole (atomically, mode 0600).
//
// Each store has one mutex over every operation, its file write included; the collector
// has its own for the address tally and the last error. Any thread may call any operation.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/appattr/appattr.h"
#include "core/appattr/fanout.h"

namespace qv::appstats {

inline constexpr size_t kSeenAppsMax = 4096;
inline constexpr size_t kFanoutAppsMax = 1024;

// What the apps view adds up over the hours: met by the store and by its collector.
class FanoutSource {
 public:
  virtual ~FanoutSource() = default;
  virtual appattr::FanoutSummary Summary() = 0;
};

class SeenApps {
 public:
  SeenApps(std::string path, std::function<base::Time()> now = nullptr);
  // The distinct names of this call first seen in the last ten minutes, sorted. The first
  // call that sees any name while no file exists is the baseline: its names count as always
  // there (0) and none is new. An unreadable file is an error of every call until mended.
  base::Result<std::vector<std::string>> Observe(const std::vector<std::string>& names);

 private:
  base::Time now() const;
  std::mutex mu_;  // guards the fields below and the file
  std::string path_;
  std::function<base::Time()> now_;
  bool loaded_ = false;
  std::map<std::string, int64_t> firstSeen_;
};

class AppFanoutStore : public FanoutSource {
 public:
  AppFanoutStore(std::string path, std::function<base::Time()> now = nullptr);
  // Keeps, for each count of the series ("domain" or "ip"), the highest count of its hour.
  base::Error Record(const std::string& series, const std::vector<appattr::FanoutCount>& counts);
  // Writes when dirty and the last write is 300 s old, there was none, or the hour changed.
  base::Error MaybeFlush();
  // Writes when dirty.
  base::Error Flush();
  // The flagged hours of every application; tracked false while the file cannot be read.
  appattr::FanoutSummary Summary() override;

  struct Entry {
    std::string AppKey, AppName;
    bool IsBackground = false;
    std::map<int64_t, int> Domain, IP;
  };

 private:
  base::Time now() const;
  base::Error loadLocked();
  void pruneLocked();
  base::Error writeLocked();
  std::mutex mu_;  // guards the fields below and the file
  std::string path_;
  std::function<base::Time()> now_;
  bool loaded_ = false;
  base::Error loadErr_;
  std::map<std::string, Entry> apps_;
  bool dirty_ = false;
  base::Time lastFlush_ = base::ZeroTime();
  int64_t flushedHour_ = 0;
};

// The remote addresses of one application's sockets.
struct SocketAppRemotes {
  std::string App;
  bool Background = false;
  std::vector<std::string> Remotes;
};

class AppFanoutCollector : public FanoutSource {
 public:
  struct Options {
    AppFanoutStore* Store = nullptr;
    base::Duration Interval{0};
    std::function<base::Time()> Now;
    std::function<base::Result<std::vector<appattr::FanoutCount>>()> Core;
    std::function<base::Result<std::vector<SocketAppRemotes>>()> Sockets;
  };
  explicit AppFanoutCollector(Options o);
  // A tick at once, then every Interval until ctx ends; then the store is flushed.
  void Run(const base::Context& ctx);
  void Tick();
  appattr::FanoutSummary Summary() override;
  int Ticks();

 private:
  void report(const base::Error& err);
  base::Time now() const;
  Options o_;
  std::mutex mu_;  // guards the fields below
  appattr::FanoutTally ipTally_;
  std::string lastErr_;
  int nTicks_ = 0;
};

}  // namespace qv::appstats
