#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::base {
namespace {

constexpr const char* kTornWriteEnv = "QV_ATOMIC_TEST_TORN_WRITE";

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_atomic_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string dir_;
};

TEST_F(AtomicFile, WritesReplacesAndLeavesNoTemporaryFiles) {
  std::string path = dir_ + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "first", 0644));
  ASSERT_FALSE(WriteFileAtomic(path, std::string("se\0cond", 7), 0600));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string("se\0cond", 7));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});

  ASSERT_FALSE(WriteFileAtomic(path, "", 0640));
  EXPECT_EQ(*ReadFile(path), "");
}

// A file written once: the first write takes the name, a later one leaves it as it is and
// says so, and neither leaves a temporary file behind.
TEST_F(AtomicFile, ANoReplaceWriteTakesOnlyAFreeName) {
  std::string path = dir_ + "/answer";
  ASSERT_FALSE(WriteFileAtomic(path, "1", {.Mode = 0644, .NoReplace = true}));
  Error again = WriteFileAtomic(path, "2", {.Mode = 0644, .NoReplace = true});
  ASSERT_TRUE(again);
  EXPECT_TRUE(As<RenameError>(again)) << again.Message();
  EXPECT_EQ(ErrnoOf(again), static_cast<uint32_t>(EEXIST)) << again.Message();
  EXPECT_EQ(*ReadFile(path), "1");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(Names(), std::vector<std::string>{"answer"});
}

TEST_F(AtomicFile, StaleTemporariesOfTheSameFileAreRemoved) {
  const std::string path = dir_ + "/state.json";
  for (const char* name : {".state.json.tmp-AAAAAA", ".state.json.tmp-BBBBBB", ".other.json.tmp-CCCCCC",
                           "state.json.tmp-DDDDDD"})
    ASSERT_FALSE(WriteFileAtomic(dir_ + "/" + name, "left", 0600));
  RemoveStaleTemporaries(path);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.state.json.tmp-AAAAAA"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.state.json.tmp-BBBBBB"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.other.json.tmp-CCCCCC"));  // another file's
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/state.json.tmp-DDDDDD"));   // not a temporary name
}

// A writer that died between creating its temporary file and the rename leaves it behind; the
// next write of the same file removes it, while a writer still at work keeps its own and
// finishes. Names that only look like temporaries (a link) are not touched.
TEST_F(AtomicFile, AWriteRemovesWhatCrashedWritersLeftButNotALiveWritersFile) {
  const std::string path = dir_ + "/state.json";
  const std::string victim = dir_ + "/victim";
  if (const char* torn = std::getenv(kTornWriteEnv)) {
    // The writer that dies before its rename, run again as a program of its own: other cases
    // of this binary start threads, so it is not a fork that goes on into the writer's code.
    std::filesystem::remove_all(dir_);
    (void)WriteFileAtomic(torn, "torn",
                          {.Mode = 0600, .BeforeRename = [](const std::string&) -> Error { _exit(0); }});
    _exit(1);
  }
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/.state.json.tmp-linked").c_str()), 0);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string exe = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string named = std::string(kTornWriteEnv) + "=";
  std::string torn = named + path;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<char*> envp = {torn.data()};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(named, 0) != 0) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // its report of the case it never finishes goes nowhere
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t kid = -1;
  if (posix_spawn(&kid, exe.c_str(), &quiet, nullptr, argv, envp.data()) != 0) kid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_GE(kid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ofstream(dir_ + "/.state.json.tmp-old123") << "left by an older writer";
  std::ofstream(dir_ + "/.rec-old123") << "left";
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& n : Names())
      if (n.rfind(".state.json.tmp-", 0) == 0 && n != ".state.json.tmp-linked") out.push_back(n);
    return out;
  };
  ASSERT_EQ(temporaries().size(), 2u);

  std::promise<std::string> liveTmp;
  std::promise<void> release;
  std::thread live([&] {
    Error err = WriteFileAtomic(path, "live", {.Mode = 0600, .BeforeRename = [&](const std::string& tmp) {
                                                 liveTmp.set_value(tmp);
                                                 release.get_future().wait();
                                                 return Error{};
                                               }});
    EXPECT_FALSE(err) << err.Message();
  });
  const std::string held = std::filesystem::path(liveTmp.get_future().get()).filename();
  ASSERT_FALSE(WriteFileAtomic(path, "next", 0600));
  EXPECT_EQ(temporaries(), std::vector<std::string>{held});
  release.set_value();
  live.join();
  EXPECT_EQ(*ReadFile(path), "live");
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(*ReadFile(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/.state.json.tmp-linked"));

  // A file written under its own temporary prefix clears that prefix's leftovers.
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/rec", "x", {.Mode = 0600, .TempPrefix = ".rec-"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.rec-old123"));
}

TEST_F(AtomicFile, FailuresKeepTheOldContentAndSayWhy) {
  std::string path = dir_ + "/keep";
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
  // The target is a non-empty directory: the rename fails and nothing else changes.
  std::filesystem::create_directory(dir_ + "/sub");
  std::filesystem::create_directory(dir_ + "/sub/x");
  Error err = WriteFileAtomic(dir_ + "/sub", "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename " + dir_ + "/sub: "), std::string::npos) << err.Message();
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_EQ(*ReadFile(path), "old");

  err = WriteFileAtomic(dir_ + "/missing/f", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
  EXPECT_EQ(ErrnoOf(err), static_cast<uint32_t>(ENOENT));

  // A refusal just before the rename leaves the old file and no temporary one behind.
  std::string seen;
  err = WriteFileAtomic(path, "new", {.Mode = 0640, .BeforeRename = [&](const std::string& tmp) {
                                        seen = tmp;
                                        return New("refused");
                                      }});
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(std::filesystem::path(seen).parent_path(), dir_);
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_EQ(*ReadFile(path), "old");

  // The hook before the write sees the new temporary file still empty.
  std::string sizeSeen;
  err = WriteFileAtomic(path, "secret", {.Mode = 0600, .BeforeWrite = [&](const std::string& tmp) {
                                           sizeSeen = std::to_string(std::filesystem::file_size(tmp));
                                           return Error{};
                                         }});
  EXPECT_FALSE(err);
  EXPECT_EQ(sizeSeen, "0");
  EXPECT_EQ(*ReadFile(path), "secret");

  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto directory = ReadFile(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(Is(directory.error(), ErrNotExist));
}

// A bounded read refuses a file over its limit from its size alone (a sparse 100 MB file is
// never read), reads one at the limit whole, and stops one byte past the limit on a file
// whose size says nothing, such as a pipe that keeps being written.
TEST_F(AtomicFile, ABoundedReadRefusesAFileOverItsLimit) {
  constexpr size_t kLimit = 4096;
  const std::string big = dir_ + "/big", full = dir_ + "/full", fifo = dir_ + "/fifo";
  ASSERT_EQ(truncate((std::ofstream(big), big).c_str(), 100 << 20), 0);
  auto r = ReadFileAtMost(big, kLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "read " + big + ": the file is 104857600 bytes, more than the 4096 it may hold");
  EXPECT_TRUE(Is(r.error(), ErrFileTooLarge));

  std::ofstream(full) << std::string(kLimit, 'x');
  r = ReadFileAtMost(full, kLimit);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), kLimit);
  EXPECT_FALSE(ReadFileAtMost(full, kLimit - 1).ok());

  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    std::string chunk(1024, 'y');
    // Far more than the limit; the reader's end closing stops it.
    for (int i = 0; i < 1024; ++i) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  signal(SIGPIPE, SIG_IGN);
  r = ReadFileAtMost(fifo, kLimit);
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("more than the 4096 it may hold"), std::string::npos)
      << r.error().Message();
  EXPECT_LT(written.load(), size_t{1024} * 1024) << "the reader read to the end";

  auto missing = ReadFileAtMost(dir_ + "/nope", kLimit);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(ReadFileAtMost(dir_, kLimit).ok());
}

}  // namespace
}  // namespace qv::base
