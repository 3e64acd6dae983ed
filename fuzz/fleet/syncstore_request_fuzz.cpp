// A request line's method and target as the store's handler routes them (its data folder a
// temporary one). The first byte picks the method; the rest is the target.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fleet/syncstore/syncstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static const std::string dir = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                 "/qv-fuzz-syncstore-" + std::to_string(::getpid());
  // The folder goes with the process.
  static const struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup;
  static const syncstore::Handler h(dir);
  if (size == 0) return 0;
  static const char* methods[] = {"GET", "PUT", "DELETE", "POST", "HEAD"};
  syncstore::Request r;
  r.Method = methods[data[0] % 5];
  r.Target.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  r.Body = "b";
  syncstore::Response resp = h.Serve(r);
  if (resp.Status != 200 && resp.Status != 204 && (resp.Body.empty() || resp.Body.back() != '\n'))
    __builtin_trap();
  return 0;
}
