// The files the Guardian reads back at start: the pending server address move, the first-seen
// apps and the apps' fan-out. Each input is handed to all three readers; what the move reader
// keeps must write out and read back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "guardian/appstats/appstats.h"
#include "guardian/servermove/servermove.h"

namespace {

// A folder of this process's own, removed at exit (the path outlives every static).
const std::string& Dir() {
  static const std::string* dir = [] {
    auto* d = new std::string(std::filesystem::temp_directory_path().string() + "/qv-fuzz-state-" +
                              std::to_string(getpid()));
    std::filesystem::create_directories(*d);
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = servermove::DecodeServerAddressMove(text)) {
    auto again = servermove::DecodeServerAddressMove(servermove::EncodeServerAddressMove(*m));
    if (!again || again->Name != m->Name || again->PreviousHosts != m->PreviousHosts) std::abort();
  }
  auto now = [] { return base::Time(std::chrono::seconds(1'800'000'000)); };
  std::string seen = Dir() + "/seen-apps.json", fanout = Dir() + "/app-fanout.json";
  std::ofstream(seen, std::ios::binary | std::ios::trunc) << text;
  std::ofstream(fanout, std::ios::binary | std::ios::trunc) << text;
  appstats::SeenApps s(seen, now);
  (void)s.Observe({"a", "b"});
  appstats::AppFanoutStore f(fanout, now);
  (void)f.Summary();
  (void)f.Record("domain", {{"a", "a", false, 1'800'000'000 / 3600 * 3600, 3}});
  (void)f.Flush();
  return 0;
}
