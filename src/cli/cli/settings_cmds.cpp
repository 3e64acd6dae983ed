// The settings commands (realtime, dns, autostart) and what every command that asks the
// Guardian shares: the client, the wording of failures, the settings change and the yes/no
// question.
#include <cstdio>
#include <iostream>
#include <ostream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/guardian_requests.h"
#include "core/coreapi/coreapi.h"
#include "install/install/install.h"
#include "model/config/config.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"

namespace qv::cli {

namespace api = guardianapi;
using base::Error;
using namespace std::chrono_literals;

std::string GuardianSocket() {
  return platform::MapWindowsPath(kGuardianSocketPath);
}

api::Client GuardianClient(base::Duration timeout) {
  return api::Client::WithTimeout(GuardianSocket(), timeout);
}

// Turns a failed Guardian request into advice the user can act on. An unreachable Guardian is
// handled first, since it has no HTTP reply to inspect; an error that is neither kind is returned
// unchanged.
Error SettingsRequestError(const Error& err) {
  if (base::As<api::UnavailableError>(err))
    return base::New(
        "the qv Guardian is not answering, and qv's settings are changed through it. If qv is not set up on "
        "this machine yet: qv setup '<link>'; otherwise see qv logs");
  auto* h = base::As<api::HTTPError>(err);
  if (!h) return err;
  const auto& texts = api::ServerErrorTexts();
  // The reply's code is tried before its status, so a 403 with a known code keeps its specific
  // text and the general wording below serves only codes missing from the table.
  if (auto it = texts.find(h->Code); it != texts.end()) return base::New(it->second);
  if (h->Status == 403)
    return base::New("only the person who set up qv on this machine, or an administrator, can change this");
  if (h->Status == 404)
    return base::New("the running qv Guardian is older than this command; update qv first: qv update");
  return err;
}

// Handles the two codes that tell whether the change was stored, then leaves the rest to
// SettingsRequestError. They come first so that the shared table cannot replace their wording.
Error SettingsChangeError(const Error& err) {
  if (auto* h = base::As<api::HTTPError>(err)) {
    if (h->Code == "settings_invalid")
      return base::Errorf("nothing was changed: %s", h->Detail.empty() ? h->Message : h->Detail);
    // An error is returned although the new setting is already saved, so a caller must not read
    // failure as "nothing changed".
    if (h->Code == "settings_restart_failed")
      return base::New(
          "the change is saved, but qv could not restart its tunnel to pick it up. qv is holding traffic "
          "blocked "
          "(nothing goes out unprotected) and keeps retrying; see qv status");
  }
  return SettingsRequestError(err);
}

Error ChangeSettings(const base::Context& ctx, const api::Client& client, const std::string& success,
                     std::ostream& out, const api::SettingsChange& change) {
  auto s = client.ChangeSettings(ctx, change);
  if (!s.ok()) return SettingsChangeError(s.error());
  // Changed is optional: only an explicit false means the setting was already in place. When it is
  // absent the change is treated as made and the success text is printed.
  if (s->Changed && !*s->Changed) {
    out << "• Nothing changed: that is already the setting.\n";
    return {};
  }
  out << success;
  // Each known value of Applied adds a line on when the setting takes effect. Any other value adds
  // none, leaving just the success text; "deferred" still counts as success.
  if (s->Applied == "now")
    out << "  Applied: qv restarted its tunnel to pick it up (a second or two without internet; nothing went "
           "out "
           "unprotected).\n";
  else if (s->Applied == "deferred")
    out << "  Saved, but qv could not restart its tunnel right now (it is busy or not fully protected), so "
           "the old "
           "setting is still in use. It takes effect the next time qv restarts its tunnel, or now with: qv "
           "down && "
           "qv up\n";
  else if (s->Applied == "next_start")
    out << "  Saved. Protection is not on right now, so it takes effect the next time it is turned on.\n";
  return {};
}

// Surrounding blanks and letter case are ignored, so " YES\n" is accepted; an empty answer, "yeah"
// or anything else means no.
bool ConfirmationAccepted(const std::string& answer) {
  std::string a = base::ToLower(base::TrimSpace(answer));
  return a == "y" || a == "yes";
}

// Without a terminal the question is still printed, then ErrNonInteractive is returned instead of
// false, so a caller can tell "could not ask" from "the user said no".
base::Result<bool> ConfirmPrompt(FILE* in, bool interactive, std::ostream& out, const std::string& question) {
  if (!interactive) {
    out << question << "\n";
    out.flush();
    return ErrNonInteractive;
  }
  out << base::Sprintf("%s [y/N] ", question);
  out.flush();
  std::string line;
  // An int, not a char, so that EOF stays distinct from every byte value.
  int c;
  // Stops after the first newline and leaves later input in the stream for the next prompt. A last
  // line without a newline still counts: "y" followed by end of input is accepted.
  while ((c = std::fgetc(in)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // Empty only when input ended before any byte; pressing Enter gives "\n" and is refused further
  // down. The newline is printed because the user typed none to end the prompt line.
  if (line.empty()) {
    out << "\n";
    return false;
  }
  return ConfirmationAccepted(line);
}

base::Result<bool> ConfirmOnTTY(std::ostream& out, const std::string& question) {
  return ConfirmPrompt(stdin, FdIsTerminal(stdin), out, question);
}

namespace {

// Maps on to "proxy" and off to "block"; the third mode known to the status command,
// "direct-realtime", cannot be set from here. The context and the client both carry the 60-second
// limit.
Error SetRealtime(Invocation& inv, bool on) {
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 60s);
  api::SettingsChange c;
  c.Action = "set_udp_mode";
  c.UDPMode = on ? "proxy" : "block";
  Error e = ChangeSettings(ctx, GuardianClient(60s),
                           on ? "✅ realtime is on: non-DNS UDP is relayed through the qv tunnel.\n"
                              : "✅ realtime is off: non-DNS UDP is blocked.\n",
                           inv.Out(), c);
  cancel({});
  return e;
}

std::string CoreSocket() {
  // A variable that is set but empty counts as unset.
  if (const char* s = std::getenv("QV_STATUS_SOCKET"); s && *s) return s;
  return coreapi::DefaultSocketPath();
}

// The service's start at boot, in the words of systemctl's is-enabled.
bool ServiceStartsAtBoot() {
  // A failed query, such as for a service that is not installed, reads as off rather than as an
  // error.
  auto c = platform::scm::QueryServiceConfig(install::kServiceName);
  return c.ok() && c->startType == platform::scm::StartType::kAuto;
}

}  // namespace

// Prefers the running Core's report, falls back to the config file, then to built-in defaults. It
// returns success in every case, so a stopped Core does not make the command fail.
Error realtimeStatusAction(Invocation& inv) {
  std::string mode, blocked = "unknown", detail;
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 3s);
  auto report = coreapi::FetchStatusReportJSON(ctx, CoreSocket());
  cancel({});
  bool known = false;
  if (report.ok()) {
    auto j = base::ParseJson(*report);
    if (j.ok() && j->is_object()) {
      // Any JSON object counts as an answer, even one lacking the udp fields. The file is then not
      // consulted, and gaps are filled by the defaults at the final print.
      known = true;
      if (auto m = j->find("udp_mode"); m != j->end() && m->is_string()) mode = m->get<std::string>();
      if (auto b = j->find("udp_blocked"); b != j->end() && b->is_number_integer())
        blocked = std::to_string(b->get<int64_t>());
      if (auto d = j->find("udp_note"); d != j->end() && d->is_string()) detail = d->get<std::string>();
    }
  }
  // Reached when the Core did not answer within three seconds or sent something other than an
  // object. The read is capped at yamldoc::kMaxBytes.
  if (!known) {
    auto bytes = base::ReadFileAtMost(LocalPath(ResolveConfigPath(inv.String("config"))), yamldoc::kMaxBytes);
    auto c = bytes.ok() ? config::Parse(*bytes) : base::Result<config::Config>(bytes.error());
    if (c.ok()) {
      // A config without a mode means "proxy". The blocked count is given as 0 here, but stays
      // "unknown" when the config cannot be read or parsed.
      mode = c->UDP.Mode.empty() ? "proxy" : c->UDP.Mode;
      blocked = "0";
      detail = mode == "proxy"             ? "non-DNS UDP relayed through qv tunnel"
               : mode == "direct-realtime" ? "non-DNS UDP direct; may expose real network path"
                                           : "non-DNS UDP blocked; WebRTC/Google Meet may stutter";
    } else {
      mode = "proxy";
      detail = "non-DNS UDP relayed through qv tunnel";
    }
  }
  inv.Out() << "realtime supported: true\n"
            << "udp mode: " << (mode.empty() ? "proxy" : mode) << "\n"
            << "udp blocked: " << blocked << "\n"
            << "detail: " << (detail.empty() ? "non-DNS UDP relayed through qv tunnel" : detail) << "\n";
  return {};
}

Error realtimeOnAction(Invocation& inv) {
  return SetRealtime(inv, true);
}
Error realtimeOffAction(Invocation& inv) {
  return SetRealtime(inv, false);
}

// This platform has no DNS takeover of its own: qv manages DNS while protection is on.
constexpr const char* kDNSUnsupported = "DNS 接管仅支持 macOS";

// The answer is fixed text; neither the Guardian nor the system is asked.
Error dnsStatusAction(Invocation& inv) {
  inv.Out() << "dns supported: false\n"
            << "detail: " << kDNSUnsupported << "\n"
            << "enabled: false\n"
            << "saved original: false\n";
  return {};
}

// Ends in an error on every path; asking the Guardian only decides which explanation the user
// gets.
Error dnsOffAction(Invocation& inv) {
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 30s);
  // Nested inside the 30-second context, so the shorter limit of three seconds governs the
  // request.
  auto [sctx, scancel] = base::WithTimeout(ctx, 3s);
  auto st = GuardianClient(3s).GetStatus(sctx);
  scancel({});
  cancel({});
  // Only UnavailableError counts as not running. Another failure, such as an HTTP refusal, still
  // means a Guardian answered, so the user is pointed to qv down.
  if (st.ok() || !base::As<api::UnavailableError>(st.error()))
    return base::New(
        "qv is running and manages system DNS itself, so nothing was changed. To hand DNS back, turn "
        "protection "
        "off with qv down (it restores DNS); this command is only for cleaning up after qv is no longer "
        "running");
  return base::New(kDNSUnsupported);
}

// Every argument and flag combination is checked before a setting is touched, so a refused call
// changes nothing. No argument at all means status.
Error autostartAction(Invocation& inv) {
  if (inv.Args().size() > 1)
    return base::New("autostart accepts only on|off|status; put scope flags before the argument");
  std::string arg = inv.Arg(0);
  if (!arg.empty() && arg != "on" && arg != "off" && arg != "status")
    return base::Errorf("unknown argument %q (use on|off|status)", arg);
  bool serviceOnly = inv.Bool("service-only"), trayOnly = inv.Bool("tray-only");
  if (serviceOnly && trayOnly) return base::New("--service-only and --tray-only are mutually exclusive");
  if (arg.empty() || arg == "status") {
    // The status below looks at the service alone, so there is no separate tray answer to give for
    // a scoped question.
    if (serviceOnly || trayOnly) return base::New("scoped autostart requires on or off");
    inv.Out() << (ServiceStartsAtBoot() ? "Start at boot: on" : "Start at boot: off") << "\n";
    return {};
  }
  bool on = arg == "on";
  if (trayOnly) {
    if (Error e = install::SetTrayLoginAutostart(on)) return e;
  } else if (serviceOnly) {
    if (Error e = install::SetServiceAutostart(on)) return e;
  } else {
    // The service is switched before the tray. If the tray step fails, its error is returned with
    // the service's new setting still in place, and no success line is printed.
    if (Error e = install::SetServiceAutostart(on)) return e;
    if (Error e = install::SetTrayLoginAutostart(on)) return e;
  }
  if (trayOnly || serviceOnly)
    inv.Out() << base::Sprintf("✅ Autostart for %s: %s.\n",
                               trayOnly ? "current user's tray login" : "service", on ? "on" : "off");
  else
    inv.Out() << (on ? "✅ Start-at-boot is on (the service and the tray icon)." : "✅ Start-at-boot is off.")
              << "\n";
  return {};
}

}  // namespace qv::cli
