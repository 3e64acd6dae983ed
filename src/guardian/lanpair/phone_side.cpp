#include "guardian/lanpair/phone_side.h"

#include <openssl/rand.h>
#include <sodium.h>

namespace qv::lanpair::testing {

PhoneSide::PhoneSide(std::string code, Binding binding) {
  if (sodium_init() < 0) return;
  std::string salt(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16);
  auto g = Generator(code, salt, ContextOf(binding));
  if (!g.ok()) return;
  unsigned char wide[64];
  RAND_bytes(wide, sizeof wide);
  scalar_.assign(crypto_core_ristretto255_SCALARBYTES, '\0');
  crypto_core_ristretto255_scalar_reduce(reinterpret_cast<unsigned char*>(scalar_.data()), wide);
  std::string elem(32, '\0');
  if (crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(elem.data()),
                                     reinterpret_cast<const unsigned char*>(scalar_.data()),
                                     reinterpret_cast<const unsigned char*>(g->data())) != 0)
    return;
  msgA_ = salt + elem;
}

std::pair<std::string, std::string> PhoneSide::Finish(const std::string& msgB) const {
  if (msgB.size() != 32) return {};
  unsigned char product[32];
  if (crypto_scalarmult_ristretto255(product, reinterpret_cast<const unsigned char*>(scalar_.data()),
                                     reinterpret_cast<const unsigned char*>(msgB.data())) != 0)
    return {};
  std::string sk = SharedKey(msgA_, msgB, std::string(reinterpret_cast<char*>(product), 32));
  return {Confirm(sk, kRouterSide), Confirm(sk, kPhoneSide)};
}

}  // namespace qv::lanpair::testing
