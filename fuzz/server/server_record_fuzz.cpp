// Any file at /etc/qv/server.yaml: reading it never crashes, and a record that reads back
// complete is encoded and read again as the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server/srvconf/srvconf.h"

namespace {

std::string gDir;

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gDir.empty()) {
    char t[] = "/dev/shm/qv-fuzz-record-XXXXXX";
    char u[] = "/tmp/qv-fuzz-record-XXXXXX";
    const char* d = mkdtemp(t);
    gDir = d ? d : mkdtemp(u);
    std::atexit([] {
      unlink((gDir + "/in.yaml").c_str());
      rmdir(gDir.c_str());
    });
  }
  std::string in = gDir + "/in.yaml";
  put(in, std::string(reinterpret_cast<const char*>(data), size));
  auto [rec, err] = qv::srvconf::ReadServerConfig(in);
  if (err) return 0;
  put(in, qv::srvconf::EncodeServerConfig(rec));
  auto [again, err2] = qv::srvconf::ReadServerConfig(in);
  if (err2 || !(again == rec)) abort();
  return 0;
}
