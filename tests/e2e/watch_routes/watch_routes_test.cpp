// The Guardian's read-only diagnostic routes and its update route, served by the real qv
// Guardian running as the service "qv", asked over guardian.sock by curl as root, as the
// configured owner and as another user. No Core runs, so every Core call fails as a stopped
// Core's would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "diag/doctor/doctor.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/scm/scm.h"
#include "support/guardian_service.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
namespace scm = qv::platform::scm;
using namespace std::chrono_literals;
using qv::testing::Slurp;

// The owner and the stranger differ only in what the configuration says: SetUpTestSuite writes the
// SID of kOwner as owner_sid, while kOther is neither that owner nor root.
constexpr uid_t kOwner = 4242;
constexpr uid_t kOther = 65534;

// Status 0 means no HTTP answer was had: curl prints 000 as the code when it cannot connect, and
// Ask returns the defaults when the output has no newline at all. Polling for 200 therefore just
// goes on.
struct Answer {
  int status = 0;
  std::string body;
};

// One Guardian serves the whole suite. The tests share its logs, configuration and journal through
// the static members, so a test that moves a file or stops the service has to leave things usable
// for the next one. Each request goes through Ask, which picks the caller's identity by the uid
// curl runs under.
class WatchRoutes : public ::testing::Test {
 public:
  // Without root this returns before root_ is made, and a null root_ is what tells SetUp to skip
  // and TearDownTestSuite to do nothing. QV_PLATFORM_ROOT has to be set before the path helpers
  // are asked, since data_, cfg_ and sock_ are kept from their answers.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new qv::testing::TempRoot();
    setenv("QV_PLATFORM_ROOT", root_->path.c_str(), 1);
    data_ = qv::platform::ProgramDataDir();
    fs::create_directories(data_);
    // curl runs as other uids too and must pass through the root directory to reach the socket.
    // Execute without read lets them through without letting them list it.
    fs::permissions(root_->path, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    cfg_ = data_ + "/config.yaml";
    sock_ = data_ + "/guardian.sock";
    std::ofstream(cfg_) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\nmode: host\nowner_sid: "
                        << qv::platform::SidForUid(kOwner) << "\n";
    // 5 MiB of numbered lines for the Core's log.
    std::ofstream core(data_ + "/qv.log");
    // The size is checked before each line, so the file ends with the whole line that reaches or
    // passes 5242880 bytes. The number makes each line different, so a tail that is off by one
    // line cannot match.
    for (int i = 0; core.tellp() < 5 * 1024 * 1024; ++i)
      core << "core line " << i << " " << std::string(60, '.') << "\n";
    // The stream would otherwise stay open to the end of this function, with the last lines
    // possibly still in its buffer while the Guardian is already running.
    core.close();
    // A journal another edition left mid-update: this one neither reads nor touches it.
    fs::create_directories(qv::platform::StateDir() + "/update");
    std::ofstream(Journal()) << R"({"transaction_id":"tx-9","from_version":"v0.5.21","to_version":"v0.5.22",)"
                                R"("phase":"activating","asset_digest":")"
                             << std::string(64, 'a')
                             << R"(","snapshot_path":"x","started_at":"2026-01-01T00:00:00Z",)"
                             << R"("updated_at":"2026-01-01T00:00:00Z"})";
    // Taken once the journal is written and closed but before the Guardian first starts, so the
    // later comparisons cover startup recovery as well as the requests.
    journalTime_ = fs::last_write_time(Journal());
    ASSERT_FALSE(qv::testing::StartGuardianService(QV_EXE, cfg_));
    ASSERT_TRUE(
        qv::testing::WaitUntil([] { return Ask(0, "GET", "/v1/status").status == 200; }, 15000ms, 50ms))
        << Slurp(GuardLog());
  }
  static void TearDownTestSuite() {
    // The stop comes first and is waited for, because the running Guardian still uses files below
    // the root that is given up afterwards.
    if (!root_) return;
    (void)scm::ControlService("qv", scm::Control::kStop);
    (void)Stopped();
    unsetenv("QV_PLATFORM_ROOT");
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (!root_) GTEST_SKIP() << "the Guardian runs as root";
  }

  // The Guardian removes its socket before its service host reports the stop, and a start
  // meanwhile is refused as one of a service that still runs.
  static bool Stopped() {
    return qv::testing::WaitUntil(
        [] {
          // A query that fails is not taken for a stopped service; only a status that was really
          // read ends the wait.
          auto s = scm::QueryServiceStatus("qv");
          return s.ok() && s->state == scm::State::kStopped;
        },
        30000ms, 50ms);
  }
  static std::string Journal() { return qv::platform::StateDir() + "/update/transaction.json"; }
  static std::string GuardLog() { return data_ + "/qv-guard.err.log"; }

  // curl as uid; the body and the status.
  static Answer Ask(uid_t uid, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // The -w text puts a newline and the status code after the body, so the last newline in the
    // output divides the two even when the body has newlines of its own. A body of {} with a line
    // end arrives as {}, two newlines and 403, which gives status 403 and, once its own line end
    // is dropped, the body {}.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s",  "-X",
                                     method,          "-w",  "\n%{http_code}",
                                     "--unix-socket", sock_, "http://local" + path};
    if (!body.empty()) {
      // Sends the text as it stands, with no newlines stripped. curl would read a body starting
      // with @ as a file name; the JSON used here starts with a brace.
      argv.push_back("--data-binary");
      argv.push_back(body);
    }
    qv::testing::ProgramOptions o;
    // For uid 0 the option stays unset and curl inherits the test's own identity, which is root
    // whenever a test gets this far.
    if (uid != 0) o.uid = uid;
    auto r = qv::testing::RunProgram(argv, o);
    Answer a;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    a.body = r.out.substr(0, nl);
    if (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();  // the answer's own line end
    return a;
  }

  // Static because the framework builds a new fixture object for each test, and because the
  // captureless lambdas given to WaitUntil call Ask and Stopped without an object.
  static inline qv::testing::TempRoot* root_ = nullptr;
  static inline std::string data_, cfg_, sock_;
  static inline fs::file_time_type journalTime_;
};

// The rows also fix the order of the checks. A stranger's POST to the doctor gets 403 where the
// owner's gets 405, so the caller is judged before the method. The 503 rows are requests that
// passed every check on caller and parameters and failed only at the Core.
TEST_F(WatchRoutes, CallersMethodsAndParameters) {
  struct Case {
    uid_t uid;
    const char* method;
    std::string path;
    int status;
    std::string body;  // "" : not compared
  };
  // The two sides of the length limit: 255 characters are accepted and get as far as the
  // unreachable Core (503), 256 are refused as invalid (400).
  std::string t255 = "/v1/explain?target=" + std::string(255, 'a'),
              t256 = "/v1/explain?target=" + std::string(256, 'a');
  for (const auto& c : std::vector<Case>{
           {kOther, "POST", "/v1/doctor", 403, R"({"error":"doctor requires owner or root peer"})"},
           {kOwner, "POST", "/v1/doctor", 405, R"({"error":"method not allowed"})"},
           {kOther, "PUT", "/v1/logs", 403, R"({"error":"logs require owner or root peer"})"},
           {kOwner, "POST", "/v1/logs", 405, ""},
           {kOwner, "GET", "/v1/logs?lines=0", 400, R"({"code":"logs_bad_request"})"},
           {kOwner, "GET", "/v1/logs?lines=2001", 400, R"({"code":"logs_bad_request"})"},
           {kOwner, "GET", "/v1/logs?lines=abc", 400, R"({"code":"logs_bad_request"})"},
           {kOwner, "GET", "/v1/logs?lines=2000", 200, ""},
           {kOther, "GET", "/v1/explain?target=x", 403, R"({"error":"explain requires owner or root peer"})"},
           {kOwner, "GET", "/v1/explain?target=%20%20", 400, R"({"code":"explain_target_invalid"})"},
           {kOwner, "GET", t256, 400, R"({"code":"explain_target_invalid"})"},
           {kOwner, "GET", t255, 503, R"({"code":"explain_core_unreachable"})"},
           {kOther, "GET", "/v1/apps", 403, R"({"error":"apps require owner or root peer"})"},
           {kOwner, "GET", "/v1/apps?window=short", 400, R"({"code":"apps_bad_window"})"},
           {kOwner, "GET", "/v1/apps", 503, R"({"code":"apps_fetch_failed"})"},
           {0, "GET", "/v1/apps?window=long", 503, R"({"code":"apps_fetch_failed"})"},
           {kOther, "GET", "/v1/apps/sockets", 403, ""},
           {kOwner, "GET", "/v1/apps/sockets", 501, R"({"code":"apps_sockets_unsupported"})"},
           {kOwner, "POST", "/v1/update", 403, R"({"error":"mutation requires root peer"})"},
       }) {
    Answer a = Ask(c.uid, c.method, c.path);
    // The path is cut to 40 characters in messages, as the longest one here has 275.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path.substr(0, 40) << " as " << c.uid << ": "
                                  << a.body;
    if (!c.body.empty()) EXPECT_EQ(a.body, c.body) << c.path.substr(0, 40);
  }
}

TEST_F(WatchRoutes, LogTailsAreExactAndAMissingLogIsSaidSo) {
  Answer a = Ask(kOwner, "GET", "/v1/logs");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string core = Slurp(data_ + "/qv.log");
  std::vector<std::string> last;
  // Walks back from the final newline, taking the text between each pair of newlines. For
  // "a\nb\n", end is 3, the newline before it is at 1, and the line is the single character at 2;
  // end then becomes 1. Inserting at the front keeps the oldest line first, as the route lists
  // them.
  size_t end = core.size() - 1;
  for (int i = 0; i < 200; ++i) {
    size_t start = core.rfind('\n', end - 1);
    last.insert(last.begin(), core.substr(start + 1, end - start - 1));
    end = start;
  }
  // The route names each log by its Windows path, escaped as JSON.
  auto shown = [](const std::string& local) {
    std::string out;
    for (char c : qv::platform::WindowsPathOf(local)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  std::string want = R"({"name":"core","path":")" + shown(data_ + "/qv.log") + R"(","lines":[)";
  // The lines need no JSON escaping, since they hold only letters, digits, spaces and dots. With
  // the opening bracket before them and the closing one in the search below, the match allows
  // exactly these 200 lines, the number given when the request names none.
  for (size_t i = 0; i < last.size(); ++i) want += (i ? ",\"" : "\"") + last[i] + "\"";
  EXPECT_NE(a.body.find(want + "]}"), std::string::npos) << a.body.substr(0, 300);
  EXPECT_EQ(a.body.find(R"({"logs":[{"name":"guardian-errors","path":")" + shown(GuardLog()) + R"(","lines":[)"), 0u)
      << a.body.substr(0, 300);

  // The log is moved back before anything is checked, so a failed expectation still leaves it in
  // place for the other tests.
  fs::rename(data_ + "/qv.log", data_ + "/qv.log.away");
  a = Ask(0, "GET", "/v1/logs?lines=3");
  fs::rename(data_ + "/qv.log.away", data_ + "/qv.log");
  EXPECT_NE(a.body.find(R"("name":"core","path":")" + shown(data_ + "/qv.log") +
                        R"(","lines":[],"unavailable":"could not read this log")"),
            std::string::npos)
      << a.body;
  // One unreadable log must not empty the other: the Guardian's own log still has to come with
  // lines.
  EXPECT_EQ(a.body.find(R"("name":"guardian-errors","path":")" + shown(GuardLog()) + R"(","lines":[])"),
            std::string::npos);
}

TEST_F(WatchRoutes, TheOwnersDoctorIsJudgedAndLogged) {
  Answer a = Ask(kOwner, "GET", "/v1/doctor");
  ASSERT_EQ(a.status, 200) << a.body;
  auto report = qv::doctor::ParseReport(a.body);
  ASSERT_TRUE(report.ok()) << a.body;
  std::map<std::string, std::string> checks;
  // A check absent from the report reads as an empty string below and so fails its comparison.
  for (const auto& c : report->Checks) checks[c.Name] = c.Status;
  EXPECT_EQ(checks["probe"], "warn") << a.body;  // the Core that would dial is not running
  EXPECT_EQ(checks["service_installed"], "ok") << a.body;
  EXPECT_EQ(checks["service_active"], "ok") << a.body;
  std::string log = Slurp(GuardLog());
  EXPECT_NE(log.find("guardian_doctor_requested uid=65533"), std::string::npos) << log;
  // The verdict and the number of checks must be those of the answer just parsed; the elapsed time
  // varies, so the match stops before its value.
  EXPECT_NE(log.find("guardian_doctor_result uid=65533 ok=" + std::string(report->OK ? "true" : "false") +
                     " checks=" + std::to_string(report->Checks.size()) + " elapsed="),
            std::string::npos)
      << log;
}

// The raw string keeps the doubled backslashes, which JSON reads as C:\qv\pkg.zip. Both update
// tests send this same request, so their different answers come from the Guardian's state and not
// from the body.
std::string ValidUpdate() {
  return R"({"transaction_id":"tx-1","from_version":"v0.5.21","to_version":"v0.5.22","asset_sha256":")" +
         std::string(64, 'A') + R"(","package_path":"C:\\qv\\pkg.zip"})";
}

TEST_F(WatchRoutes, UpdateIsUnavailableAndChangesNothing) {
  Answer before = Ask(0, "GET", "/v1/status");
  const std::string valid = ValidUpdate();
  Answer a = Ask(0, "POST", "/v1/update", valid);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"code":"update_unavailable","error":"guardian operation failed"})");
  Answer after = Ask(0, "GET", "/v1/status");
  // Cuts out the key with its raw value up to the next comma, which is enough to compare two
  // answers from the same route without parsing them.
  auto field = [](const std::string& s, const std::string& key) {
    auto at = s.find("\"" + key + "\":");
    return at == std::string::npos ? std::string() : s.substr(at, s.find(',', at) - at);
  };
  for (const char* key : {"desired", "phase", "protection_state"})
    EXPECT_EQ(field(after.body, key), field(before.body, key)) << key;
  EXPECT_NE(Slurp(GuardLog()).find("guardian_mutation_failed err=update_unavailable"), std::string::npos);
  std::string update = qv::platform::StateDir() + "/update";
  for (const char* dir : {"/staging", "/snapshots"}) {
    ASSERT_TRUE(fs::is_directory(update + dir)) << dir;
    EXPECT_TRUE(fs::is_empty(update + dir)) << dir;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(update)) files.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the exact comparison,
  // which also rules out any additional file.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"snapshots", "staging", "transaction.json"}));
  // The other edition's journal: not read, changed or removed by startup recovery.
  EXPECT_EQ(fs::last_write_time(Journal()), journalTime_);
  EXPECT_NE(after.body.find(R"("protection_state":"off")"), std::string::npos) << after.body;
}

// A desired state that cannot be read holds startup recovery back; an update asked meanwhile
// is refused as such, and once the file is put right the next attempt lets it through to
// the same answer as before. The other edition's journal stays as it was throughout.
TEST_F(WatchRoutes, UpdateWaitsForStartupRecovery) {
  const std::string desired = qv::platform::StateDir() + "/guardian-state.json";
  ASSERT_TRUE(scm::ControlService("qv", scm::Control::kStop).ok());
  ASSERT_TRUE(Stopped()) << Slurp(GuardLog());
  // With the old socket gone, the 200 awaited after the restart can only come from the new
  // Guardian.
  EXPECT_FALSE(fs::exists(sock_));
  // Broken JSON, written while the service is stopped so that the next start finds it. The status
  // route still answers 200 in that state; only the update shows that recovery is held back.
  std::ofstream(desired) << "{";
  qv::base::Error started = scm::StartService("qv");
  ASSERT_FALSE(started) << started.Message();
  ASSERT_TRUE(qv::testing::WaitUntil([] { return Ask(0, "GET", "/v1/status").status == 200; }, 15000ms, 50ms))
      << Slurp(GuardLog());
  Answer a = Ask(0, "POST", "/v1/update", ValidUpdate());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"code":"recovery_incomplete","error":"guardian operation failed"})");
  fs::remove(desired);
  // Each poll sends a new update request, and recovery_incomplete simply means another try. The
  // service is not restarted in between, so the running Guardian has to get over the held-back
  // recovery by itself.
  EXPECT_TRUE(qv::testing::WaitUntil(
      [] {
        return Ask(0, "POST", "/v1/update", ValidUpdate()).body.find("update_unavailable") !=
               std::string::npos;
      },
      15000ms, 200ms))
      << Slurp(GuardLog());
  EXPECT_EQ(fs::last_write_time(Journal()), journalTime_);
}

}  // namespace
