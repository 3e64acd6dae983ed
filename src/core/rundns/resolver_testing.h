#pragma once
// Test hooks of the resolvers.
#include <string>

namespace qv::rundns::internal {

// The certificate authorities that DNS-over-HTTPS clients made afterwards trust instead of
// the system's (a test's own authority); empty returns to the system's.
void SetDoHCAFileForTest(const std::string& path);

}  // namespace qv::rundns::internal
