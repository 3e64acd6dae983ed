// The release values of a program built for tests: its own version text, the test signing
// key's public half, and the release site the test serves (QV_TEST_RELEASE_BASE).
#include <cstdlib>

#include "base/releasesite/releasesite.h"

namespace qv::releasesite {

extern const char* const kVersion = QV_TEST_VERSION;
extern const char* const kReleasePublicKey = QV_TEST_RELEASE_KEY;

const char* ReleaseBaseURL() {
  const char* v = std::getenv("QV_TEST_RELEASE_BASE");
  return v && *v ? v : "https://127.0.0.1:1/releases";
}

}  // namespace qv::releasesite
