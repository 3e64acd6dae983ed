#pragma once
// The build's version text and the release site it updates from, defined once per program by
// the one release library linked into it, so that a program built for tests can carry its own
// version and signing key from the same objects.
namespace qv::releasesite {

// "v0.5.22"
extern const char* const kVersion;
// The standard base64 text of the Ed25519 public key that signs release manifests.
extern const char* const kReleasePublicKey;
// The release site's base address (an https address whose path is /releases).
const char* ReleaseBaseURL();

}  // namespace qv::releasesite
