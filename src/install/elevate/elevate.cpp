#include "install/elevate/elevate.h"

#include "platform/proc/token.h"

namespace qv::elevate {

bool Privileged() {
  return platform::CurrentToken().IsRoot();
}

std::string CurrentUserSID() {
  return platform::CurrentToken().UserSID;
}

}  // namespace qv::elevate
