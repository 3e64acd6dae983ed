// The blob store as a server runs it: `qv server sync-store` in namespace V (the VPS), with
// a temporary folder mounted on /var/lib/qv in the private mount namespace `ip netns exec`
// gives it. curl inside V checks the HTTP interface; from namespace C (a client machine)
// the Guardian's direct calls reach the store through dante-server on V, which connects
// to V's own loopback and nowhere else there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guardian/fleetblob/fleet_blob.h"
#include "outbound/socks5/socks5.h"
#include "support/netns.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
using qv::base::Context;

constexpr const char* kVPS = "10.81.0.1";
constexpr const char* kClient = "10.81.0.2";

std::string g_c, g_v, g_tmp;

std::string InV(const std::string& cmd) {
  return Out("ip netns exec " + g_v + " sh -c '" + cmd + "' 2>&1");
}

struct World : WorldBase {
  Program store, dante;

  bool Up() {
    std::string why;
    if (!AddNamespaces({g_c, g_v}, &why)) {
      error = "SKIPPED: network namespaces unavailable: " + why;
      return false;
    }
    if (!JoinByVeth({g_c, "qvfc" + std::to_string(getpid()), {std::string(kClient) + "/24"}},
                    {g_v, "qvfv" + std::to_string(getpid()), {std::string(kVPS) + "/24"}}))
      return fail("joining the namespaces failed");
    std::filesystem::create_directories(g_tmp + "/varlibqv");
    // /var/lib is a fresh tmpfs of V's own mount namespace, /var/lib/qv the test's folder.
    std::string cmd = "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/qv && mount --bind " + g_tmp +
                      "/varlibqv /var/lib/qv && exec " + QV_EXE + " server sync-store";
    if (!store.Start({"/usr/sbin/ip", "netns", "exec", g_v, "/bin/sh", "-c", cmd}, g_tmp + "/store.log"))
      return fail("the store could not be started");
    if (!store.WaitForOutput(
            "qv sync store listening on 127.0.0.1:51781 (loopback only), data in /var/lib/qv/sync\n", 20s))
      return fail("the store did not start:\n" + store.Output());
    std::ofstream(g_tmp + "/danted.conf")
        << "logoutput: " << g_tmp << "/danted.log\n"
        << "internal: " << kVPS << " port = 1080\nexternal: 127.0.0.1\n"
        << "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 10.81.0.0/24 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 10.81.0.0/24 to: 127.0.0.1/32 port = 51781 command: connect }\n"
        << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    if (!dante.Start({"/usr/sbin/ip", "netns", "exec", g_v, "/usr/sbin/danted", "-f", g_tmp + "/danted.conf",
                      "-p", g_tmp + "/danted.pid", "-N", "1"},
                     g_tmp + "/dante.out"))
      return fail("dante-server could not be started");
    bool up = false;
    std::thread t = InNs(g_c, [&] {
      for (int i = 0; i < 100 && !up; ++i) {
        up = Connects(kVPS, 1080, 200);
        if (!up) std::this_thread::sleep_for(50ms);
      }
    });
    t.join();
    if (!up) return fail("dante-server did not listen:\n" + Slurp(g_tmp + "/danted.log"));
    return true;
  }
  void Down() {
    dante.Stop();
    store.Stop();
    DeleteNamespaces({g_c, g_v});
  }
};

struct Answer {
  int status = 0;
  std::string type, body;
};

// curl on the VPS; a body of n bytes when n >= 0.
Answer Curl(const std::string& method, const std::string& path, long n = -1) {
  std::string args = method == "HEAD" ? "-s -g -I" : "-s -g -X " + method;
  if (n >= 0) {
    std::ofstream(g_tmp + "/body", std::ios::binary) << std::string(static_cast<size_t>(n), 'x');
    args += " -H Content-Type: --data-binary @" + g_tmp + "/body";
  }
  std::string out = g_tmp + "/out";
  std::filesystem::remove(out);
  std::string meta = InV("curl " + args + " -o " + out +
                         " -w \"%{http_code} %{content_type}\" http://127.0.0.1:51781" + path);
  Answer a;
  a.status = std::atoi(meta.c_str());
  if (auto sp = meta.find(' '); sp != std::string::npos) a.type = meta.substr(sp + 1);
  a.body = Slurp(out);
  return a;
}

const std::string kText = "text/plain; charset=utf-8";

TEST(SyncStoreCommand, HTTPInterfaceThroughCurl) {
  const std::string id(32, 'a'), other(32, 'b');
  struct Case {
    std::string method, path;
    long body;
    int status;
    std::string type, text;
  } cases[] = {
      {"GET", "/v1/list?prefix=aaaaaaaa", -1, 200, "application/json", "{\"ids\":[]}\n"},
      {"PUT", "/v1/blob/" + id, 262144, 204, "", ""},
      {"PUT", "/v1/blob/" + other, 262145, 413, kText, "too large\n"},
      {"PUT", "/v1/blob/" + other, 0, 400, kText, "empty\n"},
      {"DELETE", "/v1/blob/" + std::string(32, 'A'), -1, 400, kText, "bad id\n"},
      {"HEAD", "/v1/blob/" + id, -1, 405, kText, ""},
      {"GET", "/v1/list?prefix=" + std::string(7, 'a'), -1, 400, kText, "bad prefix\n"},
      {"GET", "/v1/list?prefix=" + id, -1, 200, "application/json", "{\"ids\":[\"" + id + "\"]}\n"},
  };
  for (const auto& c : cases) {
    Answer a = Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.type, c.type) << c.method << " " << c.path;
    if (c.method != "HEAD") EXPECT_EQ(a.body, c.text) << c.method << " " << c.path;
  }
  struct stat st;
  ASSERT_EQ(::stat((g_tmp + "/varlibqv/sync").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::file_size(g_tmp + "/varlibqv/sync/" + id), 262144u);
}

TEST(SyncStoreCommand, ThroughDanteOnTheVPSLoopbackOnly) {
  std::string result;
  std::thread t = InNs(g_c, [&] {
    auto d = qv::socks5::NewDialer(std::string(kVPS) + ":1080");
    if (!d.ok()) {
      result = d.error().Message();
      return;
    }
    const Context bg = Context::Background();
    const std::string id = std::string(16, 'c') + std::string(16, 'd');
    if (auto e = qv::fleetblob::PutBlob(bg, **d, id, "sealed bytes")) {
      result = "put: " + e.Message();
      return;
    }
    auto got = qv::fleetblob::GetBlob(bg, **d, id);
    auto ids = qv::fleetblob::ListBlobs(bg, **d, std::string(16, 'c'));
    auto del = qv::fleetblob::DeleteBlob(bg, **d, id);
    auto gone = qv::fleetblob::GetBlob(bg, **d, id);
    // Any other port of the VPS's loopback is refused by the proxy.
    auto other = qv::fleetblob::PutBlob(bg, **d, id, "x", {"127.0.0.1:22"});
    result = (got.ok() ? *got : got.error().Message()) + "|" +
             (ids.ok() ? std::to_string(ids->size()) : "err") + "|" + del.Message() + "|" +
             (gone.ok() ? "still there" : gone.error().Message()) + "|" + (other ? "refused" : "reached");
  });
  t.join();
  EXPECT_EQ(result, "sealed bytes|1||" + qv::fleetblob::ErrNoManifest.Message() + "|refused");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why = CannotRunWith(false, {"/usr/sbin/ip", "/usr/bin/curl", "/usr/sbin/danted"});
  if (why.empty() && (g_tmp = MakeTempDir("qv-fleetstore")).empty()) why = "no temporary directory";
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  g_c = "qvfs-c-" + std::to_string(getpid());
  g_v = "qvfs-v-" + std::to_string(getpid());
  World w;
  return RunInWorld(w, g_tmp);
}
