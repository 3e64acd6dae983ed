/*
 * Pins down the platform hooks from outside: a DNS manager that reports nothing to do, a router
 * hook runner that refuses, menu helper outcomes written to the log, resolver labels, and the
 * lookup of peer and file owners. The tests share no state. Those that need the system make their
 * own socket pair or temporary file and remove it, and the ownership checks depend on whether the
 * process runs as root.
 */
#include "guardian/hooks/hooks.h"
#include "guardian/hooks/hooks_internal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "outbound/embedded/embedded.h"

namespace qv::hooks {
namespace {

// The three operations share one signature, so a loop over member pointers holds them to the same
// answer: success, state not_needed, and neither a service nor servers.
TEST(Hooks, DNSManagerNeverTouchesTheHost) {
  auto dns = NewPlatformDNSManager("anything");
  EXPECT_EQ(dns->Baseline(), "not_needed");
  for (auto op : {&DNSManager::EnsureManaged, &DNSManager::Inspect, &DNSManager::Restore}) {
    auto st = ((*dns).*op)({});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->State, "not_needed");
    EXPECT_TRUE(st->Service.empty());
    EXPECT_TRUE(st->Servers.empty());
  }
  EXPECT_EQ(newPlatformNetworkObserver(), nullptr);
  EXPECT_FALSE(RequireDaemonPlatform());
}

// A hook is handed out only when there is a configuration path and the flag is true; either one
// missing gives an empty function.
TEST(Hooks, RouterHookAndMenuHelper) {
  EXPECT_FALSE(RouterModeHookFrom("/etc/qv/config.yaml", false));
  EXPECT_FALSE(RouterModeHookFrom("", true));
  auto hook = RouterModeHookFrom("/etc/qv/config.yaml", true);
  ASSERT_TRUE(hook);
  hook({}, "converge");
  EXPECT_EQ(routerHookRunner("/etc/qv/config.yaml")({}, {"converge"}).Message(),
            "no trusted router-mode-hook next to the config");

  base::LogCaptureStart();
  RetireMenuHelperAtStart({}, WindowsRetireMenuHelper);
  RetireMenuHelperAtStart({}, [](const base::Context&) -> std::pair<std::string, base::Error> {
    return {"failed", base::New("boom")};
  });
  // A helper that throws must not stop the start: the exception is caught and logged as
  // outcome=panic with its text, apart from the outcome=failed of a returned error.
  RetireMenuHelperAtStart({}, [](const base::Context&) -> std::pair<std::string, base::Error> {
    throw std::runtime_error("bad");
  });
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("guardian_menu_helper outcome=absent\n"), std::string::npos) << log;
  EXPECT_NE(log.find("guardian_menu_helper outcome=failed err=boom"), std::string::npos);
  EXPECT_NE(log.find("guardian_menu_helper outcome=panic err=bad"), std::string::npos);
}

TEST(Hooks, ResolverLabel) {
  // The built-in list gives the predicate; a build that carries none has no flag to show.
  auto builtIn = ChinaResolverPredicate();
  EXPECT_EQ(static_cast<bool>(builtIn), !base::TrimSpace(embedded::ChinaCIDR4List()).empty());
  ChinaPredicate inChina = [](const base::IPAddr& ip) {
    return ip.String().rfind("114.", 0) == 0 || ip.String() == "10.1.1.1";
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1 (qv)"},
      {"192.168.1.1", "192.168.1.1 (your router)"},
      {"[fe80::1]:53", "fe80::1 (your router)"},
      {"dns.example:853", "dns.example:853"},
      {"114.114.114.114:53", "114.114.114.114 \xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"},
      {"10.1.1.1", "10.1.1.1 (your router)"},
      {"   ", ""},
      {" 1.1.1.1 ", "1.1.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolverLabel(c.in, inChina), c.want) << c.in;
  EXPECT_EQ(ResolverLabel("114.114.114.114", nullptr), "114.114.114.114");
}

TEST(Hooks, PeersAndFileOwners) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Both ends of the pair belong to this process, so the peer's pid must be our own.
  auto peer = localPeerCredentials(sv[0]);
  EXPECT_TRUE(peer.got);
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, geteuid() == 0 ? 0u : 65534u);
  close(sv[0]);
  close(sv[1]);
  EXPECT_FALSE(localPeerCredentials(-1).got);

  std::string path = std::filesystem::temp_directory_path() / ("qv-hooks-" + std::to_string(getpid()));
  std::ofstream(path) << "x";
  // Only root may give a file to another user, so the change of owner is tried only then; other
  // users still check the missing file below.
  if (geteuid() == 0) {
    EXPECT_EQ(FileOwnerUID(path).UID, 0u);
    EXPECT_TRUE(FileOwnerUID(path).OK);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(FileOwnerUID(path).UID, 65534u);
    EXPECT_TRUE(FileOwnerUID(path).OK);
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(FileOwnerUID(path).OK);
}

}  // namespace
}  // namespace qv::hooks
