/*
 * Runs the real qv program against a throwaway platform root and compares its exit status and
 * output with what a phone user should be told. Machine points both this process and the child
 * programs at the same temporary root, so files written here are the ones the program reads. The
 * first test drives phone-link through config.yaml alone. The second builds a Guardian in this
 * process, from LANAPI through LocalAPI to a Unix socket, and runs router pair against it; its
 * steps depend on order, because the pairing opened by one run makes the next one busy.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/atomic_file.h"
#include "guardian/lanapi/lanapi.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/server.h"
#include "platform/paths/paths.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv {
namespace {

using testing::ProgramOptions;
using testing::RunProgram;

// root is declared first, so the temporary tree outlives opts and is still there while the
// destructor body runs.
struct Machine {
  testing::TempRoot root;
  ProgramOptions opts;
  Machine() {
    // The variable is set twice: here for ProgramDataDir() in this process, and in opts.env for
    // the child programs.
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    opts.env["QV_PLATFORM_ROOT"] = root.path;
    platform::MakeDirs(platform::ProgramDataDir(), 0755);
    ::chmod(root.path.c_str(), 0755);
  }
  ~Machine() { unsetenv("QV_PLATFORM_ROOT"); }
};

TEST(PhoneLink, PrintsTheCurrentRealityServer) {
  Machine m;
  std::string cfg = platform::ProgramDataDir() + "/config.yaml";
  // WriteFileAtomic gives back an error that tests false on success, hence ASSERT_FALSE around a
  // write that must work.
  ASSERT_FALSE(base::WriteFileAtomic(cfg,
                                     "servers:\n"
                                     "    - name: home\n"
                                     "      link: vless://u@1.2.3.4:443?security=reality\n"
                                     "      udp: hysteria2://p@1.2.3.4:8443\n"
                                     "    - name: old\n"
                                     "      link: trojan://p@5.6.7.8:443\n"
                                     "current: home\n",
                                     0600));
  auto link = RunProgram({QV_EXE, "phone-link"}, m.opts);
  EXPECT_EQ(link.status, 0) << link.err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(link.out.rfind("qv://", 0), 0u) << link.out;
  auto list = RunProgram({QV_EXE, "phone-link", "--json"}, m.opts);
  EXPECT_EQ(list.status, 0) << list.err;
  // The list keeps the config's order, and the trojan entry has supported false and carries no
  // link or udp field.
  EXPECT_EQ(
      list.out,
      R"({"servers":[{"name":"home","host":"1.2.3.4","port":443,"kind":"reality","current":true,"supported":true,)"
      R"("link":"vless://u@1.2.3.4:443?security=reality","udp":"hysteria2://p@1.2.3.4:8443"},)"
      R"({"name":"old","host":"5.6.7.8","port":443,"kind":"trojan","current":false,"supported":false}]})"
      "\n");

  // This replaces the whole file with the single-server form, whose one server is then the current
  // one.
  ASSERT_FALSE(base::WriteFileAtomic(cfg, "server: trojan://p@5.6.7.8:443\n", 0600));
  auto other = RunProgram({QV_EXE, "phone-link"}, m.opts);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(
      other.err.find("the server this Mac uses is a trojan server; qv on iPhone needs a reality server"),
      std::string::npos)
      << other.err;
}

TEST(RouterPair, CodeFromTheGuardiansLANAPI) {
  if (geteuid() != 0) GTEST_SKIP() << "the Guardian's callers are told apart by uid; needs root";
  Machine m;
  std::string sock = platform::ProgramDataDir() + "/guardian.sock";

  // This must run before the socket is made: with no guardian.sock under the root, the command has
  // nothing to connect to.
  auto nobody = RunProgram({QV_EXE, "router", "pair"}, m.opts);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("qv's Guardian is not running on this machine (start it with the qv service)"),
            std::string::npos)
      << nobody.err;

  auto id = lanapi::LoadOrCreateRouterIdentity(m.root.path + "/router-identity.pem");
  ASSERT_TRUE(id.ok());
  lanapi::Deps d;
  d.Identity = *id;
  lanapi::LANAPI lan(std::move(d));

  localapi::testing::FakeManager manager;
  localapi::LocalAPIOptions opt;
  opt.GuardianVersion = "v0.5.22";
  // Passes the role on to LANAPI and copies its code, expiry and router ID into the reply. lan is
  // captured by reference, so it has to outlive api and server; it is declared before both.
  opt.RouterPair = [&lan](const std::string& role) -> base::Result<guardianapi::RouterConsolePair> {
    auto p = lan.StartConsolePairing(role);
    if (!p.ok()) return p.error();
    return guardianapi::RouterConsolePair{p->Code, p->ExpiresIn, p->RouterID};
  };
  localapi::LocalAPI api(localapi::ControllersOf(manager), opt);
  localapi::Server server({.Handler = [&api](localapi::Request& r) { return api.Serve(r); }});
  // The listening socket exists before the server starts, and its mode 0666 lets the run under uid
  // 65534 connect as well.
  int fd = testpeers::ListenUnix(sock, 0666, 8);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(server.Start(fd));

  auto ok = RunProgram({QV_EXE, "router", "pair"}, m.opts);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(std::regex_search(
      ok.out, std::regex(R"(^Pairing code: \d{3} \d{3}  \(valid for 2 minutes, this one pairing only\)\n)")))
      << ok.out;
  EXPECT_NE(
      ok.out.find(
          "On your iPhone, join this router's Wi-Fi, open qv, tap Pair This Router, and enter the code.\n"
          "The iPhone should show router ID " +
          lan.RouterID() +
          ".\n"
          "Pairing makes that iPhone this router's manager and replaces the manager paired before it.\n"),
      std::string::npos)
      << ok.out;

  // The code printed by the run above has not been used and is still within its two minutes, so a
  // second pairing is refused, also for the viewer role.
  auto busy = RunProgram({QV_EXE, "router", "pair", "--viewer"}, m.opts);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("another pairing is in progress; wait two minutes and try again"),
            std::string::npos)
      << busy.err;

  // Same environment and same running Guardian, with the uid changed, so the different answer
  // comes from the caller's uid.
  ProgramOptions user = m.opts;
  user.uid = 65534;
  auto notRoot = RunProgram({QV_EXE, "router", "pair"}, user);
  EXPECT_EQ(notRoot.status, 1);
  EXPECT_NE(
      notRoot.err.find(
          "pairing gives an iPhone control of this router, so it needs root: run qv router pair as root"),
      std::string::npos)
      << notRoot.err;
  server.Close();
}

}  // namespace
}  // namespace qv
