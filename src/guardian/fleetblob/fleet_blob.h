#pragma once
// The Guardian's two roads to the fleet servers' blob stores.
//
//  - Through the tunnel, for the server the Core runs now: plain HTTP to the store address
//    dialled through the Core's loopback SOCKS5 port, so the proxy at the far end connects
//    to its own loopback. Each call makes a fresh connection, bounds the whole exchange by
//    15 s and its reads (a blob 1 MiB, a listing 128 KiB), and closes it before returning.
//  - Through the Core's relay (/v0/blob-via), for any other server, in batches of 256.
//
// No call retries: callers decide. The shared errors are single values, compared by
// identity (base::Is).
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"
#include "guardian/fleetstate/fleet_state.h"
#include "model/config/config.h"
#include "outbound/netconn/conn.h"

namespace qv::fleetblob {

// "no fleet manifest has been stored for this member on this server yet"
extern const base::Error ErrNoManifest;
// "fleet server is not in the config"
extern const base::Error ErrNotInConfig;
// "the store left part of this batch for the next round"
extern const base::Error ErrPartialBatch;

inline constexpr size_t kMaxBlobRead = 1048576;
inline constexpr size_t kMaxListRead = 131072;
inline constexpr size_t kRelayBatch = 256;

// Where the direct calls send their requests; the store address unless a test says so.
struct Target {
  std::string Addr;
};

base::Error PutBlob(const base::Context& ctx, netconn::ContextDialer& dial, const std::string& id,
                    const std::string& body, const Target& t = {});
base::Result<std::string> GetBlob(const base::Context& ctx, netconn::ContextDialer& dial,
                                  const std::string& id, const Target& t = {});
base::Result<std::vector<std::string>> ListBlobs(const base::Context& ctx, netconn::ContextDialer& dial,
                                                 const std::string& prefix, const Target& t = {});
// The ids of a listing answer that are valid and begin with prefix, in answer order.
base::Result<std::vector<std::string>> ListAnswerIDs(const std::string& body, const std::string& prefix);
base::Error DeleteBlob(const base::Context& ctx, netconn::ContextDialer& dial, const std::string& id,
                       const Target& t = {});

// Dials through the Core's loopback SOCKS5 address, asked of the Core for every dial:
// "Core is not answering: %w", "Core reported no tunnel socks address".
class TunnelDialer : public netconn::ContextDialer {
 public:
  explicit TunnelDialer(std::string coreSocket) : socket_(std::move(coreSocket)) {}
  netconn::asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                                       std::string address) override;

 private:
  std::string socket_;
};
// The dialer over the Core's own control socket.
std::shared_ptr<netconn::ContextDialer> DialThroughTunnel();

// True when the digest names the pair, or, with a UDP link, the main link alone.
bool MatchesPrimaryTransport(const std::string& link, const std::string& udp, const std::string& digest);
// The one configured server the running Core's transport belongs to: by transport digest
// (the UDP link counts in UDP mode "proxy"), else by the host the Core reports. None when
// none or several match.
std::optional<size_t> RunningServerForTransport(const std::vector<config::Server>& servers,
                                                const std::string& udpMode, const coreapi::RuntimeState& rt);

// The configured servers, other than the current one, that this member adopted from its
// fleet (named in member.json), in the order of the configuration.
std::vector<config::Server> FleetFallbackServers(const std::string& configPath,
                                                 const fleetstate::MemberState& m);

// A fleet server's store, reached by whichever road fits.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // *deleted holds what was deleted even when an error comes back.
  virtual base::Error Delete(const base::Context& ctx, const fleetstate::AdminServer& s,
                             const std::vector<std::string>& ids, std::vector<std::string>* deleted) = 0;
  // The map holds what was read even when an error comes back.
  virtual base::Error Get(const base::Context& ctx, const fleetstate::AdminServer& s,
                          const std::vector<std::string>& ids, std::map<std::string, std::string>* out) = 0;
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx,
                                                      const fleetstate::AdminServer& s,
                                                      const std::vector<std::string>& prefixes) = 0;
};

using RelayFunc = std::function<base::Result<coreapi::BlobViaResponse>(const base::Context&,
                                                                       const coreapi::BlobViaRequest&)>;

// The tunnel exactly for the configuration entry the Core runs (the same entry, not an
// equal one), the relay for every other. Built for one round of work.
class LiveBlobSource : public BlobSource {
 public:
  config::Config Cfg;
  std::optional<size_t> Running;  // index into Cfg.Servers
  std::shared_ptr<netconn::ContextDialer> Dial;
  RelayFunc BlobVia;
  fleetblob::Target Direct;  // where the tunnel road's requests go

  base::Error Delete(const base::Context& ctx, const fleetstate::AdminServer& s,
                     const std::vector<std::string>& ids, std::vector<std::string>* deleted) override;
  base::Error Get(const base::Context& ctx, const fleetstate::AdminServer& s,
                  const std::vector<std::string>& ids, std::map<std::string, std::string>* out) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const fleetstate::AdminServer& s,
                                              const std::vector<std::string>& prefixes) override;

 private:
  struct Road {
    bool Tunnel = false;
    std::string Link, UDP;
  };
  base::Result<Road> route(const fleetstate::AdminServer& s) const;
  // The ids through the relay in batches it accepts; each answered item of an id asked for
  // is handed to take.
  base::Error relayBatches(const base::Context& ctx, const Road& road, const char* method,
                           const std::vector<std::string>& ids,
                           const std::function<void(const coreapi::BlobItemResult&)>& take);
};

// Over the Core's control socket: running from its runtime state (none when it does not
// answer), the tunnel dialer and the relay.
std::unique_ptr<LiveBlobSource> NewLiveBlobSource(const base::Context& ctx, const config::Config& cfg);

}  // namespace qv::fleetblob
