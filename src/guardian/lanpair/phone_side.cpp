/*
 * Mirrors the router's arithmetic from the initiator's end, through the same Generator, SharedKey
 * and Confirm. The constructor fixes the scalar and the message, and Finish combines them with the
 * router's element. Because the helpers are shared, a change in them moves both sides at once, and
 * only pinned values reveal it.
 */
#include "guardian/lanpair/phone_side.h"

#include <openssl/rand.h>
#include <sodium.h>

namespace qv::lanpair::testing {

namespace {
std::string Random(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}
}  // namespace

PhoneSide::PhoneSide(std::string code, Binding binding)
    : PhoneSide(std::move(code), std::move(binding), Random(16), Random(64)) {}

PhoneSide::PhoneSide(std::string code, Binding binding, std::string salt, std::string wide) {
  // The constructor reports no error: when a step fails it returns early and MsgA() stays empty,
  // which RouterExchange refuses for its length.
  if (sodium_init() < 0 || wide.size() != 64) return;
  auto g = Generator(code, salt, ContextOf(binding));
  if (!g.ok()) return;
  scalar_.assign(crypto_core_ristretto255_SCALARBYTES, '\0');
  crypto_core_ristretto255_scalar_reduce(reinterpret_cast<unsigned char*>(scalar_.data()),
                                         reinterpret_cast<const unsigned char*>(wide.data()));
  std::string elem(32, '\0');
  if (crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(elem.data()),
                                     reinterpret_cast<const unsigned char*>(scalar_.data()),
                                     reinterpret_cast<const unsigned char*>(g->data())) != 0)
    return;
  // With a 16-byte salt this is the 48-byte message; Finish needs it again as part of the key.
  msgA_ = salt + elem;
}

std::pair<std::string, std::string> PhoneSide::Finish(const std::string& msgB) const {
  if (msgB.size() != 32) return {};
  unsigned char product[32];
  // The phone's scalar times the router's element equals the router's scalar times the phone's
  // element, provided both started from the same generator.
  if (crypto_scalarmult_ristretto255(product, reinterpret_cast<const unsigned char*>(scalar_.data()),
                                     reinterpret_cast<const unsigned char*>(msgB.data())) != 0)
    return {};
  std::string sk = SharedKey(msgA_, msgB, std::string(reinterpret_cast<char*>(product), 32));
  return {Confirm(sk, kRouterSide), Confirm(sk, kPhoneSide)};
}

}  // namespace qv::lanpair::testing
