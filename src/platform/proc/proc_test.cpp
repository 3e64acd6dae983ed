#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/proc/token.h"

namespace qv::platform {
namespace {

TEST(Proc, IdentityIsPidPlusStartTime) {
  auto self = Self();
  EXPECT_EQ(self.PID, getpid());
  EXPECT_GT(self.StartTime, 0u);
  EXPECT_FALSE(self.Exe.empty());
  EXPECT_TRUE(ProcessAlive(self));

  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto id = QueryProcess(child);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_TRUE(ProcessAlive(*id));
  // A different start time under the same pid is another process.
  ProcessIdentity reused = *id;
  reused.StartTime += 1;
  EXPECT_FALSE(ProcessAlive(reused));
  kill(child, SIGKILL);
  // Dead but not yet reaped is already dead.
  usleep(50 * 1000);
  EXPECT_FALSE(ProcessAlive(*id));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(*id));
  EXPECT_FALSE(QueryProcess(-1).ok());
}

TEST(Proc, PeerOfAUnixSocketIsTheOtherProcess) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto peer = PeerOf(sv[0]);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->PID, getpid());
  EXPECT_EQ(peer->UID, geteuid());
  close(sv[0]);
  close(sv[1]);
}

TEST(Token, SidsAndTokensComeFromUids) {
  EXPECT_EQ(SidForUid(0), "S-1-5-18");
  std::string sid = SidForUid(1000);
  EXPECT_EQ(sid.rfind("S-1-5-21-", 0), 0u);
  EXPECT_EQ(UidForSid(sid), 1000u);
  EXPECT_EQ(UidForSid("S-1-5-18"), 0u);
  EXPECT_FALSE(UidForSid("S-1-5-21-1-2-3-x"));
  EXPECT_TRUE(IsAccountSid(sid));
  EXPECT_TRUE(IsAccountSid("S-1-5-21-1-2-3-1001"));
  EXPECT_FALSE(IsAccountSid("alice"));
  EXPECT_TRUE(TokenForUid(0).IsRoot());
  EXPECT_FALSE(TokenForUid(1000).IsRoot());
  auto mine = TokenForPid(getpid());
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->UID, geteuid());
}

}  // namespace
}  // namespace qv::platform
