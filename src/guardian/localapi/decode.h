#pragma once
// How the routes read request bodies. Every body is read through the route's byte limit; a
// body over it fails like malformed JSON.
//   - strict (migrate, update, recoveries): unknown fields refused, nothing but white space
//     after the value;
//   - first value, unknown fields refused (servers, router pairing): what follows the value
//     is not looked at;
//   - lenient (rules, settings, fleet): one value read, unknown fields and whatever follows
//     ignored.
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "guardian/guardianapi/codec.h"

namespace qv::localapi {

inline base::Error BodyTooLarge() {
  return base::New("http: request body too large");
}

template <class T>
base::Result<T> DecodeStrict(std::string_view body, size_t limit) {
  if (body.size() > limit) return BodyTooLarge();
  return guardianapi::UnmarshalValue<T>(body, guardianapi::UnknownFields::kRefuse);
}

template <class T>
base::Result<T> DecodeFirstRefusingUnknown(std::string_view body, size_t limit) {
  if (body.size() > limit) return BodyTooLarge();
  auto end = guardianapi::FirstValueEnd(body);
  if (!end) return base::New("unexpected end of JSON input");
  return guardianapi::UnmarshalValue<T>(body.substr(0, *end), guardianapi::UnknownFields::kRefuse);
}

template <class T>
base::Result<T> DecodeLenient(std::string_view body, size_t limit) {
  if (body.size() > limit) return BodyTooLarge();
  return guardianapi::UnmarshalFirst<T>(body);
}

}  // namespace qv::localapi
