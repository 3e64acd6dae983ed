/*
 * Tests provisioning against real files in temporary directories and a small HTTP server on the
 * loopback interface. Inode numbers show whether a file was replaced, directory listings show
 * stray files, and the server's request counts show whether a download happened. The image test
 * also starts the written program as a transport, so it needs the built fixture and the
 * environment variable that locates it. One test swaps the global free-space hook and must put it
 * back for the tests that follow.
 */
#include "outbound/provision/provision.h"
#include "outbound/provision/provision_internal.h"
#include "outbound/provision/provision_testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "outbound/embedded/embedded.h"
#include "outbound/tunnel/kinds.h"
#include "outbound/tunnel/transport_test_util.h"

namespace qv::provision {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::TargetServer;
using tunnel::testing::TempDir;

// A missing file reads as an empty string, so a comparison with expected contents fails instead of
// throwing.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Computes the digest apart from the code under test, so that a mistake there cannot hide in the
// expected values. A SHA-256 digest fills the 32 bytes exactly.
std::string sha(std::string_view d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}
// An atomic write puts a new file under the name, so an unchanged inode means that nothing was
// rewritten. A missing file gives 0.
ino_t inode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
// Sorted because directory iteration has no fixed order. Dot files are included, so stamps and
// leftover temporary files show up too.
std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the archive in a fixed 4 MiB buffer, which the entries and the zip's own records must
// fit.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's closing directory, so used is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A loopback HTTP/1.0 server with fixed files; counts the requests per path.
class FileServer {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back. The thread
  // starts last, once the socket and the port are set.
  explicit FileServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread blocked in accept, whose error ends serve. The socket is closed
  // only after the join, so the thread never uses a descriptor that is already closed.
  ~FileServer() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    // A path never requested gives 0, because the map creates the missing entry.
    return hits_[path];
  }

 private:
  // Serves one connection at a time until accept fails. It reads files_ without a lock, since the
  // map does not change after construction.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char b[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0) break;
        req.append(b, static_cast<size_t>(n));
      }
      // Takes the text between the first two spaces: in "GET /sb HTTP/1.1" they are at 3 and 7, so
      // 3 characters from position 4 give "/sb".
      auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string resp;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Counted before the reply is sent, so a client that has its answer already finds the
        // request in hits.
        hits_[path]++;
      }
      auto it = files_.find(path);
      if (it == files_.end())
        resp = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      else
        resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n" +
               it->second;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  std::map<std::string, std::string> files_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards hits_
  std::map<std::string, int> hits_;
  std::thread th_;
};

// Follows one carried image through its life: first write, reuse, new version, deletion, tampering
// and finally use as a running transport. The later steps build on the files that the earlier ones
// left.
TEST(Embedded, CarriedImagesAreWrittenOnceAndTheProgramRunsAsATransport) {
  TempDir dir;
  auto data = dir.file("data");
  auto image = embedded::Singbox();  // the fake transport, carried compressed
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image,
            slurp(std::string(getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_transport/fake_transport"));
  EXPECT_EQ(embedded::Singbox().data(), image.data());  // unpacked once

  auto p = EnsureSingbox(data, "", image, embedded::SingboxVersion(), "", "");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(*p, data + "/sing-box.exe");
  // The exact listing also proves that no temporary file stayed behind.
  EXPECT_EQ(listDir(data),
            (std::vector<std::string>{".singbox-version", ".singbox-version.sha256", "sing-box.exe"}));
  EXPECT_EQ(slurp(data + "/.singbox-version.sha256"), sha(image));
  auto key = slurp(data + "/.singbox-version");
  EXPECT_EQ(key, "1.14.3:" + sha(image).substr(0, 12));
  struct stat st {};
  ::stat(p->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A second call writes nothing.
  auto ino = inode(*p);
  // The literal equals the version embedded in the first call, so the key matches the stamp and
  // the program is left alone.
  ASSERT_TRUE(EnsureSingbox(data, "", image, "1.14.3", "", "").ok());
  EXPECT_EQ(inode(*p), ino);
  // Another image (other version or other bytes) replaces it; a deleted program is rewritten.
  ASSERT_TRUE(EnsureSingbox(data, "", image, "1.14.4", "", "").ok());
  EXPECT_NE(inode(*p), ino);
  std::filesystem::remove(*p);
  // The stamp still matches here, so it is the check for the missing file that causes the rewrite.
  ASSERT_TRUE(EnsureSingbox(data, "", image, "1.14.4", "", "").ok());
  EXPECT_TRUE(std::filesystem::exists(*p));
  // A program changed behind the stamp's back is written again from the image.
  { std::ofstream(*p, std::ios::trunc) << "#!/bin/sh\necho planted\n"; }
  ASSERT_TRUE(EnsureSingbox(data, "", image, "1.14.4", "", "").ok());
  EXPECT_EQ(slurp(*p), image);

  // The written program serves a real transport.
  TargetServer target("hello");
  auto t = tunnel::NewShadowsocks(*p, "ss://aes-128-gcm:pw@198.51.100.1:8388", target.addr(),
                                  dir.file("ss.json"), "");
  ASSERT_TRUE(t.ok());
  (*t)->Start();
  bool healthy = false;
  // Polls for at most about 8 seconds, 800 rounds of 10 ms, and stops at the first healthy answer.
  for (int i = 0; i < 800 && !healthy; i++) {
    healthy = (*t)->Healthy();
    std::this_thread::sleep_for(10ms);
  }
  // An error converts to true, so this expects a stop without one inside the 10-second limit.
  EXPECT_FALSE((*t)->Stop(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(healthy) << (*t)->Stats().LastError;

  auto b = EnsureBrook(data, "", embedded::BrookImage(), embedded::BrookVersion(), "", "");
  ASSERT_TRUE(b.ok());
  // The first 10 characters cover the version and the colon; the digest part depends on the image.
  EXPECT_EQ(slurp(data + "/.brook-version").substr(0, 10), "v20270101:");
  auto w = EnsureWintun(dir.path, embedded::WintunImage(), embedded::WintunVersion());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, dir.path + "/wintun.dll");
  ::stat(w->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Without an image the call succeeds with an empty path and must not create the directory.
  auto none = EnsureWintun(dir.file("nowhere"), "", "0.14.1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

// A configured path wins over an image that is also given, and a missing one fails without falling
// back to that image.
TEST(ConfiguredPath, UsedAsIsOrRefusedWithoutFallback) {
  TempDir dir;
  auto ok = EnsureBrook(dir.file("data"), "/bin/sh", "image", "v1", "", "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "/bin/sh");
  auto bad = EnsureSingbox(dir.file("data"), dir.file("missing"), "image", "1.14.3", "", "");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after the
  // colon open.
  EXPECT_EQ(bad.error().Message().rfind("指定的 sing-box 路径不可用 \"" + dir.file("missing") + "\": ", 0),
            0u)
      << bad.error().Message();
  auto badBrook = EnsureBrook(dir.file("data"), dir.file("nob"), "", "", "", "");
  EXPECT_EQ(badBrook.error().Message().rfind("指定的 brook 路径不可用 \"", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/sing-box.exe")));
}

// Covers a zip download and a bare program, with the digest in upper case and the address ending
// in ".ZIP" to show that letter case does not matter for either.
TEST(Download, CheckedZipDownloadIsInstalledOnce) {
  TempDir dir;
  std::string prog = "#!/bin/sh\necho fake\n";
  // The directory entry and the licence come first, so the search has to pass over two entries
  // before it finds the program.
  std::string zip = makeZip({{"sing-box-1.14.3-windows-amd64/", ""},
                             {"sing-box-1.14.3-windows-amd64/LICENSE", "x"},
                             {"sing-box-1.14.3-windows-amd64/sing-box.exe", prog}});
  std::string noEntry = makeZip({{"README", "nothing here"}});
  FileServer srv({{"/sb.ZIP", zip}, {"/empty.zip", noEntry}, {"/brook", prog}});
  auto data = dir.file("data");
  const std::string digest = sha(zip);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));

  auto p = EnsureSingbox(data, "", "", "1.14.3", srv.url("/sb.ZIP"), upper);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(slurp(*p), prog);
  // The stamp keeps the digest as it was configured, in upper case here. The repeated call must
  // use the same spelling to match it.
  EXPECT_EQ(slurp(data + "/.singbox-src"), upper);
  ASSERT_TRUE(EnsureSingbox(data, "", "", "1.14.3", srv.url("/sb.ZIP"), upper).ok());
  EXPECT_EQ(srv.hits("/sb.ZIP"), 1);  // the second call fetched nothing

  auto b = EnsureBrook(data, "", "", "", srv.url("/brook"), sha(prog));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(slurp(*b), prog);  // brook is the program itself, never unpacked
}

// Each refusal stops at a different step, and the data directory must still be empty after the
// whole series.
TEST(Download, RefusalsWriteNothing) {
  TempDir dir;
  std::string zipNoEntry = makeZip({{"README", "nothing here"}});
  FileServer srv({{"/empty.zip", zipNoEntry}, {"/sb", "program"}});
  auto data = dir.file("data");
  // Turns a result into text, so that an unexpected success shows up as "(ok)" in the failed
  // comparison.
  auto msg = [&](base::Result<std::string> r) { return r.ok() ? std::string("(ok)") : r.error().Message(); };

  // The digest matches here, so the download passes its check and the refusal comes from the
  // unpacking.
  EXPECT_EQ(msg(EnsureSingbox(data, "", "", "1.14.3", srv.url("/empty.zip"), sha(zipNoEntry))),
            "解压 sing-box: zip 内未找到 sing-box.exe");
  EXPECT_EQ(msg(EnsureSingbox(data, "", "", "1.14.3", srv.url("/sb"), sha("other"))),
            "sing-box SHA256 不匹配: 期望 " + sha("other") + " 实得 " + sha("program"));
  // The status is checked before the digest, so the value given for the digest plays no part.
  EXPECT_EQ(msg(EnsureSingbox(data, "", "", "1.14.3", srv.url("/missing"), sha("x"))),
            "下载 sing-box: HTTP 404");
  // Downloaded code never runs unchecked: no digest, no install (and no fetch).
  EXPECT_EQ(msg(EnsureSingbox(data, "", "", "1.14.3", srv.url("/sb"), "")),
            "拒绝安装未经校验的下载 sing-box: 请在配置里设 singbox_sha256(下载文件的 SHA-256)");
  // The single request belongs to the mismatch case above; the call without a digest was refused
  // before it reached the network.
  EXPECT_EQ(srv.hits("/sb"), 1);
  EXPECT_EQ(msg(EnsureSingbox(data, "", "", "", "", "")),
            "reality 传输需要内嵌 sing-box、singbox_url 或 singbox_bin");
  EXPECT_EQ(msg(EnsureBrook(data, "", "", "", "", "")),
            "无内嵌 brook 且无下载地址(brook 版本未知);设 config brook_url 或 brook 本地路径");
  // Earlier calls created the directory, which the listing needs in order to open it. Stamps and
  // digests must be absent as well as programs.
  EXPECT_EQ(listDir(data), std::vector<std::string>{});
  EXPECT_EQ(msg(ExtractSingbox("not a zip", "windows")).rfind("读 zip: ", 0), 0u);
}

// Checks that seeding respects files and directories that already exist, and that it creates
// missing parent directories.
TEST(Lists, SeededOnlyWhereMissing) {
  TempDir dir;
  std::ofstream(dir.file("china_domain.txt")).close();  // exists, empty
  auto r = EnsureLists(dir.path, "cn\n", "1.0.1.0/24\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, dir.file("china_domain.txt"));
  EXPECT_EQ(slurp(r->first), "");
  EXPECT_EQ(slurp(r->second), "1.0.1.0/24\n");
  auto ino = inode(r->second);
  // Other contents are passed on purpose: had the lists been written again, the inode would
  // differ.
  ASSERT_TRUE(EnsureLists(dir.path, "x", "y").ok());
  EXPECT_EQ(inode(r->second), ino);
  EXPECT_EQ(ChinaDomainPath("/d"), "/d/china_domain.txt");

  // A data directory that exists keeps its own (stricter) mode; missing ones are created.
  auto priv = dir.file("private");
  // The mode is stricter than the 0755 used for new directories, so a changed mode would show in
  // the check below.
  ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
  ASSERT_TRUE(EnsureLists(priv, "cn\n", "").ok());
  ASSERT_TRUE(EnsureBrook(priv, "", "image", "v1", "", "").ok());
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(EnsureLists(dir.file("a/b/c"), "", "").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
  // An ordinary file where the directory should be makes the call fail instead of being replaced.
  std::ofstream(dir.file("plain")).close();
  EXPECT_FALSE(EnsureLists(dir.file("plain"), "", "").ok());
}

// Checks the small helpers by value, then the two ways in which running out of space is reported.
TEST(Helpers, NamesURLsSizesAndSpace) {
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1536), "1.5 KB");
  EXPECT_EQ(humanBytes(3670016), "3.5 MB");
  EXPECT_EQ(execName("sing-box"), "sing-box.exe");
  EXPECT_EQ(execName("brook.EXE"), "brook.EXE");
  EXPECT_EQ(
      defaultSingboxURL("v1.14.3", "windows", "amd64"),
      "https://github.com/SagerNet/sing-box/releases/download/v1.14.3/sing-box-1.14.3-windows-amd64.zip");
  EXPECT_EQ(defaultSingboxURL("1.14.3", "linux", "amd64"), "");
  EXPECT_EQ(defaultSingboxURL("", "windows", "amd64"), "");
  EXPECT_EQ(defaultBrookURL("v20270101"),
            "https://github.com/txthinking/brook/releases/download/v20270101/brook_windows_amd64.exe");

  TempDir dir;
  // The hook is global, so it is restored right after the one call that needs it, before the
  // expectations.
  auto saved = statfsFree;
  statfsFree = [](const std::string&) { return std::optional<uint64_t>(1024); };
  // 1536 bytes are wanted and 1024 reported free, so the write is refused before a file is
  // created.
  auto err = atomicWrite(dir.file("big"), std::string(1536, 'x'), 0644);
  statfsFree = saved;
  EXPECT_EQ(err.Message(),
            dir.path + " 所在分区放不下要写入的文件(需要 1.5 KB,可用 1.0 KB):" + ErrDataDirHint.Message());
  EXPECT_TRUE(base::Is(err, ErrDataDirHint));
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{});
  // A made-up error with ENOSPC reaches the full-disk message without having to fill a disk.
  auto nospc = describeWriteError("/d/x", base::New("write /d/.tmp-1: no space left on device"), ENOSPC);
  EXPECT_EQ(nospc.Message(), "写 /d/x: write /d/.tmp-1: no space left on device;" + ErrDataDirHint.Message());
}

}  // namespace
}  // namespace qv::provision
