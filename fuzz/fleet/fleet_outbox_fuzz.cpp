// An outbox file as the flush finds it (any bytes, under this member's name and under another
// membership's), and a problem report's JSON as the sender caps and fits it. After a flush whose
// puts all succeed no entry is left; a capped or fitted report keeps within its bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetreport/fleetreport.h"

namespace {

const std::string kKey(32, '\x11');

struct Folder {
  std::filesystem::path dir;
  std::string config;
  Folder() {
    dir = std::filesystem::temp_directory_path() / ("qv-fuzz-outbox-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "fleet" / "outbox");
    config = (dir / "config.yaml").string();
  }
  ~Folder() { std::filesystem::remove_all(dir); }
};

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static Folder f;
  std::string in(reinterpret_cast<const char*>(data), size);
  const std::string box = fleetreport::FleetOutboxDir(f.config);
  std::ofstream(box + "/" + fleet::DiagPrefix(kKey) + "0123456789abcdef", std::ios::binary) << in;
  std::ofstream(box + "/" + fleet::DiagPrefix(std::string(32, '\x22')) + "0123456789abcdef", std::ios::binary)
      << in;
  fleetreport::FlushFleetOutbox(
      base::Context::Background(), f.config,
      [](const base::Context&, const std::string&, const std::string&) { return base::Error{}; }, kKey);
  if (!fleetreport::FleetOutboxEntries(f.config).empty()) std::abort();

  auto j = base::ParseJson(in);
  if (!j.ok()) return 0;
  fleet::Diagnostic d;
  if (fleet::FromJSON(*j, &d)) return 0;
  fleet::Diagnostic capped = d;
  fleet::CapDiagnostic(capped);
  if (codePoints(capped.Note) > fleet::kMaxNoteChars || capped.Record.size() > fleet::kMaxRecordRows ||
      capped.Truncated < d.Truncated)
    std::abort();
  for (const auto& r : capped.Record)
    if (r.Dests.size() > fleet::kMaxRowDests) std::abort();
  const std::string id = fleet::DiagPrefix(kKey) + "0123456789abcdef";
  auto built = fleetreport::BuildDiagnostic(id, kKey, d);
  if (built.ok()) {
    if (built->Sealed.size() > fleet::kMaxDiagnosticBytes) std::abort();
    fleet::Diagnostic back;
    if (fleet::OpenReport(id, built->Sealed, &back, kKey)) std::abort();
  }
  (void)fleetreport::ValidateFleetReportDraft(
      {d.Note, d.Site, d.Record, d.RecordSeconds, d.RecordGap, d.Truncated});
  return 0;
}
