// One manifest issue to a fleet of 10, 100 and 500 members, each fleet server on a store of its
// own on loopback, beside PUTting the same sealed blobs straight to a store:
//  - the tunnel road (the server the Core runs): one PUT per member through a SOCKS5 hop
//    (microsocks, standing for the Core's tunnel port);
//  - the relay road (every other server): the issuer's relay requests, each item put through the
//    same SOCKS5 hop as the Core's relay puts it (the relay's temporary transport and its health
//    wait, once per relay request, are not part of this run);
//  - straight: one PUT per blob to the store, no hop, no issuer.
// Prints the time per member on each road, the relay requests a push took, and the peak
// resident memory of this process (which plays the Guardian). The `issue` action allows 150 s.
//
// The stores' folders go in $TMPDIR (else /dev/shm, else /tmp). Run: qv_fleet_issue_bench
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/log.h"
#include "fleet/fleet/fleet.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/localapi.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/socks5/socks5.h"
#include "support/testpeers.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr const char* kConfig =
    "servers:\n"
    "  - name: home\n"
    "    link: "
    "vless://11111111-1111-4111-8111-111111111111@home.example:443?security=reality&pbk=K&sid=1&sni=s\n"
    "  - name: far\n"
    "    link: "
    "vless://22222222-2222-4222-8222-222222222222@far.example:443?security=reality&pbk=F&sid=2&sni=s\n"
    "current: home\n"
    "rules:\n"
    "  - direct: [a.example, b.example, c.example]\n"
    "    proxy: [d.example, e.example]\n";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

localapi::Response Fleet(const std::string& cfg, guardianapi::FleetRequest req) {
  localapi::Request r;
  r.Method = "POST";
  r.Target = "/v1/fleet";
  r.Body = guardianapi::Marshal(req);
  r.Peer = localapi::PeerCredentials{localapi::kOwnerUID, true, 0};
  localapi::ParseTarget(r);
  fleetadmin::HandlerDeps d;
  d.OwnerUID = localapi::kOwnerUID;
  d.ConfigPath = cfg;
  return fleetadmin::ServeFleet(r, d);
}

bool Step(const std::string& cfg, const std::string& action, const std::string& name = "",
          const std::string& server = "", std::string* id = nullptr) {
  guardianapi::FleetRequest req;
  req.Action = action;
  req.Name = name;
  req.ServerID = server;
  if (action == "init") req.Admin = "Ann";
  if (action == "server_add") req.SSH = "root@" + name;
  auto r = Fleet(cfg, req);
  if (r.Status != 200) {
    std::fprintf(stderr, "%s %s: %d %s\n", action.c_str(), name.c_str(), r.Status, r.Body.c_str());
    return false;
  }
  if (id) *id = guardianapi::UnmarshalValue<guardianapi::FleetResponse>(r.Body)->ServerID;
  return true;
}

int Run(const fs::path& base, int members, socks5::Dialer& hop) {
  fs::path dir = base / ("fleet-" + std::to_string(members));
  fs::create_directories(dir);
  const std::string cfg = (dir / "config.yaml").string();
  std::ofstream(cfg) << kConfig;
  std::unique_ptr<syncstore::Server> stores[3];
  for (int i = 0; i < 3; ++i)
    stores[i] =
        syncstore::Server::Start({"127.0.0.1:0", (dir / ("store" + std::to_string(i))).string()}).value();

  std::string home, far;
  if (!Step(cfg, "init") || !Step(cfg, "server_add", "home", "", &home) ||
      !Step(cfg, "server_add", "far", "", &far))
    return 1;
  for (int i = 0; i < members; ++i) {
    std::string name = "member" + std::to_string(i);
    if (!Step(cfg, "member_add", name) || !Step(cfg, "member_ready", name, home) ||
        !Step(cfg, "member_ready", name, far))
      return 1;
  }

  Clock::duration tunnel{}, relay{};
  int relayRequests = 0;
  size_t sealedBytes = 0;
  std::vector<std::pair<std::string, std::string>> sealed;
  fleetadmin::Issuer is;
  is.ConfigPath = cfg;
  is.Protected = [] { return true; };
  is.Now = [] { return std::chrono::system_clock::now(); };
  is.PutCurrent = [&](const base::Context& c, const std::string& id, const std::string& body) {
    auto t0 = Clock::now();
    base::Error e = fleetblob::PutBlob(c, hop, id, body, {stores[0]->Addr()});
    tunnel += Clock::now() - t0;
    sealed.emplace_back(id, body);
    sealedBytes += body.size();
    return e;
  };
  is.BlobVia = [&](const base::Context& c,
                   const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
    auto t0 = Clock::now();
    ++relayRequests;
    coreapi::BlobViaResponse out;
    out.Status = 207;
    for (const auto& it : r.Items) {
      base::Error e = fleetblob::PutBlob(c, hop, it.ID, it.Body, {stores[1]->Addr()});
      out.Items.push_back({it.ID, e ? 0 : 204, ""});
    }
    relay += Clock::now() - t0;
    return out;
  };
  is.RunningState = [](const base::Context&) {
    coreapi::RuntimeState rt;
    rt.ServerHost = "home.example";
    return rt;
  };
  auto t0 = Clock::now();
  auto out = is.Issue(base::Context::Background());
  auto whole = Clock::now() - t0;
  if (!out.ok()) {
    std::fprintf(stderr, "issue: %s\n", out.error().Message().c_str());
    return 1;
  }
  for (const auto& o : *out)
    if (!o.Err.empty() || o.Pushed != members) {
      std::fprintf(stderr, "server %s: %lld pushed, code %s\n", o.Server.c_str(),
                   static_cast<long long>(o.Pushed), o.Err.c_str());
      return 1;
    }

  netconn::NetDialer plain;
  auto s0 = Clock::now();
  for (const auto& [id, body] : sealed)
    if (base::Error e = fleetblob::PutBlob(base::Context::Background(), plain, id, body, {stores[2]->Addr()}))
      return 1;
  auto straight = Clock::now() - s0;

  auto perMember = [&](Clock::duration d) { return Seconds(d) * 1000.0 / members; };
  std::printf("%7d %10.2f %10.3f %10.3f %10.3f %8d %10zu %10ld\n", members, Seconds(whole), perMember(tunnel),
              perMember(relay), perMember(straight), relayRequests, sealedBytes / sealed.size(),
              PeakRSSKiB());
  for (auto& s : stores) s.reset();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  base::LogCaptureStart();  // the handler's and the issuer's log lines are not the point here
  const char* t = std::getenv("TMPDIR");
  fs::path base = t ? t : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  base /= "qv-fleet-issue-bench-" + std::to_string(::getpid());
  fs::create_directories(base);
  auto socks = testpeers::StartMicrosocks();
  if (!socks.ok()) {
    std::printf("SKIPPED: %s\n", socks.error().Message().c_str());
    return 0;
  }
  auto hop = socks5::NewDialer((*socks)->Addr());
  if (!hop.ok()) return 1;
  std::printf("members   issue s  tunnel ms   relay ms straight ms  relay req  blob bytes  peak KiB\n");
  int rc = 0;
  for (int n : {10, 100, 500}) {
    rc |= Run(base, n, **hop);
    (void)base::LogCaptureTake();
    base::LogCaptureStart();
  }
  fs::remove_all(base);
  return rc;
}
