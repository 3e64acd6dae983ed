#include "outbound/dialfail/dialfail.h"

#include <cerrno>
#include <functional>
#include <initializer_list>

#include "base/context.h"
#include "base/syserr.h"
#include "outbound/netconn/neterr.h"

namespace qv::dialfail {

namespace {

// True when pred holds for err or anything in its chain.
bool Any(const base::Error& err, const std::function<bool(const base::Error&)>& pred) {
  if (!err) return false;
  if (pred(err)) return true;
  for (const auto& c : err.Causes())
    if (Any(c, pred)) return true;
  return false;
}

bool HasErrno(const base::Error& err, std::initializer_list<int> codes) {
  return Any(err, [&](const base::Error& e) {
    auto* s = dynamic_cast<const base::SysError*>(e.Rep());
    if (!s || s->Space != base::ErrSpace::kErrno) return false;
    for (int c : codes)
      if (s->Number == static_cast<uint32_t>(c)) return true;
    return false;
  });
}

}  // namespace

std::string Classify(const base::Error& err) {
  if (!err) return "";
  if (HasErrno(err, {ENETUNREACH, EHOSTUNREACH})) return "unreachable";
  if (HasErrno(err, {ECONNREFUSED})) return "refused";
  if (HasErrno(err, {ECONNRESET, EPIPE})) return "reset";
  if (base::Is(err, base::ErrCanceled)) return "canceled";
  if (auto* d = base::As<netconn::DNSError>(err)) return d->IsNotFound ? "dns_nxdomain" : "dns";
  if (base::Is(err, base::ErrDeadlineExceeded) || base::As<netconn::TimeoutError>(err) ||
      HasErrno(err, {ETIMEDOUT, EAGAIN}))
    return "timeout";
  return "other";
}

}  // namespace qv::dialfail
