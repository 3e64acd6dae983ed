// One collection round over a fleet of 10, 100 and 500 members with 3 devices each (one status
// per device, the devices spread over the three servers) and 200 problem reports spread over
// the same servers, each fleet server a store of its own on loopback:
//  - "a" by the tunnel road: every listing and fetch through a SOCKS5 hop (microsocks, standing
//    for the Core's tunnel port), one listing call per prefix, one fetch per blob;
//  - "b" and "c" by the relay road: the collector's relay requests (64 prefixes a LIST, 256
//    items a GET), each store call behind them through the same hop as the Core's relay makes
//    it (the relay's temporary transport and its health wait are not part of this run);
//  - straight: the same stores listed prefix by prefix and every listed blob read, no hop, no
//    collector.
// Then `members` from the fresh saved view beside `members` with a refresh (a second round).
// A round is bounded by 120 s. Run: qv_fleet_collect_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/log.h"
#include "core/coreapi/blobvia.h"
#include "fleet/fleet/fleet.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetcollect/fleet_collect.h"
#include "guardian/fleetstate/fleet_state.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/socks5/socks5.h"
#include "support/testpeers.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr const char* kConfig =
    "servers:\n"
    "  - name: a\n"
    "    link: "
    "vless://11111111-1111-4111-8111-111111111111@a.example:443?security=reality&pbk=A&sid=1&sni=s\n"
    "  - name: b\n"
    "    link: "
    "vless://22222222-2222-4222-8222-222222222222@b.example:443?security=reality&pbk=B&sid=2&sni=s\n"
    "  - name: c\n"
    "    link: "
    "vless://33333333-3333-4333-8333-333333333333@c.example:443?security=reality&pbk=C&sid=3&sni=s\n"
    "current: a\n";
const char* kIDs[3] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Counts {
  int TunnelCalls = 0, RelayRequests = 0;
};

int Run(const fs::path& base, int members, socks5::Dialer& hop) {
  const base::Context bg = base::Context::Background();
  fs::path dir = base / ("fleet-" + std::to_string(members));
  fs::create_directories(dir);
  const std::string cfg = (dir / "config.yaml").string();
  std::ofstream(cfg) << kConfig;
  std::unique_ptr<syncstore::Server> stores[3];
  for (int i = 0; i < 3; ++i)
    stores[i] =
        syncstore::Server::Start({"127.0.0.1:0", (dir / ("store" + std::to_string(i))).string()}).value();
  netconn::NetDialer plain;

  auto st = fleetstate::NewAdminState("Ann").value();
  for (int i = 0; i < 3; ++i) st.Servers.push_back({kIDs[i], std::string(1, char('a' + i)), "", ""});
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (int i = 0; i < members; ++i) {
    auto m = fleetstate::NewAdminMember("member" + std::to_string(i)).value();
    for (int d = 0; d < 3; ++d) {
      fleet::DeviceStatus s;
      s.Device = *fleet::NewDeviceID();
      s.Name = "device" + std::to_string(d);
      s.Platform = "windows";
      s.Version = "v0.5.22";
      s.At = now - 60;
      std::string id = fleet::StatusPrefix(m.Key) + s.Device;
      if (fleetblob::PutBlob(bg, plain, id, *fleet::SealReport(id, s, m.Key), {stores[d]->Addr()})) return 1;
    }
    st.Members.push_back(std::move(m));
  }
  for (int r = 0; r < 200; ++r) {
    const auto& m = st.Members[r % members];
    std::string id = *fleet::NewDiagBlobID(m.Key);
    fleet::Diagnostic d;
    d.ID = id;
    d.At = now;
    d.Note = "report " + std::to_string(r);
    if (fleetblob::PutBlob(bg, plain, id, *fleet::SealReport(id, d, m.Key), {stores[r % 3]->Addr()}))
      return 1;
  }
  if (fleetstate::SaveFleetSecret(fleetstate::AdminStatePath(cfg), fleetstate::ToJSON(st))) return 1;

  Counts n;
  fleetcollect::Collector c;
  c.ConfigPath = cfg;
  c.Protected = [] { return true; };
  c.AdminVersion = "v0.5.22";
  c.Source = [&](const base::Context&, const config::Config& conf) {
    auto src = std::make_unique<fleetblob::LiveBlobSource>();
    src->Cfg = conf;
    src->Running = 0;
    // The tunnel road: every call a fresh connection through the hop.
    struct Counting : netconn::ContextDialer {
      socks5::Dialer* hop;
      int* calls;
      netconn::asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx,
                                                                           std::string network,
                                                                           std::string address) override {
        ++*calls;
        co_return co_await hop->DialContext(ctx, network, address);
      }
    };
    auto dial = std::make_shared<Counting>();
    dial->hop = &hop;
    dial->calls = &n.TunnelCalls;
    src->Dial = dial;
    src->Direct = {stores[0]->Addr()};
    src->BlobVia = [&](const base::Context& ctx,
                       const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
      ++n.RelayRequests;
      int i = r.Link.find("@b.example") != std::string::npos ? 1 : 2;
      coreapi::BlobViaResponse out;
      out.Status = 207;
      if (r.Method == "LIST") {
        out.Status = 200;
        for (const auto& p : coreapi::ListPrefixes(r)) {
          auto ids = fleetblob::ListBlobs(ctx, hop, p, {stores[i]->Addr()});
          if (!ids.ok()) return ids.error();
          out.IDs.insert(out.IDs.end(), ids->begin(), ids->end());
        }
        return out;
      }
      for (const auto& it : r.Items) {
        if (r.Method == "GET") {
          auto b = fleetblob::GetBlob(ctx, hop, it.ID, {stores[i]->Addr()});
          out.Items.push_back({it.ID, b.ok() ? 200 : 404, b.ok() ? *b : ""});
        } else {
          base::Error e = fleetblob::DeleteBlob(ctx, hop, it.ID, {stores[i]->Addr()});
          out.Items.push_back({it.ID, e ? 0 : 204, ""});
        }
      }
      return out;
    };
    return std::unique_ptr<fleetblob::BlobSource>(std::move(src));
  };

  if (!c.Sem().TryAcquire()) return 1;
  auto [rctx, cancel] = base::WithTimeout(bg, std::chrono::seconds(120));
  auto t0 = Clock::now();
  auto round = c.CollectLocked(rctx);
  auto whole = Clock::now() - t0;
  cancel({});
  c.Sem().Release();
  if (!round.ok()) {
    std::fprintf(stderr, "round: %s\n", round.error().Message().c_str());
    return 1;
  }
  size_t filed = c.ReportSummaries().value().size();

  // Straight: list every prefix on every store and read every listed blob.
  auto s0 = Clock::now();
  size_t read = 0;
  for (auto& store : stores) {
    for (const auto& m : st.Members) {
      for (const auto& p : {fleet::StatusPrefix(m.Key), fleet::DiagPrefix(m.Key)}) {
        auto ids = fleetblob::ListBlobs(bg, plain, p, {store->Addr()});
        if (!ids.ok()) return 1;
        for (const auto& id : *ids) read += fleetblob::GetBlob(bg, plain, id, {store->Addr()}).ok();
      }
    }
  }
  auto straight = Clock::now() - s0;

  auto f0 = Clock::now();
  auto fresh = c.Members(bg, false);
  auto freshT = Clock::now() - f0;
  auto r0 = Clock::now();
  auto refreshed = c.Members(bg, true);
  auto refreshT = Clock::now() - r0;
  if (!fresh.ok() || !refreshed.ok()) return 1;

  std::printf("%7d %8zu %6zu %9.2f %9.2f %8d %8d %11.2f %11.1f %10.2f %10ld\n", members,
              round->Statuses.size(), filed, Seconds(whole), Seconds(straight), n.TunnelCalls,
              n.RelayRequests, Seconds(freshT) * 1000, Seconds(refreshT),
              Seconds(straight) / std::max<size_t>(read, 1) * 1e6 / 1000, PeakRSSKiB());
  for (auto& s : stores) s.reset();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  base::LogCaptureStart();  // the collector's log lines are not the point here
  const char* t = std::getenv("TMPDIR");
  fs::path base = t ? t : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  base /= "qv-fleet-collect-bench-" + std::to_string(::getpid());
  fs::create_directories(base);
  // microsocks logs every connection: not among this table's lines.
  std::fflush(stdout);
  std::fflush(stderr);
  int out = ::dup(1), err = ::dup(2), null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  ::dup2(null, 2);
  auto socks = testpeers::StartMicrosocks();
  ::dup2(out, 1);
  ::dup2(err, 2);
  for (int fd : {out, err, null}) ::close(fd);
  if (!socks.ok()) {
    std::printf("SKIPPED: %s\n", socks.error().Message().c_str());
    return 0;
  }
  auto hop = socks5::NewDialer((*socks)->Addr());
  if (!hop.ok()) return 1;
  std::printf(
      "members statuses  filed   round s straight s  tun dials relay req fresh ms   refresh s  ms/blob    "
      "peak "
      "KiB\n");
  int rc = 0;
  for (int n : {10, 100, 500}) {
    rc |= Run(base, n, **hop);
    (void)base::LogCaptureTake();
    base::LogCaptureStart();
  }
  fs::remove_all(base);
  return rc;
}
