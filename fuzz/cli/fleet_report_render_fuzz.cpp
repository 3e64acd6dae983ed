// A report and a device status as another device wrote them, rendered for the administrator's
// terminal: whatever they hold, no control character but the line feed and tab and no format character
// but the zero-width joiner reaches the output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "cli/cli/fleet_views.h"

namespace {

void CheckPrintable(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = qv::base::DecodeRune(text, i);
    bool control = r != '\n' && r != '\t' && (r < 0x20 || (r >= 0x7F && r <= 0x9F));
    bool format = (r >= 0x200B && r <= 0x200F && r != 0x200D) || (r >= 0x202A && r <= 0x202E) ||
                  (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
    if (control || format) __builtin_trap();
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  std::string in(reinterpret_cast<const char*>(data), size);
  fleet::Diagnostic d;
  if (auto j = base::ParseJson(in); j.ok() && !fleet::FromJSON(*j, &d))
    CheckPrintable(cli::RenderFleetReport(d));
  // The same bytes in every text field.
  fleet::Diagnostic raw;
  raw.ID = raw.Member = raw.DeviceName = raw.Version = raw.Note = raw.Site = in;
  raw.Explain = "{\"tcp\":{\"effective\":\"tunnel\",\"rule\":" +
                base::Json(in).dump(-1, ' ', false, base::Json::error_handler_t::replace) + "}}";
  raw.Record = {{in, "tunnel", {in, in}, 1, 1, 1, {in}}};
  CheckPrintable(cli::RenderFleetReport(raw));
  for (const auto& dest : cli::FleetReportTunnelDests(raw))
    if (dest.find_first_of(" \t\n\"'`$;|&<>\\/") != std::string::npos) __builtin_trap();
  guardianapi::FleetDevice dev;
  dev.Device = dev.Name = dev.Platform = dev.Version = dev.State = dev.Server = dev.LastCode = in;
  std::string line = cli::FleetDeviceLine(std::chrono::system_clock::now(), dev);
  CheckPrintable(line);
  if (line.find_first_of("\n\t") != std::string::npos) __builtin_trap();
  return 0;
}
