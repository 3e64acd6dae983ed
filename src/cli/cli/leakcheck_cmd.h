#pragma once
// The two leak checks of the command line: `leakcheck`, the interactive one a person types
// (a page in the browser lined up against the machine half), and `leak-check`, the
// non-interactive report for scripts and agents, whose JSON is an interface.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/cli/app.h"
#include "diag/doctor/doctor.h"
#include "install/install/install.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakfacts/leakfacts.h"

namespace qv::cli {

// The WebRTC posture from the machine side only: it never claims proof.
struct WebRTCCheckReport {
  std::string Risk = "low";
  std::vector<leakfacts::CheckRow> Checks;
  std::vector<std::string> Evidence;
  std::vector<std::string> NextActions;
  bool OK() const { return Risk == "low"; }
};

// What the WebRTC report reads of the Core's status.
struct StatusFacts {
  bool TunnelHealthy = false;
  int64_t LatencyMS = 0;
  int64_t UDPBlocked = 0;
  std::string UDPMode;
  std::string UDPTransport;
};
struct ConfigUDP {
  std::string Mode;
  std::string Transport;
};

WebRTCCheckReport AssessWebRTCCheck(const std::optional<ConfigUDP>& cfg,
                                    const std::optional<StatusFacts>& status, const std::string& statusErr,
                                    const install::DNSInspection& dns);
void AddUDPPathCheck(WebRTCCheckReport& r, const std::string& mode, const std::string& transport,
                     bool statusPresent);
WebRTCCheckReport CollectWebRTCCheck(const std::string& configPath, const std::string& service);
base::Json WebRTCCheckJSON(const WebRTCCheckReport& r);

struct LeakCheckReport {
  std::string Risk = "low";
  std::vector<leakfacts::CheckRow> Checks;
  std::optional<leakfacts::NetworkProbeReport> Network;
  WebRTCCheckReport WebRTC;
  doctor::Report Doctor;
  std::vector<std::string> Evidence;
  std::vector<std::string> NextActions;
  bool OK() const { return Risk == "low"; }
};

LeakCheckReport AssembleLeakCheckReport(const doctor::Report& d, const WebRTCCheckReport& w,
                                        const std::optional<leakfacts::NetworkProbeReport>& n);
leakfacts::CheckRow AggregateDoctorServiceCheck(const doctor::Report& d);
leakfacts::CheckRow AggregateWebRTCCheck(const WebRTCCheckReport& w);
void ApplyPlatformRisk(LeakCheckReport& r);
base::Json LeakCheckJSON(const LeakCheckReport& r);
std::vector<std::string> RenderLeakCheckText(const LeakCheckReport& r);

// The deep test's root helper; on this edition it refuses whoever runs it.
base::Error LeakcheckHelperAction(Invocation& inv);

// The terminal report of the interactive check, line by line (always English).
std::vector<std::string> RenderLeakCheckReport(const leakcheck::Report& r);

}  // namespace qv::cli
