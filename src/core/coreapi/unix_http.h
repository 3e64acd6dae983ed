#pragma once
// One HTTP/1.1 exchange over a Unix-domain stream socket, within a connect limit, a whole
// exchange limit and a context. Connection: close; bodies by length, chunks or close.
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::coreapi::internal {

struct HttpResponse {
  int Status = 0;
  std::string Body;
};

base::Result<HttpResponse> UnixHttp(const base::Context& ctx, const std::string& socketPath, const std::string& method,
                                    const std::string& target, const std::string& contentType, const std::string& body,
                                    base::Duration connectLimit, base::Duration totalLimit);

}  // namespace qv::coreapi::internal
