// The administrator's collector files as they are read back: members-view.json, a report
// file and report-deletes.json (with its older "evicted" form), then the views, the list
// and a round's bookkeeping over them; and the text cleaning of what members wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "guardian/fleetcollect/fleet_collect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static const std::string dir = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                 "/qv-fuzz-fleet-book-" + std::to_string(::getpid());
  static const struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup;
  static const std::string cfg = dir + "/config.yaml";
  static const std::string id = std::string(16, 'a') + std::string(16, 'b');
  static fleetstate::AdminState st = [] {
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(cfg) << "servers:\n  - name: a\n    link: vless://u@a.example:443\ncurrent: a\n";
    auto s = fleetstate::NewAdminState("Admin");
    s->Servers.push_back({"aaaaaaaaaaaaaaaa", "a", "", ""});
    auto m = fleetstate::NewAdminMember("ann");
    s->Members.push_back(*m);
    (void)fleetstate::SaveFleetSecret(fleetstate::AdminStatePath(cfg), fleetstate::ToJSON(*s));
    std::filesystem::create_directories(fleetcollect::ReportsDir(cfg));
    return *s;
  }();
  std::string in(reinterpret_cast<const char*>(data), size);

  std::ofstream(fleetcollect::CachePath(cfg), std::ios::binary | std::ios::trunc) << in;
  if (auto c = fleetcollect::LoadCache(cfg)) {
    (void)fleetcollect::ToJSON(*c).dump(-1, ' ', false, base::Json::error_handler_t::replace);
    (void)fleetcollect::BuildMemberViews(c->Statuses, std::chrono::system_clock::now(), "v0.5.22", st);
  }
  std::ofstream(fleetcollect::ReportPath(cfg, id), std::ios::binary | std::ios::trunc) << in;
  std::ofstream(fleetcollect::ReportDeletesPath(cfg), std::ios::binary | std::ios::trunc) << in;
  fleetcollect::Collector c;
  c.ConfigPath = cfg;
  (void)c.ReportSummaries();
  (void)c.Report(id);
  (void)c.LoadReportBook();
  c.StoreRound({}, st);
  // Whatever came back is one line of printable text of at most the limit.
  std::string clean = fleetcollect::CleanReportText(in, 40);
  size_t n = 0;
  for (size_t i = 0; i < clean.size();) {
    auto [r, len] = base::DecodeRune(clean, i);
    if (r < 0 || r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x202E || r == 0xFEFF) __builtin_trap();
    i += len;
    ++n;
  }
  if (n > 40) __builtin_trap();
  std::string half = in.substr(0, in.size() / 2), rest = in.substr(in.size() / 2);
  if (fleetcollect::VersionLess(half, rest) && fleetcollect::VersionLess(rest, half)) __builtin_trap();
  if (fleetcollect::VersionLess(in, in)) __builtin_trap();
  return 0;
}
