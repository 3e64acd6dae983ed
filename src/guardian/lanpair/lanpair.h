#pragma once
// The router's side of phone pairing: a password-authenticated key exchange (CPace over
// ristretto255) keyed by the 6-digit code shown at the router and bound to the router id, the
// pairing session, the role and the phone's public key, then a key confirmation both ways.
//
// The phone proves that it knows the code only through its confirmation tag: a wrong code is not
// detected by RouterExchange, both sides simply derive different keys and the tags then differ.
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::lanpair {

// Fixed labels of the protocol, version 1. The phone app uses the same bytes.
inline constexpr std::string_view kPhoneIdentity = "qv-phone";           // 8 bytes
inline constexpr std::string_view kProtocolLabel = "qv-pair/1";          // 9 bytes
inline constexpr std::string_view kExchangeLabel = "qv-cpace/1";         // 10 bytes
inline constexpr std::string_view kConfirmLabel = "qv-pair/1 confirm ";  // 18 bytes
inline constexpr std::string_view kRouterSide = "router";                // 6 bytes
inline constexpr std::string_view kPhoneSide = "phone";                  // 5 bytes

inline constexpr size_t kMsgALen = 48;  // 16-byte salt + 32-byte element
inline constexpr size_t kMsgBLen = 32;
inline constexpr size_t kTagLen = 32;

// What one exchange is bound to besides the code.
struct Binding {
  std::string RouterID;
  std::string SessionID;
  std::string Role;
  std::string PhoneKey;  // DER SubjectPublicKeyInfo
};

// The three inputs the exchange binds: initiator (phone) identity, responder (router) identity and
// the associated data (protocol label, session id, role, phone key; each with a 2-byte big-endian
// length).
struct ExchangeContext {
  std::string Initiator;
  std::string Responder;
  std::string AssociatedData;
};
ExchangeContext ContextOf(const Binding& b);

// The confirmation tag of one side: HMAC-SHA256 keyed by the shared key over the confirmation
// label followed by the side word.
std::string Confirm(std::string_view sharedKey, std::string_view side);

struct RouterResult {
  std::string MsgB;       // the router's 32-byte element
  std::string RouterTag;  // sent to the phone
  std::string PhoneTag;   // what the phone's confirmation must equal
};

// The responder's side of the exchange. Refuses a msg_a that is not 48 bytes, whose element does
// not decode, or that leads to the identity element.
base::Result<RouterResult> RouterExchange(std::string_view code, std::string_view msgA, const Binding& b);

// A pairing code: uniform in 0..999999 from the secure random source, exactly 6 digits.
base::Result<std::string> NewCode();

// The generator both sides derive from the code, the salt and the context (64 bytes of HKDF-SHA256
// mapped to a ristretto255 element). Exposed for the phone side of tests and tools.
base::Result<std::string> Generator(std::string_view code, std::string_view salt, const ExchangeContext& ctx);

// The shared key from the exchanged messages and the product element.
std::string SharedKey(std::string_view msgA, std::string_view msgB, std::string_view product);

}  // namespace qv::lanpair
