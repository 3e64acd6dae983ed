#pragma once
// Pieces of the control client that its own files and tests share.
#include <string>

#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"

namespace qv::coreapi {

// The forms an older Core refuses as malformed: GET with items, any DELETE, any LIST.
bool needsNewCore(const BlobViaRequest& r);

// POST with an empty JSON body to any control path; 3 s.
ChangeResult postControl(const std::string& socketPath, const std::string& path);

}  // namespace qv::coreapi
