// The service manager's command-line tool on this platform, as `sc` is on Windows:
//   qv_sc query|start|stop <service>
// A stop is a request the service answers by ending itself; the tool waits (at most 60 s)
// until the manager reads the service as stopped.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/scm/scm.h"

namespace scm = qv::platform::scm;

namespace {

const char* StateName(scm::State s) {
  switch (s) {
    case scm::State::kStopped:
      return "STOPPED";
    case scm::State::kStartPending:
      return "START_PENDING";
    case scm::State::kStopPending:
      return "STOP_PENDING";
    case scm::State::kRunning:
      return "RUNNING";
    case scm::State::kContinuePending:
      return "CONTINUE_PENDING";
    case scm::State::kPausePending:
      return "PAUSE_PENDING";
    case scm::State::kPaused:
      return "PAUSED";
  }
  return "UNKNOWN";
}

int Fail(const std::string& what, const qv::base::Error& e) {
  std::fprintf(stderr, "qv_sc: %s: %s\n", what.c_str(), e.Message().c_str());
  return 1;
}

int Query(const std::string& name) {
  auto st = scm::QueryServiceStatus(name);
  if (!st.ok()) return Fail("query " + name, st.error());
  std::printf("%s %s pid=%d exit=%u\n", name.c_str(), StateName(st->state), st->pid, st->win32ExitCode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv_sc query|start|stop <service>\n");
    return 2;
  }
  const std::string verb = argv[1], name = argv[2];
  if (verb == "query") return Query(name);
  if (verb == "start") {
    if (auto e = scm::StartService(name)) return Fail("start " + name, e);
    return Query(name);
  }
  if (verb != "stop") {
    std::fprintf(stderr, "usage: qv_sc query|start|stop <service>\n");
    return 2;
  }
  auto sent = scm::ControlService(name, scm::Control::kStop);
  if (!sent.ok()) return Fail("stop " + name, sent.error());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto st = scm::QueryServiceStatus(name);
    if (!st.ok()) return Fail("query " + name, st.error());
    if (st->state == scm::State::kStopped) return Query(name);
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "qv_sc: %s did not stop within 60s (%s)\n", name.c_str(), StateName(st->state));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
