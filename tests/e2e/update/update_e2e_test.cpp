// qv update and the automatic update through real programs: the installed qv (v0.5.22) and the
// next one (v0.5.23) carry the test release key, a release site over HTTPS on loopback serves
// signed manifests and zips, and the Guardian runs as the service "qv" under a temporary
// platform root. The test moves into a network namespace of its own first (only loopback, up),
// so nothing it starts sees the host's network.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "install/autoupdate/autoupdate.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "support/release_site.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
namespace scm = qv::platform::scm;
using namespace std::chrono_literals;
using qv::testing::ReleaseAsset;
using qv::testing::Slurp;

constexpr const char* kLink = "ss://aes-128-gcm:pw@127.0.0.1:8388";
// Programs are compared as truth values: a failed comparison of two 100 MiB texts would have
// the test framework compute and print their difference.

class Update : public ::testing::Test {
 protected:
  qv::testing::TempRoot root;
  std::string data, exe;
  static qv::testing::ReleaseSite* site;

  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNET) != 0) return;
    qv::testing::RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"});
    site = new qv::testing::ReleaseSite();
    if (!site->Start()) {
      delete site;
      site = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete site;
    site = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service manager needs an administrator";
    ASSERT_NE(site, nullptr);
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    for (const auto& e : site->Env()) {
      auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    data = qv::platform::ProgramDataDir();
    fs::create_directories(data);
    fs::create_directories(qv::platform::ProgramFilesDir());
    exe = qv::platform::ProgramFilesExe();
    fs::copy_file(QV_INSTALLED_EXE, exe, fs::copy_options::overwrite_existing);
    fs::remove_all(site->Dir() + "/releases");
  }
  void TearDown() override {
    if (data.empty()) return;
    (void)scm::ControlService("qv", scm::Control::kStop);
    qv::testing::WaitUntil([] { return scm::QueryServiceStatus("qv").value_or({}).state == scm::State::kStopped; },
                           20s);
    (void)scm::DeleteService("qv");
    unsetenv("QV_PLATFORM_ROOT");
    unsetenv("QV_AUTO_UPDATE_INTERVAL");
    unsetenv("QV_UPDATE_RESTART_LIMIT");
  }

  qv::testing::ProgramResult Qv(std::vector<std::string> args, const std::string& prefix = "",
                                std::optional<uid_t> uid = std::nullopt) {
    args.insert(args.begin(), exe);
    qv::testing::ProgramOptions o;
    o.uid = uid;
    o.env["QV_PLATFORM_ROOT"] = root.path;
    o.env["QV_TEST_RELEASE_BASE"] = site->Base(prefix);
    o.env["SSL_CERT_FILE"] = site->CAFile();
    o.unset = {"QV_STATUS_SOCKET"};
    o.timeoutMs = 180000;
    return qv::testing::RunProgram(args, o);
  }
  std::string guardianVersion() {
    auto r = qv::testing::RunProgram({"/usr/bin/curl", "-s", "-m", "3", "--unix-socket", data + "/guardian.sock",
                                      "http://local/v1/status"});
    auto at = r.out.find("\"guardian_version\":\"");
    if (at == std::string::npos) return "";
    at += 20;
    return r.out.substr(at, r.out.find('"', at) - at);
  }
  // The updater saves its result before it removes the copy of the old program, so that one
  // stopped between the two leaves a record that tells the truth and at worst a spare copy: the
  // copy goes a moment after the result is there.
  bool rollbackCopyGone() {
    return qv::testing::WaitUntil([&] { return !fs::exists(exe + ".rollback"); }, 30s);
  }
  static std::string nextPackage() { return qv::testing::MakeZip({{"qv/QV.EXE", Slurp(QV_NEXT_EXE)}}); }
  void startGuardian() {
    ASSERT_EQ(Qv({"setup", kLink}).status, 0);
    ASSERT_FALSE(scm::StartService("qv"));
    ASSERT_TRUE(qv::testing::WaitUntil([&] { return guardianVersion() == "v0.5.22"; }, 20s, 50ms))
        << Slurp(data + "/qv-guard.err.log");
  }
};
qv::testing::ReleaseSite* Update::site = nullptr;

TEST_F(Update, CheckReportsAnyDifferenceAndChangesNothing) {
  site->Publish("v0.5.22", "v0.5.22", {{.Bytes = "pkg", .SHA256 = "", .Size = -1}});
  auto same = Qv({"update", "--check", "--json"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "{\n  \"current\": \"v0.5.22\",\n  \"latest\": \"v0.5.22\",\n  \"available\": false,\n  "
                      "\"verified\": true\n}\n");
  site->Publish("v0.5.1", "v0.5.1", {{.Bytes = "pkg", .SHA256 = "", .Size = -1}});
  auto lower = Qv({"update", "--check", "--json"});
  EXPECT_NE(lower.out.find("\"available\": true"), std::string::npos) << lower.out << lower.err;
  EXPECT_FALSE(fs::exists(data + "/config.yaml"));
  EXPECT_EQ(fs::directory_iterator(data), fs::directory_iterator());
}

TEST_F(Update, RefusedReleases) {
  std::string good = "{\"version\":\"v0.5.23\",\"assets\":[{\"platform\":\"windows/amd64\",\"name\":\"p.zip\","
                     "\"sha256\":\"" + std::string(64, 'a') + "\",\"size\":1}]}";
  site->WriteFile("releases/latest.txt", "v0.5.23\n");
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string prefix, want;
  } cases[] = {
      {"404", [] {}, "__status/404", "looking up the latest version returned 404 (has a release been published yet?)"},
      {"html", [] {}, "__status/200", "the download site's latest file does not name a release (\"<html>"},
      {"newline after signing",
       [&] {
         site->PublishManifestText("v0.5.23", good);
         site->WriteFile("releases/v0.5.23/qv-update.json", good + "\n");
       },
       "", "verify update manifest: invalid update manifest signature"},
      {"63-byte signature",
       [&] {
         site->PublishManifestText("v0.5.23", good);
         site->WriteFile("releases/v0.5.23/qv-update.json.sig", site->Sign(good).substr(0, 63));
       },
       "", "verify update manifest: invalid update manifest signature"},
      {"65-byte signature",
       [&] {
         site->PublishManifestText("v0.5.23", good);
         site->WriteFile("releases/v0.5.23/qv-update.json.sig", site->Sign(good) + "x");
       },
       "", "verify update manifest: invalid update manifest signature"},
      {"unknown key", [&] { site->PublishManifestText("v0.5.23", good.substr(0, good.size() - 1) + ",\"x\":1}"); }, "",
       "verify update manifest: decode update manifest: unknown field \"x\""},
      {"two objects", [&] { site->PublishManifestText("v0.5.23", good + good); }, "",
       "verify update manifest: decode update manifest: trailing JSON"},
      {"duplicate platform",
       [&] {
         std::string a = good.substr(good.find("{\"platform"), good.find("}]") - good.find("{\"platform") + 1);
         site->PublishManifestText("v0.5.23", "{\"version\":\"v0.5.23\",\"assets\":[" + a + "," + a + "]}");
       },
       "", "verify update manifest: update manifest has duplicate platform \"windows/amd64\""},
  };
  for (const auto& c : cases) {
    c.publish();
    auto r = Qv({"update", "--check", "--json"}, c.prefix);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(Update, BadPackagesReplaceNothing) {
  std::string before = Slurp(exe);
  std::string pkg = nextPackage();
  struct Case {
    ReleaseAsset asset;
    std::string want;
  } cases[] = {
      {{.Bytes = pkg, .SHA256 = "", .Size = 5}, "the downloaded size does not match: expected 5, got 6"},
      {{.Bytes = pkg, .SHA256 = std::string(64, 'b'), .Size = -1}, "verification failed (aborted; nothing was replaced)"},
      {{.Bytes = qv::testing::MakeZip({{"qv/readme.txt", "x"}}), .SHA256 = "", .Size = -1}, "no qv.exe was found inside the package"},
  };
  for (const auto& c : cases) {
    site->Publish("v0.5.23", "v0.5.23", {c.asset});
    auto r = Qv({"update"});
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_TRUE(Slurp(exe) == before) << "the program changed";
  }
}

TEST_F(Update, ReplacesTheProgramAndRestartsTheGuardian) {
  startGuardian();
  site->Publish("v0.5.23", "v0.5.23", {{.Bytes = nextPackage(), .SHA256 = "", .Size = -1}});
  auto r = Qv({"update"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✅ SHA256 verified"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✅ Updated to v0.5.23 (C:\\Program Files\\qv\\qv.exe)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("(100%)"), std::string::npos) << r.err;
  EXPECT_TRUE(Slurp(exe) == Slurp(QV_NEXT_EXE)) << "the program is not the next one";
  bool movedAside = false;
  for (const auto& e : fs::directory_iterator(qv::platform::ProgramFilesDir()))
    movedAside |= e.path().filename().string().rfind("qv.exe.old-", 0) == 0;
  EXPECT_TRUE(movedAside);
  EXPECT_EQ(guardianVersion(), "v0.5.23") << Slurp(data + "/qv-guard.err.log");
  EXPECT_NE(site->ServerLog().find("qv-update/v0.5.22"), std::string::npos);
}

// Hostile packages, each through qv update with the Guardian running: a trickle (a byte every
// 2 s, never silent for the stall time) ends at the idle bound, a steady crawl at the whole
// bound, a package that goes on past its declared size ends one byte past it without the
// process ever holding it, and a size no disk has is refused before anything is fetched. The
// program and the running Guardian stay as they were, and no staged package is left.
TEST_F(Update, HostilePackagesEndAtTheirBoundsAndChangeNothing) {
  startGuardian();
  const std::string before = Slurp(exe);
  const std::string pkg = nextPackage();
  struct Case {
    std::string how;
    int64_t size;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"trickle 2", -1, {{"QV_UPDATE_IDLE_LIMIT", "4s"}},
       "download stalled: less than 1 KiB arrived in 4s — check the network and try again"},
      {"trickle 0.001", -1, {{"QV_UPDATE_TOTAL_LIMIT", "3s"}},
       "download timed out after 3s — check the network and try again"},
      {"zeros -1 -1", 256 << 20, {}, "the downloaded size does not match: expected 268435456, got 268435457"},
      {"zeros -1 -1", int64_t{9} << 40, {}, "there is no room for the package: it is 9895604649984 bytes"},
  };
  for (const auto& c : cases) {
    site->Publish("v0.5.23", "v0.5.23", {{.Bytes = pkg, .SHA256 = "", .Size = c.size}});
    site->WriteFile("releases/v0.5.23/qv-windows-amd64.zip.how", c.how);
    qv::testing::ProgramOptions o;
    o.env = c.env;
    o.env["QV_PLATFORM_ROOT"] = root.path;
    o.env["QV_TEST_RELEASE_BASE"] = site->Base();
    o.env["SSL_CERT_FILE"] = site->CAFile();
    o.unset = {"QV_STATUS_SOCKET"};
    o.timeoutMs = 120000;
    auto r = qv::testing::RunProgram({"/usr/bin/time", "-f", "maxrss=%M", exe, "update"}, o);
    EXPECT_EQ(r.status, 1) << c.how << ": " << r.out << r.err;
    // What ended it: the bound it names, not a transfer that went on to its end.
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.how << ": " << r.err;
    auto at = r.err.rfind("maxrss=");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Under AddressSanitizer (this program and the qv it runs are built alike) the shadow memory
    // and the quarantine of freed buffers make the peak say nothing about the download.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(std::stol(r.err.substr(at + 7)), 96 << 10) << c.how << ": peak resident KiB";
#endif
    EXPECT_TRUE(Slurp(exe) == before) << c.how << ": the program changed";
    EXPECT_EQ(guardianVersion(), "v0.5.22") << c.how;
    for (const auto& e : fs::directory_iterator(data))
      EXPECT_NE(e.path().filename().string().rfind("qv-download", 0), 0u) << c.how << ": left " << e.path();
  }
  fs::remove(site->Dir() + "/releases/v0.5.23/qv-windows-amd64.zip.how");
}

// The Guardian's scheduler records a new release first, then installs it once it is a day old.
TEST_F(Update, TheGuardianInstallsAReleaseADayOld) {
  setenv("QV_AUTO_UPDATE_INTERVAL", "2s", 1);
  site->Publish("v0.5.23", "v0.5.23", {{.Bytes = nextPackage(), .SHA256 = "", .Size = -1}});
  startGuardian();
  std::string log = data + "/qv-guard.err.log";
  ASSERT_TRUE(qv::testing::WaitUntil([&] { return Slurp(log).find("install=false") != std::string::npos; }, 30s))
      << Slurp(log);
  EXPECT_NE(Slurp(log).find("why=\"v0.5.23 has been the latest for less than a day\""), std::string::npos);
  std::string path = qv::autoupdate::StatePath();
  ASSERT_FALSE(qv::autoupdate::Update(path, [](qv::autoupdate::State& s) {
    s.LatestSeenAt -= 25h;
    return true;
  }));
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] { return qv::autoupdate::Load(path).value_or({}).LastResult == "installed"; }, 150s, 200ms))
      << Slurp(data + "/auto-update.log") << Slurp(log);
  auto st = *qv::autoupdate::Load(path);
  EXPECT_EQ(st.LastVersion, "v0.5.23");
  EXPECT_FALSE(st.InFlightUpdate.has_value());
  EXPECT_TRUE(rollbackCopyGone()) << "the copy of the old program is still there";
  std::string updaterLog = Slurp(data + "/auto-update.log");
  EXPECT_NE(updaterLog.find("auto-update started by the qv Guardian (v0.5.22)"), std::string::npos) << updaterLog;
  EXPECT_NE(updaterLog.find("✅ Updated v0.5.22 → v0.5.23"), std::string::npos) << updaterLog;
  EXPECT_TRUE(Slurp(exe) == Slurp(QV_NEXT_EXE)) << "the program is not the next one";
  EXPECT_EQ(guardianVersion(), "v0.5.23");
  auto status = Qv({"update", "--auto", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Automatic updates: on\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  Last: installed v0.5.23 at "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  Log: C:\\ProgramData\\qv\\auto-update.log"), std::string::npos) << status.out;
}

// A release whose program does not come up as itself (the package holds the installed one, which
// reports the old version): the updater puts the old program back and the version is not tried again.
TEST_F(Update, AReleaseThatDoesNotComeUpIsRolledBack) {
  setenv("QV_AUTO_UPDATE_INTERVAL", "2s", 1);
  setenv("QV_UPDATE_RESTART_LIMIT", "5s", 1);
  const std::string before = Slurp(exe);
  site->Publish("v0.5.23", "v0.5.23",
                {{.Bytes = qv::testing::MakeZip({{"qv/qv.exe", before}}), .SHA256 = "", .Size = -1}});
  startGuardian();
  std::string path = qv::autoupdate::StatePath();
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] { return qv::autoupdate::Load(path).value_or({}).Latest == "v0.5.23"; }, 30s))
      << Slurp(data + "/qv-guard.err.log");
  ASSERT_FALSE(qv::autoupdate::Update(path, [](qv::autoupdate::State& s) {
    s.LatestSeenAt -= 25h;
    return true;
  }));
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] { return qv::autoupdate::Load(path).value_or({}).LastResult == "rolled_back"; }, 120s, 200ms))
      << Slurp(data + "/auto-update.log") << Slurp(data + "/qv-guard.err.log");
  auto st = *qv::autoupdate::Load(path);
  EXPECT_EQ(st.FailedVersion, "v0.5.23");
  EXPECT_FALSE(st.InFlightUpdate.has_value());
  EXPECT_TRUE(rollbackCopyGone()) << "the copy of the old program is still there";
  EXPECT_TRUE(Slurp(exe) == before) << "the program changed";
  EXPECT_NE(Slurp(data + "/auto-update.log").find("Putting v0.5.22 back: v0.5.23 did not come back up."),
            std::string::npos)
      << Slurp(data + "/auto-update.log");
  ASSERT_TRUE(qv::testing::WaitUntil([&] { return guardianVersion() == "v0.5.22"; }, 30s));
  // The next pass names the failure and installs nothing.
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] {
        return Slurp(data + "/qv-guard.err.log")
                   .find("v0.5.23 failed to start here before; waiting for a newer release") !=
               std::string::npos;
      },
      30s))
      << Slurp(data + "/qv-guard.err.log");
  EXPECT_TRUE(Slurp(exe) == before) << "the program changed";
}

// An updater killed once the program is swapped is finished by the next updater the Guardian
// starts; an update interrupted for the fourth time is given up with the old program kept.
TEST_F(Update, AnInterruptedUpdateIsFinishedAndTheFourthInterruptionGivesUp) {
  setenv("QV_AUTO_UPDATE_INTERVAL", "2s", 1);
  site->Publish("v0.5.23", "v0.5.23", {{.Bytes = nextPackage(), .SHA256 = "", .Size = -1}});
  startGuardian();
  std::string path = qv::autoupdate::StatePath(), updaterLog = data + "/auto-update.log";
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] { return qv::autoupdate::Load(path).value_or({}).Latest == "v0.5.23"; }, 30s))
      << Slurp(data + "/qv-guard.err.log");
  ASSERT_FALSE(qv::autoupdate::Update(path, [](qv::autoupdate::State& s) {
    s.LatestSeenAt -= 25h;
    return true;
  }));
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] { return Slurp(updaterLog).find("✅ Updated v0.5.22 → v0.5.23") != std::string::npos; }, 120s, 5ms))
      << Slurp(updaterLog) << Slurp(data + "/qv-guard.err.log");
  auto flying = qv::autoupdate::Load(path).value_or({}).InFlightUpdate;
  ASSERT_TRUE(flying.has_value()) << Slurp(updaterLog);
  ASSERT_GT(flying->Pid, 0);
  ASSERT_EQ(kill(flying->Pid, SIGSTOP), 0);
  ASSERT_NE(qv::autoupdate::Load(path).value_or({}).LastResult, "installed")
      << "the updater had finished already";
  const size_t logged = Slurp(data + "/qv-guard.err.log").size();
  ASSERT_EQ(kill(flying->Pid, SIGKILL), 0);
  // Had it asked the service to stop before it died, the next start of the machine starts it.
  // Otherwise the Guardian that still runs takes the update over, and a start from here would
  // come between the stop and the start of the restart that takes.
  bool stopped = false;
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] {
        stopped = scm::QueryServiceStatus("qv").value_or({}).state == scm::State::kStopped;
        return stopped || Slurp(data + "/qv-guard.err.log").find("guardian_auto_update_resume", logged) !=
                              std::string::npos;
      },
      60s, 50ms))
      << Slurp(data + "/qv-guard.err.log");
  if (stopped) ASSERT_FALSE(scm::StartService("qv"));

  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] { return qv::autoupdate::Load(path).value_or({}).LastResult == "installed"; }, 60s, 200ms))
      << Slurp(updaterLog) << Slurp(data + "/qv-guard.err.log");
  std::string log = Slurp(updaterLog);
  EXPECT_NE(log.find(") --resume\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Finishing the interrupted update v0.5.22 → v0.5.23 (attempt 1; this qv is v0.5.23)."),
            std::string::npos)
      << log;
  auto st = *qv::autoupdate::Load(path);
  EXPECT_EQ(st.LastVersion, "v0.5.23");
  EXPECT_FALSE(st.InFlightUpdate.has_value());
  EXPECT_TRUE(rollbackCopyGone()) << "the copy of the old program is still there";
  EXPECT_TRUE(Slurp(exe) == Slurp(QV_NEXT_EXE)) << "the program is not the next one";
  EXPECT_EQ(guardianVersion(), "v0.5.23");

  // Three resumptions already spent on an update whose updater is gone: the Guardian gives up
  // and keeps the copy of the old program under a name of its own.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::ofstream(exe + ".rollback") << "the old program";
  ASSERT_FALSE(qv::autoupdate::Update(path, [&](qv::autoupdate::State& s) {
    s.InFlightUpdate = qv::autoupdate::InFlight{.From = "v0.5.22",
                                                .To = "v0.5.24",
                                                .Rollback = exe + ".rollback",
                                                .Pid = gone,
                                                .At = std::chrono::system_clock::now(),
                                                .Resumes = 3};
    return true;
  }));
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] { return !qv::autoupdate::Load(path).value_or({}).InFlightUpdate.has_value(); }, 30s, 200ms))
      << Slurp(data + "/qv-guard.err.log");
  st = *qv::autoupdate::Load(path);
  EXPECT_EQ(st.LastResult, "failed");
  EXPECT_EQ(st.LastVersion, "v0.5.24");
  EXPECT_NE(
      st.LastDetail.find("the update from v0.5.22 to v0.5.24 was interrupted 4 times, so qv stopped trying"),
      std::string::npos)
      << st.LastDetail;
  EXPECT_EQ(Slurp(exe + ".rollback-v0.5.22"), "the old program");
  EXPECT_FALSE(fs::exists(exe + ".rollback"));
  // The Guardian logs the give-up once it is saved.
  EXPECT_TRUE(qv::testing::WaitUntil(
      [&] {
        return Slurp(data + "/qv-guard.err.log")
                   .find("guardian_auto_update_resume outcome=gave_up from=v0.5.22 to=v0.5.24") !=
               std::string::npos;
      },
      30s))
      << Slurp(data + "/qv-guard.err.log");
  EXPECT_TRUE(Slurp(exe) == Slurp(QV_NEXT_EXE)) << "the program is not the next one";
}

// With a newer release waiting, what the command does not take is refused: none of these starts
// the update they would otherwise fall through to.
TEST_F(Update, WhatItDoesNotTakeStartsNoUpdate) {
  site->Publish("v0.5.23", "v0.5.23", {{.Bytes = nextPackage(), .SHA256 = "", .Size = -1}});
  const std::string before = Slurp(exe);
  const size_t asked = site->ServerLog().size();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"update", "--auto", ""}, "--auto takes on, off or status (got \"\")"},
      {{"update", "extra"},
       "usage: qv update [--check] [--json] [--force] [--auto <value>]   (it takes no arguments, but was "
       "given \"extra\")"},
      {{"update", "--auto-run", "extra"},
       "usage: qv update [--check] [--json] [--force] [--auto <value>]   (it takes no arguments, but was "
       "given \"extra\")"},
      {{"update", "--resume"},
       "--resume only goes with --auto-run (the qv Guardian gives both to finish an interrupted automatic "
       "update); to update now, run qv update"},
  };
  for (const auto& c : cases) {
    auto r = Qv(c.args);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.want;
    EXPECT_TRUE(Slurp(exe) == before) << "the program changed";
  }
  EXPECT_EQ(site->ServerLog().substr(asked), "") << "the release site was asked";
}

TEST_F(Update, TheSettingNeedsAValueItKnowsAndAnAdministrator) {
  auto r = Qv({"update", "--auto", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--auto takes on, off or status (got \"x\")"), std::string::npos) << r.err;
  startGuardian();
  auto user = Qv({"update", "--auto", "off"}, "", 65534);
  EXPECT_EQ(user.status, 1);
  EXPECT_NE(user.err.find("changing this needs administrator rights: qv update --auto off"), std::string::npos)
      << user.err;
  auto admin = Qv({"update", "--auto", "off"});
  EXPECT_EQ(admin.status, 0) << admin.err;
  EXPECT_EQ(admin.out, "Automatic updates: off\n");
}

}  // namespace
