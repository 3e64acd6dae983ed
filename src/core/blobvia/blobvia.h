#pragma once
// The blob-via relay: for one /v0/blob-via request, a temporary transport to the target
// server, a wait until it is healthy, and the store requests sent through its SOCKS5 port to
// the blob store on that server's own loopback address.
//
// One relay runs at a time (the busy lock is tried, never waited for). The temporary
// transport runs from its launch to the end of its request, or to close, whichever comes
// first; after close no relay starts, and a transport built before close is discarded
// unstarted. Every failure is answered by a code alone; the store's and the transport's
// error texts go only to the log.
//
// A blob read answered 200 that is longer than any blob the relay passes on (512 KiB) is a
// failure of the store request, never a cut blob reported as read.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/control/control.h"
#include "core/coreapi/blobvia.h"
#include "fleet/policysync/policysync.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::blobvia {

// The fleet server's blob store, on its own loopback address: the one address every
// store client uses.
inline constexpr int kStorePort = policysync::kStorePort;
std::string StoreAddr();  // policysync::StoreAddr

inline constexpr size_t kMaxBlobRead = size_t{512} << 10;
inline constexpr size_t kMaxListRead = size_t{128} << 10;

struct Deps {
  base::Context Base;  // the Core's run context
  // The run's transport builder: link, name, whether a private HTTP listener is wanted.
  std::function<base::Result<std::shared_ptr<tunnel::Tunnel>>(const std::string& link,
                                                              const std::string& name, bool wantPrivate)>
      Build;
  // (main link, UDP link or "") of the running transports.
  std::function<std::pair<std::string, std::string>()> CurrentLinks;
  // The health wait of the run's transports; absent: polls Healthy every 100 ms.
  std::function<base::Error(const base::Context&, tunnel::Tunnel&, base::Duration)> WaitHealthy;
  base::Duration HealthTimeout{0};  // <= 0: 20 s
  int64_t MaxBatchBytes = 0;        // <= 0: 8 MiB
  std::string StoreAddr;            // empty: StoreAddr(); tests point it at a store of their own
};

class BlobViaRunner final : public control::BlobViaRelay {
 public:
  explicit BlobViaRunner(Deps d);
  ~BlobViaRunner() override;

  bool TryBusy() override;
  void ReleaseBusy() override;
  base::Context Base() const override { return d_.Base; }
  std::vector<std::string> CurrentLinks() const override;
  std::variant<coreapi::BlobViaResponse, control::BlobViaFailure> Do(
      const base::Context& ctx, const coreapi::BlobViaRequest& req) override;

  // The teardown: no relay starts after it; the running temporary transport is stopped.
  void Close();

 private:
  struct StoreClient;
  using Outcome = std::variant<coreapi::BlobViaResponse, control::BlobViaFailure>;
  base::Result<std::shared_ptr<tunnel::Tunnel>> launch(std::shared_ptr<tunnel::Tunnel> t);
  void release(const std::shared_ptr<tunnel::Tunnel>& t);
  Outcome batch(StoreClient& c, const coreapi::BlobViaRequest& req, const std::string& host);
  Outcome list(StoreClient& c, const std::vector<std::string>& prefixes, const std::string& host);

  Deps d_;
  std::mutex busy_;  // held for the whole of one relay request
  std::atomic<uint64_t> seq_{0};
  std::mutex mu_;  // guards inflight_ and closed_
  std::shared_ptr<tunnel::Tunnel> inflight_;
  bool closed_ = false;
};

}  // namespace qv::blobvia
