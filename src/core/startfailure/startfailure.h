#pragma once
// Why a Core start failed, in a form the Guardian can act on. Each start step that can
// fail for a known reason tags its error with one of the sentinels below; the run command
// maps an error to the code of the first table row whose sentinel is anywhere in its
// chain, so the specific tunnel verdicts win over the generic health-wait tag they wrap.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::startfailure {

inline const base::Error ErrTunnelUnreachable =
    base::New("the server is unreachable: that port is not answering");
inline const base::Error ErrTunnelHandshakeFailed =
    base::New("the server is answering, but the tunnel could not be established");
inline const base::Error ErrTunnelLocalRoute = base::New(
    "the server answers on the physical interface, but not along the route the tunnel takes on this machine");
inline const base::Error ErrTunnelUndeterminedUDPTransport = base::New(
    "this kind of transport does not listen on TCP, so a single TCP dial cannot observe that server");
inline const base::Error ErrTunnelUndeterminedLocalDial =
    base::New("the diagnostic dial failed on this machine: the SYN never left it");
inline const base::Error ErrTunnelNotEstablished = base::New("the tunnel could not be established");
inline const base::Error ErrTUNOpenFailed = base::New("could not open the TUN device");
inline const base::Error ErrHijackFailed = base::New("could not hijack the default route");
inline const base::Error ErrProvisionFailed = base::New("could not prepare the transport binary");
inline const base::Error ErrConfigUnusable = base::New("the config is unusable");
inline const base::Error ErrConfigUnreadable = base::New("the config file could not be read");

struct StartFailureRow {
  base::Error Sentinel;
  std::string Code;
};

// The table in its contract order.
const std::vector<StartFailureRow>& StartFailureTable();

// The code of the first row whose sentinel is in err's chain; "other" when none is.
std::string StartFailureCode(const base::Error& err);

// err's own text, with both err and the sentinel reachable as causes. The sentinel's text
// is never printed through it.
base::Error TaggedStartFailure(const base::Error& err, const base::Error& sentinel);

// The bytes of the configuration file, or "reading the config %s: %w" tagged unreadable.
base::Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace qv::startfailure
