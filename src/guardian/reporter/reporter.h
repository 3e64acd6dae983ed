#pragma once
// The Guardian's failure reporter: when protection fails it stores a redacted report with
// the failure, the recent protection transitions, the doctor's verdict and the logs around
// it, adds an after picture two minutes later, and uploads pending reports to the collector,
// only while protection is on so that they leave through the tunnel.
//
// Threads: callers' tasks (Transition, UserToggled, Record, RecordLater), the background
// task (Run), which also gathers the failures handed to it and takes the after pictures when
// they fall due. mu_ guards the in-memory state and is never held while the doctor runs,
// logs are read, files are written or a report is sent.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/timefmt.h"
#include "diag/doctor/doctor.h"
#include "diag/report/bundle.h"
#include "diag/report/store.h"

namespace qv::reporter {

// Reports go nowhere until reports_endpoint names a collector: this host never resolves.
inline constexpr const char* kDefaultEndpoint = "https://reports.qv.invalid/v1/reports";

struct ReporterOptions {
  bool Enabled = true;
  std::string Endpoint;  // empty: kDefaultEndpoint
  std::string Dir;
  std::string InstallID;
  std::string Version;
  std::string OS;    // empty: "windows"
  std::string Arch;  // empty: "amd64"
  std::string OSVersion;
  std::function<bool()> Protected;
  std::function<doctor::Report(const base::Context&)> Doctor;
  std::function<std::vector<std::string>(base::Time from, base::Time to)> LogWindow;
  // (protection wanted, protection state)
  std::function<std::pair<bool, std::string>()> State;
  base::Duration HTTPTimeout{0};  // <= 0: 15 s
  base::Duration AfterDelay{0};   // 0: 120 s; negative: no after picture
  base::Duration SendEvery{0};    // <= 0: 300 s, the upload timer while nothing fails
  base::Duration WatchEvery{0};   // <= 0: 10 s, the incident watch's tick
  // The certificate authorities uploads trust in place of the system's; empty: the system's.
  std::string CAFile;
  std::function<base::Time()> Now;  // the system clock when empty
  // Called on the background task once an after picture falls due, before it is taken; it
  // may wait (with a bound of its own) for a test to say the failure's handling is over.
  std::function<void()> BeforeAfterPicture;
};

// A failure as the callers name it.
using Failure = report::Failure;

struct Incident {
  std::string Signature;
  report::Failure Failure;
};

// The detector of incidents that no single event reports: a bad state that lasts, and a
// user who keeps switching protection while it is unhealthy.
class IncidentWatch {
 public:
  std::vector<Incident> Observe(base::Time now, bool wanted, const std::string& state);
  void Toggled(base::Time now) { toggles_.push_back(now); }

  base::Duration StuckAfter = std::chrono::seconds(300);
  base::Duration UnhealthyFor = std::chrono::seconds(20);
  base::Duration ToggleWindow = std::chrono::seconds(600);
  size_t TogglesNeeded = 3;
  base::Duration SleepGap = std::chrono::seconds(30);

 private:
  base::Time lastObserve_ = base::ZeroTime();
  base::Time badSince_ = base::ZeroTime();
  bool stuckFired_ = false;
  base::Time lastUnhealthy_ = base::ZeroTime();
  std::vector<base::Time> toggles_;
};

// The next upload back-off after a flush: back to 300 s on success, doubled on failure
// while below one hour.
base::Duration NextBackoff(base::Duration current, bool flushed);

// The installation's id from path (32 characters after trimming), else a new random one
// written there (0644, folder 0755, errors ignored); 32 zeros, unwritten, without randomness.
std::string LoadOrCreateInstallID(const std::string& path);

class Reporter {
 public:
  explicit Reporter(ReporterOptions opts);
  ~Reporter();

  const ReporterOptions& Options() const { return opts_; }

  void Transition(const std::string& state, const std::string& code);
  void UserToggled();
  // Stores the report of a failure now (the doctor's verdict, the logs around it), on the
  // caller's task: up to the doctor's 10 s and the disk's time.
  void Record(const std::string& signature, const report::Failure& failure);
  // The same report, gathered and stored on the background task: the failure's time and the
  // transitions up to it are taken now, and the call returns at once. For callers that must
  // not wait (the Manager reports while it holds its mutation slot). A failure handed over
  // while one of the same signature still waits is the same report and is not kept twice;
  // those still waiting when Run ends are dropped, and logged.
  void RecordLater(const std::string& signature, const report::Failure& failure);
  // The background task: uploads with back-off, the incident watch every 10 s and the after
  // pictures as they fall due. Ends with ctx.
  void Run(const base::Context& ctx);

  // One incident-watch round at now (Run calls it every 10 s).
  void WatchOnce(base::Time now);
  // Sends the pending reports that are not held; true when no attempt failed.
  bool Flush(const base::Context& ctx);

 private:
  struct After {
    std::chrono::steady_clock::time_point Due;
    std::string Name;
    report::Bundle Bundle;
    base::Time At;
  };
  // A failure as it was when it was recorded: what its report is made of besides the doctor
  // and the logs.
  struct Occurrence {
    std::string Signature;
    report::Failure Failure;
    base::Time At;
    std::vector<report::Transition> Protection;
  };
  base::Time now() const;
  Occurrence occurrence(const std::string& signature, const report::Failure& failure);
  void record(Occurrence o);
  void kickSend();
  void fillLogs(report::Bundle& b, base::Time from, base::Time to) const;
  std::vector<report::Check> runDoctor() const;
  void finishReport(const std::string& name, report::Bundle b, base::Time at);
  // -1 for a transport error, else the HTTP status.
  long send(const base::Context& ctx, const std::string& body, std::string* err) const;

  ReporterOptions opts_;
  report::Store store_;
  std::mutex allowMu_;  // one rate check at a time: the book is read and written in place

  std::mutex mu_;
  std::condition_variable cv_;
  bool kick_ = false;
  std::vector<report::Transition> recent_;
  std::set<std::string> holding_;
  std::vector<After> afters_;
  std::vector<Occurrence> handed_;  // handed over by RecordLater, oldest first
  IncidentWatch watch_;
};

}  // namespace qv::reporter
