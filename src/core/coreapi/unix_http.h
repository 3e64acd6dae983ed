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

// A failure to connect to the socket; its text is the dial failure's own. Errno is the
// connect's error number (0 for a time-out or an ended context).
struct DialError : base::ErrorRep {
  DialError(base::Error cause, int errnum) : ErrorRep(cause.Message()), Errno(errnum) {
    Causes.push_back(cause);
  }
  int Errno = 0;
};

base::Result<HttpResponse> UnixHttp(const base::Context& ctx, const std::string& socketPath, const std::string& method,
                                    const std::string& target, const std::string& contentType, const std::string& body,
                                    base::Duration connectLimit, base::Duration totalLimit);

}  // namespace qv::coreapi::internal
