#pragma once
// The fixed identities of the two floors, for code and tests that look into the engine to
// find them. These values are stored in the engine and must never change: any version finds
// and removes a floor that another version or an earlier process installed.
#include <string>

#include "platform/wfp/wfp.h"

namespace qv::winfw {

namespace wfp = qv::platform::wfp;
using wfp::GUID;

// The fixed identity of one floor; equal only when all four fields are equal.
struct FloorKeys {
  GUID Provider;
  GUID Sublayer;
  GUID FilterBase;
  std::string Name;
  bool operator==(const FloorKeys&) const = default;
};

inline const FloorKeys kCrashFloorKeys{
    wfp::Guid("6278A1C3-5B0E-4D2F-9A41-B80C2F7E0000"),
    wfp::Guid("6278A1C3-5B0E-4D2F-9A41-B80C2F7E0001"),
    wfp::Guid("6278A1C3-5B0E-4D2F-9A41-B80C2F7F0000"),
    "qv crash floor",
};
inline const FloorKeys kBarrierKeys{
    wfp::Guid("6278A1C4-5B0E-4D2F-9A41-B80C2F7E0000"),
    wfp::Guid("6278A1C4-5B0E-4D2F-9A41-B80C2F7E0001"),
    wfp::Guid("6278A1C4-5B0E-4D2F-9A41-B80C2F7F0000"),
    "qv guardian barrier",
};

}  // namespace qv::winfw
