/*
 * Answers the audit without reading anything: Collect returns the shared error that callers
 * compare by identity.
 */
#include "diag/sockaudit/sockaudit.h"

namespace qv::sockaudit {

const base::Error& ErrUnsupported() {
  static const base::Error err = base::New("looking at the socket table is only available on macOS for now");
  return err;
}

base::Result<Report> Collect() {
  return ErrUnsupported();
}

}  // namespace qv::sockaudit
