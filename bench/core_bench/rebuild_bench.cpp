// The router rebuild that a reload or a list refresh runs: the configuration file read and
// parsed again, 100,000 rules split and built, the data directory's lists read. Reports
// the time per rebuild and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/supervisor/brain.h"

namespace {

constexpr int kRules = 100000;

struct Fixture {
  std::string dir, config;
  qv::config::Config started;
  Fixture() {
    char tmpl[] = "/tmp/qv-rebuild-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    config = dir + "/config.yaml";
    std::ofstream out(config);
    out << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n";
    out << "data_dir: " << dir << "/data\n";
    out << "rules:\n    - direct:\n";
    for (int i = 0; i < kRules / 2; ++i) out << "        - \"site" << i << ".example.cn\"\n";
    out << "      proxy:\n";
    for (int i = 0; i < kRules / 2; ++i)
      out << "        - \"10." << (i >> 16) % 256 << "." << (i >> 8) % 256 << "." << i % 256 << "/32\"\n";
    out.close();
    std::filesystem::create_directories(dir + "/data");
    std::ofstream(dir + "/data/china_domain.txt") << "cn.example\n";
    std::ofstream(dir + "/data/china_cidr4.txt") << "1.0.1.0/24\n";
    started.DataDir = dir + "/data";
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_RebuildFromConfigWith100kRules(benchmark::State& state) {
  static Fixture f;
  qv::supervisor::Options opts;
  opts.ConfigPath = f.config;
  std::shared_ptr<const qv::route::Router> stored;
  qv::supervisor::RouterRebuilder rb(
      f.started, false, opts, [&](std::shared_ptr<const qv::route::Router> r) { stored = std::move(r); });
  for (auto _ : state) {
    auto err = rb.RebuildAndStore();
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(stored);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["rules"] = kRules;
}
BENCHMARK(BM_RebuildFromConfigWith100kRules)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
