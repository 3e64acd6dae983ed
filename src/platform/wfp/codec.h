#pragma once
// The file codec of the engine's shared state (engine.state under the platform root).
// Every process that opens an engine session writes that file, so Decode takes any bytes:
// it refuses what it cannot read whole, never reads past the end, and allocates no more
// than the bytes it was given can hold. Pure functions: safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wfp/store.h"

namespace qv::platform::wfp::store {

// The header every state file starts with: 8 bytes of magic, then the random id of the
// write that made it (so a reader can tell an unchanged file without decoding it).
inline constexpr size_t kHeaderSize = 16;

// The file's bytes for `state`, stamped with `write_id`.
std::string Encode(const State& state, uint64_t write_id);

// Reads a whole state file into *out (which should start empty). False when the bytes are
// not a state file, are cut short, or carry anything after the last record.
bool Decode(std::string_view data, State* out);

// The write id of a header, or nullopt when `head` is not the start of a state file.
std::optional<uint64_t> HeaderWriteId(std::string_view head);

}  // namespace qv::platform::wfp::store
