#pragma once
// The Guardian's scheduler of automatic updates: once a day it asks whether a newer verified
// release exists, lets the policy decide, and starts the program's own detached updater;
// before every wait it looks after an interrupted update. It never replaces the executable.
#include <chrono>
#include <functional>
#include <random>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "guardian/guardianapi/types.h"

namespace qv::autoupdater {

struct AutoUpdate {
  std::function<base::Result<guardianapi::UpdateAvailability>(const base::Context&)> Check;
  std::function<bool()> Enabled;
  std::function<base::Error()> Start;
  std::function<base::Error()> Resume;  // may be empty
  std::string StatePath;
  std::function<base::Time()> Now;           // the system clock when empty
  std::function<bool(int)> Alive;            // the process-alive test
  // Waits up to d unless ctx ends first (false then); ctx.WaitFor when empty.
  std::function<bool(const base::Context&, base::Duration)> Sleep;
  base::Duration First{0};
  base::Duration Every{0};
  base::Duration Jitter{0};

  // first = every = d, no jitter.
  void SetInterval(base::Duration d);
  // The loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // One check pass.
  void Tick(const base::Context& ctx);
  // The interrupted-update step: whether one still needs attention.
  bool FinishInterrupted();
};

}  // namespace qv::autoupdater
