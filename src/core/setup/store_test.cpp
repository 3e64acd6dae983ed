#include "core/setup/store.h"

#include "core/setup/edit_fixture_test.h"

#include "base/fd.h"
#include "core/setup/setup_internal.h"
#include "model/config/config.h"
#include "support/rig.h"
#include "support/this_case.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qv::setup {
namespace {

namespace fs = std::filesystem;

using StoreTest = ConfigFileTest;

TEST_F(StoreTest, LoadRefusesWhatIsNotAMapping) {
  Put("- a\n- b\n");
  EXPECT_EQ(loadConfigRoot(path_).error().Message(), "the config " + path_ + " is not a YAML mapping");
  Put("");
  EXPECT_EQ(loadConfigRoot(path_).error().Message(), "the config " + path_ + " is not a YAML mapping");
  EXPECT_EQ(loadConfigRoot(dir_ + "/none.yaml")
                .error()
                .Message()
                .rfind("reading the config " + dir_ + "/none.yaml: ", 0),
            0u);
  Put("a: [1\n");
  EXPECT_EQ(loadConfigRoot(path_).error().Message().rfind("parsing the config " + path_ + ": ", 0), 0u);

  for (std::string blank : {"", "  \n\t\n"}) {
    Put(blank);
    auto r = loadConfigRootOrEmpty(path_);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Root->Content.empty());
  }
  ASSERT_TRUE(loadConfigRootOrEmpty(dir_ + "/missing.yaml").ok());
}

TEST_F(StoreTest, EditsKeepCommentsOrderAndSecondDuplicate) {
  Put("# head\n"
      "server: old # main\n"
      "server: second\n"
      "rules:\n"
      "    direct: x\n");
  auto r = loadConfigRoot(path_);
  ASSERT_TRUE(r.ok());
  SetScalar(r->Root, "server", "true");
  SetScalar(r->Root, "rules", "12");
  SetBool(r->Root, "killswitch", false);
  ASSERT_FALSE(writeConfigRoot(path_, r->Doc));
  EXPECT_EQ(Get(),
            "# head\n"
            "server: \"true\" # main\n"
            "server: second\n"
            "rules: \"12\"\n"
            "killswitch: false\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  auto back = loadConfigRoot(path_);
  EXPECT_EQ(scalarText(back->Root, "server"), "true");
}

TEST_F(StoreTest, AnEditThatWouldLeaveADanglingAliasWritesNothing) {
  const std::string before = "base: &b\n    - a\nrules: *b\n";
  Put(before);
  auto r = loadConfigRoot(path_);
  ASSERT_TRUE(r.ok());
  SetSequence(r->Root, "base", {"x"});
  EXPECT_EQ(writeConfigRoot(path_, r->Doc).Message(),
            "serializing the config: alias *b has no anchor before it");
  EXPECT_EQ(Get(), before);
}

// What an edit did not touch reads back, with the Core's reader, as it was; a write whose
// text would read back as another tree is refused and the file stays.
TEST_F(StoreTest, AnEditChangesOnlyWhatItEdited) {
  const std::string before = "server: vless://a@b:443\nrules:\n  - direct:\n      - |1\n         a.com\n";
  Put(before);
  ASSERT_FALSE(SetOwnerSID(path_, "S-1-5-21-1-2-3-1000"));
  auto was = config::ReadTree(before);
  auto now = config::ReadTree(Get());
  ASSERT_TRUE(now.ok()) << Get();
  auto top = (*now)->Content[0];
  ASSERT_EQ(top->Content.size(), 6u);
  EXPECT_EQ(top->Content[5]->Value, "S-1-5-21-1-2-3-1000");
  top->Content.resize(4);
  EXPECT_EQ(yamldoc::Differs(**was, **now), "") << Get();

  auto r = loadConfigRoot(path_);
  ASSERT_TRUE(r.ok());
  const std::string kept = Get();
  // A source text that no longer matches its value stands for any fault of the writer.
  auto server = ValueOf(r->Root, "server");
  server->Value = "vless://c@d:443";
  EXPECT_EQ(writeConfigRoot(path_, r->Doc).Message(),
            "serializing the config: the written text would read back otherwise (server: text "
            "\"vless://c@d:443\" became \"vless://a@b:443\")");
  EXPECT_EQ(Get(), kept);
}

constexpr const char* kWriterEnv = "QV_SETUP_TEST_WRITER";
constexpr const char* kWriterConfigEnv = "QV_SETUP_TEST_WRITER_CONFIG";

// Two processes editing one file at once lose nothing and tear nothing: every read sees a
// whole file, and every append of both is there at the end.
TEST_F(StoreTest, TwoWritersLoseNothing) {
  constexpr int kEach = 500;
  if (const char* writer = std::getenv(kWriterEnv)) {
    // One of the writers, on the test's file rather than this run's own.
    fs::remove_all(dir_);
    path_ = std::getenv(kWriterConfigEnv);
    setenv("QV_PLATFORM_ROOT", fs::path(path_).parent_path().c_str(), 1);
    const int w = std::atoi(writer);
    for (int i = 0, busy = 0; i < kEach; ++i) {
      auto r = loadConfigRoot(path_);
      // A writer that loops can keep the lock for longer than the other one waits (a slow
      // sanitizer build on a loaded machine): the loser says so, and trying again is what
      // a user would do. Anything else ends the child with a status the test reports.
      if (!r.ok() && r.error().Message().find("is being edited by another program") != std::string::npos &&
          ++busy < 20) {
        --i;
        continue;
      }
      if (!r.ok()) _exit(10);
      FindOrCreateSequence(r->Root, "items")->Content.push_back(yamldoc::NewScalar(std::to_string(w) + "-" + std::to_string(i)));
      if (writeConfigRoot(path_, r->Doc)) _exit(11);
    }
    _exit(0);
  }
  Put("items: []\n");
  std::vector<pid_t> kids;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = qv::testing::SpawnThisCase({std::string(kWriterEnv) + "=" + std::to_string(w),
                               std::string(kWriterConfigEnv) + "=" + path_});
    ASSERT_GE(pid, 0);
    kids.push_back(pid);
  }
  int torn = 0, reads = 0;
  std::vector<int> status(kids.size(), -1);
  for (bool running = true; running;) {
    running = false;
    for (size_t k = 0; k < kids.size(); ++k) {
      if (status[k] != -1) continue;
      int st = 0;
      if (waitpid(kids[k], &st, WNOHANG) == 0) running = true;
      else status[k] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string now = Get();
    ++reads;
    if (!config::ReadTree(now).ok() || now.empty()) ++torn;
    usleep(500);
  }
  EXPECT_EQ(torn, 0) << reads << " reads";
  // 10: a load failed, 11: a write failed, 128+n: killed by signal n.
  EXPECT_EQ(status, std::vector<int>(kids.size(), 0));
  auto r = loadConfigRoot(path_);
  ASSERT_TRUE(r.ok());
  auto items = ValueOf(r->Root, "items");
  ASSERT_EQ(items->Content.size(), 2u * kEach);
  int next[2] = {0, 0};
  for (const auto& it : items->Content) {
    int w = it->Value[0] - '0';
    EXPECT_EQ(it->Value, std::to_string(w) + "-" + std::to_string(next[w]++));
  }
}

// The lock file is never followed through a link planted in its place, and what earlier
// writes left behind goes with the next write.
TEST_F(StoreTest, PlantedLinksAndLeftoversOfCrashedWrites) {
  Put("a: 1\n");
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(symlink(victim.c_str(), (path_ + ".lock").c_str()), 0);
  auto r = loadConfigRoot(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("locking the config " + path_), std::string::npos) << r.error().Message();
  std::ifstream v(victim);
  std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep\n");
  ASSERT_EQ(unlink((path_ + ".lock").c_str()), 0);

  for (const char* left : {"/.config.yaml.tmp-AbC123", "/.config.yaml.tmp-zzzzzz"}) std::ofstream(dir_ + left) << "x";
  std::ofstream(dir_ + "/.other.yaml.tmp-AbC123") << "x";
  ASSERT_FALSE(SetOwnerSID(path_, "S-1-5-21-1-2-3-1000"));
  EXPECT_FALSE(fs::exists(dir_ + "/.config.yaml.tmp-AbC123"));
  EXPECT_FALSE(fs::exists(dir_ + "/.config.yaml.tmp-zzzzzz"));
  EXPECT_TRUE(fs::exists(dir_ + "/.other.yaml.tmp-AbC123"));
}

TEST_F(StoreTest, SequencesAndLeftOverTemporaryFile) {
  Put("a: 1\nlist: scalar\nb: 2\n");
  std::ofstream(path_ + ".tmp") << "a much longer leftover that must not survive in any form\n";
  auto r = loadConfigRoot(path_);
  auto seq = FindOrCreateSequence(r->Root, "list");
  seq->Content.push_back(yamldoc::NewScalar("x"));
  SetSequence(r->Root, "a", {"p", "q"});
  chmod((path_ + ".tmp").c_str(), 0644);
  ASSERT_FALSE(writeConfigRoot(path_, r->Doc));
  EXPECT_EQ(Get(), "a:\n    - p\n    - q\nb: 2\nlist:\n    - x\n");
  // The reused file does not hand its looser mode to the config.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A rename over an immutable file fails after the new content was written in full.
TEST_F(StoreTest, AFailedRenameKeepsTheOldFileAndNamesTheStep) {
  Put("server: x\nowner_sid: S-1-5-21-1-2-3-1000\n");
  const Stamp before = Take();
  base::UniqueFd f(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f);
  int flags = 0;
  if (ioctl(f.get(), FS_IOC_GETFLAGS, &flags) != 0) QV_RIG_UNAVAILABLE("no file flags here");
  const int plain = flags;
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(f.get(), FS_IOC_SETFLAGS, &flags) != 0)
    QV_RIG_UNAVAILABLE("cannot mark a file immutable here (needs root)");
  base::Error e = SetOwnerSID(path_, "S-1-5-21-1-2-3-1001");
  flags = plain;
  ASSERT_EQ(ioctl(f.get(), FS_IOC_SETFLAGS, &flags), 0);
  ASSERT_TRUE(e);
  const std::string head = "replacing the config " + path_ + ": rename " + path_ + ": ";
  EXPECT_EQ(e.Message().rfind(head, 0), 0u) << e.Message();
  EXPECT_GT(e.Message().size(), head.size());
  EXPECT_TRUE(Take() == before);
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().rfind(".config.yaml.tmp-", 0), std::string::npos)
        << entry.path();
}

TEST_F(StoreTest, WriteConfigFirstWrite) {
  setenv("SUDO_UID", " 1000 ", 1);
  std::string nested = dir_ + "/new/dir/config.yaml";
  ASSERT_FALSE(WriteConfig(nested, {"vless://a"}, "hy2://u", false, "S-1-5-21-1-2-3-1000"));
  std::ifstream f(nested);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(
      ss.str(),
      "server: vless://a\nglobal: true\nkillswitch: true\nowner_uid: 1000\nowner_sid: S-1-5-21-1-2-3-1000\n"
      "udp:\n    transport: hy2://u\n");
  unsetenv("SUDO_UID");

  Put("# mine\nserver: keep\n");
  EXPECT_EQ(WriteConfig(path_, {"a"}, "", false, "").Message(),
            "a config already exists at " + path_ + " (pass --force to overwrite it)");
  EXPECT_EQ(Get(), "# mine\nserver: keep\n");
  ASSERT_FALSE(WriteConfig(path_, {"a", "b"}, "", true, ""));
  EXPECT_EQ(Get(), "transports:\n    - a\n    - b\nglobal: true\nkillswitch: true\n");
  EXPECT_EQ(WriteConfig(path_, {}, "", true, "").Message(), "setup: no transport link");
}

TEST_F(StoreTest, EditedTextsReadBackAndBadOnesLeaveTheFileWhole) {
  const std::string in = "server: a # main\nkillswitch: true\n";
  Put(in);
  auto loaded = loadConfigRoot(path_);
  ASSERT_TRUE(loaded.ok());
  // Texts that would read as other types, as YAML syntax, or as line breaks come back as set.
  const std::string texts[] = {"true",  "0755",           "~",  "- x", "key: v", "#", "a\nb",
                               "\ttab", "x\xe2\x80\xa8y", "---"};
  for (size_t i = 0; i < std::size(texts); ++i) SetScalar(loaded->Root, "k" + std::to_string(i), texts[i]);
  SetSequence(loaded->Root, "list", {"a: b", "", "..."});
  ASSERT_FALSE(writeConfigRoot(path_, loaded->Doc));
  auto back = loadConfigRoot(path_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(scalarText(back->Root, "server"), "a");
  for (size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(scalarText(back->Root, "k" + std::to_string(i)), texts[i]);
  auto list = ValueOf(back->Root, "list");
  ASSERT_TRUE(list && list->Content.size() == 3);
  EXPECT_EQ(list->Content[2]->Value, "...");
  // A text that is not UTF-8 cannot be written: the edit fails and the file stays as it was.
  Put(in);
  loaded = loadConfigRoot(path_);
  ASSERT_TRUE(loaded.ok());
  SetScalar(loaded->Root, "server", "\xff");
  EXPECT_TRUE(writeConfigRoot(path_, loaded->Doc));
  EXPECT_EQ(Get(), in);
}

TEST(Store, OwnerUIDFromEnv) {
  struct Case {
    std::optional<std::string> v;
    int64_t want;
  } cases[] = {{std::nullopt, 0}, {"0", 0}, {"-5", 0}, {"abc", 0}, {" 1000 ", 1000}, {"1000", 1000}};
  for (const auto& c : cases)
    EXPECT_EQ(ownerUIDFromEnv([&](const std::string&) { return c.v; }), c.want) << c.v.value_or("<unset>");
}

TEST_F(StoreTest, SetOwnerSID) {
  Put("server: x\n");
  ASSERT_FALSE(SetOwnerSID(path_, "S-1-5-18"));
  EXPECT_EQ(Get(), "server: x\nowner_sid: S-1-5-18\n");
  std::string fifteen = "S-1-5";
  for (int i = 0; i < 15; ++i) fifteen += "-1";
  for (std::string bad : {std::string("S-1-5"), fifteen, std::string(" S-1-5-18"), std::string("S-1-5-18 ")})
    EXPECT_EQ(SetOwnerSID(dir_ + "/never-read.yaml", bad).Message(),
              "\"" + bad + "\" is not a Windows account SID");
}

}  // namespace
}  // namespace qv::setup
