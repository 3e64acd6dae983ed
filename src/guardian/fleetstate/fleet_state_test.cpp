/*
 * Checks the two fleet state files and the helpers around them: loading, saving, refusing damaged
 * content, validating names and targets, readiness lookups, backups and device names. Tests that
 * touch state files share a fixture that gives each a fresh directory; they save through
 * SaveFleetSecret, inspect the text and mode on disk, load it back, then overwrite it with broken
 * text to see the exact refusal. Backup tests use a cheap key derivation, except the one that runs
 * the real one and hands the result to a separate Python reader.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "guardian/fleetstate/fleet_state.h"
#include "support/rig.h"

namespace qv::fleetstate {
namespace {

namespace fs = std::filesystem;

// The config.yaml named by config_ is never created; the state file paths are derived from its
// path alone.
class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fleetstate-" + std::to_string(::getpid()));
    // The directory name depends only on the process id, so leftovers of a previous test in this
    // process, or of an old process with the same id, must go first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = (dir_ / "config.yaml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes plainly, past SaveFleetSecret, so that a test can plant content the real writer would
  // never produce.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  fs::path dir_;
  std::string config_;
};

// Whether a process running as another user can open the file for reading.
bool OtherUserCanRead(const std::string& path) {
  // Works in a child because dropping root cannot be undone in the test process. The child exits
  // with 0 when the open succeeds, 1 when it is refused and 2 when it could not change user; tests
  // call this only as root, since an ordinary user cannot switch.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. _exit leaves without running the test program's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit with 0 counts as readable; a child ended by a signal does not.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(StateFiles, AdminStateLoadsSavesAndRefuses) {
  const std::string path = AdminStatePath(config_);
  EXPECT_EQ(path, (dir_ / "fleet" / "admin.json").string());
  auto none = LoadAdminState(path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Exists);

  auto s = NewAdminState("Ann");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->FleetID.size(), 32u);
  EXPECT_EQ(s->SignPriv.size(), 64u);
  // SaveFleetSecret returns an error that is true on failure, so ASSERT_FALSE here means the save
  // worked.
  ASSERT_FALSE(SaveFleetSecret(path, ToJSON(*s)));
  std::string text = *base::ReadFile(path);
  // Pins the file layout: two-space indent, empty lists written as [], and members as the last key
  // because an empty self is omitted.
  EXPECT_NE(text.find("\"servers\": [],\n  \"members\": []\n}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"version\": 0,"), std::string::npos);
  EXPECT_EQ(text.find("self"), std::string::npos);
  auto back = LoadAdminState(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->Exists);
  EXPECT_EQ(back->State, *s);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "fleet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (::getuid() == 0) EXPECT_FALSE(OtherUserCanRead(path));

  // The first two texts fail while parsing, by being empty or by a number where a string belongs.
  // The other two parse but fail the later check, one with a 32-byte signing key where 64 are
  // needed, one with an empty fleet id.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "admin.json is not valid: "},
      {"{\"fleet_id\": 5}", "admin.json is not valid: "},
      {"{\"fleet_id\":\"f\",\"sign_priv\":\"" + base::Base64Encode(std::string(32, 'k')) + "\"}",
       "admin.json is missing its fleet id or signing key"},
      {"{\"fleet_id\":\"\",\"sign_priv\":\"" + base::Base64Encode(std::string(64, 'k')) + "\"}",
       "admin.json is missing its fleet id or signing key"},
  };
  for (const auto& c : cases) {
    Write(path, c.text);
    auto r = LoadAdminState(path);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the beginning is compared, because the "not valid" message goes on with the cause.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << r.error().Message();
  }
}

TEST(AdminGenerators, CredentialsAndMembers) {
  auto c = NewMemberCredential();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->UUID.size(), 36u);
  // In the 36-character form, index 14 is the version digit and index 19 carries the variant,
  // which has to be 8, 9, a or b.
  EXPECT_EQ(c->UUID[14], '4');
  EXPECT_NE(std::string("89ab").find(c->UUID[19]), std::string::npos);
  EXPECT_EQ(c->HY2Password.size(), 32u);
  auto m = NewAdminMember("bob");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Key.size(), 32u);
  // Without members there is no ready key at all; a new member's ready list is written as [] and
  // not left out.
  EXPECT_EQ(base::DumpHTMLSafe(ToJSON(AdminState{})).find("\"ready\""), std::string::npos);
  AdminState withMember;
  withMember.Members = {*m};
  EXPECT_NE(base::DumpHTMLSafe(ToJSON(withMember)).find("\"ready\":[]"), std::string::npos);
  EXPECT_EQ(RandomHex(3)->size(), 6u);
}

TEST(AdminValidators, NamesAndSSHTargets) {
  std::string chinese;
  // Three bytes each, so 64 of them make 192 bytes and show that the limit counts code points.
  for (int i = 0; i < 64; ++i) chinese += "\xe4\xb8\xad";  // 中
  EXPECT_EQ(ValidAdminName("  " + chinese + "\t"), chinese);
  EXPECT_EQ(chinese.size(), 192u);
  // In order: a 65th code point, nothing, only white space, an inner tab, a byte that is not
  // UTF-8, and the control character U+0085.
  for (std::string bad : {chinese + "\xe4\xb8\xad", std::string(""), std::string(" \t "), std::string("a\tb"),
                          std::string("ab\xff"), std::string("a\xc2\x85z")})
    EXPECT_FALSE(ValidAdminName(bad)) << bad;
  // Trimming covers U+3000 and the no-break space U+00A0, not only ASCII blanks.
  EXPECT_EQ(ValidAdminName("\xe3\x80\x80 Ann \xc2\xa0"), "Ann");

  EXPECT_EQ(ValidSSHTarget(" myvps "), "myvps");
  EXPECT_EQ(ValidSSHTarget("root@203.0.113.5"), "root@203.0.113.5");
  EXPECT_EQ(ValidSSHTarget(std::string(255, 'h')), std::string(255, 'h'));
  // A leading hyphen would be read by ssh as an option. The rest hold inner white space, ASCII or
  // U+3000, a control character, one byte over the limit of 255, or nothing.
  for (std::string bad : {std::string("-oProxyCommand=x"), std::string("root@h x"), std::string(256, 'h'),
                          std::string("a\xe3\x80\x80z"), std::string("a\x01z"), std::string("")})
    EXPECT_FALSE(ValidSSHTarget(bad)) << bad;
}

TEST(AdminLookups, ConfigServerAndReadiness) {
  const std::string reality = "vless://u@%s:443?security=reality&pbk=PK&sid=ab&sni=x.example";
  auto link = [&](const char* host) {
    std::string s = reality;
    return s.replace(s.find("%s"), 2, host);
  };
  std::vector<config::Server> servers = {{"Tokyo", link("a.example"), ""},
                                         {"osaka", "hysteria2://p@b:1", ""}};
  // The name rule ignores case and outer blanks, so " tokyo " finds entry 0.
  EXPECT_EQ(AdminConfigServer(servers, {"1", " tokyo ", "", ""}), 0u);
  // No entry is called "renamed", so the match key decides. It fits one entry now; once c.example
  // with the same pbk and sid is added it fits two, and the lookup gives nothing.
  AdminServer moved{"1", "renamed", "", "reality:PK:ab"};
  EXPECT_EQ(AdminConfigServer(servers, moved), 0u);
  servers.push_back({"other", link("c.example"), ""});
  EXPECT_FALSE(AdminConfigServer(servers, moved));
  EXPECT_FALSE(AdminConfigServer(servers, {"1", "gone", "", ""}));

  AdminMember m;
  m.Ready = {"s1", "s2"};
  // A retired shared credential no longer counts, and without slots no active credential is left,
  // so the answer is empty and not s1 and s2.
  m.SharedRetired = true;
  EXPECT_TRUE(MemberServersReady(m).empty());
  m.SharedRetired = false;
  // The active lists are the shared {s1, s2}, d1's {s1} and d2's {s1, s2}, which have only s1 in
  // common. The removed d3 and d0 take no part in that, but are reported as still on a server,
  // sorted by id.
  m.Slots = {{"d1", {}, {"s1"}, "issued", "", 0},
             {"d2", {}, {"s1", "s2"}, "spare", "", 0},
             {"d3", {}, {"s2"}, "removed", "", 0},
             {"d0", {}, {"s9"}, "removed", "", 0}};
  EXPECT_EQ(MemberServersReady(m), std::set<std::string>{"s1"});
  EXPECT_EQ(RevokedDevices(m), (std::vector<std::string>{"d0", "d3"}));
  auto u = UnfinishedRemoval({{"s2", "Tokyo"}}, m);
  // s2 appears by its name and s9, which has none, by its id; "Tokyo" sorts first because capitals
  // precede small letters in byte order.
  EXPECT_EQ(u.Servers, (std::vector<std::string>{"Tokyo", "s9"}));
  EXPECT_EQ(u.Slots, (std::vector<std::string>{"d0", "d3"}));
}

// One HMAC stands in for the slow derivation. It still depends on both passphrase and salt, and
// its 32 bytes fit an AES-256 key.
base::Result<std::string> CheapKDF(const std::string& pass, const std::string& salt) {
  return base::HMACSHA256(salt, pass);
}

TEST(AdminBackup, SealsOpensAndRefuses) {
  AdminState s = *NewAdminState("Ann");
  s.Members = {*NewAdminMember("bob")};
  auto a = SealAdminBackup("correct horse", s, CheapKDF);
  auto b = SealAdminBackup("correct horse", s, CheapKDF);
  ASSERT_TRUE(a.ok() && b.ok());
  // The same state under the same passphrase seals differently each time, because salt and nonce
  // are new.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*OpenAdminBackup(*a, "correct horse", CheapKDF), s);
  std::string changed = *a;
  changed[40] ^= 1;
  AdminState empty;
  // This state has a signing key but no fleet id: its backup decrypts properly and is then refused
  // for its content.
  empty.SignPriv = s.SignPriv;
  struct Case {
    std::string bytes, pass;
    const base::Error* want;
  } cases[] = {
      {a->substr(0, 48), "correct horse", &ErrNotABackup},
      {"qvfb2" + a->substr(5), "correct horse", &ErrNotABackup},
      {changed, "correct horse", &ErrWrongPassphrase},
      {*a, "wrong horse", &ErrWrongPassphrase},
      {*SealAdminBackup("p", empty, CheapKDF), "p", &ErrNotABackup},
  };
  for (const auto& c : cases) {
    auto r = OpenAdminBackup(c.bytes, c.pass, CheapKDF);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().Message();
  }
}

// The real key derivation (scrypt at 128 MiB), read back by a reader written apart.
TEST(AdminBackup, RealKDFAndIndependentReader) {
  AdminState s = *NewAdminState("Ann");
  auto blob = SealAdminBackup("passphrase 1", s);
  ASSERT_TRUE(blob.ok()) << blob.error().Message();
  auto back = OpenAdminBackup(*blob, "passphrase 1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, s);
  const char* src = std::getenv("QV_SOURCE_DIR");
  // The second half needs the source tree for the reader script and Python's cryptography package.
  if (!src || std::system("python3 -c 'import cryptography' 2>/dev/null") != 0)
    QV_RIG_UNAVAILABLE("no QV_SOURCE_DIR or no python3-cryptography");
  auto dir = fs::temp_directory_path() / ("qv-backup-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "b.qvfb1", std::ios::binary) << *blob;
  std::string cmd = "python3 " + std::string(src) + "/tests/fixtures/fleet_reader.py backup " +
                    (dir / "b.qvfb1").string() + " 'passphrase 1' " + (dir / "out.json").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto out = base::ReadFile((dir / "out.json").string());
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find(s.FleetID), std::string::npos);
  fs::remove_all(dir);
}

TEST_F(StateFiles, MemberStateLoadsUpdatesAndRefuses) {
  const std::string path = MemberStatePath(config_);
  auto none = LoadMemberState(path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->IsMember);
  // Without a file the change function is not run, so its true has no effect.
  EXPECT_FALSE(UpdateMemberState(config_, [](MemberState&) { return true; }).second);

  MemberState m;
  m.FleetID = std::string(32, 'f');
  m.SignPub = std::string(32, 'p');
  m.Key = std::string(32, 'k');
  m.Member = "bob";
  m.Cred = {"uuid", ""};
  ASSERT_FALSE(SaveFleetSecret(path, ToJSON(m)));
  std::string text = *base::ReadFile(path);
  EXPECT_NE(text.find("\"names\": {}"), std::string::npos) << text;
  EXPECT_EQ(text.find("device"), std::string::npos);
  if (::getuid() == 0) EXPECT_FALSE(OtherUserCanRead(path));

  // EnsureDeviceID has the signature of a change function and is passed as it is.
  auto first = UpdateMemberState(config_, EnsureDeviceID);
  ASSERT_TRUE(first.second);
  ASSERT_EQ(first.first.Device.size(), 16u);
  auto stored = LoadMemberState(path);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->State.Device, first.first.Device);
  // Starts as true, so that false afterwards proves the function ran and reported no change.
  bool changed = true;
  UpdateMemberState(config_, [&](MemberState& s) { return changed = EnsureDeviceID(s); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(LoadMemberState(path)->State.Device, first.first.Device);

  m.Revoked = true;
  // m is the copy from before the device id was added. Saving it replaces the whole file, now
  // marked revoked, and later updates must not reach their change function.
  ASSERT_FALSE(SaveFleetSecret(path, ToJSON(m)));
  bool called = false;
  EXPECT_FALSE(UpdateMemberState(config_, [&](MemberState&) { return called = true; }).second);
  EXPECT_FALSE(called);

  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "member.json is not valid JSON"},
      {"[1]", "member.json is not valid JSON"},
      {"{\"fleet_id\":\"f\",\"sign_pub\":\"" + base::Base64Encode(std::string(32, 'p')) + "\",\"key\":\"" +
           base::Base64Encode(std::string(31, 'k')) + "\"}",
       "member.json is missing its fleet id or keys"},
  };
  for (const auto& c : cases) {
    Write(path, c.text);
    auto r = LoadMemberState(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(DeviceNames, Cleaned) {
  EXPECT_EQ(CleanDeviceName(" office\tpc\nnew "), "officepcnew");
  EXPECT_EQ(CleanDeviceName(std::string(70, 'n')), std::string(64, 'n'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  // 64 two-byte letters are kept out of 70, which makes 128 bytes.
  EXPECT_EQ(CleanDeviceName(wide).size(), 128u);
  EXPECT_EQ(CleanDeviceName(""), "");
  EXPECT_FALSE(LiveDeviceName().empty());
}

}  // namespace
}  // namespace qv::fleetstate
