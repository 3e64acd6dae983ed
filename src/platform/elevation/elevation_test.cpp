#include "platform/elevation/elevation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"
#include "support/run_program.h"

namespace {

namespace el = qv::platform::elevation;
namespace base = qv::base;
using namespace std::chrono_literals;

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1); }
  void TearDown() override { unsetenv("QV_PLATFORM_ROOT"); }
  static std::string Dir() { return qv::platform::SharedFacilityDir("elevation"); }

  qv::testing::TempRoot root;
};

// Runs /bin/sh with parameters through the broker that is up and waits for it: its exit code.
std::optional<uint32_t> RunElevated(const std::string& parameters) {
  auto p = el::ShellExecuteRunAs("/bin/sh", parameters);
  if (!p.ok()) {
    ADD_FAILURE() << "ShellExecuteRunAs: " << p.error().Message();
    return std::nullopt;
  }
  auto code = (*p)->Wait();
  if (!code.ok()) {
    ADD_FAILURE() << "Wait: " << code.error().Message();
    return std::nullopt;
  }
  return *code;
}

// A request the broker before answered is over: the next broker in the same root neither runs
// it again (as root) nor lists it as its own.
TEST_F(Elevation, ANewBrokerLeavesAnsweredRequestsAlone) {
  const std::string runs = root.path + "/runs";
  auto appending = [&](const std::string& word) { return "-c \"echo " + word + " >> " + runs + "\""; };
  auto accept = [](el::Request&) { return true; };
  {
    el::Broker first(accept);
    EXPECT_EQ(RunElevated(appending("old")), 0u);
  }
  {
    el::Broker second(accept);
    EXPECT_EQ(RunElevated(appending("new")), 0u);
    std::vector<std::string> listed;
    for (auto& r : second.Requests()) listed.push_back(r.Parameters);
    EXPECT_EQ(listed, std::vector<std::string>{appending("new")});
  }
  // A broker ends only once every program it started has.
  EXPECT_EQ(qv::testing::Slurp(runs), "old\nnew\n");
}

// Requests come from many processes and an id begins with its requester's pid: the listing
// goes by when each was made, not by how its id reads.
TEST_F(Elevation, BrokerListsRequestsOldestFirst) {
  // Ids are <pid>-<sequence>-<steady clock>; all are there before the broker's first look.
  for (const char* id : {"10-1-200", "8-1-1000", "9-1-100"}) {
    std::string req = std::string(R"({"id":")") + id + R"(","uid":0,"file":"/bin/true","parameters":""})";
    ASSERT_FALSE(base::WriteFileAtomic(Dir() + "/" + id + ".req", req, 0644));
  }
  el::Broker broker([](el::Request&) { return false; });
  std::vector<el::Request> listed;
  ASSERT_TRUE(qv::testing::WaitUntil([&] { return (listed = broker.Requests()).size() == 3; }, 10s));
  std::vector<std::string> ids;
  for (auto& r : listed) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"9-1-100", "10-1-200", "8-1-1000"}));
}

// broker.pid made a FIFO, with the test as the broker: a requester asking whether the broker
// lives blocks opening it until the test opens the writing end, and a writer's non-blocking
// open succeeds only while such a reader is there, so the test knows where the requester is.
class BrokerPipe {
 public:
  explicit BrokerPipe(std::string path) : path_(std::move(path)) {}
  bool Make() { return ::mkfifo(path_.c_str(), 0644) == 0; }
  // The writing end, once a requester waits to read; invalid when none came within limit.
  base::UniqueFd AwaitReader(std::chrono::milliseconds limit = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (fd || errno != ENXIO || std::chrono::steady_clock::now() >= end) return fd;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Gives the waiting requester text as broker.pid's content: it reads to the close.
  static bool Say(base::UniqueFd fd, const std::string& text) {
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A call on a thread of its own while the test plays the broker. However far the test got,
// it is let go at the end (told the broker is gone, as often as it asks) and joined.
class Asker {
 public:
  Asker(const BrokerPipe& pipe, std::function<void()> call)
      : pipe_(pipe), thread_([this, call = std::move(call)] {
          call();
          done_ = true;
        }) {}
  ~Asker() {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done_ && std::chrono::steady_clock::now() < end;)
      BrokerPipe::Say(pipe_.AwaitReader(10ms), "0");
    thread_.join();
  }
  bool AwaitDone() {
    return qv::testing::WaitUntil([&] { return done_.load(); }, 10s);
  }

 private:
  const BrokerPipe& pipe_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The broker answers a request and ends while its requester waits: the requester takes the
// answer, though the broker is gone by the time it asks after it; with no answer it fails.
TEST_F(Elevation, ARequesterTakesTheAnswerOfABrokerThatThenEnded) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "not answered");
    BrokerPipe pipe(Dir() + "/broker.pid");
    ASSERT_TRUE(pipe.Make()) << std::strerror(errno);
    std::optional<base::Result<std::unique_ptr<el::Process>>> got;
    std::string id;
    {
      Asker requester(pipe, [&] { got.emplace(el::ShellExecuteRunAs("/bin/true", "")); });
      // Its first question comes before the request: the broker is this process.
      ASSERT_TRUE(BrokerPipe::Say(pipe.AwaitReader(), std::to_string(::getpid())));
      // The request is written once that question is over, so the next reader is the next question.
      ASSERT_TRUE(qv::testing::WaitUntil(
          [&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(Dir(), ec))
              if (e.path().extension() == ".req") id = e.path().stem().string();
            return !id.empty();
          },
          10s));
      base::UniqueFd asking = pipe.AwaitReader();
      ASSERT_TRUE(asking);
      if (answered) {
        ASSERT_FALSE(base::WriteFileAtomic(Dir() + "/" + id + ".resp",
                                           R"({"pid": )" + std::to_string(::getpid()) + "}", 0644));
      }
      ASSERT_TRUE(BrokerPipe::Say(std::move(asking), "0"));
      ASSERT_TRUE(requester.AwaitDone());
    }
    ASSERT_TRUE(got.has_value());
    if (answered) {
      EXPECT_TRUE(got->ok()) << got->error().Message();
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(qv::platform::WinCodeOf(got->error()), qv::platform::kErrorAccessDenied);
      // Withdrawn: a broker that starts later finds nothing of it to run.
      EXPECT_FALSE(std::filesystem::exists(Dir() + "/" + id + ".req"));
    }
    std::filesystem::remove_all(Dir());
  }
}

// The same for the elevated process's end: its exit code written just before the broker ended.
TEST_F(Elevation, WaitTakesTheExitCodeOfABrokerThatThenEnded) {
  for (bool exited : {true, false}) {
    SCOPED_TRACE(exited ? "exited" : "no exit code");
    BrokerPipe pipe(Dir() + "/broker.pid");
    ASSERT_TRUE(pipe.Make()) << std::strerror(errno);
    const std::string id = "1-1-1";
    std::optional<base::Result<uint32_t>> got;
    {
      Asker waiter(pipe, [&] { got.emplace(el::Process(id).Wait()); });
      base::UniqueFd asking = pipe.AwaitReader();
      ASSERT_TRUE(asking);
      if (exited) {
        ASSERT_FALSE(base::WriteFileAtomic(Dir() + "/" + id + ".exit", "7", 0644));
      }
      ASSERT_TRUE(BrokerPipe::Say(std::move(asking), "0"));
      ASSERT_TRUE(waiter.AwaitDone());
    }
    ASSERT_TRUE(got.has_value());
    if (exited) {
      ASSERT_TRUE(got->ok()) << got->error().Message();
      EXPECT_EQ(**got, 7u);
    } else {
      EXPECT_FALSE(got->ok());
    }
    std::filesystem::remove_all(Dir());
  }
}

}  // namespace
