// GET /v1/status requests per second on a running Guardian's socket, as the status command,
// the tray and the panel ask it: one connection per request, from several threads at once.
// It fails, saying why, when no request was answered, or when the Guardian it reached is not
// protecting (the figure is meant for a Guardian with its Core running).
//
//   qv_guardian_status_rps <guardian socket> [seconds, default 5] [client threads, default 4]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "guardian/guardianapi/client.h"

namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string& why) {
  std::fprintf(stderr, "qv_guardian_status_rps: FAILED: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: qv_guardian_status_rps <guardian socket> [seconds] [client threads]\n");
    return 2;
  }
  const std::string sock = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  if (seconds <= 0 || threads <= 0) return Fail("seconds and threads must be positive");
  const auto client = qv::guardianapi::Client::WithTimeout(sock, std::chrono::seconds(5));
  auto first = client.GetStatus(qv::base::Context::Background());
  if (!first.ok()) return Fail("the Guardian at " + sock + " did not answer: " + first.error().Message());
  if (first->ProtectionState != "protected")
    return Fail("the Guardian is not protecting (protection_state " + first->ProtectionState + ")");
  std::atomic<long> done{0}, failed{0};
  std::string lastError;
  std::atomic<bool> noted{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      while (Clock::now() < end) {
        auto st = client.GetStatus(qv::base::Context::Background());
        if (st.ok()) {
          done++;
        } else {
          failed++;
          if (!noted.exchange(true)) lastError = st.error().Message();
        }
      }
    });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (done == 0) return Fail("no request was answered: " + lastError);
  std::printf("%.0f\n", static_cast<double>(done) / secs);
  if (failed > 0)
    std::fprintf(stderr, "qv_guardian_status_rps: %ld requests failed (%s)\n", failed.load(),
                 lastError.c_str());
  return 0;
}
