#pragma once
// The socket audit: for each application, how many remote addresses it is connected to
// right now, read from the system's socket table. This platform gives no such table to an
// ordinary program, so the audit refuses with one fixed error that callers test for.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::sockaudit {

struct AppSockets {
  std::string App;
  int64_t Connections = 0;
  int64_t Remotes = 0;
};

// The shape of the Guardian's /v1/apps/sockets answer; never filled on this platform.
struct Report {
  std::vector<AppSockets> Apps;
  int64_t Unnamed = 0;   // connections whose process has no name
  int64_t FanOutAt = 0;  // the fan-out threshold
  bool OwnOnly = false;  // only the caller's own sockets were visible
};

// "looking at the socket table is only available on macOS for now", by identity.
const base::Error& ErrUnsupported();

// An empty report and ErrUnsupported.
base::Result<Report> Collect();

}  // namespace qv::sockaudit
