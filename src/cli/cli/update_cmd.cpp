/*
 * Carries out qv update in its three roles: a manual update, the setting for automatic updates,
 * and the updater process behind --auto-run. UpdateAction picks the role from the flags. The
 * Guardian's callbacks start the updater as a separate process, which fetches a newer release,
 * keeps a copy of the running binary, swaps the file and waits for the Guardian to answer with the
 * new version. AutoUpdateRun, AutoUpdateResume and finishAutoUpdate share one state file: an
 * in-flight record goes in before the swap and comes out when the result is recorded, so an
 * interrupted run can be finished later. Everything the updater touches outside itself comes
 * through AutoRunDeps.
 */
#include "cli/cli/update_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <regex>

#include "base/atomic_file.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/version.h"
#include "cli/cli/common.h"
#include "cli/cli/guardian_requests.h"
#include "cli/cli/status_report.h"
#include "cli/cli/version.h"
#include "core/localsettings/localsettings.h"
#include "core/stats/stats.h"
#include "guardian/guardianapi/codec.h"
#include "install/autoupdate/autoupdate.h"
#include "install/elevate/elevate.h"
#include "install/install/install.h"
#include "install/update/update.h"
#include "model/config/config.h"
#include "model/secdir/secdir.h"
#include "core/setup/store.h"
#include "platform/paths/paths.h"
#include "platform/proc/detached.h"

namespace qv::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUpdateDataDir = "C:\\ProgramData\\qv";
constexpr const char* kAutoUpdateLog = "C:\\ProgramData\\qv\\auto-update.log";
// The manual update uses this limit as it stands; the updater can get another one from
// QV_UPDATE_RESTART_LIMIT.
constexpr auto kRestartLimit = 90s;
constexpr auto kRestartPoll = 500ms;

// Flushes every time so that this text keeps its order against the progress lines on stderr when
// both end up in the same place.
void print(const std::string& s) {
  std::cout << s;
  std::cout.flush();
}

update::Progress stderrProgress() {
  return {[](const std::string& line) { std::cerr << line << "\n" << std::flush; }, stats::HumanBytes};
}

// Unlike the updater, which gives up when its own path is unknown, the manual update falls back to
// the installed location.
std::string ownExecutable() {
  std::string exe = platform::StartedExecutable();
  return exe.empty() ? platform::ProgramFilesExe() : exe;
}

// Each call builds a new client, so no client is carried over from a Guardian that has since been
// restarted.
GuardianStatusOp guardianStatus() {
  return [](const base::Context& ctx) { return GuardianClient(2s).GetStatus(ctx); };
}

// ---- the manual update ----

void recordWindowsOwnerIfMissing(const Invocation& inv) {
  // --check only looks, so it must not change the config.
  if (inv.Bool("check")) return;
  std::string sid(base::TrimSpace(inv.String("owner-sid")));
  if (sid.empty()) sid = elevate::CurrentUserSID();
  // Accepts S-1-, an authority number and 1 to 14 further numbers. S-1-5-21-1-2-3-1001 passes with
  // five of them after the 5; S-1-5 has none and is refused. The value may come straight from
  // --owner-sid, so it is checked before it reaches the config.
  static const std::regex pattern(R"(^S-1-[0-9]+(-[0-9]+){1,14}$)");
  if (sid.empty() || !std::regex_match(sid, pattern)) return;
  std::string path = LocalPath(kDefaultConfigPath);
  auto data = base::ReadFile(path);
  if (!data.ok()) return;
  auto cfg = config::Parse(*data);
  // An owner already on record is left alone, and a config that does not parse is not written to.
  // Each of these cases returns silently, because the update itself does not depend on the owner.
  if (!cfg.ok() || !cfg->OwnerSID.empty()) return;
  // A failed write is reported but does not stop the update.
  if (base::Error e = setup::SetOwnerSID(path, sid)) {
    inv.Err() << base::Sprintf("  (could not record who owns qv on this machine: %v)\n", e);
    return;
  }
  // Plain text here would break the JSON on the same stream.
  if (!inv.Bool("json"))
    inv.Out() << "  This account now manages qv: turning protection on and off no longer asks for administrator "
                 "rights.\n";
}

// Brings whatever is running over to the binary just installed, and only reports how that went. An
// installed service that runs the guardian subcommand is restarted and watched until it reports
// the version; another installed service is migrated. Without a service, a readable status report
// is taken to mean a core that someone started by hand, which is left for them to restart.
void finishGuardianServiceUpdate(const base::Context& ctx, const std::string& exe, const std::string& version,
                                 std::ostream& out) {
  if (install::UnitInstalled()) {
    auto sub = install::WindowsServiceExecCmd();
    if (sub.ok() && *sub == "guardian") {
      for (const auto& line :
           RestartGuardianAfterUpdate(ctx, install::RestartGuardian, guardianStatus(), kRestartLimit, kRestartPoll,
                                      version))
        out << line << "\n";
      return;
    }
    out.flush();
    // Also reached when the service's command could not be read, not only when it names something
    // other than guardian.
    auto [verdict, err] = MigrateServiceToGuardian(ctx, exe, kDefaultConfigPath);
    if (!PrintServiceMigrationReport(verdict, err))
      out << "  The current protection session keeps running; the new version takes effect the next time the "
             "service starts.\n";
    return;
  }
  if (!ReadStatusReport().ok()) {
    out << "  (qv is not set up as a service yet; qv setup <client-link> installs it)\n";
    return;
  }
  out << "  A qv core is running outside a qv service (qv run, started by you or your own script). It keeps "
         "running the old version\n  until it restarts: stop it and let whatever started it start it again.\n";
}

// Looks up, verifies and installs the latest release, then deals with the service. Nothing on disk
// is replaced until the download has succeeded, so an error before that leaves the current binary
// in place.
base::Error manualUpdate(Invocation& inv) {
  const bool check = inv.Bool("check"), json = inv.Bool("json");
  update::Client client = update::DownloadClient();
  // The download is staged in this directory later on; --check downloads no package and so does
  // not create it.
  if (!check) {
    if (base::Error e = secdir::Ensure(kUpdateDataDir, 0, 0755)) return e;
  }
  recordWindowsOwnerIfMissing(inv);
  if (!json) inv.Out() << "Current version: " << VersionText() << "\n⏳ Looking up the latest release…\n";
  inv.Out().flush();
  auto tag = update::LatestReleaseTag(inv.Ctx(), client);
  if (!tag.ok()) return tag.error();
  // The tag only selects the release. The version compared, shown and installed from here on is
  // the one in the verified manifest.
  auto m = update::VerifiedReleaseManifest(inv.Ctx(), client, *tag);
  if (!m.ok()) return m.error();
  const std::string own = base::kVersion;
  const bool newer = update::NewerAvailable(own, m->Version);
  if (check) {
    if (json) {
      base::Json j = base::Json::object();
      j["current"] = own;
      j["latest"] = m->Version;
      j["available"] = newer;
      // Can be a constant: a manifest that fails verification has already returned as an error
      // above.
      j["verified"] = true;
      return WriteJSON(inv.Out(), j);
    }
    inv.Out() << "Latest version: " << m->Version << " (verified)\n";
    if (newer)
      inv.Out() << "🆕 A new version is available: " << m->Version << " → run qv update to install it.\n";
    else
      inv.Out() << "✅ Already up to date, nothing to do.\n";
    return {};
  }
  // With 1.4.0 installed and 1.4.0 in the manifest, newer is false and the command stops here;
  // --force goes on and installs the same version again.
  if (!inv.Bool("force") && !newer) {
    if (json) {
      guardianapi::UpdateResult r;
      r.FromVersion = own;
      r.ToVersion = m->Version;
      r.Phase = "committed";
      // A Guardian that does not answer gives "unknown" instead of turning an update with nothing
      // to do into an error.
      auto st = ReadGuardianStatus();
      r.ProtectionState = st.ok() ? st->ProtectionState : "unknown";
      // Goes through the Guardian API's own encoder, so the field names have a single definition,
      // and is parsed back only because WriteJSON takes a Json value.
      auto j = base::ParseJson(guardianapi::Marshal(r));
      if (!j.ok()) return j.error();
      return WriteJSON(inv.Out(), *j);
    }
    inv.Out() << "Latest version: " << m->Version << " (verified)\n✅ Already up to date, nothing to do.\n";
    return {};
  }
  if (!json) inv.Out() << "Latest version: " << m->Version << " (verified)\n";
  if (inv.Bool("package"))
    return base::New("--package is deprecated: under the legacy layout, reinstall from the full package (install.sh)");
  inv.Out().flush();
  auto bin = update::FetchReleaseBinary(inv.Ctx(), client, *m, *tag, print, stderrProgress(), LocalPath(kUpdateDataDir));
  if (!bin.ok()) return bin.error();
  std::string target = ownExecutable();
  // Must come before the service step, which restarts from this path and expects the new version
  // to answer.
  if (base::Error e = install::ReplaceBinary(target, *bin))
    return base::Errorf("replacing the binary %s: %w", platform::WindowsPathOf(target), e);
  inv.Out() << "✅ Updated to " << m->Version << " (" << platform::WindowsPathOf(target) << ")\n";
  inv.Out().flush();
  // The command counts as successful once the binary is replaced; trouble with the service shows
  // up in the printed lines, not in the returned error.
  finishGuardianServiceUpdate(inv.Ctx(), target, m->Version, inv.Out());
  return {};
}

// ---- the automatic update's setting ----

base::Error autoUpdateSettingAction(Invocation& inv, const std::string& value) {
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 10s);
  guardianapi::Client client = GuardianClient(10s);
  // A placeholder, since a Result needs a value or an error from the start; both accepted branches
  // overwrite it and the third returns.
  base::Result<guardianapi::Settings> s = base::New("unset");
  if (value == "on" || value == "off") {
    guardianapi::SettingsChange c;
    c.Action = "set_auto_update";
    c.AutoUpdate = value == "on";
    s = client.ChangeSettings(ctx, c);
  } else if (value == "status") {
    s = client.GetSettings(ctx);
  } else {
    cancel({});
    return base::Errorf("--auto takes on, off or status (got %q)", value);
  }
  cancel({});
  if (!s.ok()) {
    auto* h = base::As<guardianapi::HTTPError>(s.error());
    // A 403 on status is not answered with this hint, because only on and off change something.
    if (h && h->Status == 403 && value != "status")
      return base::Errorf("changing this needs administrator rights: %sqv update --auto %s", "", value);
    return SettingsRequestError(s.error());
  }
  inv.Out() << "Automatic updates: " << (s->AutoUpdate ? "on" : "off") << "\n";
  if (s->AutoUpdate)
    inv.Out() << "  The qv Guardian checks once a day and installs a new version once it has been the latest for a "
                 "day.\n  If the new version does not come back up, it puts the old one back and does not try that "
                 "version again.\n";
  // The last result comes from the updater's state file, not from the Guardian. If it cannot be
  // read or holds no result yet, these lines are simply left out.
  auto st = autoupdate::Load(autoupdate::StatePath());
  if (st.ok() && !st->LastResult.empty()) {
    std::time_t t = std::chrono::system_clock::to_time_t(st->LastAt);
    std::tm local{};
    localtime_r(&t, &local);
    // The format yields 16 characters for a four-digit year, such as 2025-03-09 14:05, plus the
    // terminating null.
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    inv.Out() << "  Last: " << st->LastResult << " " << st->LastVersion << " at " << when;
    // Records written before paths were stored in their Windows form still name local ones.
    if (!st->LastDetail.empty()) inv.Out() << " (" << platform::WindowsPathsIn(st->LastDetail) << ")";
    inv.Out() << "\n  Log: " << kAutoUpdateLog << "\n";
  }
  return {};
}

// ---- the updater ----

void recordAutoUpdate(const AutoRunDeps& d, const std::string& version, const std::string& result,
                      const std::string& rawDetail, bool keepCopy) {
  // The record is read by people (qv update --auto status): OS errors in it name Windows paths.
  const std::string detail = platform::WindowsPathsIn(rawDetail);
  // Stores the outcome and drops the in-flight record in one update of the file, so a finished run
  // is not taken for an interrupted one. Returning true asks for the change to be saved.
  base::Error err = autoupdate::Update(d.StatePath, [&](autoupdate::State& s) {
    s.LastVersion = version;
    s.LastResult = result;
    s.LastAt = d.Now();
    s.LastDetail = detail;
    // Only a rollback marks the version as bad. A "failed" result leaves FailedVersion as it was,
    // which is how callers keep a version open for another try.
    if (result == "rolled_back") s.FailedVersion = version;
    s.InFlightUpdate.reset();
    return true;
  });
  if (err) {
    // The file could not be read: the result is recorded over an empty state.
    if (!autoupdate::Load(d.StatePath).ok()) {
      d.Print(base::Sprintf("! could not read the auto-update state (%v)\n", err));
      // Starting from an empty state loses older fields such as an earlier FailedVersion, but it
      // replaces a file that nothing could read and clears the in-flight record with it.
      autoupdate::State s;
      s.LastVersion = version;
      s.LastResult = result;
      s.LastAt = d.Now();
      s.LastDetail = detail;
      if (result == "rolled_back") s.FailedVersion = version;
      if (base::Error e = autoupdate::Save(d.StatePath, s))
        d.Print(base::Sprintf("! could not record the result (%v)\n", e));
    } else {
      // The file is still readable, so it is not overwritten: only the write went wrong, and its
      // present contents are worth more than a state with one result in it.
      d.Print(base::Sprintf("! could not record the result (%v)\n", err));
    }
  }
  // A missing copy is no error, since a run can fail before making one. keepCopy is for the
  // endings where the old binary may still be needed by hand.
  if (!keepCopy && ::unlink(d.RollbackPath.c_str()) != 0 && errno != ENOENT)
    d.Print(base::Sprintf("! could not remove %s (%v)\n", platform::WindowsPathOf(d.RollbackPath),
                          base::ErrnoError(errno)));
}

// Wraps a restart so that it does nothing when the Guardian already answers with the wanted
// version. Any other answer, or none within two seconds, leads to the real restart. The captures
// are copies, so the returned operation does not depend on the arguments living on.
RestartOp skipRestartIfRunning(const std::string& version, const GuardianStatusOp& status, const RestartOp& restart) {
  return [=]() -> base::Error {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
    auto st = status(ctx);
    cancel({});
    if (st.ok() && st->GuardianVersion == version) return {};
    return restart();
  };
}

// Takes the last line as the cause and strips its mark, so "! no answer" becomes "no answer"; with
// no lines the reason is empty.
std::string reasonOf(const RestartOutcome& o) {
  std::string last = o.Lines.empty() ? "" : o.Lines.back();
  return std::string(base::TrimSpace(base::TrimPrefix(last, "!")));
}

void printLines(const AutoRunDeps& d, const RestartOutcome& o) {
  for (const auto& l : o.Lines) d.Print(l + "\n");
}

// Decides whether the swapped binary stays. It expects the new version on disk and the old one in
// oldBytes, and each path out records a result. The caller chooses the first restart, because a
// resumed run may find the new version already up; the restart after putting the old one back is
// always d.Restart.
base::Error finishAutoUpdate(const base::Context& ctx, const std::string& from, const std::string& to,
                             const std::string& oldBytes, const AutoRunDeps& d, const RestartOp& first) {
  // Without a Guardian service there is no restart to judge, so the update counts as installed and
  // the rollback copy goes.
  if (!d.GuardianServiceRuns()) {
    d.HandOver(ctx, to);
    recordAutoUpdate(d, to, "installed", "", false);
    return {};
  }
  RestartOutcome up = RestartGuardianAfterUpdateVerdict(ctx, first, d.Status, d.RestartLimit, d.RestartPoll, to);
  printLines(d, up);
  if (up.Verdict == 0) {
    recordAutoUpdate(d, to, "installed", "", false);
    return {};
  }
  // Taken before the second restart, so the messages explain why the new version failed, not how
  // the old one came back.
  std::string reason = reasonOf(up);
  d.Print(base::Sprintf("Putting %s back: %s did not come back up.\n", from, to));
  if (base::Error e = d.Replace(d.OwnExecutable, oldBytes)) {
    // The copy on disk is kept here, as the binary in place could not be turned back into the old
    // version.
    recordAutoUpdate(
        d, to, "failed",
        "the new version did not come up and the old one could not be put back (a copy is kept at " +
            platform::WindowsPathOf(d.RollbackPath) + "): " + OneLine(e),
        true);
    return base::Errorf("could not put %s back: %w", from, e);
  }
  // Waits for the old version this time: an answer from the new one would not show that the
  // rollback took effect.
  RestartOutcome back = RestartGuardianAfterUpdateVerdict(ctx, d.Restart, d.Status, d.RestartLimit, d.RestartPoll, from);
  printLines(d, back);
  if (back.Verdict != 0) {
    recordAutoUpdate(d, to, "failed", "neither " + to + " nor " + from + " came back up: " + reason, false);
    return base::Errorf("%s did not come up, and %s did not come back up either: %s", to, from, reason);
  }
  // Verdict 2 means the tunnel was down during the start, which does not prove the new version
  // bad. It is recorded as "failed" and not "rolled_back", so FailedVersion is not set and the
  // version can be tried again.
  if (up.Verdict == 2) {
    recordAutoUpdate(d, to, "failed",
                     "the tunnel was down while " + to + " started, so it was put back and will be tried again later: " +
                         reason,
                     false);
    return base::Errorf("%s started while the tunnel was down; %s was put back and the update will be tried again later",
                        to, from);
  }
  recordAutoUpdate(d, to, "rolled_back", reason, false);
  return base::Errorf("%s did not come up and was rolled back to %s: %s", to, from, reason);
}

}  // namespace

base::Result<guardianapi::UpdateAvailability> CheckLatestReleaseAvailability(const base::Context& ctx) {
  auto a = update::CheckLatestReleaseAvailability(ctx);
  if (!a.ok()) return a.error();
  return guardianapi::UpdateAvailability{a->Current, a->Latest, a->Available, a->Verified};
}

// Starts the updater detached, because it goes on to restart the Guardian that launched it and has
// to outlive that. Success means only that the process started; how the update went is found in
// the state file and the log.
base::Error StartAutoUpdateProcess(const std::vector<std::string>& extra) {
  std::string exe = platform::StartedExecutable();
  if (exe.empty()) return base::New("could not find the own executable");
  std::string logPath = platform::MapWindowsPath(kAutoUpdateLog);
  // O_CREAT makes the file but not its directories. If creating them fails, the open below reports
  // it.
  platform::MakeDirs(logPath.substr(0, logPath.find_last_of('/')), 0755);
  // Appending keeps the output of earlier runs, and O_CLOEXEC keeps this descriptor from leaking
  // into other programs the Guardian executes.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError(errno, "open", logPath);
  std::string header = base::Sprintf("\n== %s auto-update started by the qv Guardian (%s) %s\n",
                                     base::FormatRFC3339(std::chrono::system_clock::now()), base::kVersion,
                                     base::Join(extra, " "));
  (void)!::write(fd, header.data(), header.size());
  // With extra holding --resume the command becomes update --auto-run --resume, which UpdateAction
  // sends to AutoUpdateResume.
  std::vector<std::string> argv = {exe, "update", "--auto-run"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto pid = platform::StartDetachedProcess(argv, fd);
  // The updater holds its own copy of the log; this one is done with it.
  ::close(fd);
  if (!pid.ok()) return pid.error();
  return {};
}

std::shared_ptr<autoupdater::AutoUpdate> NewGuardianAutoUpdate(const std::string&) {
  auto a = std::make_shared<autoupdater::AutoUpdate>();
  a->Check = CheckLatestReleaseAvailability;
  // Loads the settings on every call, so turning automatic updates on or off needs no new object.
  // Settings that cannot be read count as off.
  a->Enabled = [] {
    auto s = localsettings::Load(localsettings::Path());
    return s.ok() && s->AutoUpdateOn();
  };
  a->Start = [] { return StartAutoUpdateProcess({}); };
  a->Resume = [] { return StartAutoUpdateProcess({"--resume"}); };
  a->StatePath = autoupdate::StatePath();
  // An empty, malformed or non-positive value leaves the default interval in place.
  if (const char* v = std::getenv("QV_AUTO_UPDATE_INTERVAL"); v && *v) {
    auto d = base::ParseDuration(v);
    if (d.ok() && d->count() >= 1) a->SetInterval(*d);
  }
  return a;
}

// Binds the updater's steps to the real system. The lambdas hold copies of what they need, because
// the struct is returned and used after this function has ended.
base::Result<AutoRunDeps> DefaultAutoRunDeps() {
  std::string exe = platform::StartedExecutable();
  if (exe.empty()) return base::New("could not find the own executable");
  AutoRunDeps d;
  d.StatePath = autoupdate::StatePath();
  d.Now = [] { return std::chrono::system_clock::now(); };
  // The version built into this process, which AutoUpdateResume relies on to tell how far an
  // interrupted swap got.
  d.OwnVersion = base::kVersion;
  d.OwnExecutable = exe;
  d.Fetch = [own = d.OwnVersion](const base::Context& ctx, std::string& version, std::string& bytes) -> base::Error {
    update::Client client = update::DownloadClient();
    auto tag = update::LatestReleaseTag(ctx, client);
    if (!tag.ok()) return tag.error();
    auto m = update::VerifiedReleaseManifest(ctx, client, *tag);
    if (!m.ok()) return m.error();
    // Set before the download, so a failure there is recorded against the right version; a failure
    // before this point leaves it empty.
    version = m->Version;
    // Reports success with bytes still empty, so the caller has to compare versions before it
    // writes bytes anywhere.
    if (!update::NewerAvailable(own, version)) return {};
    // The package is staged beside the Guardian's own files, where only an administrator writes.
    if (base::Error e = secdir::Ensure(kUpdateDataDir, 0, 0755)) return e;
    auto bin = update::FetchReleaseBinary(ctx, client, *m, *tag, print, stderrProgress(), LocalPath(kUpdateDataDir));
    if (!bin.ok()) return bin.error();
    bytes = std::move(*bin);
    return {};
  };
  d.ReadFile = [](const std::string& p) { return base::ReadFile(p); };
  d.Replace = [](const std::string& p, const std::string& b) { return install::ReplaceBinary(p, b); };
  d.RollbackPath = exe + ".rollback";
  d.Restart = install::RestartGuardian;
  d.Status = guardianStatus();
  // Asked when the updater needs the answer, not when the struct is built. An unreadable service
  // command counts as no Guardian service.
  d.GuardianServiceRuns = [] {
    if (!install::UnitInstalled()) return false;
    auto sub = install::WindowsServiceExecCmd();
    return sub.ok() && *sub == "guardian";
  };
  d.HandOver = [exe](const base::Context& ctx, const std::string& version) {
    finishGuardianServiceUpdate(ctx, exe, version, std::cout);
    std::cout.flush();
  };
  d.RestartLimit = kRestartLimit;
  d.RestartPoll = kRestartPoll;
  // A shorter wait for a Guardian that does not come up on the new version, for tests.
  if (const char* v = std::getenv("QV_UPDATE_RESTART_LIMIT"); v && *v) {
    auto l = base::ParseDuration(v);
    // Values below one second are ignored: 500 ms leaves the limit at 90 s.
    if (l.ok() && *l >= std::chrono::seconds(1)) d.RestartLimit = *l;
  }
  d.Print = print;
  return d;
}

// Runs one automatic update. The order is what makes it recoverable: fetch, copy the old binary,
// record the in-flight update, swap, then restart and judge. A stop at any point after the record
// leaves enough on disk for AutoUpdateResume.
base::Error AutoUpdateRun(const base::Context& ctx, const AutoRunDeps& d) {
  auto st = autoupdate::Load(d.StatePath);
  if (!st.ok()) return st.error();
  // Starting over would overwrite the rollback copy and the record that the unfinished update
  // still depends on.
  if (st->InFlightUpdate) {
    d.Print(base::Sprintf("An update to %s is still being finished; not starting another.\n", st->InFlightUpdate->To));
    return {};
  }
  std::string version, bytes;
  if (base::Error e = d.Fetch(ctx, version, bytes)) {
    recordAutoUpdate(d, version, "failed", OneLine(e), false);
    return e;
  }
  // Repeats the check made in Fetch, which returns no bytes when nothing is newer; without it an
  // empty file would replace the binary.
  if (!update::NewerAvailable(d.OwnVersion, version)) {
    d.Print(base::Sprintf("Already on %s, nothing to do.\n", d.OwnVersion));
    return {};
  }
  // A failure here is only a warning, and the update goes on.
  if (base::Error e = install::EnsureGuardianRollbackCheck()) d.Print(base::Sprintf("! %v\n", e));
  auto old = d.ReadFile(d.OwnExecutable);
  if (!old.ok()) {
    recordAutoUpdate(d, version, "failed", "could not keep a copy of the current qv: " + OneLine(old.error()), false);
    return old.error();
  }
  // The old binary is kept twice: in memory for a rollback by this process, and on disk for a
  // later one if this process dies.
  if (base::Error e = d.Replace(d.RollbackPath, *old)) {
    recordAutoUpdate(d, version, "failed", "could not keep a copy of the current qv on disk: " + OneLine(e), false);
    return e;
  }
  // Has to be saved before the swap. Otherwise an interruption right after it would leave a new
  // binary that nobody checks and no trace of where the old one is.
  base::Error saved = autoupdate::Update(d.StatePath, [&](autoupdate::State& s) {
    s.InFlightUpdate = autoupdate::InFlight{.From = d.OwnVersion,
                                            .To = version,
                                            .Rollback = platform::WindowsPathOf(d.RollbackPath),
                                            .Pid = static_cast<int>(::getpid()),
                                            .At = d.Now(),
                                            .Resumes = 0};
    return true;
  });
  // Nothing has been swapped yet, so removing the copy returns everything to how it was. The
  // result is not recorded, as the state file is what just failed.
  if (saved) {
    ::unlink(d.RollbackPath.c_str());
    return base::Errorf("could not record the update before swapping the binary: %w", saved);
  }
  if (base::Error e = d.Replace(d.OwnExecutable, bytes)) {
    recordAutoUpdate(d, version, "failed", "could not replace the binary: " + OneLine(e), false);
    return e;
  }
  d.Print(base::Sprintf("✅ Updated %s → %s (%s)\n", d.OwnVersion, version, platform::WindowsPathOf(d.OwnExecutable)));
  return finishAutoUpdate(ctx, d.OwnVersion, version, *old, d, d.Restart);
}

// Finishes an update whose process went away. The version of the running binary shows where it
// stopped. For an update from 1.4.0 to 1.5.0, running as 1.5.0 means the swap was done and still
// needs judging; 1.4.0 means the old binary is in place; anything else means another install came
// in between.
base::Error AutoUpdateResume(const base::Context& ctx, const AutoRunDeps& d) {
  auto st = autoupdate::Load(d.StatePath);
  if (!st.ok()) return st.error();
  if (!st->InFlightUpdate) {
    d.Print("No interrupted update to finish.\n");
    return {};
  }
  // Puts this process in the record in place of the one that died. If the record has vanished
  // since the load, returning false leaves the file unchanged.
  if (base::Error e = autoupdate::Update(d.StatePath, [&](autoupdate::State& s) {
        if (!s.InFlightUpdate) return false;
        s.InFlightUpdate->Pid = static_cast<int>(::getpid());
        return true;
      }))
    d.Print(base::Sprintf("! could not record this process (%v)\n", e));
  const autoupdate::InFlight f = *st->InFlightUpdate;
  // A copy of the dependencies that points at the recorded rollback file, so reading and removing
  // it act on the file the interrupted run made, even if the default path now differs.
  AutoRunDeps dd = d;
  // Stored in its Windows form (or, by older updaters, as the local path).
  dd.RollbackPath = f.Rollback.empty() ? d.RollbackPath : platform::MapWindowsPath(f.Rollback);
  const std::string shownCopy = platform::WindowsPathOf(dd.RollbackPath);
  d.Print(base::Sprintf("Finishing the interrupted update %s → %s (attempt %d; this qv is %s).\n", f.From, f.To,
                        f.Resumes, d.OwnVersion));
  if (d.OwnVersion == f.To) {
    auto copy = d.ReadFile(dd.RollbackPath);
    // An empty copy is as bad as an unreadable one: a rollback would write it over the binary. It
    // is checked before the restart, since judging the new version makes sense only if the old one
    // can be put back.
    base::Error bad = !copy.ok() ? copy.error() : copy->empty() ? base::New("the copy is empty") : base::Error{};
    if (bad) {
      std::string detail = "the update was interrupted and the copy of " + f.From + " at " + shownCopy +
                           " could not be used: " + OneLine(bad);
      recordAutoUpdate(dd, f.To, "failed", detail, true);
      return base::New(detail);
    }
    // The interrupted run may already have restarted the Guardian, and then a second restart would
    // cut off a working session for nothing.
    return finishAutoUpdate(ctx, f.From, f.To, *copy, dd, skipRestartIfRunning(f.To, d.Status, d.Restart));
  }
  if (d.OwnVersion == f.From) {
    // The new version is not in place, so all that remains is to make sure the Guardian runs the
    // old one. The update is recorded as failed either way, but the run returns an error only if
    // the old version does not come up.
    RestartOutcome o = RestartGuardianAfterUpdateVerdict(ctx, skipRestartIfRunning(f.From, d.Status, d.Restart),
                                                         d.Status, d.RestartLimit, d.RestartPoll, f.From);
    printLines(d, o);
    if (o.Verdict == 0) {
      recordAutoUpdate(dd, f.To, "failed",
                       "the update to " + f.To + " was interrupted before it finished; " + f.From +
                           " stayed and it will be tried again later",
                       false);
      return {};
    }
    std::string detail =
        "the update to " + f.To + " was interrupted before it finished, and " + f.From + " did not come back up either";
    recordAutoUpdate(dd, f.To, "failed", detail, false);
    return base::New(detail);
  }
  // Putting the old version back here would undo an install this update knows nothing about, so
  // only the record is closed and the copy stays.
  recordAutoUpdate(dd, f.To, "failed",
                   "the update to " + f.To + " was interrupted, and the qv on disk is now " + d.OwnVersion +
                       " (neither " + f.From + " nor " + f.To + "), so it was left alone; a copy of " +
                       f.From + " is kept at " + shownCopy,
                   true);
  return {};
}

// The order of the checks matters: --auto wins over the other flags, and --resume without
// --auto-run is refused before it could fall through to a manual update.
base::Error UpdateAction(Invocation& inv) {
  // A value given to --auto is the setting's, an empty one too: it is refused there rather than
  // taken for no --auto at all, which would start an update.
  if (inv.IsSet("auto")) return autoUpdateSettingAction(inv, inv.String("auto"));
  if (inv.Bool("auto-run")) {
    auto d = DefaultAutoRunDeps();
    if (!d.ok()) return d.error();
    return inv.Bool("resume") ? AutoUpdateResume(inv.Ctx(), *d) : AutoUpdateRun(inv.Ctx(), *d);
  }
  if (inv.Bool("resume"))
    return base::New(
        "--resume only goes with --auto-run (the qv Guardian gives both to finish an interrupted automatic "
        "update); to update now, run qv update");
  return manualUpdate(inv);
}

}  // namespace qv::cli
