#include "platform/elevation/elevation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/syserr.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "platform/syserr/syserr.h"

extern char** environ;

namespace qv::platform::elevation {

namespace {

using base::Json;
using namespace std::chrono_literals;

std::string dir() {
  return SharedFacilityDir("elevation");
}
std::string brokerFile() {
  return dir() + "/broker.pid";
}

bool brokerAlive() {
  auto text = base::ReadFile(brokerFile());
  if (!text.ok()) return false;
  pid_t pid = std::atoi(text->c_str());
  // A broker of another user (root) cannot be signalled, but it is there.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::atomic<uint64_t> seq{0};

// When a request was made: the last field of its id, the requester's steady clock, which is
// the machine's monotonic clock and so the same in every process. The pid that begins the
// id tells nothing of the order.
uint64_t madeAt(const std::string& id) {
  size_t dash = id.rfind('-');
  if (dash == std::string::npos) return 0;
  return std::strtoull(id.c_str() + dash + 1, nullptr, 10);
}

}  // namespace

base::Result<std::unique_ptr<Process>> ShellExecuteRunAs(const std::string& file,
                                                         const std::string& parameters) {
  if (!brokerAlive()) return WinError(kErrorAccessDenied);
  std::string id = std::to_string(::getpid()) + "-" + std::to_string(++seq) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  Json req = {{"id", id}, {"uid", ::geteuid()}, {"file", file}, {"parameters", parameters}};
  if (auto e = base::WriteFileAtomic(dir() + "/" + id + ".req", req.dump(), 0644)) return e;
  for (;;) {
    // Asked before the answer is read: a broker that answers and then ends has its answer
    // read below, and only a broker gone before the read can have left none.
    const bool alive = brokerAlive();
    auto resp = base::ReadFile(dir() + "/" + id + ".resp");
    if (resp.ok()) {
      auto j = base::ParseJson(*resp);
      if (!j.ok()) return j.error();
      if (j->contains("error")) return WinError((*j)["error"].get<uint32_t>());
      return std::make_unique<Process>(id);
    }
    if (!alive) {
      // Nobody consents any more: the request is withdrawn, so that a broker started later
      // does not run what its requester has given up on.
      ::unlink((dir() + "/" + id + ".req").c_str());
      return WinError(kErrorAccessDenied);
    }
    std::this_thread::sleep_for(20ms);
  }
}

base::Result<uint32_t> Process::Wait() {
  for (;;) {
    // As for the answer: the exit code a broker wrote just before it ended still counts.
    const bool alive = brokerAlive();
    auto text = base::ReadFile(dir() + "/" + id_ + ".exit");
    if (text.ok()) return static_cast<uint32_t>(std::atoi(text->c_str()));
    if (!alive) return base::New("the elevated process is gone");
    std::this_thread::sleep_for(20ms);
  }
}

base::Error Process::Close() {
  return {};
}

Broker::Broker(Decide decide) : decide_(std::move(decide)) {
  (void)base::WriteFileAtomic(brokerFile(), std::to_string(::getpid()), 0644);
  thread_ = std::thread([this] { loop(); });
}

Broker::~Broker() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  thread_.join();
  for (auto& t : waiters_) t.join();
  ::unlink(brokerFile().c_str());
}

std::vector<Request> Broker::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void Broker::loop() {
  std::set<std::string> seen;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
    }
    std::vector<std::string> fresh;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir(), ec))
      if (e.path().extension() == ".req" && !seen.count(e.path().stem().string()))
        fresh.push_back(e.path().stem().string());
    std::sort(fresh.begin(), fresh.end(), [](const std::string& a, const std::string& b) {
      uint64_t ta = madeAt(a), tb = madeAt(b);
      return ta != tb ? ta < tb : a < b;
    });
    for (const auto& id : fresh) {
      seen.insert(id);
      handle(id);
    }
    std::this_thread::sleep_for(20ms);
  }
}

void Broker::handle(const std::string& id) {
  std::string resp = dir() + "/" + id + ".resp";
  // A request answered already (by a broker before this one) is no longer pending: deciding
  // it again would run its program a second time.
  struct stat st {};
  if (::stat(resp.c_str(), &st) == 0) return;
  auto text = base::ReadFile(dir() + "/" + id + ".req");
  if (!text.ok()) return;
  auto j = base::ParseJson(*text);
  if (!j.ok()) return;
  Request r;
  r.ID = id;
  r.UID = j->value("uid", 0u);
  r.File = j->value("file", "");
  r.Parameters = j->value("parameters", "");
  r.Argv = scm::SplitCommandLine(r.Parameters);
  r.Accepted = decide_(r);
  size_t index;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
    index = requests_.size() - 1;
  }
  if (!r.Accepted) {
    (void)base::WriteFileAtomic(resp, Json{{"error", kErrorCancelled}}.dump(), 0644);
    return;
  }
  std::string out = dir() + "/" + id + ".out";
  std::vector<std::string> args = {r.File};
  args.insert(args.end(), r.Argv.begin(), r.Argv.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Every user may write to the folder: a link planted under this name must not send a
  // program run as root to write elsewhere.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, r.File.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    (void)base::WriteFileAtomic(resp, Json{{"error", kErrorFileNotFound}}.dump(), 0644);
    return;
  }
  (void)base::WriteFileAtomic(resp, Json{{"pid", pid}}.dump(), 0644);
  std::lock_guard<std::mutex> l(mu_);
  waiters_.emplace_back([this, pid, id, out, index] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_[index].ExitCode = code;
      requests_[index].Output = base::ReadFile(out).ok() ? *base::ReadFile(out) : "";
    }
    (void)base::WriteFileAtomic(dir() + "/" + id + ".exit", std::to_string(code), 0644);
  });
}

}  // namespace qv::platform::elevation
