// Runs a fuzz target without libFuzzer: every seed file given on the command line (files or
// directories), then a bounded number of deterministic mutations of them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Collect(const std::string& path, std::vector<std::string>& out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) Collect(path + "/" + n, out);
    return;
  }
  std::ifstream f(path, std::ios::binary);
  out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The input running now, written to crash-replay.bin when the target dies on it, so that
// the fault can be replayed (./qv_fuzz_<target> crash-replay.bin) and kept as a seed.
const std::string* g_current = nullptr;

void SaveCurrent(int sig) {
  if (g_current) {
    int fd = ::open("crash-replay.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, g_current->data(), g_current->size());
      ::close(fd);
    }
    const char msg[] = "the failing input is in crash-replay.bin\n";
    (void)!::write(2, msg, sizeof msg - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void Run(const std::string& s) {
  g_current = &s;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGABRT, SIGSEGV, SIGILL, SIGTRAP, SIGFPE, SIGBUS}) ::signal(sig, SaveCurrent);
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) Collect(argv[i], seeds);
  if (seeds.empty()) seeds.push_back("");
  for (const auto& s : seeds) Run(s);
  // Mutations start from the short seeds: a seed of hundreds of KB (a message nested past the
  // readers' bound) is replayed above, and copying and editing it each round would take the
  // bounded run's whole time under the sanitizers.
  std::vector<std::string> pool;
  for (const auto& s : seeds)
    if (s.size() <= 16384) pool.push_back(s);
  if (pool.empty()) pool = seeds;

  std::mt19937 rng(12345);
  // QV_FUZZ_ROUNDS overrides the number of mutations (a longer local run).
  const char* rounds = std::getenv("QV_FUZZ_ROUNDS");
  const int kRounds = rounds ? std::atoi(rounds) : 20000;
  // QV_FUZZ_MAX_LEN: the longest mutated input (a target's seeds may be longer still).
  const char* maxLen = std::getenv("QV_FUZZ_MAX_LEN");
  const size_t kMaxLen = maxLen ? std::strtoull(maxLen, nullptr, 10) : SIZE_MAX;
  const std::string dictionary = ":-[]{}\"'&*!#|>\n\t ~,.0123456789qv://=%\\\x02\x03";
  for (int round = 0; round < kRounds; ++round) {
    std::string s = pool[rng() % pool.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 5) {
        case 0:  // flip a byte
          if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
          break;
        case 1:  // insert a dictionary byte
          s.insert(s.begin() + static_cast<long>(pos), dictionary[rng() % dictionary.size()]);
          break;
        case 2:  // delete a run
          if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
          break;
        case 3: {  // duplicate a run
          if (s.empty()) break;
          size_t from = rng() % s.size();
          s.insert(pos, s.substr(from, 1 + rng() % 16));
          break;
        }
        default:  // splice another seed
          s.insert(pos, pool[rng() % pool.size()].substr(0, 64));
      }
    }
    if (s.size() > kMaxLen) s.resize(kMaxLen);
    Run(s);
  }
  std::printf("%zu seeds and %d mutations ran without a fault\n", seeds.size(), kRounds);
  return 0;
}
