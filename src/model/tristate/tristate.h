#pragma once
// A three-valued flag for answers that may not be known: one byte, 0 unknown, 1 true, 2 false.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::tristate {

struct Tristate {
  uint8_t Value = 0;

  constexpr Tristate() = default;
  constexpr explicit Tristate(uint8_t v) : Value(v) {}

  static constexpr Tristate Unknown() { return Tristate(0); }
  static constexpr Tristate True() { return Tristate(1); }
  static constexpr Tristate False() { return Tristate(2); }
  static constexpr Tristate Of(bool b) { return b ? True() : False(); }

  // "true", "false" or "unknown" (any value other than 1 and 2 reads as unknown).
  std::string_view String() const;
  // The same word as a JSON string, quoted.
  std::string MarshalJSON() const;

  friend constexpr bool operator==(Tristate a, Tristate b) { return a.Value == b.Value; }
};

// nlohmann::json support without pulling the JSON header in here: found by argument-dependent lookup.
template <class BasicJson>
void to_json(BasicJson& j, const Tristate& t) {
  j = std::string(t.String());
}

}  // namespace qv::tristate
