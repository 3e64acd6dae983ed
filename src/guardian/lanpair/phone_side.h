#pragma once
// The phone's side of the pairing exchange, for tests that pair as a phone would.
#include <string>

#include "guardian/lanpair/lanpair.h"

namespace qv::lanpair::testing {

class PhoneSide {
 public:
  // Draws the salt and the secret scalar; MsgA() is then what the phone sends.
  PhoneSide(std::string code, Binding binding);
  // With a given salt and 64-byte wide scalar, for fixed vectors.
  PhoneSide(std::string code, Binding binding, std::string salt, std::string wide);
  const std::string& MsgA() const { return msgA_; }
  // From the router's element: the shared key's tags (router's, phone's); empty on a refused element.
  std::pair<std::string, std::string> Finish(const std::string& msgB) const;

 private:
  std::string msgA_;
  std::string scalar_;
};

}  // namespace qv::lanpair::testing
