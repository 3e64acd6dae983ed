#include "guardian/fleetadmin/fleetadmin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "model/qvlink/qvlink.h"

#include "base/json.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/localapi.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::fleetadmin {
namespace {

namespace fs = std::filesystem;
using guardianapi::FleetResponse;
using localapi::PeerCredentials;

// The second field says whether the caller was identified: the table test sends uid 0 with false
// there and expects 403.
const PeerCredentials kOwner{localapi::kOwnerUID, true, 0};
const PeerCredentials kRoot{localapi::kRootUID, true, 0};
const PeerCredentials kOther{localapi::kOtherUID, true, 0};

// The order and ending count. "home" is current, so it becomes the manifests' default and takes
// the direct pushes. "tro" is there to be refused as a fleet server. The rules block must stay
// last, because one test appends a further rule item to the end of the file.
constexpr const char* kConfig =
    "servers:\n"
    "  - name: home\n"
    "    link: "
    "vless://11111111-1111-4111-8111-111111111111@home.example:443?security=reality&pbk=K&sid=1&sni=s\n"
    "  - name: far\n"
    "    link: "
    "vless://22222222-2222-4222-8222-222222222222@far.example:443?security=reality&pbk=F&sid=2&sni=s\n"
    "  - name: tro\n"
    "    link: trojan://pw@tro.example:443\n"
    "current: home\n"
    "rules:\n"
    "  - direct: [a.example]\n"
    "    proxy: [b.example]\n";

// One directory per process and test name, so tests running side by side do not share an
// admin.json.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fleetadmin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run under the same pid would otherwise bring its fleet into
    // this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = (dir_ / "config.yaml").string();
    std::ofstream(cfg_) << kConfig;
    opt_.OwnerUID = localapi::kOwnerUID;
    opt_.ConfigPath = cfg_;
    // The dependencies are built anew for each request, so a test may set issue_ at any time.
    // While issue_ is empty, Issue stays empty too and the "issue" action answers 501.
    opt_.Fleet = [this](localapi::Request& r) {
      HandlerDeps d;
      d.OwnerUID = localapi::kOwnerUID;
      d.ConfigPath = cfg_;
      if (issue_) d.Issue = issue_;
      return ServeFleet(r, d);
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  localapi::LocalAPI& API() {
    // Built at the first request, so opt_ has to be complete before that.
    if (!api_) api_ = std::make_unique<localapi::LocalAPI>(localapi::Controllers{&m_}, opt_);
    return *api_;
  }
  // Goes through Serve and not straight to ServeFleet, so the caller and method checks are
  // exercised too. ParseTarget works on Target, which must be set before it.
  localapi::Response Raw(const std::string& body, PeerCredentials peer = kOwner,
                         const std::string& method = "POST") {
    localapi::Request r;
    r.Method = method;
    r.Target = "/v1/fleet";
    r.Body = body;
    r.Peer = peer;
    localapi::ParseTarget(r);
    return API().Serve(r);
  }
  localapi::Response Do(const guardianapi::FleetRequest& req) { return Raw(guardianapi::Marshal(req)); }
  // Uses EXPECT, since an ASSERT macro cannot stand in a function that returns a value. After a
  // failure the test goes on with whatever could be decoded, or an empty response.
  FleetResponse OK(const guardianapi::FleetRequest& req) {
    auto r = Do(req);
    EXPECT_EQ(r.Status, 200) << req.Action << ": " << r.Body;
    auto v = guardianapi::UnmarshalValue<FleetResponse>(r.Body);
    return v.ok() ? *v : FleetResponse{};
  }
  // Empty both for a body that is not JSON and for one without a code, so comparing with "" means
  // that the answer carries no code.
  static std::string CodeOf(const localapi::Response& r) {
    auto j = base::ParseJson(r.Body);
    return j.ok() && j->contains("code") ? (*j)["code"].get<std::string>() : "";
  }
  // The raw bytes, for checking that a refused or repeated request left the file's content as it
  // was. A missing file reads as empty.
  std::string AdminFile() {
    std::ifstream f(fleetstate::AdminStatePath(cfg_));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Reads the file again on each call and so sees what the last request wrote. The result is not
  // checked, so the file must be loadable at that point.
  fleetstate::AdminState Admin() {
    return fleetstate::LoadAdminState(fleetstate::AdminStatePath(cfg_))->State;
  }
  static guardianapi::FleetRequest Req(std::string action, std::string name = "", std::string server = "",
                                       std::string device = "") {
    guardianapi::FleetRequest r;
    r.Action = std::move(action);
    r.Name = std::move(name);
    r.ServerID = std::move(server);
    r.Device = std::move(device);
    return r;
  }
  // A fleet with the two VLESS servers and one member ready on both.
  std::pair<std::string, std::string> FleetWithAlice() {
    // The order is required: server_add is refused before init, and member_ready needs the server
    // ids that server_add returns. Alice ends up as the first member, which the tests rely on when
    // they read Members[0].
    auto init = Req("init");
    init.Admin = "Ann";
    OK(init);
    auto add = Req("server_add", "home");
    add.SSH = "root@home";
    std::string home = OK(add).ServerID;
    add.Name = "far";
    std::string far = OK(add).ServerID;
    OK(Req("member_add", "alice"));
    OK(Req("member_ready", "alice", home));
    OK(Req("member_ready", "alice", far));
    return {home, far};
  }

  // Fills the controller slot that LocalAPI is built with; the fleet tests need nothing from it.
  struct NoController : localapi::Controller {
    base::Error Up(const base::Context&) override { return {}; }
    base::Error Down(const base::Context&, const localapi::DownOptions&) override { return {}; }
    guardianapi::Status Status() override { return {}; }
  } m_;
  fs::path dir_;
  std::string cfg_;
  localapi::LocalAPIOptions opt_;
  std::function<base::Result<std::vector<PushOutcome>>(const base::Context&)> issue_;
  // Declared last and therefore destroyed first, because it is given a pointer to m_ and a handler
  // that reads cfg_ and issue_.
  std::unique_ptr<localapi::LocalAPI> api_;
};

// The rows also fix the order of the checks: a caller with another uid gets 403 even for an
// unknown action, so it learns nothing about which actions exist.
TEST_F(Fleet, CallersMethodsAndBodies) {
  struct Case {
    std::string name, method, body;
    PeerCredentials peer;
    int status;
    std::string code, text;
  };
  // The value itself runs past 1 MiB here, so it is cut before it is complete and must be refused.
  std::string big = "{\"action\":\"status\",\"name\":\"" + std::string(1 << 20, 'x') + "\"}";
  // The object takes 19 bytes, so "junk" starts 19 bytes past the 1 MiB mark. The value is
  // complete within the limit, and what lies beyond it must not spoil the request.
  std::string trailing = "{\"action\":\"status\"}" + std::string(1 << 20, ' ') + "junk";
  std::vector<Case> cases = {
      {"other uid, unknown action", "POST", "{\"action\":\"nope\"}", kOther, 403, "", "owner or root"},
      {"unidentified", "POST", "{\"action\":\"status\"}", PeerCredentials{0, false, 0}, 403, "",
       "owner or root"},
      {"owner GET", "GET", "", kOwner, 405, "", "method not allowed"},
      {"capitals", "POST", "{\"action\":\"STATUS\"}", kOwner, 400, "fleet_unknown_action", ""},
      {"past 1 MiB", "POST", big, kOwner, 400, "fleet_bad_request", ""},
      {"value within 1 MiB, junk after", "POST", trailing, kRoot, 200, "", "\"initialized\":false"},
      {"wrong type", "POST", "{\"action\":\"status\",\"refresh\":\"yes\"}", kOwner, 400, "fleet_bad_request",
       ""},
      {"not JSON", "POST", "action=status", kOwner, 400, "fleet_bad_request", ""},
      {"no issue function", "POST", "{\"action\":\"issue\"}", kOwner, 501, "fleet_action_unavailable", ""},
      {"no reports book", "POST", "{\"action\":\"reports\"}", kOwner, 501, "fleet_action_unavailable", ""},
      {"neither admin nor member", "POST", "{\"action\":\"status\"}", kOwner, 200, "",
       "{\"initialized\":false}"},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.body, c.peer, c.method);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    // An empty text is found at position 0, so rows that leave it out pass this check whatever the
    // body says.
    EXPECT_NE(r.Body.find(c.text), std::string::npos) << c.name << ": " << r.Body;
  }
  // Asking for the status of a fleet that does not exist must not create one.
  EXPECT_FALSE(fs::exists(fleetstate::AdminStatePath(cfg_)));
}

TEST_F(Fleet, InitBackupAndRestore) {
  // Seven characters are too few, and that is reported although there is no fleet yet: the
  // passphrase is checked before the admin state. The longer passphrase then gets as far as the
  // missing fleet.
  auto weak = Req("backup");
  weak.Passphrase = "1234567";
  EXPECT_EQ(CodeOf(Do(weak)), "fleet_weak_passphrase");
  auto backup = Req("backup");
  backup.Passphrase = "correct horse";
  EXPECT_EQ(CodeOf(Do(backup)), "fleet_not_initialized");

  auto init = Req("init");
  init.Admin = "\x01";
  EXPECT_EQ(CodeOf(Do(init)), "fleet_invalid");
  // The blanks around the name are trimmed before it is stored, while the control character above
  // is refused.
  init.Admin = " Ann ";
  FleetResponse v = OK(init);
  EXPECT_EQ(v.Admin, "Ann");
  EXPECT_EQ(v.PublicKey.size(), 32u);
  std::string first = AdminFile();
  EXPECT_EQ(CodeOf(Do(init)), "fleet_already_initialized");
  EXPECT_EQ(AdminFile(), first);

  FleetResponse b = OK(backup);
  ASSERT_FALSE(b.Blob.empty());
  EXPECT_EQ(b.Blob.substr(0, 5), "qvfb1");

  auto restore = Req("restore");
  // The three refusals follow the order of the checks: the form of the blob, then the passphrase,
  // then the fleet already in place. Only a backup that opens gets as far as the last one.
  restore.Blob = "not a backup at all, not at all";
  restore.Passphrase = "correct horse";
  EXPECT_EQ(CodeOf(Do(restore)), "fleet_not_a_backup");
  restore.Blob = b.Blob;
  restore.Passphrase = "wrong horse!";
  EXPECT_EQ(CodeOf(Do(restore)), "fleet_wrong_passphrase");
  restore.Passphrase = "correct horse";
  EXPECT_EQ(CodeOf(Do(restore)), "fleet_already_initialized");
  // Another fleet in place, then forced back.
  fs::remove(fleetstate::AdminStatePath(cfg_));
  // This creates a second fleet with an id of its own, so getting the first FleetID back shows
  // that the forced restore replaced it.
  OK(init);
  restore.Force = true;
  EXPECT_EQ(OK(restore).FleetID, v.FleetID);
  EXPECT_EQ(Admin().SignPriv, fleetstate::LoadAdminState(fleetstate::AdminStatePath(cfg_))->State.SignPriv);
  // A damaged admin.json is replaced by a forced restore.
  std::ofstream(fleetstate::AdminStatePath(cfg_)) << "{broken";
  // Without force a file that cannot be read is an error and not an empty place to restore into,
  // so a damaged key file is not overwritten unasked.
  restore.Force = false;
  EXPECT_EQ(CodeOf(Do(restore)), "fleet_failed");
  restore.Force = true;
  EXPECT_EQ(OK(restore).FleetID, v.FleetID);
  // The view never carries a key or credential.
  std::string body = Do(Req("status")).Body;
  EXPECT_EQ(body.find("sign_priv"), std::string::npos);
  EXPECT_EQ(body.find("uuid"), std::string::npos);
}

TEST_F(Fleet, ServersAndMembers) {
  auto add = Req("server_add", "home");
  // ssh would take a target with a leading dash as an option, and this one names a command to run.
  // It is refused before the handler even looks for a fleet.
  add.SSH = "-oProxyCommand=x";
  EXPECT_EQ(CodeOf(Do(add)), "fleet_invalid");
  add.SSH = "root@home";
  EXPECT_EQ(CodeOf(Do(add)), "fleet_not_initialized");
  auto init = Req("init");
  init.Admin = "Ann";
  OK(init);
  std::string before = AdminFile();
  add.Name = "tro";
  auto r = Do(add);
  EXPECT_EQ(CodeOf(r), "fleet_invalid");
  EXPECT_NE(r.Body.find("VLESS-REALITY"), std::string::npos);
  add.Name = "nowhere";
  EXPECT_EQ(CodeOf(Do(add)), "fleet_invalid");
  EXPECT_EQ(AdminFile(), before);
  add.Name = "home";
  std::string home = OK(add).ServerID;
  EXPECT_EQ(home.size(), 16u);
  // Adding the same server again answers with the id it already has, so a repeated setup does not
  // create a second entry.
  EXPECT_EQ(OK(add).ServerID, home);

  // Names are trimmed, then matched without regard to case: "ALICE" finds "Alice", keeps the first
  // spelling and returns the same UUID. There is no code yet, because she is not ready on a
  // server.
  FleetResponse a = OK(Req("member_add", "Alice "));
  ASSERT_EQ(a.Creds.size(), 1u);
  EXPECT_TRUE(a.Code.empty());
  FleetResponse again = OK(Req("member_add", "ALICE"));
  EXPECT_EQ(again.Creds[0].UUID, a.Creds[0].UUID);
  ASSERT_EQ(again.Members.size(), 1u);
  EXPECT_EQ(again.Members[0].Name, "Alice");

  EXPECT_EQ(CodeOf(Do(Req("member_ready", "bob", home))), "fleet_member_unknown");
  EXPECT_EQ(CodeOf(Do(Req("member_ready", "alice", "0000000000000000"))), "fleet_server_unknown");
  OK(Req("member_ready", "alice", home));
  std::string saved = AdminFile();
  OK(Req("member_ready", "alice", home));
  EXPECT_EQ(AdminFile(), saved);
  // No issue function is set in this test, so the handler leaves a mark that an issue is owed.
  EXPECT_TRUE(LoadPushStateAt(PushStatePath(cfg_)).Dirty);

  FleetResponse coded = OK(Req("member_add", "alice"));
  ASSERT_FALSE(coded.Code.empty());
  auto e = qvlink::DecodeEnrollment(coded.Code);
  ASSERT_TRUE(e.ok());
  // The code carries all that is needed to open its manifest: the public signing key, the sealed
  // blob and the member's key.
  auto m = fleet::Open(e->SignPub, e->Manifest, e->MemberKey);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, 0);
  ASSERT_EQ(m->Servers.size(), 1u);
  // The config's link holds the administrator's own UUID, 11111111-..., which must be replaced by
  // the member's credential before the link is handed out.
  EXPECT_EQ(m->Servers[0].Link.find("11111111"), std::string::npos);
  EXPECT_TRUE(m->Rules.Direct.empty());

  // A server added later lists the ready member's credential.
  add.Name = "far";
  FleetResponse far = OK(add);
  ASSERT_EQ(far.Creds.size(), 1u);
  EXPECT_EQ(far.Creds[0].Member, "Alice");

  // Removal takes two steps. Without a server, member_rm revokes the member and returns the
  // credentials still to be taken off servers; with a server, it records that this was done there.
  // The second step is refused until the first has happened.
  EXPECT_EQ(CodeOf(Do(Req("member_rm", "alice", home))), "fleet_member_not_revoked");
  FleetResponse rm = OK(Req("member_rm", "alice"));
  EXPECT_EQ(rm.Creds.size(), 1u);
  EXPECT_TRUE(rm.Members[0].Revoked);
  EXPECT_EQ(CodeOf(Do(Req("member_add", "alice"))), "fleet_member_revoked");
  // An id that is not in the fleet is accepted here and changes nothing that matters to the check
  // below.
  OK(Req("member_rm", "alice", "ffffffffffffffff"));
  OK(Req("member_rm", "alice", home));
  EXPECT_TRUE(Admin().Members[0].Ready.empty());
}

// A whole server's credentials recorded in one request: each as member_ready or slot_ready
// would, the ones that cannot be named back with their codes, the rest recorded.
TEST_F(Fleet, CredsReadyRecordsABatchAndNamesTheRefused) {
  auto [home, far] = FleetWithAlice();
  std::string slot = OK(Req("slots_add", "alice")).Creds[0].Device;
  OK(Req("member_add", "bob"));
  OK(Req("member_add", "carol"));
  OK(Req("member_rm", "carol"));
  auto batch = Req("creds_ready", "", home);
  // Covers a name in other capitals, a device slot, an unknown member, an unknown device, a
  // revoked member, and a credential already recorded on this server. The last must add no
  // duplicate: Alice's list stays home, far.
  batch.Ready = {{"BOB", "", ""},    {"alice", slot, ""},
                 {"nobody", "", ""}, {"alice", "ffffffffffffffff", ""},
                 {"carol", "", ""},  {"alice", "", ""}};
  FleetResponse r = OK(batch);
  std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& n : r.NotReady) refused.push_back({n.Member, n.Code});
  // Refusals come back in the order of the request, so a caller can match them to its entries.
  EXPECT_EQ(refused, (std::vector<std::pair<std::string, std::string>>{{"nobody", "fleet_member_unknown"},
                                                                       {"alice", "fleet_device_unknown"},
                                                                       {"carol", "fleet_member_revoked"}}));
  auto st = Admin();
  EXPECT_EQ(st.Members[1].Ready, std::vector<std::string>{home});
  EXPECT_EQ(st.Members[0].Slots[0].Ready, std::vector<std::string>{home});
  EXPECT_EQ(st.Members[0].Ready, (std::vector<std::string>{home, far}));
  // Again: nothing new, nothing written.
  std::string saved = AdminFile();
  OK(batch);
  EXPECT_EQ(AdminFile(), saved);
  EXPECT_EQ(CodeOf(Do(Req("creds_ready", "", home))), "fleet_invalid");
  batch.ServerID = "0000000000000000";
  // An unknown server refuses the batch as a whole, since no entry could be recorded.
  EXPECT_EQ(CodeOf(Do(batch)), "fleet_server_unknown");
}

TEST_F(Fleet, DeviceSlots) {
  auto [home, far] = FleetWithAlice();
  FleetResponse s = OK(Req("slots_add", "alice"));
  ASSERT_EQ(s.Creds.size(), 5u);
  std::string saved = AdminFile();
  // The five unused slots are still there, so a second request returns them and creates none.
  EXPECT_EQ(OK(Req("slots_add", "alice")).Creds.size(), 5u);
  EXPECT_EQ(AdminFile(), saved);
  std::string first = s.Creds[0].Device, second = s.Creds[1].Device;

  auto issue = Req("device_issue", "alice");
  // A slot that is not ready on a server does not count as spare, so five fresh slots are not
  // enough.
  EXPECT_EQ(CodeOf(Do(issue)), "fleet_no_spare");
  OK(Req("slot_ready", "alice", home, second));
  OK(Req("slot_ready", "alice", far, second));
  // The earlier slot is ready on home alone and the second on both servers. The issue below must
  // pick the second, so readiness outweighs position.
  OK(Req("slot_ready", "alice", home, first));
  issue.DeviceName = "\x7f";
  EXPECT_EQ(CodeOf(Do(issue)), "fleet_invalid");
  // A blank name is allowed when a device is issued and is stored as empty; device_rename further
  // down refuses one.
  issue.DeviceName = " ";
  FleetResponse d = OK(issue);
  EXPECT_EQ(d.Device, second);
  auto e = qvlink::DecodeEnrollment(d.Code);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Device, second);
  ASSERT_TRUE(e->DeviceCred);
  // The enrollment connects with the device's own credential and not the member's, so that
  // removing the device cuts off just that device.
  EXPECT_EQ(e->DeviceCred->UUID, e->Cred.UUID);
  EXPECT_TRUE(Admin().Members[0].Slots[1].Name.empty());

  EXPECT_EQ(CodeOf(Do(Req("device_rm", "alice", home, second))), "fleet_device_not_removed");
  EXPECT_EQ(CodeOf(Do(Req("device_rm", "alice", "", "ffffffffffffffff"))), "fleet_device_unknown");
  FleetResponse rm = OK(Req("device_rm", "alice", "", second));
  ASSERT_EQ(rm.Creds.size(), 1u);
  EXPECT_EQ(rm.Creds[0].Device, second);
  EXPECT_EQ(CodeOf(Do(Req("slot_ready", "alice", home, second))), "fleet_device_removed");
  // The same removed slot with an unknown server: the server is checked first.
  EXPECT_EQ(CodeOf(Do(Req("slot_ready", "alice", "0000000000000000", second))), "fleet_server_unknown");
  auto cfg = fleetstate::ReadFleetConfig(cfg_);
  // Builds manifests from the state on disk without issuing anything; the 5s are arbitrary, as
  // this looks only at the revoked list.
  auto revoked = [&] {
    auto built = BuildManifestsAt(*cfg, 5, 5, Admin());
    return built->at("alice").RevokedDevices;
  };
  EXPECT_EQ(revoked(), std::vector<std::string>{second});
  // The device stays on the revoked list while one server may still accept it. Clearing home
  // leaves far, and clearing far drops the entry.
  OK(Req("device_rm", "alice", home, second));
  EXPECT_EQ(revoked(), std::vector<std::string>{second});
  EXPECT_TRUE(OK(Req("device_rm", "alice", far, second)).Creds.empty());
  EXPECT_TRUE(revoked().empty());

  auto rename = Req("device_rename", "alice", "", second);
  rename.DeviceName = "  ";
  EXPECT_EQ(CodeOf(Do(rename)), "fleet_invalid");
  rename.DeviceName = "Laptop";
  OK(rename);
  EXPECT_EQ(Admin().Members[0].Slots[1].Name, "Laptop");

  auto self = Req("self", "Ann");
  // No member is called Ann yet, so "self" adds her next to Alice.
  OK(self);
  EXPECT_EQ(Admin().Self, "Ann");
  EXPECT_EQ(Admin().Members.size(), 2u);
}

// ---- the issuer, against two real stores on loopback ----

class Stores : public Fleet {
 protected:
  void SetUp() override {
    // Must come first, as it wipes and recreates the directory that the stores are about to use.
    Fleet::SetUp();
    for (int i = 0; i < 2; ++i) {
      // Port 0 lets the system choose a free port. The hooks below ask Addr() at each call, so a
      // store restarted on another port is still found.
      auto s = syncstore::Server::Start({"127.0.0.1:0", (dir_ / ("store" + std::to_string(i))).string()});
      ASSERT_TRUE(s.ok());
      stores_[i] = std::move(*s);
    }
    is_.ConfigPath = cfg_;
    is_.Protected = [this] { return protected_; };
    is_.Now = [this] { return now_; };
    is_.PutCurrent = [this](const base::Context& c, const std::string& id, const std::string& body) {
      ++puts_;
      if (!stores_[0]) return base::New("connection refused");
      return fleetblob::PutBlob(c, plain_, id, body, {stores_[0]->Addr()});
    };
    // The Core's relay: each item put on the far store as the Core would.
    is_.BlobVia = [this](const base::Context& c,
                         const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
      // Counted before the busy check, so a refused request is recorded as well.
      relayed_.push_back(r.Items.size());
      if (relayBusy_) return coreapi::ErrBlobViaBusy;
      if (!stores_[1]) return base::New("dial tcp: connection refused");
      coreapi::BlobViaResponse out;
      // 207 means that each item has its own status: 204 for stored, 0 for one that could not be
      // put.
      out.Status = 207;
      for (const auto& it : r.Items) {
        base::Error e = fleetblob::PutBlob(c, plain_, it.ID, it.Body, {stores_[1]->Addr()});
        out.Items.push_back({it.ID, e ? 0 : 204, ""});
      }
      return out;
    };
    // Matches the host of "home" in the config, which makes that the running server: it is served
    // by PutCurrent, and far by the relay.
    is_.RunningState = [](const base::Context&) {
      coreapi::RuntimeState rt;
      rt.ServerHost = "home.example";
      return rt;
    };
    // TryIssue and not Issue, so that a request meeting a running push is answered as busy and
    // does not wait.
    issue_ = [this](const base::Context& c) { return is_.TryIssue(c); };
  }
  std::string Get(int store, const std::string& id) {
    auto g = fleetblob::GetBlob(base::Context::Background(), plain_, id, {stores_[store]->Addr()});
    return g.ok() ? *g : "";
  }

  std::unique_ptr<syncstore::Server> stores_[2];
  netconn::NetDialer plain_;
  Issuer is_;
  bool protected_ = true, relayBusy_ = false;
  int puts_ = 0;
  std::vector<size_t> relayed_;
  // A fixed clock makes versions predictable: the first issue takes the clock's seconds,
  // 1,800,000,000.
  base::Time now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(Stores, AnIssueReachesBothStoresAndTheMemberOpensIt) {
  auto [home, far] = FleetWithAlice();
  FleetResponse r = OK(Req("issue"));
  ASSERT_EQ(r.Pushes.size(), 2u);
  for (const auto& p : r.Pushes) {
    EXPECT_EQ(p.Pushed, 1) << p.Name;
    EXPECT_TRUE(p.Code.empty()) << p.Code;
  }
  EXPECT_EQ(r.Version, 1'800'000'000);
  auto st = Admin();
  const auto& alice = st.Members[0];
  // SignPriv holds the public key after its first 32 bytes, and that half is what a member
  // verifies with.
  std::string pub = st.SignPriv.substr(32);
  for (int i = 0; i < 2; ++i) {
    // The store knows a blob by an id derived from the member's key, so a member can find its
    // manifest without giving a name.
    auto m = fleet::Open(pub, Get(i, fleet::BlobID(alice.Key)), alice.Key);
    ASSERT_TRUE(m.ok()) << i;
    EXPECT_EQ(m->Version, st.Version);
    ASSERT_EQ(m->Servers.size(), 2u);
    EXPECT_EQ(m->Default, home);
    EXPECT_EQ(m->Rules.Direct, std::vector<std::string>{"a.example"});
    EXPECT_EQ(m->Rules.Proxy, std::vector<std::string>{"b.example"});
  }
  for (const auto& s : OK(Req("status")).Servers) EXPECT_FALSE(s.Pending) << s.Name;

  // The same second again: the version still moves on.
  EXPECT_EQ(OK(Req("issue")).Version, 1'800'000'001);

  // The far store gone: pending there with its code, the member missing.
  stores_[1].reset();
  FleetResponse down = OK(Req("issue"));
  EXPECT_EQ(down.Pushes[1].Code, "fleet_push_unreachable");
  EXPECT_EQ(down.Pushes[1].Missing, std::vector<std::string>{"alice"});
  auto status = OK(Req("status"));
  EXPECT_FALSE(status.Servers[0].Pending);
  EXPECT_TRUE(status.Servers[1].Pending);
  EXPECT_EQ(status.Servers[1].PendingCode, "fleet_push_unreachable");

  protected_ = false;
  EXPECT_EQ(CodeOf(Do(Req("issue"))), "fleet_not_protected");
  // A refused issue must not clear the mark, or the change would never go out once protection is
  // on.
  EXPECT_TRUE(LoadPushStateAt(PushStatePath(cfg_)).Dirty);
}

TEST_F(Stores, BusyRelaysSealFailuresAndRetries) {
  auto [home, far] = FleetWithAlice();
  relayBusy_ = true;
  auto out = is_.Issue(base::Context::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0].Err, "");
  EXPECT_EQ((*out)[1].Err, "fleet_push_core_busy");
  int64_t version = Admin().Version;

  // A retry pushes only to the pending server, under the same version.
  relayBusy_ = false;
  // Reset so that the zero below proves the retry left home alone, which already has this version.
  puts_ = 0;
  out = is_.RetryPending(base::Context::Background());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Server, far);
  EXPECT_EQ(puts_, 0);
  EXPECT_EQ(Admin().Version, version);
  EXPECT_TRUE(is_.RetryPending(base::Context::Background())->empty());

  // A retry whose manifests would differ from what the version carried issues anew.
  stores_[1].reset();
  ASSERT_TRUE(is_.Issue(base::Context::Background()).ok());
  version = Admin().Version;
  // Changes what the manifests would contain, so their digests no longer match those stored with
  // the version. Sending them under the old number would give two contents one version, so both
  // servers get a new one.
  std::ofstream(cfg_, std::ios::app) << "global: true\n";
  auto s = syncstore::Server::Start({"127.0.0.1:0", (dir_ / "store1").string()});
  stores_[1] = std::move(*s);
  out = is_.RetryPending(base::Context::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 2u);
  EXPECT_GT(Admin().Version, version);

  // A member key of 31 bytes: everything else goes, and the push says what failed.
  auto st = Admin();
  st.Members.push_back(st.Members[0]);
  st.Members.back().Name = "bob";
  // One byte short, so sealing fails for Bob alone. Alice's manifest must still reach both
  // servers, hence Pushed is 1 beside the error.
  st.Members.back().Key.resize(31);
  // A base::Error is true when it holds an error, so ASSERT_FALSE here means that the save worked.
  ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::AdminStatePath(cfg_), fleetstate::ToJSON(st)));
  out = is_.Issue(base::Context::Background());
  ASSERT_TRUE(out.ok());
  for (const auto& o : *out) {
    EXPECT_EQ(o.Err, "fleet_push_seal_failed");
    EXPECT_EQ(o.Pushed, 1);
  }
}

TEST_F(Stores, ARelayPushIsSplitByCountAndSize) {
  auto [home, far] = FleetWithAlice();
  auto st = Admin();
  for (int i = 0; i < 300; ++i) {
    auto m = fleetstate::NewAdminMember("m" + std::to_string(i));
    m->Ready = {home, far};
    st.Members.push_back(*m);
  }
  ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::AdminStatePath(cfg_), fleetstate::ToJSON(st)));
  auto out = is_.Issue(base::Context::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[1].Pushed, 301);
  // 300 new members and Alice make 301 blobs: a full request of 256, then the remaining 45.
  EXPECT_EQ(relayed_, (std::vector<size_t>{256, 45}));

  // Rules large enough that a few manifests fill a request.
  std::ofstream f(cfg_, std::ios::app);
  // The indentation continues the rules list at the end of the config, so this becomes a second
  // rule.
  f << "  - direct:\n";
  for (int i = 0; i < 3000; ++i) f << "      - host" << i << ".a-rather-long-domain-name-for-size.example\n";
  // Closed now so that the buffered lines are on disk before the issuer reads the file.
  f.close();
  relayed_.clear();
  // Sixty items are far below 256, so a split can come only from size: 3000 names of about 50
  // bytes make some 150 KB per manifest, or about 9 MB in all against 4 MiB.
  std::vector<fleetstate::AdminMember> few(st.Members.begin(), st.Members.begin() + 60);
  st.Members = few;
  ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::AdminStatePath(cfg_), fleetstate::ToJSON(st)));
  out = is_.Issue(base::Context::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[1].Err, "");
  EXPECT_EQ((*out)[1].Pushed, 60);
  EXPECT_GT(relayed_.size(), 1u);
}

TEST_F(Stores, TriggersCoalesceIntoOneIssue) {
  FleetWithAlice();
  is_.Coalesce = std::chrono::milliseconds(300);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is copied into the lambda by name because C++17 does not allow capturing a
  // structured binding directly.
  std::thread loop([&, c = ctx] { is_.Run(c); });
  is_.IssueSoon();
  is_.IssueSoon();
  int64_t before = Admin().Version;
  // Waits up to 2 s for the issue, then another 400 ms, longer than the 300 ms window, so that a
  // second issue would have time to show.
  for (int i = 0; i < 100 && Admin().Version == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  cancel({});
  loop.join();
  // A second issue would have moved the version to 1,800,000,001 and put Alice's blob twice. The
  // counter is read after join, when the worker no longer writes it.
  EXPECT_EQ(Admin().Version, 1'800'000'000);
  EXPECT_EQ(puts_, 1);
}

// The issue outlives a caller who gives up, and ends with the daemon.
TEST_F(Fleet, AnIssueRunsWithinTheDaemonsLifetime) {
  struct Seen {
    bool done = false;
    std::optional<base::Context::TimePoint> deadline;
  } seen;
  issue_ = [&](const base::Context& c) -> base::Result<std::vector<PushOutcome>> {
    // Records the state of the context while the issue runs, since it may change after the call
    // returns.
    seen = {c.Done(), c.Deadline()};
    return ErrNoFleet;
  };
  auto [gone, hangUp] = base::WithCancel(base::Context::Background());
  // The caller is gone before the request is even served, yet the issue must see a live context.
  hangUp({});
  auto [lifetime, shutDown] = base::WithCancel(base::Context::Background());
  localapi::Request r;
  r.Method = "POST";
  r.Target = "/v1/fleet";
  r.Body = R"({"action":"issue"})";
  r.Peer = kOwner;
  r.Ctx = gone;
  r.Lifetime = lifetime;
  localapi::ParseTarget(r);
  auto before = std::chrono::steady_clock::now();
  auto resp = API().Serve(r);
  auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf(resp), "fleet_not_initialized") << resp.Body;
  EXPECT_FALSE(seen.done);
  ASSERT_TRUE(seen.deadline.has_value());
  // 150 s from a moment inside the call, however long the call took.
  EXPECT_GE(*seen.deadline, before + std::chrono::seconds(150));
  EXPECT_LE(*seen.deadline, after + std::chrono::seconds(150));
  // With the daemon's lifetime ended, the next issue gets a context that is already done.
  shutDown({});
  (void)API().Serve(r);
  EXPECT_TRUE(seen.done);
}

}  // namespace
}  // namespace qv::fleetadmin
