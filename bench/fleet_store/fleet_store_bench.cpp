// The blob store as many fleets would share it, and the sealing around it:
//  - PUT, GET and one prefix's listing with 1,000, 10,000 and 100,000 blobs stored, straight to
//    the store and through a SOCKS5 hop on loopback (microsocks, standing for the tunnel's
//    proxy): a listing reads and sorts the whole directory, so it slows as the store fills;
//  - seals and opens of manifests and status blobs per second;
//  - one scrypt derivation of the backup (time, and the peak memory of a process doing only it).
//
// The store's folder goes in $TMPDIR (else /dev/shm, else /tmp). Run: qv_fleet_store_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/crypto.h"
#include "fleet/fleet/fleet.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetstate/fleet_state.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/socks5/socks5.h"
#include "support/testpeers.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

struct Store {
  fs::path dir;
  std::unique_ptr<syncstore::Server> server;
  std::unique_ptr<testpeers::SocksServer> socks;
  std::shared_ptr<netconn::ContextDialer> direct, tunnel;
  int filled = 0;

  static Store& Get() {
    static Store s;
    return s;
  }
  Store() {
    const char* t = std::getenv("TMPDIR");
    fs::path base = t ? t : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    dir = base / ("qv-fleet-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    server = syncstore::Server::Start({"127.0.0.1:0", dir.string()}).value();
    direct = std::make_shared<netconn::NetDialer>();
    if (auto s = testpeers::StartMicrosocks(); s.ok()) {
      socks = std::move(*s);
      tunnel = *socks5::NewDialer(socks->Addr());
    }
  }
  ~Store() {
    server.reset();
    fs::remove_all(dir);
  }
  // Other fleets' blobs, written as the store would, spread over many prefixes.
  void FillTo(int n) {
    std::string blob(600, 'x');
    for (; filled < n; ++filled) {
      char id[33];
      std::snprintf(id, sizeof id, "%08x%024x", static_cast<unsigned>(filled * 2654435761u), filled);
      std::ofstream(dir / id, std::ios::binary) << blob;
    }
  }
};

fleetblob::Target At() {
  return {Store::Get().server->Addr()};
}

netconn::ContextDialer* Road(bool tunnel) {
  auto& s = Store::Get();
  return tunnel ? s.tunnel.get() : s.direct.get();
}

void BM_Put(benchmark::State& st) {
  Store::Get().FillTo(static_cast<int>(st.range(0)));
  auto* d = Road(st.range(1));
  if (!d) return st.SkipWithError("no microsocks");
  const std::string blob(2048, 's');
  const std::string id = "feedface" + std::string(24, '0');
  for (auto _ : st)
    if (auto e = fleetblob::PutBlob(base::Context::Background(), *d, id, blob, At()))
      return st.SkipWithError(e.Message().c_str());
}

void BM_Get(benchmark::State& st) {
  Store::Get().FillTo(static_cast<int>(st.range(0)));
  auto* d = Road(st.range(1));
  if (!d) return st.SkipWithError("no microsocks");
  const std::string id = "feedface" + std::string(24, '1');
  (void)fleetblob::PutBlob(base::Context::Background(), *d, id, std::string(2048, 'g'), At());
  for (auto _ : st) {
    auto b = fleetblob::GetBlob(base::Context::Background(), *d, id, At());
    if (!b.ok()) return st.SkipWithError(b.error().Message().c_str());
  }
}

void BM_List(benchmark::State& st) {
  Store::Get().FillTo(static_cast<int>(st.range(0)));
  auto* d = Road(st.range(1));
  if (!d) return st.SkipWithError("no microsocks");
  for (auto _ : st) {
    auto ids = fleetblob::ListBlobs(base::Context::Background(), *d, "feedface", At());
    if (!ids.ok()) return st.SkipWithError(ids.error().Message().c_str());
  }
}

// The store only grows, so the runs go by its size: every operation at 1,000, then at 10,000...
void RegisterStoreRuns() {
  for (int n : {1000, 10000, 100000})
    for (auto [name, fn] : {std::pair<const char*, void (*)(benchmark::State&)>{"BM_Put", BM_Put},
                            {"BM_Get", BM_Get},
                            {"BM_List", BM_List}})
      benchmark::RegisterBenchmark(name, fn)
          ->Args({n, 0})
          ->Args({n, 1})
          ->ArgNames({"stored", "tunnel"})
          ->Unit(benchmark::kMicrosecond);
}

fleet::Manifest Sample() {
  fleet::Manifest m;
  m.FleetID = std::string(32, 'f');
  m.Member = "alice";
  m.Version = 12;
  for (int i = 0; i < 5; ++i)
    m.Servers.push_back({std::string(16, 'a' + i), "server" + std::to_string(i),
                         "vless://h" + std::to_string(i) + ".example:443?security=reality&pbk=K&sid=1&sni=s",
                         ""});
  for (int i = 0; i < 50; ++i) m.Rules.Direct.push_back("site" + std::to_string(i) + ".example");
  return m;
}

void BM_SealManifest(benchmark::State& st) {
  const std::string priv = *base::Ed25519GenerateKey(), key(32, 'k');
  const fleet::Manifest m = Sample();
  for (auto _ : st) benchmark::DoNotOptimize(fleet::Seal(priv, key, m));
}

void BM_OpenManifest(benchmark::State& st) {
  const std::string priv = *base::Ed25519GenerateKey(), key(32, 'k');
  const std::string blob = *fleet::Seal(priv, key, Sample());
  for (auto _ : st) benchmark::DoNotOptimize(fleet::Open(priv.substr(32), blob, key));
}

void BM_SealOpenStatus(benchmark::State& st) {
  const std::string key(32, 'k');
  const std::string id = fleet::StatusPrefix(key) + "0011223344556677";
  fleet::DeviceStatus s{
      "0011223344556677", "alice", "laptop", "windows", "v0.5.22", true, "tokyo", 4, "", "", 1};
  fleet::DeviceStatus back;
  for (auto _ : st) {
    auto b = fleet::SealReport(id, s, key);
    benchmark::DoNotOptimize(fleet::OpenReport(id, *b, &back, key));
  }
}

BENCHMARK(BM_SealManifest);
BENCHMARK(BM_OpenManifest);
BENCHMARK(BM_SealOpenStatus);

// One derivation in a child of its own, so that its peak memory is the derivation's. Run
// first in main, before this program has started any thread, so the child may derive.
void ScryptOnce() {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto k = fleetstate::BackupKey("a passphrase", std::string(16, 's'));
    ::_exit(k.ok() ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("scrypt N=2^17 r=8 p=1: %.0f ms, peak memory of the deriving process %ld MiB (status %d)\n", ms,
              ru.ru_maxrss / 1024, WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
  ScryptOnce();
  RegisterStoreRuns();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
