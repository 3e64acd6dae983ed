/*
 * Drives join, leave, apply and the puller over real files in a temporary directory, with the
 * hooks of Deps standing in for the Core. Admin plays the administrator and seals manifests and
 * enrollment codes; Member writes a starting config.yaml, records the switches and reloads asked
 * for, and reads back what was stored. Most tests first call joinedAt to reach a known version,
 * then apply a changed manifest and compare files, state and result code. Pull adds a Puller with
 * a clock set by hand, so a schedule of hours is checked tick by tick; two of its tests run the
 * real loop on a thread.
 */
#include "guardian/fleetmember/fleetmember.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "core/setup/identity.h"
#include "core/setup/servers.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/serverswitch/serverswitch.h"
#include "model/config/config.h"
#include "model/fleetfile/fleetfile.h"
#include "model/qvlink/qvlink.h"

namespace qv::fleetmember {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The UUID in a link tells whose credential it carries: the first is that of her own servers, the
// second that of the fleet's plain code, the third that of a device code.
const std::string kOwnUUID = "99999999-9999-4999-8999-999999999999";
const std::string kAnnUUID = "11111111-1111-4111-8111-111111111111";
const std::string kDevUUID = "22222222-2222-4222-8222-222222222222";

// The tests compare these links with those in config.yaml as plain strings, so the order of the
// parameters is part of what they expect.
std::string vless(const std::string& uuid, const std::string& host, const std::string& pbk, int port = 443) {
  return "vless://" + (uuid.empty() ? "" : uuid + "@") + host + ":" + std::to_string(port) +
         "?security=reality&pbk=" + pbk + "&sid=01&sni=www.example.com";
}
// Manifests carry links without a credential. Join and apply put the member's one in, after which
// the link equals vless() with that UUID, host and key.
std::string bare(const std::string& host, const std::string& pbk, int port = 443) {
  return *fleet::StripCredential(vless(kAnnUUID, host, pbk, port));
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One fleet as its administrator holds it: the signing key, the member's key, and the servers.
struct Admin {
  std::string fleetID = "0123456789abcdef0123456789abcdef";
  std::string signPriv, memberKey;
  std::string member = "ann";
  // The first entry has the host and key of the vps1 that SetUp writes, so a join must take that
  // entry over instead of adding a second one. The ids are the keys of the Names map in
  // member.json.
  std::vector<fleet::Server> servers = {
      {"00000000000000a1", "alpha", bare("a.example", "PA"), ""},
      {"00000000000000b2", "beta", bare("b.example", "PB"), ""},
      {"00000000000000c3", "gamma", bare("c.example", "PC"), ""},
  };
  Admin() {
    signPriv = *base::Ed25519GenerateKey();
    memberKey = *base::RandomBytes(32);
  }
  // The public key is the part of the private key string from byte 32 on.
  std::string Pub() const { return signPriv.substr(32); }
  fleet::Manifest Manifest(int64_t version) const {
    fleet::Manifest m;
    m.FleetID = fleetID;
    m.Member = member;
    m.Version = version;
    m.IssuedAt = 1700000000 + version;
    m.Servers = servers;
    // The default is the second server, so default-first order differs from the manifest's own
    // order and a test can see it. The list must therefore be empty or hold at least two servers.
    m.Default = servers.empty() ? "" : servers[1].ID;  // beta
    return m;
  }
  std::string Seal(const fleet::Manifest& m) const { return *fleet::Seal(signPriv, memberKey, m); }
  // The manifest inside the code has version 0, so one issued with version 1 counts as newer right
  // after the join. No Device is set, which makes this the plain code; JoinOnAMembership adds one
  // for the device code.
  qvlink::Enrollment Enrollment() const {
    qvlink::Enrollment e;
    e.FleetID = fleetID;
    e.Admin = "Bob";
    e.SignPub = Pub();
    e.MemberKey = memberKey;
    e.Member = member;
    e.Cred = {kAnnUUID, ""};
    e.Manifest = Seal(Manifest(0));
    return e;
  }
  std::string Code(const qvlink::Enrollment& e) const { return *qvlink::EncodeEnrollment(e); }
  std::string Code() const { return Code(Enrollment()); }
};

// What the SwitchTo hook was given, in order, and what it answers; an empty error means the switch
// succeeded.
struct Switches {
  std::vector<std::string> links;
  base::Error answer;
};

class Member : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test name, so tests running side by side do
  // not share files. Old content is removed first, which also lets VersionFloorAndRevocation call
  // this again for each of its cases.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fleetmember-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = (dir_ / "config.yaml").string();
    // Her own server, which is the fleet's alpha under her own credential.
    writeConfig("servers:\n  - name: vps1\n    link: \"" + vless(kOwnUUID, "a.example", "PA") +
                "\"\n  - name: home\n    link: \"" + vless(kOwnUUID, "h.example", "PH") +
                "\"\ncurrent: vps1\n");
    // The hooks capture the fixture and not its values, so a copy of deps_, such as the puller's,
    // still counts here and sees an answer that a test changes later.
    deps_.Reload = [this] {
      ++reloads_;
      return reloadAnswer_;
    };
    deps_.SwitchTo = [this](const std::string&, const std::string& link, const std::string&) {
      sw_.links.push_back(link);
      return sw_.answer;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before anything reads it.
  void writeConfig(const std::string& text) { std::ofstream(cfg_) << text; }
  guardianapi::FleetRequest joinReq(const std::string& code) {
    guardianapi::FleetRequest r;
    r.Action = "join";
    r.Code = code;
    return r;
  }
  static base::Json body(const localapi::Response& r) {
    auto j = base::ParseJson(r.Body);
    return j.ok() ? *j : base::Json();
  }
  static std::string code(const localapi::Response& r) { return body(r).value("code", ""); }
  // A member.json that is missing or damaged gives a default state here, not a failure. Tests that
  // care about the difference ask isMember or look for the file.
  fleetstate::MemberState state() {
    auto l = fleetstate::LoadMemberState(fleetstate::MemberStatePath(cfg_));
    return l.ok() ? l->State : fleetstate::MemberState{};
  }
  bool isMember() {
    auto l = fleetstate::LoadMemberState(fleetstate::MemberStatePath(cfg_));
    return l.ok() && l->IsMember;
  }
  void saveState(const fleetstate::MemberState& s) {
    ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::MemberStatePath(cfg_), fleetstate::ToJSON(s)));
  }
  config::Config cfg() { return *config::Parse(slurp(cfg_)); }
  // Sealed with the right keys, whatever m says, so a refusal has to come from the manifest's
  // content or from the state on disk.
  ApplyResult apply(const fleet::Manifest& m) {
    return ApplyFleetBlob(base::Context::Background(), cfg_, admin_.Seal(m), deps_);
  }
  // Joined with the plain code, then version v applied.
  void joinedAt(int64_t v) {
    ASSERT_EQ(Join(cfg_, deps_, joinReq(admin_.Code())).Status, 200);
    if (v > 0) ASSERT_EQ(apply(admin_.Manifest(v)), (ApplyResult{}));
    // The join itself switches to the fleet credential of the server in use; clearing the list
    // leaves only the switches the test causes. reloads_ is not cleared and goes on counting from
    // the join.
    sw_.links.clear();
  }

  fs::path dir_;
  std::string cfg_;
  Admin admin_;
  Deps deps_;
  Switches sw_;
  int reloads_ = 0;
  base::Error reloadAnswer_;
};

TEST_F(Member, JoinAdoptsTheServersDefaultFirstOnHerCredentialAndSwitches) {
  auto r = Join(cfg_, deps_, joinReq(admin_.Code()));
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto j = body(r);
  // The answer names the default, beta, first and keeps the manifest's order for the others.
  EXPECT_EQ(j["member_servers"], base::Json::array({"beta", "alpha", "gamma"})) << r.Body;
  EXPECT_EQ(j.value("admin", ""), "Bob");
  EXPECT_EQ(j.value("member", ""), "ann");
  EXPECT_EQ(j.value("switch_outcome", ""), "");
  auto c = cfg();
  // Two entries were there and three servers came in, but one matched: alpha (the former vps1),
  // home, beta and gamma.
  ASSERT_EQ(c.Servers.size(), 4u);
  // Her vps1 entry keeps its place, now with her fleet credential and the fleet's name.
  EXPECT_EQ(c.Servers[0].Name, "alpha");
  EXPECT_EQ(c.Servers[0].Link, vless(kAnnUUID, "a.example", "PA"));
  EXPECT_EQ(c.Servers[1].Name, "home");
  // The current server was vps1, so `current` has to follow the entry to its new name; otherwise
  // it would point at nothing.
  EXPECT_EQ(c.Current, "alpha");
  // The running Core moved onto the new credential of the server in use.
  EXPECT_EQ(sw_.links, std::vector<std::string>{vless(kAnnUUID, "a.example", "PA")});
  auto st = state();
  EXPECT_EQ(st.FleetID, admin_.fleetID);
  EXPECT_EQ(st.Key, admin_.memberKey);
  EXPECT_EQ(st.Cred.UUID, kAnnUUID);
  EXPECT_EQ(st.Names.size(), 3u);
  EXPECT_EQ(st.Names["00000000000000a1"], "alpha");
  EXPECT_EQ(st.Device.size(), 16u);
  EXPECT_EQ(st.AppliedGlobal, std::optional<bool>(false));
  EXPECT_EQ(base::ParseJson(slurp(fleetfile::SharedPolicyPath(cfg_)))->dump(),
            R"({"global":false,"direct":[],"proxy":[]})");
  // The same code again before any pull: a full join, one entry per server, same device.
  std::string device = st.Device;
  ASSERT_EQ(Join(cfg_, deps_, joinReq(admin_.Code())).Status, 200);
  EXPECT_EQ(cfg().Servers.size(), 4u);
  EXPECT_EQ(state().Device, device);
}

// The join stands although the switch was rolled back: the answer is still 200, the outcome is in
// the answer and in the state, and the entry gets her own credential back because that is what the
// Core still runs.
TEST_F(Member, AFailedSwitchIsNoFailureAndPutsTheOldLinkBack) {
  sw_.answer = base::Wrap(serverswitch::ErrRolledBack, "switch");
  auto r = Join(cfg_, deps_, joinReq(admin_.Code()));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(body(r).value("switch_outcome", ""), "rolled_back");
  EXPECT_EQ(state().LastError, "rolled_back");
  EXPECT_EQ(cfg().Servers[0].Link, vless(kOwnUUID, "a.example", "PA"));
  // With no Core answering the reload there is no switch at all.
  reloadAnswer_ = base::New("no core");
  // This also resets the answer to success, so the empty list below comes from the failed reload
  // alone. Removing member.json makes the next call a first join again.
  sw_ = {};
  fs::remove(fleetstate::MemberStatePath(cfg_));
  ASSERT_EQ(Join(cfg_, deps_, joinReq(admin_.Code())).Status, 200);
  EXPECT_TRUE(sw_.links.empty());
}

// Each case spoils one thing in an otherwise good code. After each, config.yaml must be the same
// byte for byte and no membership may exist, so all checks have to come before the first write.
TEST_F(Member, CodesThatDoNotVerifyChangeNothing) {
  Admin other;
  auto wrongKey = admin_.Enrollment();
  wrongKey.MemberKey = other.memberKey;
  auto badSig = admin_.Enrollment();
  badSig.SignPub = other.Pub();
  auto otherMember = admin_.Enrollment();
  {
    Admin bea = admin_;
    // The copy keeps the fleet's keys, so this manifest opens and its signature holds; only the
    // member's name disagrees with the code around it.
    bea.member = "bea";
    otherMember.Manifest = bea.Seal(bea.Manifest(0));
  }
  auto noServers = admin_.Enrollment();
  {
    Admin empty = admin_;
    empty.servers.clear();
    noServers.Manifest = empty.Seal(empty.Manifest(0));
  }
  auto shortKey = admin_.Enrollment();
  // Leaves 31 bytes where the key has 32.
  shortKey.MemberKey.pop_back();
  auto badName = admin_.Enrollment();
  {
    Admin bad = admin_;
    // Here the seal and the signature are good and the content cannot be used, which is why the
    // expected code is "unusable" and not "untrusted".
    bad.servers[0].Name = "has space";
    badName.Manifest = bad.Seal(bad.Manifest(0));
  }
  struct Case {
    std::string name, code;
    int status;
    std::string want;
  } cases[] = {
      {"not a code", "qv://bm90IGEgY29kZQ", 400, "fleet_not_a_code"},
      {"short key", admin_.Code(shortKey), 400, "fleet_code_untrusted"},
      {"wrong member key", admin_.Code(wrongKey), 400, "fleet_code_untrusted"},
      {"other signer", admin_.Code(badSig), 400, "fleet_code_untrusted"},
      {"other member's manifest", admin_.Code(otherMember), 400, "fleet_code_untrusted"},
      {"no servers", admin_.Code(noServers), 400, "fleet_code_untrusted"},
      {"unusable name", admin_.Code(badName), 400, "fleet_code_unusable"},
  };
  const std::string before = slurp(cfg_);
  for (const auto& c : cases) {
    auto r = Join(cfg_, deps_, joinReq(c.code));
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(code(r), c.want) << c.name;
    EXPECT_EQ(slurp(cfg_), before) << c.name;
    EXPECT_FALSE(isMember()) << c.name;
  }
}

// Taking a code while already a member: a foreign code is refused and leaves her name and
// credential alone, her own code is accepted again, and a device code replaces the credential
// without touching config.yaml.
TEST_F(Member, JoinOnAMembership) {
  joinedAt(5);
  const std::string cfgBefore = slurp(cfg_);
  Admin otherFleet;
  otherFleet.fleetID = "fedcba9876543210fedcba9876543210";
  Admin otherSigner = admin_;
  // Same fleet id and member key but a new signing key. That is refused as untrusted with 400,
  // while another fleet's id gives 409.
  otherSigner.signPriv = *base::Ed25519GenerateKey();
  Admin bea = admin_;
  bea.member = "bea";
  bea.memberKey = *base::RandomBytes(32);
  auto device = admin_.Enrollment();
  // The code still carries the plain credential as well; the device's id and credential come on
  // top, and the checks below expect the state to hold the device's.
  device.Device = "d000000000000001";
  device.DeviceCred = qvlink::EnrollCredential{kDevUUID, ""};
  struct Case {
    std::string name, code;
    int status;
    std::string want;
  } cases[] = {
      {"another fleet", otherFleet.Code(), 409, "fleet_already_member"},
      {"another signing key", otherSigner.Code(), 400, "fleet_code_untrusted"},
      // Another member's code of the same fleet would graft its credential onto hers.
      {"another member", bea.Code(), 409, "fleet_already_member"},
      {"her code again", admin_.Code(), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Join(cfg_, deps_, joinReq(c.code));
    EXPECT_EQ(r.Status, c.status) << c.name << r.Body;
    EXPECT_EQ(code(r), c.want) << c.name;
    EXPECT_EQ(state().Member, "ann") << c.name;
    EXPECT_EQ(state().Cred.UUID, kAnnUUID) << c.name;
  }
  // On an existing membership the answer starts with alpha, unlike the first join, which put the
  // default first.
  EXPECT_EQ(body(Join(cfg_, deps_, joinReq(admin_.Code())))["member_servers"],
            base::Json::array({"alpha", "beta", "gamma"}));
  // A device code only swaps the credential and asks for the manifest again.
  ASSERT_EQ(Join(cfg_, deps_, joinReq(admin_.Code(device))).Status, 200);
  auto st = state();
  EXPECT_EQ(st.Cred.UUID, kDevUUID);
  EXPECT_EQ(st.CredID, "d000000000000001");
  EXPECT_EQ(st.Device, "d000000000000001");
  // The manifest on hand has version 5 and would be stale when pulled again, so the flag is what
  // lets the same version through once and carries the new credential into the links.
  EXPECT_TRUE(st.Reapply);
  EXPECT_EQ(slurp(cfg_), cfgBefore);
  // Version 5 again now applies with the device's credential, and reapply is cleared.
  EXPECT_EQ(apply(admin_.Manifest(5)), (ApplyResult{}));
  EXPECT_FALSE(state().Reapply);
  EXPECT_EQ(cfg().Servers[0].Link, vless(kDevUUID, "a.example", "PA"));
}

TEST_F(Member, ARevokedMembershipTakesANewCodeInFull) {
  joinedAt(3);
  auto revoke = admin_.Manifest(4);
  revoke.Revoked = true;
  // Third field: a revocation has an empty code, like a success, and is told apart by Revoked.
  ASSERT_EQ(apply(revoke), (ApplyResult{"", false, true}));
  // A new member of the same fleet (a new name, a new key): joined in full, revocation gone.
  Admin again = admin_;
  again.member = "ann2";
  again.memberKey = *base::RandomBytes(32);
  auto r = Join(cfg_, deps_, joinReq(again.Code()));
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto st = state();
  EXPECT_FALSE(st.Revoked);
  EXPECT_EQ(st.Member, "ann2");
  EXPECT_EQ(st.Key, again.memberKey);
  // The code holds a version 0 manifest, yet the version reached before the revocation stays as
  // the floor, so manifests up to 4 remain stale after the new join.
  EXPECT_EQ(st.AppliedVersion, 4);
  EXPECT_TRUE(fs::exists(fleetfile::SharedPolicyPath(cfg_)));
}

TEST_F(Member, LocksAreOnlyTried) {
  joinedAt(0);
  {
    std::lock_guard l(fleetstate::MemberApplyLock());
    // The calls come from a second thread while this one holds the lock. Were the lock waited for,
    // t.join() would not return, so the test also shows that both calls give up at once.
    std::thread t([&] {
      auto r = Join(cfg_, deps_, joinReq(admin_.Code()));
      EXPECT_EQ(r.Status, 409);
      EXPECT_EQ(code(r), "fleet_busy");
      EXPECT_EQ(body(r).value("error", ""), "Bob");
      EXPECT_EQ(code(Leave(cfg_, deps_)), "fleet_busy");
    });
    t.join();
  }
  // Set only now, so that the joins before it used a lock of their own. Holding it stops the join
  // with 409 and makes the apply transient, to be tried again later.
  deps_.SwitchLock = std::make_shared<std::mutex>();
  std::lock_guard l(*deps_.SwitchLock);
  auto r = Join(cfg_, deps_, joinReq(admin_.Code()));
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(code(r), "servers_switch_busy");
  EXPECT_EQ(apply(admin_.Manifest(1)), (ApplyResult{"servers_switch_busy", true, false}));
}

TEST_F(Member, LeaveRemovesTheFleetFilesAndLeavesConfigAlone) {
  joinedAt(2);
  fs::create_directories(fleetfile::Dir(cfg_) + "/outbox");
  std::ofstream(fleetfile::Dir(cfg_) + "/outbox/r1") << "x";
  std::string erased;
  // The hook fails on purpose: the leave still answers 200 and removes the files, so a status that
  // cannot be erased does not hold a member back.
  deps_.EraseStatus = [&](const base::Context&, const std::string& id) {
    erased = id;
    return base::New("not protected or the tunnel is down; the status stays on the server");
  };
  const std::string before = slurp(cfg_);
  // Read before the leave, since member.json is gone afterwards and the erased id ends with the
  // device id.
  const std::string device = state().Device;
  auto r = Leave(cfg_, deps_);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(body(r).value("admin", ""), "Bob");
  EXPECT_EQ(erased, fleet::StatusPrefix(admin_.memberKey) + device);
  EXPECT_FALSE(fs::exists(fleetfile::SharedPolicyPath(cfg_)));
  EXPECT_FALSE(fs::exists(fleetstate::MemberStatePath(cfg_)));
  EXPECT_FALSE(fs::exists(fleetfile::Dir(cfg_) + "/outbox"));
  EXPECT_EQ(slurp(cfg_), before);
  EXPECT_EQ(code(Leave(cfg_, deps_)), "fleet_not_a_member");
  // A damaged member.json still goes, with empty answer fields.
  std::ofstream(fleetstate::MemberStatePath(cfg_)) << "{not json";
  r = Leave(cfg_, deps_);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(body(r).value("fleet_id", ""), "");
  EXPECT_FALSE(fs::exists(fleetstate::MemberStatePath(cfg_)));
}

// ---- applying ----

TEST_F(Member, VersionFloorAndRevocation) {
  // Each case starts from a membership at version 7, changes the state, the manifest or both, and
  // names the result. {} means applied, a second field of true means transient, and a third means
  // revoked.
  struct Case {
    std::string name;
    std::function<void(fleetstate::MemberState&)> state;
    std::function<void(fleet::Manifest&)> manifest;
    ApplyResult want;
  } cases[] = {
      {"same version is stale", nullptr, [](fleet::Manifest& m) { m.Version = 7; }, {"fleet_manifest_stale"}},
      {"same version with reapply",
       [](fleetstate::MemberState& s) { s.Reapply = true; },
       [](fleet::Manifest& m) { m.Version = 7; },
       {}},
      {"this device revoked, not newer",
       nullptr,
       [](fleet::Manifest& m) {
         m.Version = 7;
         m.RevokedDevices = {"d0d0d0d0d0d0d0d0"};
       },
       {"fleet_manifest_stale"}},
      {"this device revoked, newer",
       nullptr,
       [](fleet::Manifest& m) {
         m.Version = 8;
         m.RevokedDevices = {"d0d0d0d0d0d0d0d0"};
       },
       {"", false, true}},
      {"another device revoked",
       nullptr,
       [](fleet::Manifest& m) {
         m.Version = 8;
         m.RevokedDevices = {"e0e0e0e0e0e0e0e0"};
       },
       {}},
      {"a revoked state refuses even newer ones",
       [](fleetstate::MemberState& s) { s.Revoked = true; },
       [](fleet::Manifest& m) { m.Version = 9; },
       {"fleet_not_a_member"}},
      {"another member's manifest",
       nullptr,
       [](fleet::Manifest& m) {
         m.Version = 8;
         m.Member = "bea";
       },
       {"fleet_manifest_untrusted"}},
      {"another fleet's manifest",
       nullptr,
       [](fleet::Manifest& m) {
         m.Version = 8;
         m.FleetID = "ffffffffffffffffffffffffffffffff";
       },
       {"fleet_manifest_untrusted"}},
      {"an unusable server",
       nullptr,
       [](fleet::Manifest& m) {
         m.Version = 8;
         m.Servers[2].Name = "bad name!";
       },
       {"fleet_manifest_unusable"}},
      {"core does not take the reload",
       nullptr,
       [](fleet::Manifest& m) { m.Version = 8; },
       {"fleet_core_unreachable", true}},
  };
  for (const auto& c : cases) {
    // Gives each case a fresh directory within one test. The reload answer is cleared before
    // joinedAt, because with a failing reload the apply of version 7 in it could not succeed.
    SetUp();
    reloadAnswer_ = {};
    joinedAt(7);
    auto st = state();
    // A fixed device id, so that the cases can name this device, or another one, in
    // RevokedDevices.
    st.Device = "d0d0d0d0d0d0d0d0";
    if (c.state) c.state(st);
    saveState(st);
    // Taken after saveState, so the comparison below covers just what the apply did.
    const std::string cfgBefore = slurp(cfg_), stateBefore = slurp(fleetstate::MemberStatePath(cfg_));
    reloadAnswer_ = c.want.Code == "fleet_core_unreachable" ? base::New("no core") : base::Error{};
    auto m = admin_.Manifest(0);
    c.manifest(m);
    EXPECT_EQ(apply(m), c.want) << c.name;
    // rfind with position 0 tests for a prefix. A refused manifest must leave both files
    // untouched; the unreachable Core is not in this group.
    if (c.want.Code.rfind("fleet_manifest_", 0) == 0 || c.want.Code == "fleet_not_a_member") {
      EXPECT_EQ(slurp(cfg_), cfgBefore) << c.name;
      EXPECT_EQ(slurp(fleetstate::MemberStatePath(cfg_)), stateBefore) << c.name;
    }
    // A revocation is recorded in member.json and removes the shared rules, but leaves config.yaml
    // as it is, servers included.
    if (c.want.Revoked) {
      EXPECT_TRUE(state().Revoked) << c.name;
      EXPECT_FALSE(fs::exists(fleetfile::SharedPolicyPath(cfg_))) << c.name;
      EXPECT_EQ(slurp(cfg_), cfgBefore) << c.name;
    }
    if (c.name == "same version with reapply") EXPECT_FALSE(state().Reapply);
    TearDown();
  }
}

TEST_F(Member, ServersRulesAndTheCurrentServer) {
  joinedAt(1);
  // A new rule; gamma dropped, beta renamed by the administrator.
  auto m = admin_.Manifest(2);
  m.Rules.Direct = {"intranet.example"};
  m.Servers[1].Name = "beta2";
  m.Servers.pop_back();
  ASSERT_EQ(apply(m), (ApplyResult{}));
  auto c = cfg();
  std::vector<std::string> names;
  for (const auto& s : c.Servers) names.push_back(s.Name);
  // gamma is gone and beta is renamed in its place, so the entry was found by its fleet id and not
  // by its name. home is not a fleet server and stays.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "home", "beta2"}));
  EXPECT_EQ(base::ParseJson(slurp(fleetfile::SharedPolicyPath(cfg_)))->value("direct", base::Json()),
            base::Json::array({"intranet.example"}));
  EXPECT_TRUE(sw_.links.empty());
  // The current server dropped: it stays, and stays current.
  m = admin_.Manifest(3);
  // Built anew from the administrator's list, so this manifest has beta under its first name and
  // gamma again, and lacks only alpha, the server in use.
  m.Servers.erase(m.Servers.begin());
  ASSERT_EQ(apply(m), (ApplyResult{}));
  c = cfg();
  EXPECT_EQ(c.Current, "alpha");
  EXPECT_EQ(c.Servers[0].Link, vless(kAnnUUID, "a.example", "PA"));
  EXPECT_TRUE(state().CurrentRemoved);
  // One for the join and one for each of the versions 1, 2 and 3.
  EXPECT_EQ(reloads_, 4);
}

TEST_F(Member, TheSwitchAndItsModes) {
  // The current server's address moves: a switch, decided by the running digest when the
  // Core tells one.
  joinedAt(1);
  auto moved = admin_.Manifest(2);
  moved.Servers[0].Link = bare("a2.example", "PA");
  std::string running = config::TransportDigest(vless(kAnnUUID, "a.example", "PA"), "");
  // The hook reads `running` by reference, so assigning a new digest below changes what the Core
  // is said to run.
  deps_.Running = [&](const base::Context&) { return std::make_pair(running, true); };
  ASSERT_EQ(apply(moved), (ApplyResult{}));
  EXPECT_EQ(sw_.links, std::vector<std::string>{vless(kAnnUUID, "a2.example", "PA")});
  // The Core already runs the new link: nothing to switch.
  sw_.links.clear();
  running = config::TransportDigest(vless(kAnnUUID, "a2.example", "PA"), "");
  auto rules = admin_.Manifest(3);
  rules.Servers[0].Link = bare("a2.example", "PA");
  ASSERT_EQ(apply(rules), (ApplyResult{}));
  EXPECT_TRUE(sw_.links.empty());

  // A failed switch while the server works: reverted, skipped, final; the same version stale,
  // the next applied.
  auto move3 = admin_.Manifest(4);
  move3.Servers[0].Link = bare("a3.example", "PA");
  sw_.answer = base::Wrap(serverswitch::ErrRolledBack, "switch");
  // Not transient: the failure is final for version 4, and the link goes back to a2.example, which
  // the Core still runs.
  ASSERT_EQ(apply(move3), (ApplyResult{"rolled_back"}));
  EXPECT_EQ(cfg().Servers[0].Link, vless(kAnnUUID, "a2.example", "PA"));
  auto st = state();
  EXPECT_EQ(st.SkippedVersion, 4);
  EXPECT_FALSE(st.SkippedMoveDigest.empty());
  // The digest is taken with issued_at 0. That is why the reissued copy below, 100 seconds
  // younger, is still recognised as the move that was skipped.
  EXPECT_EQ(st.SkippedMoveManifest, AddressMoveManifestDigest(move3));
  EXPECT_EQ(apply(move3), (ApplyResult{"fleet_manifest_stale"}));
  // The same version again once that server is down: retried, in down mode.
  bool down = false;
  deps_.RetryMoveDown = [&](const base::Context&, const CurrentPair&) { return down; };
  sw_.answer = {};
  sw_.links.clear();
  // The hook is set but says the server is not down, so the skipped version stays stale and no
  // switch is tried.
  EXPECT_EQ(apply(move3), (ApplyResult{"fleet_manifest_stale"}));
  EXPECT_TRUE(sw_.links.empty());
  down = true;
  auto again = move3;
  again.IssuedAt += 100;  // reissued: same content, same move digest
  ASSERT_EQ(apply(again), (ApplyResult{}));
  EXPECT_EQ(sw_.links, std::vector<std::string>{vless(kAnnUUID, "a3.example", "PA")});
  st = state();
  // The retry turns the skipped version into the applied one and clears both records of the
  // skipped move.
  EXPECT_EQ(st.AppliedVersion, 4);
  EXPECT_TRUE(st.SkippedMoveDigest.empty());
  EXPECT_TRUE(st.SkippedMoveManifest.empty());

  // Down mode that fails: transient, the version not advanced, the new link kept.
  deps_.CurrentDown = [] { return true; };
  deps_.Running = nullptr;
  sw_.answer = base::Wrap(serverswitch::ErrArmFailed, "switch");
  auto move5 = admin_.Manifest(5);
  move5.Servers[0].Link = bare("a5.example", "PA");
  // With the current server down there is no working link to go back to, so a5.example stays in
  // config.yaml. The version remains 4, which lets version 5 be tried again.
  ASSERT_EQ(apply(move5), (ApplyResult{"arm_failed", true}));
  EXPECT_EQ(state().AppliedVersion, 4);
  EXPECT_EQ(cfg().Servers[0].Link, vless(kAnnUUID, "a5.example", "PA"));
}

TEST_F(Member, TheGlobalMode) {
  joinedAt(1);
  std::vector<std::string> answers = {"next_start"};
  int restarts = 0;
  deps_.Restart = [&](const base::Context&) -> base::Result<std::string> {
    // Gives the answers in order and repeats the last one when they run out. The list is held by
    // reference, so a test can replace it and set the counter to 0.
    return answers[std::min<size_t>(restarts++, answers.size() - 1)];
  };
  auto g = admin_.Manifest(2);
  g.Rules.Global = true;
  // "next_start" counts as done: the change is saved and the version moves on, though no restart
  // has happened yet.
  ASSERT_EQ(apply(g), (ApplyResult{}));
  EXPECT_TRUE(cfg().Global);
  EXPECT_EQ(state().AppliedGlobal, std::optional<bool>(true));
  // A busy Manager defers: transient, asked again with the next try.
  answers = {"deferred", "now"};
  restarts = 0;
  // Manifest leaves Global false, so this one turns the mode off again and calls for another
  // restart.
  auto off = admin_.Manifest(3);
  ASSERT_EQ(apply(off), (ApplyResult{"settings_restart_deferred", true}));
  // The version must not advance while the restart is deferred; otherwise the second try with the
  // same manifest would be stale and the restart would not be asked for again.
  EXPECT_EQ(state().AppliedVersion, 2);
  ASSERT_EQ(apply(off), (ApplyResult{}));
  EXPECT_EQ(restarts, 2);
  EXPECT_FALSE(cfg().Global);
  // A failed restart completes and says so.
  deps_.Restart = [](const base::Context&) -> base::Result<std::string> {
    return base::New("restart failed");
  };
  g.Version = 4;
  // Unlike a deferred restart this is final: the code is reported, Transient stays false and the
  // version advances to 4.
  ASSERT_EQ(apply(g), (ApplyResult{"settings_restart_failed"}));
  EXPECT_EQ(state().AppliedVersion, 4);
}

// ---- the puller ----

class Pull : public Member {
 protected:
  // gtest calls this in place of Member's SetUp, so the base has to be called by hand, and first,
  // because cfg_ and deps_ are filled there. The puller gets a copy of deps_; a hook replaced in
  // deps_ later would not reach it.
  void SetUp() override {
    Member::SetUp();
    p_.ConfigPath = cfg_;
    p_.Now = [this] { return now_; };
    p_.Protected = [this] { return protected_; };
    p_.Apply = deps_;
    p_.Fetch = [this](const base::Context&, const std::string& id) -> base::Result<std::string> {
      ++fetches_;
      // The store is asked by an id derived from the member's key; a wrong id fails the test at
      // the fetch itself.
      EXPECT_EQ(id, fleet::BlobID(admin_.memberKey));
      if (fetchError_) return fetchError_;
      return admin_.Seal(admin_.Manifest(version_));
    };
    p_.Status = [this](const base::Context&) { ++statuses_; };
  }
  // Sets the clock to d after t0_ and runs one tick. The times are counted from the start, not
  // from the previous call, and the clock stands still in between.
  void at(base::Duration d) {
    now_ = t0_ + d;
    p_.SafeStep(base::Context::Background());
  }

  Puller p_;
  // Far from the zero time that the puller's own time fields start with, so an unset time cannot
  // pass for a current one.
  base::Time t0_ = base::Time{} + std::chrono::hours(500000);
  base::Time now_ = t0_;
  bool protected_ = true;
  int fetches_ = 0, statuses_ = 0;
  int64_t version_ = 1;
  base::Error fetchError_;
};

TEST_F(Pull, ScheduleAndBackOff) {
  joinedAt(0);
  p_.Start();
  at(59s);
  EXPECT_EQ(fetches_, 0);
  at(60s);
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(state().AppliedVersion, 1);
  EXPECT_EQ(statuses_, 1);
  at(60s + 899s);
  EXPECT_EQ(fetches_, 1);
  at(60s + 900s);
  EXPECT_EQ(fetches_, 2);
  // Failures back off 60, 120, ... 3600 s; a settled pull returns to 900 s.
  fetchError_ = base::New("store down");
  // 60 + 900 + 900: the next regular pull, which is the first to fail.
  base::Duration t = 1860s;
  at(t);
  EXPECT_EQ(fetches_, 3);
  for (int i = 1; i <= 7; ++i) {
    // The waits are 60, 120, 240, 480, 960, 1920 and 3600 s; the seventh would be 60 * 64 = 3840
    // and is capped. The tick one second early shows that each wait is kept in full.
    base::Duration wait = std::min<base::Duration>(60s * (1 << (i - 1)), 3600s);
    t += wait;
    at(t - 1s);
    EXPECT_EQ(fetches_, 2 + i) << i;
    at(t);
    EXPECT_EQ(fetches_, 3 + i) << i;
  }
  EXPECT_EQ(p_.Next(), now_ + 3600s);
  EXPECT_EQ(statuses_, 2);  // none after a failed fetch
  // An empty store is a settled answer and no failure: a status is written, the failure count
  // returns to 0 and the next pull is 900 s away.
  fetchError_ = fleetblob::ErrNoManifest;
  at(t + 3600s);
  EXPECT_EQ(statuses_, 3);
  EXPECT_EQ(p_.Next(), now_ + 900s);
  EXPECT_EQ(p_.Failures(), 0);
}

TEST_F(Pull, ProtectionAndPullNow) {
  joinedAt(0);
  p_.Start();
  at(120s);
  EXPECT_EQ(fetches_, 1);
  protected_ = false;
  at(200s);
  p_.TakePullNow();  // a pull-now while protection is off pulls nothing
  at(201s);
  EXPECT_EQ(fetches_, 1);
  protected_ = true;
  // The regular pull would be due at 120 + 900 = 1020 s, so this fetch can only come from
  // protection being back on.
  at(300s);  // back on: at once
  EXPECT_EQ(fetches_, 2);
  // The worker answers pull-now through its queue, and says when it is not running.
  Puller idle;
  EXPECT_TRUE(base::Is(idle.PullNow(base::Context::Background()), ErrWorkerNotRunning));
  // With an hour between ticks the loop's own schedule stays out of the way of the request below.
  p_.Poll = 1h;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread worker([&] { p_.Run(ctx); });
  version_ = 2;
  base::Error e;
  // The thread may not have reached Run yet, and until then PullNow says that no worker is
  // running. The loop retries for up to 200 * 10 ms = 2 s and stops at any other answer.
  for (int i = 0; i < 200 && base::Is(e = p_.PullNow(base::Context::Background()), ErrWorkerNotRunning); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(e);
  EXPECT_EQ(state().AppliedVersion, 2);
  // Run ends with its context, and the thread has to be joined before it goes out of scope, or the
  // program would be terminated.
  cancel({});
  worker.join();
}

TEST_F(Pull, APullNowWaitsForTheStepUnderWayAndItsCallerMayGiveUp) {
  joinedAt(0);
  std::mutex gate;
  // Locked before the worker starts, so the first fetch is certain to block and the step stays
  // open as long as the test needs it.
  std::unique_lock hold(gate);
  std::atomic<int> inFetch{0};
  p_.Fetch = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++inFetch;
    std::lock_guard wait(gate);  // the step stays under way until the test lets it go
    return admin_.Seal(admin_.Manifest(1));
  };
  p_.Poll = 1h;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread worker([&] { p_.Run(ctx); });
  // Keeps asking until the worker takes the request, then waits in PullNow for the blocked step.
  // It must end without an error once the gate opens.
  std::thread first([&] {
    base::Error e;
    while (base::Is(e = p_.PullNow(base::Context::Background()), ErrWorkerNotRunning))
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(e);
  });
  while (inFetch == 0) std::this_thread::sleep_for(5ms);
  // A second caller waits behind the running step, and its deadline ends the wait.
  auto [short_, cancelShort] = base::WithTimeout(base::Context::Background(), 200ms);
  // The caller gets its own deadline error after 200 ms while the step is still blocked, so giving
  // up does not depend on the worker.
  EXPECT_TRUE(base::Is(p_.PullNow(short_), base::ErrDeadlineExceeded));
  cancelShort({});
  hold.unlock();
  first.join();
  EXPECT_EQ(state().AppliedVersion, 1);
  cancel({});
  worker.join();
  // Once Run has returned, PullNow answers at once that no worker is running instead of waiting
  // for one.
  EXPECT_TRUE(base::Is(p_.PullNow(base::Context::Background()), ErrWorkerNotRunning));
}

TEST_F(Pull, RejectionsAreRecordedAndNothingIsDoneForARevokedMember) {
  joinedAt(0);
  p_.Start();
  // The copy keeps the fleet and the member key, so the blob opens and only the signature is
  // wrong.
  Admin other = admin_;
  other.signPriv = *base::Ed25519GenerateKey();
  p_.Fetch = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++fetches_;
    return other.Seal(other.Manifest(1));
  };
  at(60s);
  EXPECT_EQ(state().LastRejected, "fleet_manifest_untrusted");
  p_.Fetch = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++fetches_;
    return admin_.Seal(admin_.Manifest(1));
  };
  at(60s + 900s);
  // A manifest that is accepted clears the rejection recorded by the earlier pull.
  EXPECT_EQ(state().LastRejected, "");
  EXPECT_EQ(state().AppliedVersion, 1);
  p_.Fetch = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++fetches_;
    auto m = admin_.Manifest(2);
    m.Revoked = true;
    return admin_.Seal(m);
  };
  at(60s + 1800s);
  EXPECT_TRUE(state().Revoked);
  // Another 900 s pass after the revocation without a fetch, so a revoked member no longer asks
  // the store.
  int before = fetches_;
  at(60s + 2700s);
  EXPECT_EQ(fetches_, before);
}

TEST_F(Pull, TheRelayWhileTheCurrentServerIsDown) {
  joinedAt(0);
  p_.Start();
  guardianapi::TunnelDown down{base::FormatRFC3339(t0_), "alpha", "server_unreachable", ""};
  std::optional<guardianapi::TunnelDown> outage = down;
  // Reads `outage` by reference; the later changes to its start and its cause reach the puller
  // with the next tick.
  p_.TunnelDown = [&] { return outage; };
  std::vector<std::string> asked;
  // What each server's store holds: beta has version 1, gamma the newer 2. alpha is the server
  // that is down and is not expected to be asked.
  std::map<std::string, int64_t> versions = {{"b.example", 1}, {"c.example", 2}};
  p_.BlobVia = [&](const base::Context&,
                   const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
    std::string host = setup::FindLinkHost(r.Link).value_or("");
    asked.push_back(host);
    EXPECT_EQ(r.ID, fleet::BlobID(admin_.memberKey));
    coreapi::BlobViaResponse resp;
    resp.Status = 200;
    resp.Body = admin_.Seal(admin_.Manifest(versions[host]));
    return resp;
  };
  at(59s);
  EXPECT_TRUE(asked.empty());
  // Beta gives version 1 (applied): the relay ends there.
  at(60s);
  EXPECT_EQ(asked, (std::vector<std::string>{"b.example"}));
  // While the current server is down the relay takes the place of the direct fetch.
  EXPECT_EQ(fetches_, 0);
  // Beta is asked again only 180 s later; gamma's is newer... but beta is first and now stale.
  asked.clear();
  // beta was asked 60 s ago and is still within its 180 s, so the relay goes straight to gamma and
  // finds version 2.
  at(120s);
  EXPECT_EQ(asked, (std::vector<std::string>{"c.example"}));
  EXPECT_EQ(state().AppliedVersion, 2);
  asked.clear();
  // beta was asked 140 s ago and gamma 80 s ago, so neither is due.
  at(200s);
  EXPECT_TRUE(asked.empty());
  at(240s);  // beta's 180 s are over; stale there, then gamma's too
  // beta is due and returns version 1, which is stale now. gamma was last asked at 120 s, so only
  // 120 s have passed and it is left out.
  EXPECT_EQ(asked, (std::vector<std::string>{"b.example"}));
  // A new outage may ask every server again at once; a local-network cause never.
  asked.clear();
  // A different start time marks a new outage and drops the waiting times. beta, asked 30 s ago,
  // is asked again, and as its version is stale the relay goes on to gamma.
  outage->Since = base::FormatRFC3339(t0_ + 200s);
  at(270s);
  EXPECT_EQ(asked, (std::vector<std::string>{"b.example", "c.example"}));
  asked.clear();
  // The start time changes here as well, which alone would let every server be asked again; the
  // cause is what keeps the relay silent.
  outage->Cause = "network_down";
  outage->Since = base::FormatRFC3339(t0_);
  at(2000s);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(fetches_, 0);
}

}  // namespace
}  // namespace qv::fleetmember
