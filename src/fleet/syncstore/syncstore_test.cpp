/*
 * Starts a real Server on a free loopback port and drives it over HTTP, mostly by running the curl
 * program through the shell. Curl() turns one request into an Answer, and ABodyCutShortIsRefused
 * speaks HTTP on a bare socket because it needs a request that breaks its own promise. Since the
 * data directory is the store's whole state, tests also plant files there and look at what
 * requests left behind, while the server runs. The last test calls Handler directly, with no
 * server in between.
 */
#include "fleet/syncstore/syncstore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"

namespace qv::syncstore {
namespace {

namespace fs = std::filesystem;

// The status is 0 when no HTTP answer came: curl then prints 000 as the code.
struct Answer {
  int status = 0;
  std::string type, body;
};

// Returns standard output and drops the exit status, so a failed command shows up only through
// what it printed. The text goes through the shell, so arguments with special characters need
// quotes.
std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart. Tests within one process share
    // the path, so it is emptied first.
    tmp_ = fs::temp_directory_path() / ("qv-syncstore-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    dir_ = (tmp_ / "var" / "sync").string();  // missing until the first write
    // Port 0 lets parallel runs coexist; Curl() learns the real port from Addr().
    auto s = Server::Start({"127.0.0.1:0", dir_});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Stops the server first, so that no request can write into the tree while it is being
    // removed.
    server_.reset();
    fs::remove_all(tmp_);
  }

  // curl against the store; a body of n bytes ('x') when n >= 0.
  Answer Curl(const std::string& method, const std::string& path, long n = -1) {
    // -g turns off curl's own expansion of brackets and braces, so the path goes out as written.
    std::string args = "-s -g -X " + method;
    // 0 and -1 differ: 0 sends an empty body, which a PUT must refuse, while -1 sends none.
    if (n >= 0) {
      std::string file = (tmp_ / "body").string();
      std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(n), 'x');
      // A header name with nothing after the colon makes curl leave out the Content-Type it would
      // add itself. --data-binary sends the file's bytes unchanged.
      args += " -H 'Content-Type:' --data-binary @" + file;
    }
    std::string out = (tmp_ / "out").string();
    // An answer without a body may leave the output file uncreated, and the previous answer's body
    // would then be read as this one's.
    fs::remove(out);
    std::string meta = Shell("curl " + args + " -o " + out + " -w '%{http_code} %{content_type}' 'http://" +
                             server_->Addr() + path + "'");
    Answer a;
    a.status = std::atoi(meta.c_str());
    // Cuts at the first space only, because a type such as "text/plain; charset=utf-8" has a space
    // of its own. A 204 prints "204 " and gives an empty type.
    if (auto sp = meta.find(' '); sp != std::string::npos) a.type = meta.substr(sp + 1);
    std::ifstream in(out, std::ios::binary);
    a.body.assign(std::istreambuf_iterator<char>(in), {});
    return a;
  }

  fs::path tmp_;
  std::string dir_;
  std::unique_ptr<Server> server_;
};

const std::string kID(32, 'a');
const std::string kText = "text/plain; charset=utf-8";

// The cases run in order against one store: the first listing comes before the directory exists,
// and the later ones find the blob that the second case stored. Limits are tried from both sides:
// 262144 bytes pass and 262145 do not; prefixes of 8 and 32 characters pass, 7 and 33 do not. POST
// to the malformed id "xyz" expects 400 rather than 405, which pins the order of the checks.
TEST_F(StoreTest, RoutesAndRefusals) {
  const std::string upper(32, 'A');
  struct Case {
    std::string method, path;
    long body;
    int status;
    std::string type, text;
  } cases[] = {
      {"GET", "/v1/list?prefix=aaaaaaaa", -1, 200, "application/json", "{\"ids\":[]}\n"},  // before any write
      {"PUT", "/v1/blob/" + kID, 262144, 204, "", ""},
      {"PUT", "/v1/blob/" + std::string(32, 'b'), 262145, 413, kText, "too large\n"},
      {"PUT", "/v1/blob/" + std::string(32, 'b'), 0, 400, kText, "empty\n"},
      {"GET", "/v1/blob/" + std::string(32, 'b'), -1, 404, kText, "not found\n"},
      {"GET", "/v1/blob/" + upper, -1, 400, kText, "bad id\n"},
      {"PUT", "/v1/blob/" + upper, 5, 400, kText, "bad id\n"},
      {"DELETE", "/v1/blob/" + std::string(31, 'a'), -1, 400, kText, "bad id\n"},
      {"GET", "/v1/blob/" + std::string(33, 'a'), -1, 400, kText, "bad id\n"},
      {"POST", "/v1/blob/xyz", 3, 400, kText, "bad id\n"},
      {"GET", "/v1/blob/" + kID + "/x", -1, 400, kText, "bad id\n"},
      {"POST", "/v1/blob/" + kID, 3, 405, kText, "method not allowed\n"},
      {"PATCH", "/v1/blob/" + kID, 3, 405, kText, "method not allowed\n"},
      {"POST", "/v1/list?prefix=aaaaaaaa", 1, 405, kText, "method not allowed\n"},
      {"GET", "/v1/list", -1, 400, kText, "bad prefix\n"},
      {"GET", "/v1/list?prefix=aaaaaaa", -1, 400, kText, "bad prefix\n"},
      {"GET", "/v1/list?prefix=AAAAAAAA", -1, 400, kText, "bad prefix\n"},
      {"GET", "/v1/list?prefix=" + std::string(33, 'a'), -1, 400, kText, "bad prefix\n"},
      {"GET", "/v1/list?prefix=aaaaaaaa", -1, 200, "application/json", "{\"ids\":[\"" + kID + "\"]}\n"},
      {"GET", "/v1/list?prefix=" + kID, -1, 200, "application/json", "{\"ids\":[\"" + kID + "\"]}\n"},
      {"DELETE", "/v1/blob/" + std::string(32, 'c'), -1, 204, "", ""},  // never stored
      {"GET", "/v2/other", -1, 404, kText, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.type, c.type) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.text) << c.method << " " << c.path;
  }
  Answer got = Curl("GET", "/v1/blob/" + kID);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.type, "application/octet-stream");
  EXPECT_EQ(got.body, std::string(262144, 'x'));
  // Two PUTs to this id were refused, one too large and one empty; neither may leave a file.
  EXPECT_FALSE(fs::exists(dir_ + "/" + std::string(32, 'b')));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits. Directory and blob must be closed to other users of the
  // machine.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/" + kID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Curl("DELETE", "/v1/blob/" + kID).status, 204);
  EXPECT_EQ(Curl("GET", "/v1/blob/" + kID).status, 404);
}

// A body that ends before its length (the client gave up sending) is refused, and nothing is
// written.
TEST_F(StoreTest, ABodyCutShortIsRefused) {
  auto [host, port, ok] = base::Cut(server_->Addr(), ":");
  ASSERT_TRUE(ok);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(port))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Promises 10 bytes and sends 3. Shutting down the write side afterwards ends the body early but
  // leaves the socket readable for the answer.
  std::string req = "PUT /v1/blob/" + kID + " HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  // Reads until the server closes the connection, so the test also relies on it closing after this
  // refusal.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nread failed\n"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(dir_ + "/" + kID));
}

TEST_F(StoreTest, ListingOrderLimitAndStrays) {
  fs::create_directories(dir_);
  // 1,200 blobs under one prefix, one second apart: the 1,000 newest come back, newest first.
  const std::string prefix = "0123abcd";
  auto idOf = [&](int i) {
    char buf[33];
    // 8 prefix characters and 24 hex digits make a 32-character id; the 33rd byte of buf is for
    // the terminator.
    snprintf(buf, sizeof buf, "%s%024x", prefix.c_str(), i);
    return std::string(buf);
  };
  for (int i = 0; i < 1200; ++i) {
    std::string path = dir_ + "/" + idOf(i);
    std::ofstream(path) << "b";
    // Sets access and modification time alike. A higher i means a newer blob, independent of how
    // fast the loop runs.
    struct timespec ts[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  auto ids = base::ParseJson(Curl("GET", "/v1/list?prefix=" + prefix).body)->at("ids");
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids[0], idOf(1199));
  // Position k holds blob 1199 - k, so the last of the 1000 is number 200, and the oldest 200 (0
  // to 199) are left out.
  EXPECT_EQ(ids[999], idOf(200));

  // Equal times come in ascending id order; strays never show and cannot be fetched.
  const std::string p2 = "ffff0000";
  std::string hi = p2 + std::string(24, 'f'), lo = p2 + std::string(24, '1');
  // Creates hi before lo, the reverse of the order expected below.
  for (const auto& id : {hi, lo}) std::ofstream(dir_ + "/" + id) << "b";
  Shell("touch -d '2020-01-01 00:00:00' " + dir_ + "/" + hi + " " + dir_ + "/" + lo);
  std::ofstream(dir_ + "/." + p2 + std::string(24, '2') + ".leftover") << "half";
  std::ofstream(dir_ + "/" + p2 + "notanid") << "x";
  // This directory and the link below carry well-formed ids, so a check of the name alone would
  // list them.
  fs::create_directories(dir_ + "/" + p2 + std::string(24, '3'));
  fs::create_symlink(dir_ + "/" + hi, dir_ + "/" + p2 + std::string(24, '4'));
  EXPECT_EQ(Curl("GET", "/v1/list?prefix=" + p2).body, "{\"ids\":[\"" + lo + "\",\"" + hi + "\"]}\n");
  EXPECT_EQ(Curl("GET", "/v1/blob/." + p2 + std::string(24, '2') + ".leftover").status, 400);
  // A write moves its id to the front.
  EXPECT_EQ(Curl("PUT", "/v1/blob/" + hi, 4).status, 204);
  // The new write is dated now, far later than the 2020 date that lo still has, so hi leads
  // although its id sorts last.
  EXPECT_EQ(Curl("GET", "/v1/list?prefix=" + p2).body, "{\"ids\":[\"" + hi + "\",\"" + lo + "\"]}\n");
  EXPECT_EQ(Curl("GET", "/v1/blob/" + hi).body, "xxxx");
}

// /proc takes no new directories, so creating the data directory fails even for root.
TEST(StoreHandler, DirectoryThatCannotBeMade) {
  Handler h("/proc/self/qv-nowhere");
  Request put{"PUT", "/v1/blob/" + kID, "abc"};
  Response r = h.Serve(put);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "write failed\n");
  // The last field is BodyReadFailed. The body is empty and the directory unusable too, so this
  // answer shows that the failed read is reported ahead of both.
  Request bad{"PUT", "/v1/blob/" + kID, "", false, true};
  EXPECT_EQ(h.Serve(bad).Body, "read failed\n");
}

}  // namespace
}  // namespace qv::syncstore
