// Any request line to the askpass relay: the answer is "NO" or the password, the password
// only after the right nonce, and one process id is answered once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "server/sshpass/sshpass.h"

namespace {
std::unique_ptr<qv::sshpass::Server> gRelay;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gRelay) {
    auto s = qv::sshpass::Server::Serve("fuzz-pw", "/nonexistent/qv");
    if (!s.ok()) std::abort();
    gRelay = std::move(*s);
    std::atexit([] { gRelay.reset(); });
  }
  std::string line(reinterpret_cast<const char*>(data), size);
  // A leading '@' stands for the nonce, so that mutations reach past the first field.
  bool nonce = !line.empty() && line[0] == '@';
  if (nonce) line = gRelay->Nonce() + line.substr(1);
  std::string a = gRelay->Answer(line);
  if (a != "NO\n" && a != "OK\tfuzz-pw\n") std::abort();
  if (a != "NO\n" && (!nonce || gRelay->Answer(line) != "NO\n")) std::abort();
  return 0;
}
