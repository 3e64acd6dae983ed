#pragma once
// JSON for the wire records of types.h. Encoding follows the conventions written there (key
// order, omitted and null fields, Status's dns_state normalised to one of its four words).
//
// Decoding reads keys it knows and, unless told to refuse them, ignores the others; a key
// whose value has the wrong JSON type fails the whole decode, a null leaves the field as it
// was. Each function exists for every record of types.h.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "guardian/guardianapi/types.h"

namespace qv::guardianapi {

// Compact JSON text of a record, without a trailing newline. Text that is not UTF-8 comes
// out with U+FFFD in its place.
template <class T>
std::string Marshal(const T& value);

enum class UnknownFields { kIgnore, kRefuse };

// Decodes exactly one JSON value (surrounding white space allowed, nothing else).
template <class T>
base::Result<T> UnmarshalValue(std::string_view text, UnknownFields unknown = UnknownFields::kIgnore);

// Decodes the first JSON value of text and ignores whatever follows it: what a client does
// with an answer body.
template <class T>
base::Result<T> UnmarshalFirst(std::string_view text);

// The offset just past the first JSON value in text (leading white space skipped), or
// nothing when text does not start with a complete value. Only the value's shape is looked
// at here; whether it is valid JSON is left to the parser.
std::optional<size_t> FirstValueEnd(std::string_view text);

}  // namespace qv::guardianapi
