#pragma once
// A pending server address move: the current server was re-added at a new address while the
// running Core still runs its old transport. The record lives beside config.yaml as
// "<config>.server-move.json" so that a Guardian restart neither loses it nor takes the old
// transport for stale links; the tunnel watch re-applies the new links and then drops it.
//
// The file is compact JSON with its keys in a fixed order, written whole (atomically, mode
// 0600) or removed; a file that does not parse or lacks any part counts as no record.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "core/status/status.h"

namespace qv::servermove {

struct ServerAddressMove {
  std::string Name;                       // name: the moved server (follows renames)
  std::string Digest;                     // digest: the transport the Core must end up running
  std::string TargetHost;                 // target_host: the new host, lower case
  std::set<std::string> PreviousDigests;  // previous_digests: transports from before the move
  std::set<std::string> PreviousHosts;    // previous_hosts: hosts from before the move, lower case
  base::Time RetryAt = base::ZeroTime();  // retry_at: earliest next re-apply
  bool HoldAlternative = false;           // hold_alternative: no diagnosis or switch until RetryAt

  // The record names this server and this transport (digest equal, same server name).
  bool Matches(const std::string& name, const std::string& digest) const;
  // Whether the Core still runs a transport from before the move: by its transport digest
  // when it reports one (listed before and neither of the given digests), else by its host.
  bool OnPreviousTransport(const std::string& digest, const std::string& primaryDigest,
                           const status::RuntimeState& rt) const;
};

// "<config path>.server-move.json".
std::string MovePath(const std::string& configPath);

// The record's file form.
std::string EncodeServerAddressMove(const ServerAddressMove& m);
// The record of a file's text; none when it does not parse or is incomplete.
std::optional<ServerAddressMove> DecodeServerAddressMove(std::string_view text);

// The record beside the configuration; none for an empty path or a missing, unreadable,
// malformed or incomplete file (the file is left alone).
std::optional<ServerAddressMove> LoadServerAddressMove(const std::string& configPath);
// Writes the record, or removes the file for none (a file already gone is no error).
base::Error SaveServerAddressMove(const std::string& configPath, const std::optional<ServerAddressMove>& m);

// The configuration's current server as the Core would run it: its name, the main link and
// the UDP transport link; ok only when config.yaml parses and names a server link.
struct CurrentPair {
  std::string Name, Link, UDP;
  bool OK = false;
};
CurrentPair ReadCurrentPair(const std::string& configPath);

// Whether the new link points elsewhere: both have a host and the hosts differ ignoring
// case, or the hosts agree and both ports are known and differ.
bool ServerEndpointMoved(const std::string& oldLink, const std::string& newLink);

}  // namespace qv::servermove
