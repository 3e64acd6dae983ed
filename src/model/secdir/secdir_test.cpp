/*
 * Checks directory and file protection against the real file system: root gives objects to another
 * account, makes the call under test, then looks at owners, modes and error texts. Each fixture
 * test works in its own directory under /tmp, published through QV_PLATFORM_ROOT, so that
 * C:\ProgramData\qv lands at C/ProgramData/qv beneath it. Whether access is really denied is
 * measured by a forked child that drops to the other account and answers with its exit code. The
 * tests without the fixture need no root.
 */
#include "model/secdir/secdir.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "model/secdir/secdir_internal.h"
#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"

namespace qv::secdir {
namespace {

// Used as both uid and gid; the refusal messages expected below need it to resolve to the name
// nobody.
constexpr uid_t kNobody = 65534;
using base::Error;

// The machine part of an expected account name: the host name cut at its first dot and
// upper-cased, so "box.lan" gives "BOX".
std::string Host() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  if (auto d = s.find('.'); d != std::string::npos) s.resize(d);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// lstat reports on a link itself, not its target; the mask drops the file type and keeps setuid,
// setgid and sticky along with the permissions.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

uid_t UidOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

// The mode given to open is narrowed by the umask or by the directory's default ACL, so chmod sets
// it exactly afterwards. Pass exact = false to see what the directory itself imposes.
void WriteFile(const std::string& p, mode_t mode, bool exact = true) {
  int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(write(fd, "secret\n", 7), 7);
  close(fd);
  if (exact) chmod(p.c_str(), mode);
}

// Runs fn in a child process that has dropped to the nobody account; its answer is the exit code.
// fn makes only async-signal-safe calls on what was made before (no allocation, no library
// code): the child is a fork of a process that may have threads.
int AsNobody(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The uid goes last: once it is dropped, the process may no longer change its groups. Exit
    // code 100 keeps a failed drop apart from the answers 0, 1 and 13.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    // _exit skips the exit handlers and stream flushing that the child copied from the test
    // process.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Opening is enough, as permission is checked there. Only EACCES gives 13, so a missing file (1)
// does not pass for a denied one.
int TryRead(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno == EACCES ? 13 : 1;
}

class SecDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to administrators needs root";
    char t[] = "/tmp/qv-secdir-XXXXXX";
    root_ = mkdtemp(t);
    chmod(root_.c_str(), 0755);  // so the nobody child can reach what the rules allow
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The hooks capture locals of the test body by reference, so none may outlive its test.
    internal::SetBeforeCreateHookForTest(nullptr);
    // TearDown also runs after a skipped SetUp, when root_ is still empty and there is nothing to
    // delete.
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    unsetenv("QV_PLATFORM_ROOT");
  }
  std::string root_;
};

TEST(SecDirArgs, PathsMustBeCleanAndAbsolute) {
  // Separators may not be mixed, doubled or trailing, and "C:qv" is relative to the drive's
  // current directory. The bare roots accepted below are the exception to the trailing rule.
  for (const char* bad : {"qv", "ProgramData\\qv", "C:\\ProgramData\\qv\\", "C:/ProgramData/qv",
                          "C:\\ProgramData\\\\qv", "C:\\ProgramData\\.\\qv", "C:\\ProgramData\\..\\qv",
                          "C:qv", "/var/lib/qv/", "/var//qv", "/var/./qv", "/var/../qv", "", "/var\\qv"}) {
    Error e = validatePath(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Message(), "secdir: path must be clean and absolute: " + base::Quote(bad));
    EXPECT_EQ(Ensure(bad, 0, 0755).Message(), e.Message());
  }
  for (const char* good : {"C:\\ProgramData\\qv", "C:\\", "/var/lib/qv", "/"})
    EXPECT_FALSE(validatePath(good)) << good;
}

TEST(SecDirArgs, ModeMustNotBeGroupOrOtherWritable) {
  // 0775 carries the group write bit (020) and 0757 the one for others (002); either alone is
  // enough to refuse.
  EXPECT_EQ(ValidateMode(0775).Message(), "secdir: mode 775 must not be group/other writable");
  EXPECT_EQ(ValidateMode(0757).Message(), "secdir: mode 757 must not be group/other writable");
  EXPECT_EQ(Ensure("/nonexistent/qv-x", 0, 0775).Message(),
            "secdir: mode 775 must not be group/other writable");
  EXPECT_FALSE(ValidateMode(0755));
  EXPECT_FALSE(ValidateMode(0700));
}

TEST_F(SecDir, CreatesMissingParentsAndProtectsOnlyTheLast) {
  ASSERT_FALSE(Ensure("C:\\ProgramData\\qv\\run", -1, 0755));
  std::string dir = root_ + "/C/ProgramData/qv/run";
  EXPECT_EQ(UidOf(dir), 0u);
  EXPECT_EQ(ModeOf(dir), 0755u);
  char buf[64];
  // A positive size means the directory has default entries for its future children. The parent
  // must lack them, and ENODATA tells that apart from a wrong path or a file system without
  // attributes.
  EXPECT_GT(getxattr(dir.c_str(), "system.posix_acl_default", buf, sizeof buf), 0);
  EXPECT_LT(getxattr((root_ + "/C/ProgramData/qv").c_str(), "system.posix_acl_default", buf, sizeof buf), 0);
  EXPECT_EQ(errno, ENODATA);
  // Again on the now existing directory: accepted.
  EXPECT_FALSE(Ensure("C:\\ProgramData\\qv\\run", 0, 0755));
}

TEST_F(SecDir, RepairsAnAdministratorsDirectoryInPlace) {
  std::string dir = root_ + "/data";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // 0711 differs from the requested 0755, so the mode check below fails unless Ensure really
  // changed the directory.
  chmod(dir.c_str(), 0711);
  ASSERT_FALSE(Ensure(dir, 0, 0755));
  EXPECT_EQ(ModeOf(dir), 0755u);
  auto owned = OwnedByAdministrators(dir);
  ASSERT_TRUE(owned.ok());
  EXPECT_TRUE(*owned);
}

TEST_F(SecDir, RefusesWhatIsNotAPlainDirectory) {
  std::string file = root_ + "/file";
  WriteFile(file, 0644);
  EXPECT_EQ(Ensure(file, 0, 0755).Message(),
            "secdir: " + base::Quote(file) + " exists and is not a plain directory");
  EXPECT_EQ(ModeOf(file), 0644u);

  std::string target = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
  chmod(target.c_str(), 0777);
  std::string link = root_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(Ensure(link, 0, 0755).Message(),
            "secdir: " + base::Quote(link) + " exists and is not a plain directory");
  // The wide-open target keeps its mode, which shows that the link was not followed.
  EXPECT_EQ(ModeOf(target), 0777u);
}

TEST_F(SecDir, RefusesADirectoryAnotherUserPrepared) {
  // The command line in the message names the path as one PowerShell single-quoted string.
  struct Case {
    // PowerShell writes a quote inside such a string twice, so it's becomes it''s.
    std::string name, quoted;
  } cases[] = {{"planted", "planted"}, {"it's", "it''s"}};
  for (const auto& c : cases) {
    std::string dir = root_ + "/" + c.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    chmod(dir.c_str(), 0777);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    Error e = Ensure(dir, 0, 0755);
    EXPECT_EQ(
        e.Message(),
        "secdir: " + base::Quote(dir) + " already exists and belongs to " + Host() +
            "\\nobody, not to an administrator — qv will not use a folder someone else prepared (it could "
            "hold planted files). If you created it yourself, delete it in an administrator PowerShell "
            "(Remove-Item -Recurse -Force '" +
            root_ + "/" + c.quoted + "') and run the command again");
    EXPECT_EQ(UidOf(dir), kNobody);
    EXPECT_EQ(ModeOf(dir), 0777u);
  }
}

TEST_F(SecDir, ADirectoryPlantedWhileEnsuringIsNotAdopted) {
  std::string dir = root_ + "/race";
  // The hook fires after Ensure has found nothing at the path, so the creation step itself must
  // notice the foreign directory.
  internal::SetBeforeCreateHookForTest([&] {
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    if (chown(dir.c_str(), kNobody, kNobody) != 0) std::abort();
    WriteFile(dir + "/planted.yaml", 0666);
  });
  Error e = Ensure(dir, 0, 0755);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("already exists and belongs to " + Host() + "\\nobody"), std::string::npos)
      << e.Message();
  EXPECT_EQ(UidOf(dir), kNobody);
  EXPECT_EQ(ModeOf(dir), 0777u);

  std::string other = root_ + "/race-link";
  internal::SetBeforeCreateHookForTest([&] {
    // The link leads to an existing directory owned by root, which would look acceptable if it
    // were followed.
    if (symlink(root_.c_str(), other.c_str()) != 0) std::abort();
  });
  EXPECT_EQ(Ensure(other, 0, 0755).Message(),
            "secdir: " + base::Quote(other) + " exists and is not a plain directory");
}

TEST_F(SecDir, RestrictedFilesAreReallyUnreadableToOtherUsers) {
  ASSERT_FALSE(Ensure(root_ + "/qv", 0, 0755));
  std::string cfg = root_ + "/qv/config.yaml";
  WriteFile(cfg, 0644);
  ASSERT_EQ(chown(cfg.c_str(), kNobody, kNobody), 0);
  // The control: before the rule, the other user reads it.
  EXPECT_EQ(AsNobody([&] { return TryRead(cfg); }), 0);
  ASSERT_FALSE(RestrictToAdministrators(cfg));
  EXPECT_EQ(UidOf(cfg), 0u);
  EXPECT_EQ(ModeOf(cfg), 0600u);
  EXPECT_EQ(AsNobody([&] { return TryRead(cfg); }), 13);

  std::string state = root_ + "/qv/state";
  ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
  WriteFile(state + "/old.json", 0644);
  ASSERT_FALSE(RestrictToAdministrators(state));
  EXPECT_EQ(ModeOf(state), 0700u);
  // Built before the fork, because the child may not allocate.
  const std::string old = state + "/old.json";
  EXPECT_EQ(AsNobody([&] { return TryRead(old); }), 13);
  // Files made inside later inherit the rule.
  WriteFile(state + "/new.json", 0644, false);
  EXPECT_EQ(ModeOf(state + "/new.json"), 0600u);
}

TEST_F(SecDir, RestrictingAMissingFileGivesTheFileSystemError) {
  std::string p = root_ + "/missing.yaml";
  Error e = RestrictToAdministrators(p);
  EXPECT_EQ(platform::ErrnoOf(e), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(e.Message(), "lstat " + p + ": no such file or directory");
  // A missing file is an error here, not the answer "no".
  EXPECT_FALSE(OwnedByAdministrators(p).ok());
}

TEST_F(SecDir, LocalUsersCanConnectToTheSocket) {
  ASSERT_FALSE(Ensure(root_ + "/run", 0, 0755));
  std::string s = root_ + "/run/qv.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", s.c_str());
  // bind creates the socket file with 0777 less the umask, here 0700, so the first attempt by the
  // other user must fail.
  mode_t old = umask(0077);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  umask(old);
  // No accept is needed: a connection waiting in the backlog already counts as connected.
  ASSERT_EQ(listen(fd, 4), 0);
  auto connect_as_nobody = [&] {
    return AsNobody([&] {
      int c = socket(AF_UNIX, SOCK_STREAM, 0);
      int rc = connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      return rc == 0 ? 0 : (errno == EACCES ? 13 : 1);
    });
  };
  EXPECT_EQ(connect_as_nobody(), 13);
  ASSERT_FALSE(AllowLocalUsersToConnect(s));
  EXPECT_EQ(ModeOf(s) & 0777, 0666u);
  EXPECT_EQ(UidOf(s), 0u);
  EXPECT_EQ(connect_as_nobody(), 0);
  close(fd);

  auto owned = OwnedByAdministrators(s);
  ASSERT_TRUE(owned.ok());
  EXPECT_TRUE(*owned);
  std::string mine = root_ + "/mine";
  WriteFile(mine, 0600);
  ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(*OwnedByAdministrators(mine));
}

TEST(SecDirInternal, TrustedOwners) {
  EXPECT_TRUE(internal::trustedOwner(platform::kSidLocalSystem));
  EXPECT_TRUE(internal::trustedOwner(platform::kSidAdministrators));
  EXPECT_FALSE(internal::trustedOwner(""));
  EXPECT_FALSE(internal::trustedOwner(platform::kSidUsers));
  EXPECT_FALSE(internal::trustedOwner(platform::SidForUid(kNobody)));
  EXPECT_EQ(internal::accountName(platform::kSidAdministrators), "BUILTIN\\Administrators");
  // A SID that resolves to no account comes back unchanged.
  EXPECT_EQ(internal::accountName("S-1-5-21-1-2-3-4242"), "S-1-5-21-1-2-3-4242");
}

}  // namespace
}  // namespace qv::secdir
