#include "guardian/fleetcollect/fleet_collect.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/coreapi/blobvia.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/http.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::fleetcollect {
namespace {

namespace fs = std::filesystem;
using base::Error;
using namespace std::chrono_literals;
const base::Context kBG = base::Context::Background();

constexpr const char* kConfig =
    "servers:\n"
    "  - name: a\n"
    "    link: "
    "vless://11111111-1111-4111-8111-111111111111@a.example:443?security=reality&pbk=A&sid=1&sni=s\n"
    "  - name: b\n"
    "    link: "
    "vless://22222222-2222-4222-8222-222222222222@b.example:443?security=reality&pbk=B&sid=2&sni=s\n"
    "  - name: c\n"
    "    link: "
    "vless://33333333-3333-4333-8333-333333333333@c.example:443?security=reality&pbk=C&sid=3&sni=s\n"
    "current: a\n";

const char* kServerIDs[3] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"};

// Three real stores on loopback: "a" through the tunnel road (dialled directly here), "b" and
// "c" through a relay that does what the Core's does, so the live source's both roads run.
class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fleetcollect-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = (dir_ / "config.yaml").string();
    std::ofstream(cfg_) << kConfig;
    for (int i = 0; i < 3; ++i) {
      auto s = syncstore::Server::Start({"127.0.0.1:0", (dir_ / ("store" + std::to_string(i))).string()});
      ASSERT_TRUE(s.ok());
      stores_[i] = std::move(*s);
    }
    auto st = fleetstate::NewAdminState("Admin");
    ASSERT_TRUE(st.ok());
    st_ = *st;
    for (int i = 0; i < 3; ++i) st_.Servers.push_back({kServerIDs[i], std::string(1, char('a' + i)), "", ""});
    AddMember("ann");
    AddMember("bob");
    SaveAdmin();

    c_.ConfigPath = cfg_;
    c_.Protected = [this] { return protected_; };
    c_.Now = [this] { return now_; };
    c_.AdminVersion = "v0.5.22";
    c_.Source = [this](const base::Context&, const config::Config& cfg) {
      ++sources_;
      auto src = std::make_unique<fleetblob::LiveBlobSource>();
      src->Cfg = cfg;
      src->Running = 0;
      src->Dial = std::make_shared<netconn::NetDialer>();
      src->Direct = {tunnelDown_ ? "127.0.0.1:1" : stores_[0]->Addr()};
      src->BlobVia = [this](const base::Context& c, const coreapi::BlobViaRequest& r) { return Relay(c, r); };
      return std::unique_ptr<fleetblob::BlobSource>(std::move(src));
    };
  }
  void TearDown() override {
    for (auto& s : stores_) s.reset();
    fs::remove_all(dir_);
  }

  void AddMember(const std::string& name) {
    auto m = fleetstate::NewAdminMember(name);
    ASSERT_TRUE(m.ok());
    m->Ready = {kServerIDs[0]};
    st_.Members.push_back(*m);
  }
  void SaveAdmin() {
    ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::AdminStatePath(cfg_), fleetstate::ToJSON(st_)));
  }
  const std::string& Key(size_t member) const { return st_.Members[member].Key; }

  // The Core's relay, as far as the collector uses it; a server can be made to refuse.
  base::Result<coreapi::BlobViaResponse> Relay(const base::Context& c, const coreapi::BlobViaRequest& r) {
    EXPECT_TRUE(coreapi::ValidBlobViaRequest(r));
    int i = base::Contains(r.Link, "@b.example") ? 1 : 2;
    if (relayRefuses_[i]) return *relayRefuses_[i];
    coreapi::BlobViaResponse out;
    out.Status = 207;
    if (r.Method == "LIST") {
      out.Status = 200;
      for (const auto& p : coreapi::ListPrefixes(r)) {
        auto ids = fleetblob::ListBlobs(c, plain_, p, {stores_[i]->Addr()});
        if (!ids.ok()) return ids.error();
        out.IDs.insert(out.IDs.end(), ids->begin(), ids->end());
      }
      return out;
    }
    for (const auto& it : r.Items) {
      if (r.Method == "GET" && partial_ && &it == &r.Items.back()) {
        out.Items.push_back({it.ID, -1, ""});  // the answer's byte budget spent
      } else if (r.Method == "GET") {
        auto b = fleetblob::GetBlob(c, plain_, it.ID, {stores_[i]->Addr()});
        out.Items.push_back({it.ID, b.ok() ? 200 : 404, b.ok() ? *b : ""});
      } else {
        Error e = fleetblob::DeleteBlob(c, plain_, it.ID, {stores_[i]->Addr()});
        out.Items.push_back({it.ID, e ? 0 : 204, ""});
      }
    }
    return out;
  }

  void Put(int store, const std::string& id, const std::string& blob) {
    ASSERT_FALSE(fleetblob::PutBlob(kBG, plain_, id, blob, {stores_[store]->Addr()}));
  }
  bool OnStore(int store, const std::string& id) {
    return fleetblob::GetBlob(kBG, plain_, id, {stores_[store]->Addr()}).ok();
  }
  fleet::DeviceStatus Status(const std::string& device, int64_t at, int64_t applied = 0) {
    fleet::DeviceStatus s;
    s.Device = device;
    s.Member = "ignored";
    s.Name = "laptop-" + device.substr(0, 4);
    s.Platform = "windows";
    s.Version = "v0.5.22";
    s.Healthy = true;
    s.Server = "a";
    s.Applied = applied;
    s.At = at;
    return s;
  }
  void PutStatus(int store, size_t member, const fleet::DeviceStatus& s) {
    std::string id = fleet::StatusPrefix(Key(member)) + s.Device;
    auto blob = fleet::SealReport(id, s, Key(member));
    ASSERT_TRUE(blob.ok());
    Put(store, id, *blob);
  }
  std::string PutReport(int store, size_t member, const std::string& note = "it broke") {
    auto id = fleet::NewDiagBlobID(Key(member));
    EXPECT_TRUE(id.ok());
    fleet::Diagnostic d;
    d.ID = *id;
    d.Device = "0123456789abcdef";
    d.DeviceName = "laptop";
    d.Version = "v0.5.22";
    d.At = Unix();
    d.Note = note;
    auto blob = fleet::SealReport(*id, d, Key(member));
    EXPECT_TRUE(blob.ok());
    Put(store, *id, *blob);
    return *id;
  }
  int64_t Unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }

  MembersCache Round() {
    EXPECT_TRUE(c_.Sem().TryAcquire());
    auto out = c_.CollectLocked(kBG);
    c_.Sem().Release();
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
    return out.ok() ? *out : MembersCache{};
  }
  size_t Filed() {
    size_t n = 0;
    if (fs::exists(ReportsDir(cfg_)))
      for (auto& e : fs::directory_iterator(ReportsDir(cfg_))) n += e.path().extension() == ".json";
    return n;
  }
  base::Json Deletes() {
    auto t = base::ReadFile(ReportDeletesPath(cfg_));
    return t.ok() ? *base::ParseJson(*t) : base::Json();
  }

  fs::path dir_;
  std::string cfg_;
  std::unique_ptr<syncstore::Server> stores_[3];
  netconn::NetDialer plain_;
  fleetstate::AdminState st_;
  Collector c_;
  bool protected_ = true, tunnelDown_ = false, partial_ = false;
  std::optional<Error> relayRefuses_[3];
  int sources_ = 0;
  base::Time now_ = base::Time(std::chrono::seconds(1'800'000'000));
};

TEST_F(Collect, AFloodOfReportsIsSpreadOverRounds) {
  for (int i = 0; i < 25; ++i) PutReport(0, 0);
  PutReport(1, 1);
  Round();
  EXPECT_EQ(Filed(), 21u);  // 20 of ann's on a, bob's one on b
  Round();
  EXPECT_EQ(Filed(), 26u);
  Round();
  EXPECT_EQ(Filed(), 26u);
  // Filed reports stay on the store: the collector never fetches a filed id again.
  auto list = c_.ReportSummaries();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 26u);
  for (const auto& s : *list) EXPECT_FALSE(s.Read);
}

TEST_F(Collect, AboveTwoHundredTheOldestAreEvictedTiesByID) {
  // 200 filed earlier, two of them tied for the oldest time.
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto id = fleet::NewDiagBlobID(Key(0));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 200; ++i) {
    StoredReport r{"ann", kServerIDs[0], i < 2 ? 100 : 1000 + (200 - i), false, {}};
    r.Report.ID = ids[i];
    ASSERT_FALSE(fleetstate::SaveFleetSecret(ReportPath(cfg_, ids[i]), ToJSON(r)));
  }
  // Oldest: ids[0], ids[1] (tied at 100, by id), then ids[199] (1001).
  Put(0, ids[1], "still on the store");
  for (int i = 0; i < 3; ++i) PutReport(2, 1);
  Round();
  EXPECT_EQ(Filed(), 200u);
  for (int i : {0, 1, 199}) EXPECT_FALSE(fs::exists(ReportPath(cfg_, ids[i]))) << i;
  base::Json d = Deletes();
  ASSERT_TRUE(d.contains("evicted_reports"));
  EXPECT_EQ(d["evicted_reports"].size(), 3u);
  EXPECT_EQ(d["evicted_reports"][ids[0]]["source"], kServerIDs[0]);
  // The next round sees the evicted id on a's store, deletes it there and does not file it.
  Round();
  EXPECT_FALSE(OnStore(0, ids[1]));
  EXPECT_FALSE(fs::exists(ReportPath(cfg_, ids[1])));
  EXPECT_EQ(Filed(), 200u);
  // Three rounds in a row that read a without seeing the others forget them.
  Round();
  Round();
  d = Deletes();
  EXPECT_FALSE(d.contains("evicted_reports") && d["evicted_reports"].contains(ids[0]));
}

TEST_F(Collect, ARevokedMembersReportsAreCollectedButNotItsStatuses) {
  PutStatus(0, 1, Status("1111222233334444", Unix()));
  PutReport(0, 1);
  st_.Members[1].Revoked = true;
  SaveAdmin();
  MembersCache c = Round();
  EXPECT_TRUE(c.Statuses.empty());
  EXPECT_EQ(Filed(), 1u);
  auto views = BuildMemberViews(c.Statuses, now_, "v0.5.22", st_);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[1].Revoked);
  ASSERT_TRUE(views[1].Devices);
  EXPECT_TRUE(views[1].Devices->empty());
}

TEST_F(Collect, ADeviceOnTwoServersIsShownOnceWithItsLatestStatus) {
  PutStatus(0, 0, Status("1111222233334444", Unix() - 300));
  PutStatus(1, 0, Status("1111222233334444", Unix() - 60));
  // A status sealed under another member's key does not open.
  fleet::DeviceStatus forged = Status("5555666677778888", Unix());
  std::string id = fleet::StatusPrefix(Key(0)) + forged.Device;
  Put(2, id, *fleet::SealReport(id, forged, Key(1)));
  MembersCache c = Round();
  EXPECT_EQ(c.Statuses.size(), 2u);
  auto views = BuildMemberViews(c.Statuses, now_, "v0.5.22", st_);
  ASSERT_EQ(views[0].Devices->size(), 1u);
  EXPECT_EQ((*views[0].Devices)[0].LastSeen, Unix() - 60);
  EXPECT_TRUE(views[0].SharedInUse);
}

TEST_F(Collect, UnreadServersKeepTheirStatusesAndOldOnesAreForgotten) {
  PutStatus(1, 0, Status("1111222233334444", Unix()));
  PutStatus(0, 1, Status("9999888877776666", Unix() - 31 * 86400));  // silent for a month
  MembersCache first = Round();
  EXPECT_EQ(first.Statuses.size(), 2u);
  // First seen, an old status is shown for an hour.
  EXPECT_EQ(BuildMemberViews(first.Statuses, now_, "", st_)[1].Devices->size(), 1u);
  EXPECT_EQ(BuildMemberViews(first.Statuses, now_ + 3601s, "", st_)[1].Devices->size(), 0u);

  relayRefuses_[1] = base::New("dial tcp: connection refused");
  relayRefuses_[2] = coreapi::ErrBlobListUnsupported;
  now_ += 900s;
  MembersCache second = Round();
  EXPECT_EQ(second.Unreachable, std::vector<std::string>{"b"});
  EXPECT_EQ(second.Stale, std::vector<std::string>{"c"});
  // b's status kept from the saved view; the old one deleted on a.
  ASSERT_EQ(second.Statuses.size(), 1u);
  EXPECT_EQ(second.Statuses[0].Source, kServerIDs[1]);
  EXPECT_FALSE(OnStore(0, fleet::StatusPrefix(Key(1)) + "9999888877776666"));

  // A server that left the fleet takes its statuses with it.
  st_.Servers.erase(st_.Servers.begin() + 1);
  SaveAdmin();
  EXPECT_TRUE(Round().Statuses.empty());
}

TEST_F(Collect, APartAnsweredServerKeepsItsOldStatusesBesideTheNewOnes) {
  PutStatus(1, 0, Status("1111222233334444", Unix() - 600));
  ASSERT_EQ(Round().Statuses.size(), 1u);
  PutStatus(1, 0, Status("1111222233334444", Unix() - 60));
  PutStatus(1, 1, Status("5555666677778888", Unix() - 60));
  partial_ = true;
  base::LogCaptureStart();
  MembersCache c = Round();
  EXPECT_TRUE(
      base::Contains(base::LogCaptureTake(), "guardian_fleet_collect_partial server=bbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(c.Unreachable.empty());
  // What was read, and the previous status of b too; the views show the newest per device.
  EXPECT_EQ(c.Statuses.size(), 2u);
  auto views = BuildMemberViews(c.Statuses, now_, "", st_);
  ASSERT_EQ(views[0].Devices->size(), 1u);
  EXPECT_EQ((*views[0].Devices)[0].LastSeen, Unix() - 60);
}

TEST_F(Collect, ADeletedReportIsErasedByTheNextRoundThatReachesItsStore) {
  std::string id = PutReport(0, 0);
  Put(1, id, "a copy");
  Round();
  ASSERT_EQ(Filed(), 1u);

  // Protection off: the file goes, every server stays pending.
  protected_ = false;
  auto off = c_.DeleteReport(kBG, id);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->Unreachable, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Filed(), 0u);

  // On again, with a's tunnel down and c's store too old: each named by its reason.
  protected_ = true;
  tunnelDown_ = true;
  relayRefuses_[2] = base::Errorf("%w (it refused DELETE)", coreapi::ErrBlobListUnsupported);
  auto again = c_.DeleteReport(kBG, id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Unreachable, std::vector<std::string>{"a"});
  EXPECT_EQ(again->Stale, std::vector<std::string>{"c"});
  EXPECT_FALSE(OnStore(1, id));
  EXPECT_TRUE(OnStore(0, id));
  EXPECT_EQ(Deletes()["deleted"][id]["pending"], (base::Json{kServerIDs[0], kServerIDs[2]}));

  // The next round that lists a deletes it there without fetching it again.
  tunnelDown_ = false;
  relayRefuses_[2].reset();
  Round();
  EXPECT_FALSE(OnStore(0, id));
  EXPECT_EQ(Filed(), 0u);
  EXPECT_FALSE(Deletes()["deleted"][id].contains("pending"));
  // A deleted id is unknown from now on; so are malformed ones.
  for (const std::string& bad : {id, std::string(31, 'a'), std::string(32, 'A')})
    EXPECT_TRUE(base::Is(c_.Report(bad).error(), ErrNoSuchReport)) << bad;
  EXPECT_TRUE(base::Is(c_.DeleteReport(kBG, std::string(32, 'b')).error(), ErrNoSuchReport));
  // With no server pending, the tombstone goes 30 days after the deletion, not before.
  now_ += 29 * 24h;
  Round();
  EXPECT_TRUE(Deletes()["deleted"].contains(id));
  now_ += 2 * 24h;
  Round();
  EXPECT_FALSE(Deletes()["deleted"].contains(id));
}

TEST_F(Collect, AnEvictedReportWhoseServerLeftTheFleetIsForgotten) {
  ReportDeletes d;
  d.EvictedReports["0123456789abcdef0123456789abcdef"] = {1, "dddddddddddddddd", 0};
  d.EvictedReports["1123456789abcdef0123456789abcdef"] = {1, kServerIDs[2], 0};
  ASSERT_FALSE(fleetstate::SaveFleetSecret(ReportDeletesPath(cfg_), ToJSON(d)));
  relayRefuses_[2] = base::New("unreachable");  // c not read: its entry waits
  Round();
  auto ev = Deletes()["evicted_reports"];
  EXPECT_FALSE(ev.contains("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(ev["1123456789abcdef0123456789abcdef"], (base::Json{{"at", 1}, {"source", kServerIDs[2]}}));
}

TEST_F(Collect, TheOlderEvictedFormIsReadAndRewritten) {
  std::string seen = fleet::DiagPrefix(Key(0)) + "0000000000000001";
  std::string gone = fleet::DiagPrefix(Key(0)) + "0000000000000002";
  ASSERT_FALSE(base::WriteFileAtomic(
      ReportDeletesPath(cfg_),
      "{\"deleted\":{},\"evicted\":{\"" + seen + "\":1700000000,\"" + gone + "\":1700000001}}", 0600));
  Put(0, seen, "evicted long ago");
  Round();
  EXPECT_FALSE(OnStore(0, seen));
  EXPECT_EQ(Filed(), 0u);
  // The one not seen on a read server missed once: that change writes the record anew.
  base::Json d = Deletes();
  EXPECT_FALSE(d.contains("evicted"));
  EXPECT_EQ(d["evicted_reports"][seen], (base::Json{{"at", 1700000000}}));
  EXPECT_EQ(d["evicted_reports"][gone], (base::Json{{"at", 1700000001}, {"misses", 1}}));
}

TEST_F(Collect, AnUnreadableDeletionsRecordFilesNothing) {
  PutReport(0, 0);
  ASSERT_FALSE(base::WriteFileAtomic(ReportDeletesPath(cfg_), "{not json", 0600));
  base::LogCaptureStart();
  Round();
  EXPECT_TRUE(base::Contains(base::LogCaptureTake(), "guardian_fleet_report_deletes_unreadable"));
  EXPECT_EQ(Filed(), 0u);
  EXPECT_FALSE(c_.ReportSummaries().ok());
}

TEST_F(Collect, ReadingAReportMarksItReadAndTheListCleansRemoteText) {
  std::string id = PutReport(0, 0, "line one\nline\ttwo \u202Eevil\x1b[31m\u200D" + std::string(300, 'x'));
  Round();
  auto list = c_.ReportSummaries();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const auto& s = (*list)[0];
  EXPECT_TRUE(base::HasPrefix(s.Note, "line one line two evil[31m\u200Dxx")) << s.Note;
  EXPECT_EQ(s.Note.size(), 200u + 2);  // 200 characters, the joiner's three bytes among them
  EXPECT_EQ(s.Member, "ann");
  auto r = c_.Report(id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, id);
  EXPECT_EQ(r->Member, "ann");
  EXPECT_TRUE((*c_.ReportSummaries())[0].Read);
}

TEST(CleanReportText, Table) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  a\r\nb\tc  ", 100, "a  b c"},
      {"x\u202Ey\u200Bz", 100, "xyz"},
      {"\U0001F469\u200D\U0001F4BB", 100, "\U0001F469\u200D\U0001F4BB"},
      {"\x1b[2Jhi\x7f\xc2\x85", 100, "[2Jhi"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanReportText(c.in, c.limit), c.want) << c.in;
}

TEST(VersionLess, Table) {
  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"v1.2.3", "1.2.3", false},       {"1.2.3", "v1.2.4", true},
      {"1.2.3-rc1", "1.2.3", true},     {"1.2.3", "1.2.3-rc1", false},
      {"1.2.3-rc1", "1.2.3-rc2", true}, {"1.9.9", "1.10.0", true},
      {"1.10.0", "1.9.9", false},       {"1.2", "1.2.3", false},
      {"1.2.x", "9.9.9", false},        {"1.2.3+b5", "1.2.4", true},
      {" v0.5.21 ", "v0.5.22", false},  {"", "1.0.0", false},
      {"-1.2.3", "1.2.3", false},       {"1.2.3-rc1+x", "1.2.3-rc1+y", true},
  };
  // " v0.5.21 " trims to an older version than v0.5.22.
  cases[10].less = true;
  for (const auto& c : cases) EXPECT_EQ(VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(Collect, TheViewsTellEachDevicesState) {
  st_.Version = 5;
  fleetstate::AdminSlot kitchen{"a1b2c3d4e5f60718", {}, {kServerIDs[0]}, "issued", "Kitchen", 1};
  fleetstate::AdminSlot spare{"0000111122223333", {}, {}, "issued", "Not yet", 2};
  st_.Members[0].Slots = {kitchen, spare};
  int64_t t = Unix();
  std::vector<CachedStatus> statuses;
  auto add = [&](const std::string& dev, int64_t at, int64_t applied, const std::string& version,
                 const std::string& cred = "") {
    fleet::DeviceStatus s = Status(dev, at, applied);
    s.Version = version;
    s.CredID = cred;
    statuses.push_back({"ann", kServerIDs[0], dev, s, t});
  };
  add("a1b2c3d4e5f60718", t - 10, 5, "v0.5.22", "a1b2c3d4e5f60718");  // up to date, named by its slot
  add("1000000000000000", t - 10, 4, "v0.5.21");                      // behind, old qv
  add("2000000000000000", t - 46 * 60, 5, "v0.5.22");                 // offline
  statuses.push_back({"carol", kServerIDs[0], "3000000000000000", Status("3000000000000000", t), t});
  auto views = BuildMemberViews(statuses, now_, "v0.5.22", st_);
  ASSERT_EQ(views.size(), 2u);
  const auto& d = *views[0].Devices;
  ASSERT_EQ(d.size(), 3u);
  std::map<std::string, const guardianapi::FleetDevice*> by;
  for (const auto& x : d) by[x.Device] = &x;
  EXPECT_EQ(by["a1b2c3d4e5f60718"]->State, "up_to_date");
  EXPECT_EQ(by["a1b2c3d4e5f60718"]->Name, "Kitchen");
  EXPECT_EQ(by["1000000000000000"]->State, "behind");
  EXPECT_TRUE(by["1000000000000000"]->Outdated);
  EXPECT_EQ(by["2000000000000000"]->State, "offline");
  EXPECT_FALSE(by["2000000000000000"]->Outdated);
  EXPECT_EQ(d[0].Name, "Kitchen");  // sorted by name
  ASSERT_EQ(views[0].Pending.size(), 1u);
  EXPECT_EQ(views[0].Pending[0].Device, "0000111122223333");
  EXPECT_TRUE(views[0].SharedInUse);
  // The shared credential counts as in use for 7 days after a device last used it, and only
  // while it is on a server.
  auto shared = [&](int64_t age, bool onServers) {
    auto s2 = st_;
    if (!onServers) s2.Members[0].Ready.clear();
    std::vector<CachedStatus> one = {statuses[1]};
    one[0].Status.At = t - age;
    return BuildMemberViews(one, now_, "v0.5.22", s2)[0].SharedInUse;
  };
  EXPECT_TRUE(shared(7 * 86400, true));
  EXPECT_FALSE(shared(7 * 86400 + 1, true));
  EXPECT_FALSE(shared(60, false));
  // Offline from 45 minutes on.
  auto state = [&](int64_t age) {
    std::vector<CachedStatus> one = {statuses[0]};
    one[0].Status.At = t - age;
    return (*BuildMemberViews(one, now_, "v0.5.22", st_)[0].Devices)[0].State;
  };
  EXPECT_EQ(state(45 * 60), "up_to_date");
  EXPECT_EQ(state(45 * 60 + 1), "offline");
}

TEST_F(Collect, TheWorkerRunsAtOnceWhenProtectedThenEvery900s) {
  c_.Start();
  auto steps = [&](base::Duration d) {
    now_ += std::chrono::duration_cast<base::Time::duration>(d);
    c_.SafeStep(kBG);
    return sources_;
  };
  EXPECT_EQ(steps(30s), 0);  // never before 60 s after the start
  EXPECT_EQ(steps(30s), 1);
  EXPECT_EQ(steps(60s), 1);
  EXPECT_EQ(steps(840s), 2);  // 900 s after the last attempt
  protected_ = false;
  EXPECT_EQ(steps(60s), 2);
  protected_ = true;
  EXPECT_EQ(steps(60s), 3);  // protection back: at once
  // A round that finds the slot held is dropped, not queued.
  protected_ = false;
  steps(60s);
  protected_ = true;
  ASSERT_TRUE(c_.Sem().TryAcquire());
  EXPECT_EQ(steps(60s), 3);
  c_.Sem().Release();
  EXPECT_EQ(steps(60s), 3);
}

TEST_F(Collect, MembersAnswersFromAFreshViewAndCollectsOnRefresh) {
  PutStatus(0, 0, Status("1111222233334444", Unix()));
  auto first = c_.Members(kBG, false);  // no view yet: collects
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(sources_, 1);
  EXPECT_EQ(first->CollectedAt, Unix());
  EXPECT_EQ(first->MemberViews[0].Devices->size(), 1u);
  now_ += 59s;
  ASSERT_TRUE(c_.Members(kBG, false).ok());
  EXPECT_EQ(sources_, 1);
  ASSERT_TRUE(c_.Members(kBG, true).ok());
  EXPECT_EQ(sources_, 2);
  now_ += 61s;
  protected_ = false;  // stale, but off: the saved view as it is
  auto off = c_.Members(kBG, true);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(sources_, 2);
  EXPECT_EQ(off->MemberViews[0].Devices->size(), 1u);
  // A refresh waits for a running round; a request that gives up answers from the saved view.
  protected_ = true;
  ASSERT_TRUE(c_.Sem().TryAcquire());
  auto [ctx, cancel] = base::WithTimeout(kBG, 50ms);
  auto waited = c_.Members(ctx, true);
  cancel({});
  c_.Sem().Release();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(sources_, 2);
  // No fleet.
  fs::remove(fleetstate::AdminStatePath(cfg_));
  EXPECT_TRUE(base::Is(c_.Members(kBG, false).error(), ErrNoFleet));
}

TEST_F(Collect, TheSavedViewSurvivesBadInput) {
  for (const char* bad : {"", "{", "[]", "{\"collected_at\":0}", "{\"collected_at\":5,\"statuses\":[1]}",
                          "{\"collected_at\":\"x\"}"}) {
    ASSERT_FALSE(base::WriteFileAtomic(CachePath(cfg_), bad, 0600));
    EXPECT_FALSE(LoadCache(cfg_)) << bad;
  }
  ASSERT_FALSE(base::WriteFileAtomic(CachePath(cfg_), "{\"collected_at\":5,\"statuses\":null}", 0600));
  EXPECT_TRUE(LoadCache(cfg_));
}

// ---- the handler's side ----

localapi::Response Serve(const std::string& cfg, Collector& c, const std::string& body) {
  fleetadmin::HandlerDeps d;
  d.OwnerUID = localapi::kOwnerUID;
  d.ConfigPath = cfg;
  d.Members = [&c](const base::Context& ctx, bool refresh) { return c.Members(ctx, refresh); };
  d.Reports = std::shared_ptr<fleetadmin::ReportsBook>(&c, [](fleetadmin::ReportsBook*) {});
  localapi::Request r;
  r.Method = "POST";
  r.Target = "/v1/fleet";
  r.Body = body;
  r.Peer = localapi::PeerCredentials{localapi::kRootUID, true, 0};
  localapi::ParseTarget(r);
  return fleetadmin::ServeFleet(r, d);
}

TEST_F(Collect, TheActionsAnswerWithTheirCodes) {
  std::string id = PutReport(0, 0);
  Round();
  struct Case {
    std::string body;
    int status;
    std::string has;
  } cases[] = {
      {R"({"action":"reports"})", 200, id},
      {R"({"action":"report_get","name":")" + id + R"("})", 200, "\"note\":\"it broke\""},
      {R"({"action":"report_get","name":")" + std::string(32, 'f') + R"("})", 404, "fleet_report_unknown"},
      {R"({"action":"report_delete","name":"ABC"})", 404, "fleet_report_unknown"},
      {R"({"action":"members"})", 200, "\"member_views\""},
      {R"({"action":"report_delete","name":")" + id + R"("})", 200, "\"initialized\":true"},
  };
  for (const auto& c : cases) {
    auto r = Serve(cfg_, c_, c.body);
    EXPECT_EQ(r.Status, c.status) << c.body << "\n" << r.Body;
    EXPECT_TRUE(base::Contains(r.Body, c.has)) << c.body << "\n" << r.Body;
  }
  fs::remove(fleetstate::AdminStatePath(cfg_));
  for (const char* body : {R"({"action":"members"})", R"({"action":"reports"})"}) {
    auto r = Serve(cfg_, c_, body);
    EXPECT_EQ(r.Status, 409);
    EXPECT_TRUE(base::Contains(r.Body, "fleet_not_initialized"));
  }
}

}  // namespace
}  // namespace qv::fleetcollect
