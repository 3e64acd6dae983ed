// The server's web admin page on a VPS of its own: `qv server ui` runs as a unit of the
// systemd stand-in; curl sends forged and malformed requests; Debian's Chromium, started
// inside the VPS's namespaces, drives the page (server_ui.test.js).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace qv {
namespace {

class ServerUI : public testing::VpsTest {
 protected:
  ServerUI() : VpsTest(QV_FIXTURE_EXE) {}
  // Starts the page as a unit; its URL (with the token) as printed.
  std::string startUI() {
    std::ofstream(vps->Path("/etc/systemd/system/qv-ui.service"))
        << "[Unit]\nDescription=ui\n\n[Service]\nExecStart=" << QV_FIXTURE_EXE << " server ui\n";
    EXPECT_EQ(vps->Run({"systemctl", "start", "qv-ui.service"}).status, 0);
    std::string url;
    testing::WaitUntil(
        [&] {
          std::string j = vps->Read("/etc/systemd/standin/qv-ui.service.journal");
          auto at = j.find("qv server ui: ");
          if (at == std::string::npos) return false;
          auto end = j.find('\n', at);
          if (end == std::string::npos) return false;
          url = j.substr(at + 14, end - at - 14);
          return true;
        },
        std::chrono::seconds(15));
    return url;
  }
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/var/lib/qv/curl.body", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vps->Run(argv);
    return {std::atoi(r.out.c_str()), vps->Read("/var/lib/qv/curl.body")};
  }
  void browse(const std::string& url, const std::string& phase) {
    // Chromium fails what it has in flight when an address of its namespace comes or changes.
    auto settled = vps->Run({"sh", std::string(QV_SOURCE) + "/tests/support/netns_settled.sh"});
    ASSERT_EQ(settled.status, 0) << settled.err;
    auto r = vps->Run({"node", "--test", std::string(QV_SOURCE) + "/tests/browser/server_ui.test.js"},
                      {{"QV_UI_URL", url},
                       {"QV_UI_PHASE", phase},
                       {"QV_BROWSER_ARTIFACTS", QV_ARTIFACTS},
                       {"HOME", "/var/lib/qv"}},
                      150000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_F(ServerUI, PageRoutesAndForgedRequests) {
  auto pub = qv({"server", "ui", "--listen", "0.0.0.0:8787"});
  EXPECT_EQ(pub.status, 1);
  EXPECT_NE(pub.err.find("server ui may only listen on a local address, 127.0.0.1:8787 for example"),
            std::string::npos);

  ASSERT_EQ(qv({"server", "up", "--host", "127.0.0.1", "--sni", "sni.test", "--port", "8443"}).status, 0);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return base::Contains(vps->Run({"ss", "-Hltn"}).out, ":8443 ");
      },
      std::chrono::seconds(15)));
  // The stand-in names the unit of a new process within a moment; the rewrite checks it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string url = startUI();
  ASSERT_EQ(url.rfind("http://127.0.0.1:8787/?t=", 0), 0u) << url;
  std::string token = url.substr(url.find("?t=") + 3);
  EXPECT_GE(token.size(), 22u);
  const std::string api = "http://127.0.0.1:8787/api/";
  const std::string tok = "X-QV-Token: " + token, own = "Origin: http://127.0.0.1:8787";

  // Forged: no token, another site's Origin, no Origin, a name that only resolves here.
  struct Forged {
    std::vector<std::string> headers;
  } forged[] = {{{"-H", own}},
                {{"-H", tok, "-H", "Origin: http://evil.test"}},
                {{"-H", tok}},
                {{"-H", tok, "-H", "Host: evil.test:8787", "-H", "Origin: http://evil.test:8787"}}};
  for (const char* route : {"share", "link", "revoke"})
    for (const auto& f : forged) {
      std::vector<std::string> args = f.headers;
      args.insert(args.end(), {"-d", "name=guest", api + route});
      Answer a = curl(args);
      EXPECT_EQ(a.status, 403) << route;
      EXPECT_EQ(a.body, "open this page through a local SSH tunnel to show a link\n");
    }
  EXPECT_FALSE(vps->Exists("/etc/qv/shares/guest.yaml"));
  EXPECT_EQ(curl({api + "shares"}).status, 403);

  Answer list = curl({"-H", tok, api + "shares"});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");
  EXPECT_EQ(curl({"-H", tok, api + "share"}).status, 405);
  Answer nf = curl({"http://127.0.0.1:8787/nope"});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  Answer bad = curl({"-H", tok, "-H", own, "-F", "name=a.b", api + "share"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "a share name may only contain letters, digits, - and _\n");
  Answer gone = curl({"-H", tok, "-H", own, "-d", "name=nobody", api + "link"});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "this link no longer exists\n");
  Answer revoke = curl({"-H", tok, "-H", own, "-d", "name=nobody", api + "revoke"});
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(revoke.body, "{\"ok\":\"true\"}\n");

  browse(url, "reality");
  EXPECT_TRUE(vps->Exists("/etc/qv/shares/amy.yaml"));
  EXPECT_FALSE(vps->Exists("/etc/qv/shares/guest.yaml"));
  // A name already taken gets no second user beside the first.
  std::string json = vps->Read("/var/lib/qv/sbserver.json");
  Answer twice = curl({"-H", tok, "-H", own, "-d", "name=amy", api + "share"});
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(twice.body, "a share named amy already exists at /etc/qv/shares/amy.yaml\n");
  EXPECT_EQ(vps->Read("/var/lib/qv/sbserver.json"), json);

  // A hysteria2 server offers no form, and its API says why.
  ASSERT_EQ(qv({"server", "install", "--protocol", "hysteria2", "--host", "127.0.0.1", "--sni", "s", "--port",
                "7443", "--force"})
                .status,
            0);
  Answer h2 = curl({"-H", tok, "-H", own, "-d", "name=guest", api + "share"});
  EXPECT_EQ(h2.status, 400);
  EXPECT_EQ(h2.body, "a hysteria2 main server does not support multi-user shares yet\n");
  browse(url, "hysteria2");
}

}  // namespace
}  // namespace qv
