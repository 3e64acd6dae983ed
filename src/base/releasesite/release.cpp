/*
 * Defines the program's version text, manifest key and release address as constants fixed at build
 * time.
 */
#include "base/releasesite/releasesite.h"

namespace qv::releasesite {

extern const char* const kVersion = "v0.5.22";
extern const char* const kReleasePublicKey = "Kflmc9lMeCeU39anXozNX0UKvvY/CVPgWYSgcKgMoRQ=";

const char* ReleaseBaseURL() { return "https://releases.qv.invalid/releases"; }

}  // namespace qv::releasesite
