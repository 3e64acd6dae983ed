#pragma once
// The auxiliary HTTP proxy: a listener on the configuration's fixed http_proxy address
// that relays every connection, byte for byte and unread, to the private HTTP listener of
// whichever main transport is active when the client arrives. A swap moves the target;
// clients already relayed keep their upstream until they end.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace qv::supervisor {

// The private listener address for a transport being built: empty when there is no fixed
// address or the transport carries no TCP; otherwise a free loopback port that is not the
// fixed address's port. Fails with "private auxiliary endpoint unavailable".
base::Result<std::string> privateAuxiliaryAddr(const std::string& fixed, bool carriesTCP);
// The same with the listen step given: (out bound address) -> listened and closed.
base::Result<std::string> privateAuxiliaryAddrWithListen(
    const std::string& fixed, bool carriesTCP, const std::function<base::Result<std::string>()>& listen);
// Refused only when the candidate's port text equals the fixed address's port text.
bool privateAuxiliaryAddrAllowed(const std::string& fixed, const std::string& candidate);

class auxiliaryProxy {
 public:
  // Listens on fixed (its error returned as it is) and starts relaying to target.
  static base::Result<std::unique_ptr<auxiliaryProxy>> Start(const std::string& fixed,
                                                             const std::string& target);
  ~auxiliaryProxy();

  void SetTarget(const std::string& target);
  // The bound address (useful when fixed named port 0).
  std::string Addr() const;
  // The first call closes the listener and every relayed connection and waits for all of
  // them; it gives the listener's close error. Later calls give nothing.
  base::Error Close();

  struct Impl;

 private:
  explicit auxiliaryProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Says, once, that a fixed address off loopback is an open relay into the tunnel.
void warnIfAuxiliaryProxyIsOpen(const std::string& fixed);

}  // namespace qv::supervisor
