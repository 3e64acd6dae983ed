// The helper's reply stream as the caller splits and decodes it, from a file: every value it
// yields is a whole bracketed text, and a decoded reply writes back to one that decodes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "leakcheck/leakhelper/leakhelper.h"
#include "leakcheck/leakhelper/wire.h"

namespace lh = qv::leakhelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("replies", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  lh::ValueReader in(fd, 1 << 20);
  for (;;) {
    auto v = in.Next();
    if (!v.ok()) break;
    if (v->empty() || (v->front() != '{' && v->front() != '[')) std::abort();
    auto doc = qv::base::ParseJson(*v);
    if (!doc.ok()) break;
    auto r = lh::ResponseFromJSON(*doc);
    if (!r.ok()) break;
    qv::base::Json j;
    to_json(j, *r);
    auto doc2 = qv::base::ParseJson(j.dump());
    if (!doc2.ok() || !lh::ResponseFromJSON(*doc2).ok()) std::abort();
  }
  ::close(fd);
  return 0;
}
