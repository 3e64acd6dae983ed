#include "platform/security/security.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::security {
namespace {

constexpr uid_t kNobody = 65534;

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/qv-sec-XXXXXX";
    path_ = mkdtemp(t);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

TEST(SDDL, ParsesAndWritesTheDescriptorsInUse) {
  for (const char* text : {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
                           "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)",
                           "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGW;;;BU)"}) {
    auto sd = ParseSDDL(text);
    ASSERT_TRUE(sd.ok()) << text << ": " << sd.error().Message();
    EXPECT_EQ(ToSDDL(*sd), text);
  }
  auto sd = ParseSDDL("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;GRGX;;;BU)");
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->owner, std::string(kSidAdministrators));
  EXPECT_TRUE(sd->dacl_protected);
  ASSERT_EQ(sd->dacl.size(), 2u);
  EXPECT_EQ(sd->dacl[1],
            (Ace{true, kObjectInherit | kContainerInherit, kGenericRead | kGenericExecute, kSidUsers}));

  auto user = ParseSDDL("O:S-1-5-21-1-2-3-1000D:(A;;0x1f01ff;;;S-1-5-21-1-2-3-1000)");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->owner, std::string("S-1-5-21-1-2-3-1000"));
  EXPECT_EQ(user->dacl[0].mask, kFileAllAccess);

  for (const char* bad : {"", "X:BA", "O:XX", "D:P(A;;ZZ;;;SY)", "D:P(A;;FA;;;SY", "D:P(Q;;FA;;;SY)",
                          "D:P(A;;FA;;;S-1-)", "D:(A;;0x100000000;;;SY)"})
    EXPECT_FALSE(ParseSDDL(bad).ok()) << bad;
}

TEST(SDDL, InheritanceToNewChildren) {
  auto sd = ParseSDDL("D:P(A;OICI;FA;;;SY)(A;OI;GR;;;BU)(A;CI;GX;;;BU)(A;;FA;;;BA)(A;OICINP;GW;;;BU)");
  ASSERT_TRUE(sd.ok());
  auto file = InheritedAces(sd->dacl, false);
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0], (Ace{true, kInherited, kFileAllAccess, kSidLocalSystem}));
  EXPECT_EQ(file[1], (Ace{true, kInherited, kGenericRead, kSidUsers}));
  EXPECT_EQ(file[2], (Ace{true, kInherited, kGenericWrite, kSidUsers}));

  auto dir = InheritedAces(sd->dacl, true);
  ASSERT_EQ(dir.size(), 4u);
  EXPECT_EQ(dir[0].flags, kInherited | kObjectInherit | kContainerInherit);
  EXPECT_EQ(dir[1].flags,
            kInherited | kObjectInherit | kInheritOnly);  // reaches files below, not this directory
  EXPECT_EQ(dir[2].flags, kInherited | kContainerInherit);
  EXPECT_EQ(dir[3].flags, kInherited);  // no further propagation
}

TEST(Owners, MapToAccountsOfThisMachine) {
  EXPECT_EQ(OwnerUidForSid(kSidAdministrators).value_or(99), 0u);
  EXPECT_EQ(OwnerUidForSid(kSidLocalSystem).value_or(99), 0u);
  EXPECT_EQ(OwnerUidForSid(SidForUid(kNobody)).value_or(99), kNobody);
  auto users = OwnerUidForSid(kSidUsers);
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(WinCodeOf(users.error()), kErrorInvalidOwner);
  EXPECT_EQ(OwnerSidForUid(0), kSidAdministrators);
  // The account number that would mean "no owner" to the file system names no one.
  std::string minusOne = SidForUid(kNobody);
  minusOne.replace(minusOne.rfind('-') + 1, std::string::npos, "4294967295");
  EXPECT_EQ(WinCodeOf(OwnerUidForSid(minusOne).error()), kErrorInvalidOwner);

  auto a = LookupAccountSid(kSidAdministrators);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->domain + "\\" + a->name, "BUILTIN\\Administrators");
  auto n = LookupAccountSid(SidForUid(kNobody));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->name, "nobody");
  EXPECT_FALSE(n->domain.empty());
  EXPECT_EQ(WinCodeOf(LookupAccountSid("S-1-5-21-9-9-9-4242").error()), kErrorNoneMapped);
}

class Applied : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "owners can only be given away by root";
  }
  TempDir tmp;
};

TEST_F(Applied, DirectoryDescriptorSetsOwnerModeAndWhatChildrenInherit) {
  std::string dir = tmp.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  chmod(dir.c_str(), 0777);

  auto sd = ParseSDDL("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)");
  ASSERT_TRUE(sd.ok());
  ASSERT_FALSE(SetNamedSecurityInfo(dir, sd->owner, sd->dacl));
  EXPECT_EQ(UidOf(dir), 0u);
  EXPECT_EQ(ModeOf(dir), 0755u);
  auto back = ReadDescriptor(dir);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToSDDL(*back), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)");

  // A file made later with a wide mode starts with the inherited rights only.
  std::string f = dir + "/new";
  int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ModeOf(f), 0644u);

  auto admin = ParseSDDL("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_FALSE(SetNamedSecurityInfo(dir, admin->owner, admin->dacl));
  EXPECT_EQ(ModeOf(dir), 0700u);
  std::string g = dir + "/later";
  fd = open(g.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ModeOf(g), 0600u);
}

TEST_F(Applied, FileDescriptorKeepsDataFilesNonExecutable) {
  std::string f = tmp.path() + "/config.yaml";
  int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
  auto sd = ParseSDDL("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_FALSE(SetNamedSecurityInfo(f, sd->owner, sd->dacl));
  EXPECT_EQ(UidOf(f), 0u);
  EXPECT_EQ(ModeOf(f), 0600u);
  EXPECT_EQ(ToSDDL(*ReadDescriptor(f)), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");

  std::string exe = tmp.path() + "/tool";
  fd = open(exe.c_str(), O_CREAT | O_WRONLY, 0755);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_FALSE(SetNamedSecurityInfo(exe, sd->owner, sd->dacl));
  EXPECT_EQ(ModeOf(exe), 0700u);
}

TEST_F(Applied, SocketListChangesAccessButNotOwner) {
  std::string s = tmp.path() + "/qv.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", s.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(lchown(s.c_str(), kNobody, kNobody), 0);
  auto sd = ParseSDDL("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGW;;;BU)");
  ASSERT_FALSE(SetNamedSecurityInfo(s, std::nullopt, sd->dacl));
  EXPECT_EQ(UidOf(s), kNobody);
  // Owner nobody is a User: read and write, as every local user.
  EXPECT_EQ(ModeOf(s), 0666u);
  close(fd);
}

TEST_F(Applied, RefusesLinksAndMissingPaths) {
  std::string target = tmp.path() + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
  chmod(target.c_str(), 0777);
  std::string link = tmp.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto sd = ParseSDDL("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(ErrnoOf(SetNamedSecurityInfo(link, sd->owner, sd->dacl)), static_cast<uint32_t>(ELOOP));
  EXPECT_EQ(ModeOf(target), 0777u);
  EXPECT_EQ(ErrnoOf(SetNamedSecurityInfo(tmp.path() + "/none", sd->owner, sd->dacl)),
            static_cast<uint32_t>(ENOENT));
}

}  // namespace
}  // namespace qv::platform::security
