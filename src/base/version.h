#pragma once
// The build's version text. The Guardian and the Core compare it across processes, so
// every role reads it from here.
namespace qv::base {

inline constexpr const char* kVersion = "v0.5.22";

}  // namespace qv::base
