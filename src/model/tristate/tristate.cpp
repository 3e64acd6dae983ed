/*
 * Maps the stored byte to one of three words; none needs escaping, so JSON only adds quotes.
 */
#include "model/tristate/tristate.h"

namespace qv::tristate {

std::string_view Tristate::String() const {
  switch (Value) {
    case 1:
      return "true";
    case 2:
      return "false";
    default:
      return "unknown";
  }
}

std::string Tristate::MarshalJSON() const {
  return "\"" + std::string(String()) + "\"";
}

}  // namespace qv::tristate
