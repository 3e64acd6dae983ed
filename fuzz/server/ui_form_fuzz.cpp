// A request to the server's admin page: the first line is its Content-Type, the second its
// target, the rest its body. Reading the form never crashes, and a multipart field's value is
// a piece of the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/srvui/srvui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  qv::srvui::Request r;
  r.Method = "POST";
  r.Headers["content-type"] = in.substr(0, a);
  r.Target =
      a == std::string::npos ? "/" : in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  r.Body = b == std::string::npos ? "" : in.substr(b + 1);
  auto fields = qv::srvui::FormFields(r);
  bool multipart = r.Headers["content-type"].rfind("multipart/form-data", 0) == 0;
  if (multipart && r.Target.find('?') == std::string::npos)
    for (const auto& [k, v] : fields)
      if (r.Body.find(v) == std::string::npos) abort();
  return 0;
}
