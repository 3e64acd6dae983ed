/*
 * Sorts start failures into codes by identity, not by text. A failing step tags its error with a
 * sentinel, and StartFailureCode later walks the table and asks base::Is for each row.
 * ReadConfigFile tags its own failures the same way.
 */
#include "core/startfailure/startfailure.h"

#include <memory>

#include "base/atomic_file.h"
#include "base/format.h"
#include "model/yamldoc/yamldoc.h"

namespace qv::startfailure {

const std::vector<StartFailureRow>& StartFailureTable() {
  // A row's position is its priority: a sentinel that can wrap an error tagged
  // ErrTunnelNotEstablished has to stand above that row, or the generic code would be returned.
  static const std::vector<StartFailureRow> table = {
      {ErrTunnelUnreachable, "tunnel_unreachable"},
      {ErrTunnelHandshakeFailed, "tunnel_handshake_failed"},
      {ErrTunnelLocalRoute, "tunnel_local_route"},
      {ErrTunnelUndeterminedUDPTransport, "tunnel_unhealthy_undetermined_udp_transport"},
      {ErrTunnelUndeterminedLocalDial, "tunnel_unhealthy_undetermined_local_dial"},
      {ErrTunnelNotEstablished, "tunnel_unhealthy_undetermined"},
      {ErrTUNOpenFailed, "tun_open_failed"},
      {ErrHijackFailed, "hijack_failed"},
      {ErrProvisionFailed, "provision_failed"},
      {ErrConfigUnusable, "config_unusable"},
      {ErrConfigUnreadable, "config_unreadable"},
  };
  return table;
}

std::string StartFailureCode(const base::Error& err) {
  if (!err) return "other";
  for (const auto& row : StartFailureTable())
    if (base::Is(err, row.Sentinel)) return row.Code;
  return "other";
}

base::Error TaggedStartFailure(const base::Error& err, const base::Error& sentinel) {
  // No error stays no error; wrapping it would turn a successful step into a failure.
  if (!err) return err;
  auto rep = std::make_shared<base::ErrorRep>(err.Message());
  // Tagging adds an identity and removes none, so sentinels already in err's chain stay findable.
  rep->Causes = {err, sentinel};
  return base::Error(std::move(rep));
}

base::Result<std::string> ReadConfigFile(const std::string& path) {
  auto data = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  // One too large to be a configuration is read no further, and is as unusable as one that
  // does not parse.
  if (!data.ok())
    return TaggedStartFailure(
        base::Errorf("reading the config %s: %w", path, data.error()),
        base::Is(data.error(), base::ErrFileTooLarge) ? ErrConfigUnusable : ErrConfigUnreadable);
  return std::move(data).value();
}

}  // namespace qv::startfailure
