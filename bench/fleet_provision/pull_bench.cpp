// A member's pull, one step of the puller at a time, against a real store on loopback reached
// through a SOCKS5 hop (microsocks, standing for the tunnel's proxy), with the real apply on
// a config.yaml and member.json of a temporary folder:
//  - no change: the same manifest again (fetch, open, stale);
//  - a rule change: a new version with one more shared rule (servers, shared rules, reload,
//    member.json written);
//  - a live switch: a new version that moves the current server, so the apply switches; the
//    switch is a hook that answers at once, so this is the apply's own part of it (the Core's
//    confirmed change waits for a healthy tunnel on top, up to 12 s).
// Each case runs ROUNDS times (default 200) and prints the median, the 90th percentile and the
// slowest step in milliseconds. The folders go in $TMPDIR (else /dev/shm, else /tmp).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/crypto.h"
#include "fleet/fleet/fleet.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/fleetstate/fleet_state.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/socks5/socks5.h"
#include "support/testpeers.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

std::string vlessLink(const std::string& uuid, const std::string& host) {
  return "vless://" + (uuid.empty() ? "" : uuid + "@") + host +
         ":443?security=reality&pbk=PA&sid=01&sni=www.example.com";
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-12s rounds=%zu median=%.2f ms p90=%.2f ms max=%.2f ms\n", name, ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.back());
}

}  // namespace

int main() {
  const char* t = std::getenv("TMPDIR");
  fs::path base = t ? t : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  fs::path dir = base / ("qv-fleet-pull-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "store");
  int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 200;
  auto store = syncstore::Server::Start({"127.0.0.1:0", (dir / "store").string()});
  auto socks = testpeers::StartMicrosocks();
  if (!store.ok() || !socks.ok()) {
    std::fprintf(stderr, "cannot start the store or microsocks\n");
    return 1;
  }
  auto tunnel = *socks5::NewDialer((*socks)->Addr());
  fleetblob::Target at{(*store)->Addr()};

  const std::string cfg = (dir / "config.yaml").string();
  const std::string uuid = "11111111-1111-4111-8111-111111111111";
  std::ofstream(cfg) << "servers:\n  - name: alpha\n    link: \"" << vlessLink(uuid, "a0.example")
                     << "\"\ncurrent: alpha\n";
  std::string priv = *base::Ed25519GenerateKey(), key = *base::RandomBytes(32);
  fleetstate::MemberState st;
  st.FleetID = "0123456789abcdef0123456789abcdef";
  st.Admin = "Bob";
  st.SignPub = priv.substr(32);
  st.Key = key;
  st.Member = "ann";
  st.Cred = {uuid, ""};
  st.Names = {{"00000000000000a1", "alpha"}};
  st.Device = "d0d0d0d0d0d0d0d0";
  if (fleetstate::SaveFleetSecret(fleetstate::MemberStatePath(cfg), fleetstate::ToJSON(st))) return 1;

  int switches = 0;
  fleetmember::Puller p;
  p.ConfigPath = cfg;
  p.Protected = [] { return true; };
  p.Fetch = [&](const base::Context& c, const std::string& id) {
    return fleetblob::GetBlob(c, *tunnel, id, at);
  };
  p.Apply.Reload = [] { return base::Error{}; };
  p.Apply.SwitchTo = [&](const std::string&, const std::string&, const std::string&) {
    ++switches;
    return base::Error{};
  };
  int64_t version = 0;
  std::vector<std::string> rules;
  std::string host = "a0.example";
  auto push = [&] {
    fleet::Manifest m;
    m.FleetID = st.FleetID;
    m.Member = "ann";
    m.Version = ++version;
    m.Servers = {fleet::Server{"00000000000000a1", "alpha", vlessLink("", host), ""},
                 fleet::Server{"00000000000000b2", "beta", vlessLink("", "b.example"), ""}};
    m.Default = "00000000000000a1";
    m.Rules.Direct = rules;
    auto ctx = base::Context::Background();
    if (auto e = fleetblob::PutBlob(ctx, *tunnel, fleet::BlobID(key), *fleet::Seal(priv, key, m), at)) {
      std::fprintf(stderr, "put: %s\n", e.Message().c_str());
      std::exit(1);
    }
  };
  auto pull = [&] {
    p.TakePullNow();
    auto t0 = Clock::now();
    p.SafeStep(base::Context::Background());
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  push();
  pull();  // the first apply
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) ms.push_back(pull());
  report("no change", ms);
  ms.clear();
  for (int i = 0; i < rounds; ++i) {
    rules.push_back("site" + std::to_string(i) + ".example");
    push();
    ms.push_back(pull());
  }
  report("rule change", ms);
  ms.clear();
  switches = 0;
  for (int i = 0; i < rounds; ++i) {
    host = "a" + std::to_string(i + 1) + ".example";
    push();
    ms.push_back(pull());
  }
  report("live switch", ms);
  std::printf("switches=%d of %d; applied version %lld\n", switches, rounds,
              static_cast<long long>(
                  fleetstate::LoadMemberState(fleetstate::MemberStatePath(cfg))->State.AppliedVersion));
  store->reset();
  fs::remove_all(dir);
  return 0;
}
