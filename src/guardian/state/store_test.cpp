/*
 * Drives Store against real files in a temporary root that belongs to one test in one process. The
 * fixture points the platform root there before it asks for DefaultPaths, so the store and the
 * direct reads and writes see the same files. The tests compare exact file text, modes and error
 * messages, plant bad content behind the store's back, and kill a writing process to check that a
 * load still finds a whole value. An Error converts to true when it is set, so ASSERT_FALSE around
 * a save means that the save succeeded.
 */
#include "guardian/state/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/format.h"
#include "platform/paths/paths.h"
#include "support/this_case.h"

namespace qv::state {
namespace {

namespace fs = std::filesystem;

// Must set up in this order: the environment variable first, then DefaultPaths(), or paths_ would
// point outside root_.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel runs apart, and give the writer process spawned
    // below a root_ different from its parent's.
    root_ = fs::temp_directory_path() / ("qv-state-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    paths_ = DefaultPaths();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Read(const std::string& p) { return *base::ReadFile(p); }
  // Bypasses Store and its checks, so that tests can plant content a save would refuse. It makes
  // the parent directory itself because no save may have run yet.
  void Write(const std::string& p, const std::string& data) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << data;
  }

  fs::path root_;
  Paths paths_;
};

mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Keeps the nine permission bits and drops the file type, so the result compares directly with
  // 0600 or 0700.
  return st.st_mode & 0777;
}

TEST_F(StoreTest, DesiredStateRoundTripAndDirectories) {
  Store store(paths_);
  EXPECT_EQ(*store.LoadDesired(), "off");
  // The load above must not have created anything; only a save makes directories.
  EXPECT_FALSE(fs::exists(platform::StateDir()));

  ASSERT_FALSE(store.SaveDesired("on"));
  EXPECT_EQ(Read(paths_.Desired), "\"on\"");
  EXPECT_EQ(Mode(paths_.Desired), 0600u);
  for (const auto& dir : {platform::StateDir(), platform::StateDir() + "/update", paths_.Staging, paths_.Snapshots})
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  EXPECT_EQ(*store.LoadDesired(), "on");
  ASSERT_FALSE(store.SaveDesired("off"));
  EXPECT_EQ(Read(paths_.Desired), "\"off\"");

  // A widened directory is narrowed again by the next save.
  chmod(platform::StateDir().c_str(), 0755);
  ASSERT_FALSE(store.SaveDesired("off"));
  EXPECT_EQ(Mode(platform::StateDir()), 0700u);

  // Each refused save must also leave the earlier "off" in the file, which shows that the check
  // runs before the write.
  for (const char* bad : {"ON", "", "maybe"}) {
    EXPECT_EQ(store.SaveDesired(bad).Message(), base::Sprintf("invalid desired state %q", bad));
    EXPECT_EQ(Read(paths_.Desired), "\"off\"");
  }
}

// Reading such a file as "off" would hide damage as a normal setting. The cases cover text that is
// not JSON, a string outside the two values, a value of another type and an empty file.
TEST_F(StoreTest, DesiredStateFileThatIsNotUsableIsAnErrorNotOff) {
  Store store(paths_);
  struct Case {
    const char* content;
    const char* prefix;
  } cases[] = {
      {"on", "decode desired state: "},
      {"\"ON\"", "invalid desired state \"ON\""},
      {"5", "decode desired state: "},
      {"", "decode desired state: "},
  };
  for (const auto& c : cases) {
    Write(paths_.Desired, c.content);
    auto r = store.LoadDesired();
    ASSERT_FALSE(r.ok()) << c.content;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of a
    // parser's message is left open.
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
}

constexpr const char* kWriterRootEnv = "QV_STATE_TEST_WRITER_ROOT";
constexpr const char* kWriterReadyEnv = "QV_STATE_TEST_WRITER_READY_FD";

// One test body plays two roles. The parent spawns this same case with two extra environment
// variables, and the process that finds the ready variable set becomes the writer, which saves in
// an endless loop until it is killed.
TEST_F(StoreTest, AKilledWriterLeavesTheOldOrTheNewValue) {
  if (const char* ready = std::getenv(kWriterReadyEnv)) {
    // The writer, on the test's root rather than this run's own: it says when its first save
    // is done, so that the kill falls among its saves and not while it still starts.
    fs::remove_all(root_);
    setenv("QV_PLATFORM_ROOT", std::getenv(kWriterRootEnv), 1);
    Store writer(DefaultPaths());
    for (int i = 0;; ++i) {
      // The values alternate, so each save really changes the file. A failed save ends the writer,
      // which the parent sees as the pipe closing.
      if (writer.SaveDesired(i % 2 ? "off" : "on")) _exit(1);
      if (i == 0) (void)!::write(std::atoi(ready), "s", 1);
    }
  }
  Store store(paths_);
  ASSERT_FALSE(store.SaveDesired("off"));
  for (int round = 0; round < 20; ++round) {
    int saved[2];
    // Descriptors from pipe() stay open across an exec, so the number passed in the environment is
    // still valid in the child.
    ASSERT_EQ(pipe(saved), 0);
    pid_t child = qv::testing::SpawnThisCase({std::string(kWriterRootEnv) + "=" + root_.string(),
                                 std::string(kWriterReadyEnv) + "=" + std::to_string(saved[1])});
    // The parent must drop its own write end; otherwise the read below would block for good if the
    // child died before its first save.
    close(saved[1]);
    char c;
    (void)!read(saved[0], &c, 1);  // its first save, or its end
    close(saved[0]);
    // The wait grows from 1 ms in round 0 to 10.5 ms in round 19, so the kills land at different
    // points of a save.
    usleep(1000 + round * 500);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto r = store.LoadDesired();
    // This is the real check: a half-written value such as a lone quote and "o" would fail to
    // decode and give an error.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(*r == "on" || *r == "off");
  }
  // Leftover temporary files of the killed writers do not stop later writes.
  ASSERT_FALSE(store.SaveDesired("on"));
  EXPECT_EQ(*store.LoadDesired(), "on");
}

// A journal that passes CheckTransaction; cases change one field of a fresh copy, so a refusal can
// only come from that field.
Transaction GoodTransaction() {
  Transaction t;
  t.ID = "tx1";
  t.FromVersion = "v0.5.21";
  t.ToVersion = "v0.5.22";
  t.Phase = "prepared";
  t.AssetDigest = std::string(64, 'a');
  t.StartedAt = *base::ParseRFC3339("2026-01-02T03:04:05.5Z");
  t.UpdatedAt = t.StartedAt;
  return t;
}

Receipt GoodReceipt() {
  Receipt r;
  r.TransactionID = "tx1";
  r.FromVersion = "v0.5.21";
  // The "+build.1" part exercises the character that versions allow and transaction IDs do not.
  r.ToVersion = "v0.5.22+build.1";
  r.AssetDigest = std::string(64, 'f');
  r.Outcome = "committed";
  r.CompletedAt = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  return r;
}

TEST_F(StoreTest, TransactionJournal) {
  Store store(paths_);
  EXPECT_FALSE(*store.LoadTransaction());
  // Clearing without a journal is a success, not an error.
  EXPECT_FALSE(store.ClearTransaction());

  Transaction t = GoodTransaction();
  ASSERT_FALSE(store.SaveTransaction(t));
  // The whole text is compared, which fixes the field order and shows that a false
  // barrier_install_intent and an empty last_error are left out while an empty snapshot_path is
  // written.
  EXPECT_EQ(Read(paths_.Transaction),
            R"({"transaction_id":"tx1","from_version":"v0.5.21","to_version":"v0.5.22","phase":"prepared",)"
            R"("asset_digest":")" +
                std::string(64, 'a') +
                R"(","snapshot_path":"","started_at":"2026-01-02T03:04:05.5Z","updated_at":"2026-01-02T03:04:05.5Z"})");
  auto back = store.LoadTransaction();
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ((*back)->Phase, "prepared");
  EXPECT_EQ((*back)->StartedAt, t.StartedAt);
  t.BarrierInstallIntent = true;
  t.LastError = "core_health_failed";
  ASSERT_FALSE(store.SaveTransaction(t));
  EXPECT_NE(Read(paths_.Transaction).find(R"("barrier_install_intent":true)"), std::string::npos);
  EXPECT_EQ((*store.LoadTransaction())->LastError, "core_health_failed");

  struct Case {
    void (*change)(Transaction&);
    const char* want;
  } cases[] = {
      {[](Transaction& x) { x.Phase = "done"; }, "invalid transaction phase \"done\""},
      {[](Transaction& x) { x.LastError = "Timeout"; }, "invalid transaction last error"},
      {[](Transaction& x) { x.LastError = std::string(129, 'a'); }, "invalid transaction last error"},
  };
  for (const auto& c : cases) {
    Transaction bad = GoodTransaction();
    c.change(bad);
    EXPECT_EQ(store.SaveTransaction(bad).Message(), c.want);
    // The same value on disk is refused by the load.
    Transaction onDisk = GoodTransaction();
    // Starts from a valid file and edits its text, since the store would not write the bad value
    // itself.
    ASSERT_FALSE(store.SaveTransaction(onDisk));
    std::string text = Read(paths_.Transaction);
    // "prepared" is 8 characters long and is swapped for the bad phase. For the error cases the
    // field goes in just before the closing brace; the good journal has no last_error, so no key
    // is doubled.
    if (bad.Phase != onDisk.Phase) text.replace(text.find("prepared"), 8, bad.Phase);
    else text.insert(text.size() - 1, ",\"last_error\":\"" + bad.LastError + "\"");
    Write(paths_.Transaction, text);
    EXPECT_EQ(store.LoadTransaction().error().Message(), c.want);
  }
  ASSERT_FALSE(store.ClearTransaction());
  EXPECT_FALSE(fs::exists(paths_.Transaction));
}

TEST_F(StoreTest, ReceiptRules) {
  Store store(paths_);
  EXPECT_FALSE(*store.LoadReceipt());
  ASSERT_FALSE(store.SaveReceipt(GoodReceipt()));
  EXPECT_EQ((*store.LoadReceipt())->ToVersion, "v0.5.22+build.1");
  void (*bad[])(Receipt&) = {
      [](Receipt& r) { r.Outcome = "prepared"; },
      [](Receipt& r) { r.AssetDigest = std::string(64, 'A'); },
      [](Receipt& r) { r.AssetDigest = std::string(63, 'a'); },
      [](Receipt& r) { r.FromVersion = ".v1"; },
      [](Receipt& r) { r.TransactionID = ""; },
      [](Receipt& r) { r.CompletedAt = base::ZeroTime(); },
  };
  for (auto change : bad) {
    Receipt r = GoodReceipt();
    change(r);
    EXPECT_EQ(store.SaveReceipt(r).Message(), "invalid receipt");
  }
  // Valid JSON with fields missing: decoding succeeds and the receipt check refuses it.
  Write(paths_.Receipt, R"({"transaction_id":"tx1","outcome":"committed"})");
  EXPECT_EQ(store.LoadReceipt().error().Message(), "invalid receipt");
}

// Desired itself is a good path here; one empty directory is enough to stop the save before it
// writes.
TEST_F(StoreTest, EmptyPathsAreRefused) {
  Paths p = paths_;
  p.Staging = "";
  Store store(p);
  EXPECT_EQ(store.SaveDesired("on").Message(), "guardian store path required");
}

}  // namespace
}  // namespace qv::state
