/*
 * Exercises the admin page's request handling by calling the listen check, the form reader and the
 * router directly, with no socket opened. The route tests share a fixture that supplies a fresh
 * share directory, a config path and a fixed token, and the YAML files a test writes there change
 * what its next request sees. Later steps build on files left by earlier ones, so the order inside
 * a test matters. The forged-header cases start from a request that passes and alter one header,
 * which ties the refusal to that header.
 */
#include "server/srvui/srvui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace qv::srvui {
namespace {

// An address without a port fails at the split, ":8787" leaves an empty host that is no address,
// and "localhost.evil" fails because the name is compared whole.
TEST(IsLoopbackListen, OnlyLocalAddresses) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {{"127.0.0.1:8787", true},  {"127.9.9.9:1", true},      {"localhost:8787", true},
               {"[::1]:8787", true},      {"0.0.0.0:8787", false},    {"[::]:8787", false},
               {"203.0.113.9:80", false}, {":8787", false},           {"example.com:8787", false},
               {"127.0.0.1", false},      {"localhost.evil:1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackListen(c.addr), c.want) << c.addr;
}

TEST(FormFields, BodyFirstThenQueryAndMultipart) {
  Request r{"POST",
            "/api/link?name=fromquery&host=qh",
            {{"content-type", "application/x-www-form-urlencoded"}},
            "name=a+b%21"};
  // Both sources give a name, and the body's "a+b%21" wins, decoded to "a b!". Only the query has
  // a host, so that one fills the gap.
  auto f = FormFields(r);
  EXPECT_EQ(f["name"], "a b!");
  EXPECT_EQ(f["host"], "qh");

  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nguest\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\nvps.test\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f\"\r\n\r\nfile\r\n--XyZ--\r\n";
  // The boundary has mixed case on purpose: lower-casing it to "xyz" would match none of the
  // delimiters in the body.
  Request m{"POST", "/api/share", {{"content-type", "multipart/form-data; boundary=XyZ"}}, body};
  f = FormFields(m);
  EXPECT_EQ(f["name"], "guest");
  EXPECT_EQ(f["host"], "vps.test");
  // The part with a filename is an upload and gives no field. Counting is needed here, since
  // reading f["up"] would insert an empty entry.
  EXPECT_EQ(f.count("up"), 0u);

  // A GET's body is no form.
  Request g{"GET", "/x?name=q", {{"content-type", "application/x-www-form-urlencoded"}}, "name=b"};
  EXPECT_EQ(FormFields(g)["name"], "q");
}

class Routes : public ::testing::Test {
 protected:
  std::string dir;
  Settings s;
  void SetUp() override {
    char tmpl[] = "/tmp/qv-srvui-XXXXXX";
    // mkdtemp fills in the X characters inside the array itself, so the template must be writable;
    // the path is then copied into the string that outlives it.
    dir = mkdtemp(tmpl);
    s.SharesDir = dir;
    s.ConfigPath = dir + "/server.yaml";  // missing
    s.Token = "tok-0123456789abcdef0123456789abcdef";
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir).c_str()); }
  // Builds a request that passes the POST guards: a loopback Host, the Origin matching it and the
  // right token. A path may carry its own query.
  Request post(const std::string& path, const std::string& body) {
    return {"POST",
            path,
            {{"host", "127.0.0.1:8787"},
             {"origin", "http://127.0.0.1:8787"},
             {"x-qv-token", s.Token},
             {"content-type", "application/x-www-form-urlencoded"}},
            body};
  }
};

// Listen stays empty here, so the router's own Host check is off and requests without a Host still
// reach the routes.
TEST_F(Routes, GuardsStatusesAndAnswers) {
  EXPECT_EQ(Handle(s, {"GET", "/nope", {}, ""}).Body, "404 page not found\n");
  EXPECT_EQ(Handle(s, {"GET", "/nope", {}, ""}).Status, 404);
  // The method is checked before the token, so these requests without a token get 405 and not 403.
  EXPECT_EQ(Handle(s, {"GET", "/api/share", {}, ""}).Status, 405);
  EXPECT_EQ(Handle(s, {"POST", "/api/shares", {}, ""}).Status, 405);

  // Every API route wants the token; the POST routes also a loopback Host and its own Origin.
  struct Forged {
    const char* what;
    const char* header;
    const char* value;  // nullptr removes it
  } forged[] = {{"no token", "x-qv-token", nullptr},
                {"wrong token", "x-qv-token", "tok-0123456789abcdef0123456789abcdeX"},
                {"other origin", "origin", "http://evil.test"},
                {"no origin", "origin", nullptr},
                {"rebound name", "host", "evil.test:8787"}};
  for (const char* path : {"/api/share", "/api/link", "/api/revoke"})
    for (const auto& f : forged) {
      Request r = post(path, "name=guest");
      if (f.value)
        r.Headers[f.header] = f.value;
      else
        r.Headers.erase(f.header);
      Response out = Handle(s, r);
      EXPECT_EQ(out.Status, 403) << path << " " << f.what;
      EXPECT_EQ(out.Body, "open this page through a local SSH tunnel to show a link\n");
    }
  // Listing has no Origin check, so the missing token alone causes this refusal.
  EXPECT_EQ(Handle(s, {"GET", "/api/shares", {}, ""}).Status, 403);

  Response bad = Handle(s, post("/api/link", "name=a.b"));
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(bad.Body, "a share name may only contain letters, digits, - and _\n");
  // No guest.yaml exists, which gives 404; a file that exists but does not parse gives 500
  // instead, as bad.yaml does below.
  Response gone = Handle(s, post("/api/link", "name=guest"));
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Body, "this link no longer exists\n");
  // The no-store flag is set on failures as well as on answers that hold a link.
  EXPECT_TRUE(gone.NoStore);

  // This record stores no link, so one has to be built from a host. Neither the request nor the
  // settings give one at first, hence the 400; the next request names it in the query.
  std::ofstream(dir + "/old.yaml") << "listen: ':10001'\npassword: pw\n";
  Response noHost = Handle(s, post("/api/link", "name=old"));
  EXPECT_EQ(noHost.Status, 400);
  EXPECT_EQ(noHost.Body, "Enter the server address to show this link.\n");
  Response link = Handle(s, post("/api/link?host=203.0.113.9", "name=old"));
  EXPECT_EQ(link.Status, 200);
  EXPECT_EQ(link.ContentType, "application/json; charset=utf-8");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(link.Body.rfind("{\"name\":\"old\",\"link\":\"qv://", 0), 0u) << link.Body;
  EXPECT_EQ(link.Body.back(), '\n');

  std::ofstream(dir + "/bad.yaml") << "listen: [\n";
  EXPECT_EQ(Handle(s, post("/api/link", "name=bad")).Body, "could not read this link\n");
}

TEST_F(Routes, ListIsEscapedJSONAndThePageCarriesItsFlags) {
  Request list{"GET", "/api/shares", {{"x-qv-token", s.Token}}, ""};
  EXPECT_EQ(Handle(s, list).Body, "[]\n");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next request reads it.
  std::ofstream(dir + "/r.yaml") << "type: reality\nlisten: '<b>&'\nlink: vless://u@h:1\n";
  Response out = Handle(s, list);
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(out.Body, "[{\"name\":\"r\",\"listen\":\"\\u003cb\\u003e\\u0026\",\"status\":\"active\"}]\n");

  // No readable main record: a brook page that needs the address and may create.
  Response page = Handle(s, {"GET", "/", {}, ""});
  EXPECT_EQ(page.ContentType, "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find(R"({"Host":"","NeedsHost":true,"CanCreate":true,"NeedsReplayHost":false})"),
            std::string::npos);
  // Opening the stream again truncates the file, so this record replaces what was there. The only
  // share so far, r.yaml, stores its link, so no replay host is needed.
  std::ofstream(s.ConfigPath) << "type: hysteria2\nlink: hysteria2://p@h:1\n";
  page = Handle(s, {"GET", "/", {}, ""});
  EXPECT_NE(page.Body.find(R"("NeedsHost":false,"CanCreate":false,"NeedsReplayHost":false)"),
            std::string::npos);
  EXPECT_EQ(Handle(s, post("/api/share", "name=guest")).Body,
            "a hysteria2 main server does not support multi-user shares yet\n");
  std::ofstream(s.ConfigPath) << "type: reality\nlink: vless://u@h:1\n";
  // A share without a stored link, with no host in the settings, is what turns NeedsReplayHost on.
  std::ofstream(dir + "/b.yaml") << "listen: ':10001'\npassword: pw\n";
  page = Handle(s, {"GET", "/", {}, ""});
  EXPECT_NE(page.Body.find(R"("NeedsHost":false,"CanCreate":true,"NeedsReplayHost":true)"),
            std::string::npos);

  // A main record that is there but does not read makes no public brook listener.
  std::ofstream(s.ConfigPath) << "type: [\n";
  // The request names a host, so the 500 comes from the unreadable record and not from a missing
  // field.
  Response share = Handle(s, post("/api/share", "name=guest&host=203.0.113.9"));
  EXPECT_EQ(share.Status, 500);
  EXPECT_NE(share.Body.find("parsing the server config"), std::string::npos) << share.Body;
}

// Served, every route answers only a Host that is a loopback name, with any port or none: the
// page is reached through a tunnel whose local port is the user's choice.
TEST_F(Routes, EveryRouteWantsALoopbackHost) {
  // A set Listen turns on the router's Host check, which then covers the page itself and the list
  // as well as the POST routes.
  s.Listen = "127.0.0.1:8787";
  struct Case {
    const char* host;
    int page;  // GET /; GET /api/shares with the token answers the same
  } cases[] = {// Loopback names, on the listening port, on another one (a tunnel's) or on none.
               {"127.0.0.1:8787", 200},
               {"localhost:8787", 200},
               {"[::1]:8787", 200},
               {"127.0.0.2:8787", 200},
               {"127.0.0.1:8788", 200},
               {"localhost:9000", 200},
               {"LocalHost:9000", 200},
               {"127.0.0.1", 200},
               {"localhost", 200},
               {"[::1]", 200},
               // Other names and addresses, and what is no Host at all.
               {"evil.test:8787", 403},
               {"evil.test", 403},
               {"localhost.evil:8787", 403},
               {"127.0.0.1.evil.test", 403},
               {"0.0.0.0:8787", 403},
               {"[::2]:8787", 403},
               {"::1", 403},
               {"[::1", 403},
               {"127.0.0.1:", 403},
               {"127.0.0.1:x", 403},
               {"127.0.0.1:65536", 403},
               {"127.0.0.1:80:80", 403},
               {"", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Request page{"GET", "/", {{"host", c.host}}, ""};
    EXPECT_EQ(Handle(s, page).Status, c.page);
    Request list{"GET", "/api/shares", {{"host", c.host}, {"x-qv-token", s.Token}}, ""};
    Response out = Handle(s, list);
    EXPECT_EQ(out.Status, c.page);
    if (c.page == 403) {
      EXPECT_EQ(out.Body, "open this page through a local SSH tunnel to show a link\n");
    }
  }
  // A POST passes with the Origin of the place its Host names, a port or none, and with no other.
  for (std::string host : {"localhost:9000", "localhost", "[::1]:9000"}) {
    SCOPED_TRACE(host);
    Request r = post("/api/link", "name=guest");
    r.Headers["host"] = host;
    r.Headers["origin"] = "http://" + host;
    // 404 shows that the request got past the guards and reached the lookup of a share that does
    // not exist.
    EXPECT_EQ(Handle(s, r).Status, 404);
    // This Origin is loopback too, but it is not the place the Host names, so it is refused.
    r.Headers["origin"] = "http://127.0.0.1:8787";
    EXPECT_EQ(Handle(s, r).Status, 403);
  }
}

}  // namespace
}  // namespace qv::srvui
