// What the menu's items do: as the owner through the Guardian when it lets us, else this
// program's own command through the elevation prompt, with a box for every outcome the
// user must know.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/wire.h"
#include "platform/clipboard/clipboard.h"
#include "platform/elevation/elevation.h"
#include "platform/msgbox/msgbox.h"
#include "platform/paths/paths.h"
#include "platform/shell/shell.h"
#include "platform/syserr/syserr.h"
#include "tray/tray/tray.h"
#include "tray/tray/tray_internal.h"
#include "tray/traylang/traylang.h"
#include "tray/webwin/webwin.h"

namespace qv::tray {

using traylang::L;

// One shared value: startElevatedProcess returns it when the prompt is declined, and handle
// recognises it with base::Is to show a cancel box in place of the failure text.
const base::Error ErrElevationCancelled = base::New("elevation cancelled");

CommandExitError::CommandExitError(uint32_t code)
    : base::ErrorRep(base::Sprintf("elevated command exited with code %d", code)), Code(code) {}

// Gives title, tooltip, confirmation and command, in that order. An empty command means the item
// runs none or, for kSetUp and kUpdate, that handle builds it. An unknown id yields empty strings
// throughout.
Presentation presentationFor(int id) {
  switch (id) {
    case kConnect:
      return {L("Connect"), L("Turn on qv protection and split traffic by your rules"),
              L("qv will take over all traffic on this machine and split it by your rules. Continue?"), "up"};
    case kDisconnect:
      return {L("Disconnect"), L("Turn off qv protection"), L("Turn off qv protection. Continue?"), "down"};
    case kSetUp:
      return {L("Set Up from Clipboard…"), L("Configure qv from the server link on the clipboard"),
              L("Configure qv from the link on the clipboard?"), ""};
    case kReconnect:
      return {L("Reconnect"), L("Rebuild the connection, keeping protection on"),
              L("Rebuild the connection and keep protection on. Continue?"), "reconnect"};
    case kSignIn:
      return {L("Show qv at Sign-In"), L("Checked means the qv tray icon starts when you sign in to Windows"),
              "", ""};
    case kUpdate:
      return {L("Update to the Latest Version"), L("Download and install the latest qv"),
              L("Download and install the latest version of qv? Protection stays on: qv switches to the new "
                "version behind its kill switch (a second or two without internet, never in the clear)."),
              ""};
    case kOpenStatus:
      return {L("Open Status"), L("See qv's current status"), "", ""};
    case kViewLogs:
      return {L("View Logs"), L("Open the service log in Notepad"), "", ""};
    case kCloseTray:
      return {L("Close Tray (Leaves Protection On)"), L("Does not turn off protection that is running"), "",
              ""};
    case kAutoSwitch:
      return {
          L("Switch Servers Automatically"),
          L("When your server stops working from this network, switch to another one in your list (changes "
            "your public IP)"),
          L("Switching servers changes your public IP address. Banks, payment services, streaming sites and "
            "AI "
            "accounts (ChatGPT, Claude and others) may notice: they can ask you to sign in or verify again, "
            "and "
            "some may flag the account.") +
              "\n\n" +
              L("qv switches only when your current server stops working from this network for more than a "
                "minute (never when your own network is down), never switches back on its own, and tells you "
                "each time. Turn it on?"),
          ""};
    case kRules:
      return {L("Routing Rules…"), L("Choose which sites go direct and which go through the tunnel"), "", ""};
    case kServers:
      return {L("Servers…"), L("Switch, test and edit your servers"), "", ""};
    case kApps:
      return {L("Traffic by App…"), L("See which apps are using the network"), "", ""};
    case kChecks:
      return {L("Check for Problems"), L("Open the checks window and run a check now"), "", ""};
    case kDevices:
      return {L("Devices…"), L("Your devices and the people you share qv with"), "", ""};
    case kPanel:
      return {L("Open qv Panel"),
              L("Show the qv card panel next to the taskbar (left-clicking the icon does the same)"), "", ""};
    default:
      return {};
  }
}

// Ends in a space so that it can stand directly before the next argument; without a SID it adds
// nothing.
std::string ActionHandlers::ownerFlag() const {
  if (ownerSID.empty()) return "";
  return "--owner-sid " + ownerSID + " ";
}

// Only a CommandExitError carries an exit code. A failed launch or a failed wait gets the general
// sentence.
std::string commandFailurePrefix(const base::Error& err) {
  if (auto* e = base::As<CommandExitError>(err))
    return L("The operation did not complete (exit code %d). ", e->Code);
  return L("Could not complete this operation. ");
}

// Builds the advice that follows the failure text. For kSetUp it shows a placeholder in place of
// the real command, which holds the user's server link.
std::string commandRecovery(const std::string& exePath, int id, const std::string& command) {
  if (exePath.empty())
    return L(
        "Check that the qv installation is available, and open Status to see the current protection state.");
  std::string shown = id == kSetUp ? "setup --service-autostart-only \"<server link>\"" : command;
  std::string text =
      L("Run the following command in an administrator command prompt to see the exact error:\n\n\"%s\" %s",
        exePath, shown);
  if (id == kSetUp) text += L("\n\nReplace <server link> with the full link you copied.");
  return text;
}

// Runs one item to its end on the calling thread, boxes included. Window items leave first, then
// the items settled inside the switch; only the five that change protection or the installation go
// on to the lock, the confirmation and the command. Different items have different tasks, so calls
// can overlap.
void ActionHandlers::handle(int id) {
  Presentation p = presentationFor(id);
  auto box = [&](const std::string& text) { show(p.title, text); };
  static const std::map<int, std::string> windows = {{kRules, "rules"},     {kServers, "servers"},
                                                     {kApps, "apps"},       {kChecks, "checks"},
                                                     {kDevices, "devices"}, {kPanel, "panel"}};
  if (auto w = windows.find(id); w != windows.end()) {
    if (auto e = openWindow(w->second)) box(webwin::WindowOpenFailureMessage(e));
    return;
  }
  switch (id) {
    case kSignIn: {
      auto on = autostart();
      if (!on.ok()) return box(L("Could not confirm the sign-in setting. Try again in a moment."));
      // The setter gets the opposite of what was just read. A base::Error tests true when it holds
      // a failure, so the box appears only then.
      if (setTrayLoginAutostart(!*on)) box(L("Could not change the sign-in setting. Try again in a moment."));
      return;
    }
    case kOpenStatus: {
      auto text = status();
      if (!text.ok())
        return show(L("qv Status"),
                    L("qv's protection status cannot be confirmed right now. Check the logs, or turn off qv "
                      "protection."));
      return show(L("qv Status"), *text);
    }
    case kViewLogs:
      if (logs()) box(L("Could not open the log. Check that Notepad and the qv installation are available."));
      return;
    case kCloseTray:
      quit();
      return;
    case kAutoSwitch: {
      auto cur = autoSwitch();
      if (!cur.ok())
        return box(
            L("Could not read this setting from qv. Check that protection is set up, then try again."));
      auto [enabled, servers] = *cur;
      // Only turning the setting on needs two servers and a confirmation; turning it off asks
      // nothing, even if the list has shrunk to one server since.
      if (!enabled) {
        if (servers < 2)
          return box(L("Add a second server first: with one server there is nothing to switch to."));
        if (!confirm(p.title, p.confirmation)) return;
      }
      if (setAutoSwitch(!enabled)) box(L("Could not change this setting. Try again in a moment."));
      return;
    }
    case kConnect:
    case kDisconnect:
    case kSetUp:
    case kReconnect:
    case kUpdate:
      break;
    default:
      return;
  }
  // Held until return, so also while a box or the elevated command is open; a second operation is
  // told to wait instead of queueing. Disconnect skips the lock, so protection can be turned off
  // while, say, an update is still running.
  std::unique_lock<std::mutex> lock(mu, std::defer_lock);
  if (id != kDisconnect && !lock.try_lock())
    return box(L("Another operation is in progress. Wait for it to finish and try again."));
  std::string command = p.command;
  if (id == kSetUp) {
    auto text = clipboard();
    if (!text.ok()) return box(L("Could not read the clipboard. Try again in a moment."));
    auto link = parseSetupLink(*text);
    if (!link) return box(L("Copy a server link that qv supports first, then click here."));
    // The elevated program gets its arguments as one string, so the link has to be quoted to
    // arrive as a single argument.
    command = "setup --service-autostart-only " + ownerFlag() + quoteWindowsArgument(*link);
  } else if (id == kUpdate) {
    command = ownerSID.empty() ? "update" : "update --owner-sid " + ownerSID;
  }
  // Asked only after the clipboard has been checked, so nobody confirms a set-up that has no
  // usable link. The link used is the one read before the box opened.
  if (!confirm(p.title, p.confirmation)) return;
  if (id == kConnect || id == kDisconnect || id == kReconnect) {
    // Success through the Guardian ends here with no elevation prompt. Any error, whether a
    // refusal, a timeout or no connection, falls through to the elevated command.
    if (!asOwner(id)) return;
  }
  base::Error err = elevate(command);
  if (err) {
    if (base::Is(err, ErrElevationCancelled)) return box(L("This operation was cancelled."));
    return box(commandFailurePrefix(err) + commandRecovery(exePath, id, command));
  }
  // The server settings are already in place at this point, so a failure here is reported but
  // undoes nothing.
  if (id == kSetUp && setTrayLoginAutostart(true))
    box(
        L("Configuration saved. The tray icon was not added to your sign-in items; check “Show qv at "
          "Sign-In” in "
          "this menu to add it."));
  // Reached only when the elevated update exited with code 0; a failed or cancelled run leaves the
  // cached update state as it was.
  if (id == kUpdate && updates) updates->installed();
}

// Turns a wanted state into a menu action, or -1 when the menu hides that action in state s.
// Relies on slots 0 and 1 of menuItemsFor being Connect and Disconnect, the same order
// App::pollLoop uses.
int protectionSwitchAction(TrayState s, bool on) {
  auto shown = menuItemsFor(s);
  if (on) return shown[0] ? kConnect : -1;
  return shown[1] ? kDisconnect : -1;
}

// Goes through handle, so a switch in a window gets the same confirmation, lock and boxes as the
// menu. The returned error is empty even when the operation fails, because handle has already told
// the user.
base::Error ActionHandlers::setProtection(bool on) {
  TrayState s = currentState ? currentState() : kUnconfirmed;
  int id = protectionSwitchAction(s, on);
  if (id >= 0) handle(id);
  return {};
}

// Unlike the menu's Reconnect, this asks nothing, shows no box and does not take mu; the caller
// gets the error of the elevated fallback.
base::Error ActionHandlers::reconnectFromWindow() {
  if (!asOwner(kReconnect)) return {};
  return elevate("reconnect");
}

// Both the client and the context stop at 60 seconds, so a Guardian that does not answer cannot
// hold up handle's elevated fallback for longer.
base::Error ownerAction(int id) {
  auto c =
      guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocket), std::chrono::seconds(60));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Error err;
  if (id == kConnect) {
    auto r = c.Up(ctx);
    if (!r.ok()) err = r.error();
  } else if (id == kDisconnect) {
    auto r = c.Down(ctx);
    if (!r.ok()) err = r.error();
  } else if (id == kReconnect) {
    auto r = c.RequestRecovery(ctx, guardianapi::RecoveryRequest{"manual", ""});
    if (!r.ok()) err = r.error();
  } else {
    // An error rather than a silent success: handle would take an empty result as the work being
    // done.
    err = base::New("not an owner action");
  }
  cancel({});
  return err;
}

// Start errors are returned unwrapped, so ErrElevationCancelled reaches handle as it is. After the
// wait the process is closed whether or not the wait worked, and only then is the result judged. A
// nonzero exit code becomes a CommandExitError, which keeps the number for the message.
base::Error runElevatedCommand(const std::string& command, const ElevatedStart& start) {
  auto p = start(command);
  if (!p.ok()) return p.error();
  if (!*p) return base::New("elevated command returned no process");
  auto code = (*p)->Wait();
  (void)(*p)->Close();
  if (!code.ok()) return base::Errorf("wait for elevated command: %w", code.error());
  if (*code != 0) return base::MakeError<CommandExitError>(*code);
  return {};
}

namespace {

// Owns the platform's process handle and fits it to the ElevatedProcess interface, so that
// runElevatedCommand can be given other starters.
class NativeElevatedProcess : public ElevatedProcess {
 public:
  explicit NativeElevatedProcess(std::unique_ptr<platform::elevation::Process> p) : handle_(std::move(p)) {}
  base::Error Close() override { return handle_->Close(); }
  base::Result<uint32_t> Wait() override { return handle_->Wait(); }

 private:
  std::unique_ptr<platform::elevation::Process> handle_;
};

}  // namespace

base::Result<std::unique_ptr<ElevatedProcess>> startElevatedProcess(const std::string& executable,
                                                                    const std::string& arguments) {
  // A NUL would end a C string early and so run a different path or shorter arguments than asked;
  // both strings are checked before the prompt can appear.
  if (executable.find('\0') != std::string::npos) return base::Errorf("file: %w", platform::WinError(87));
  if (arguments.find('\0') != std::string::npos) return base::Errorf("args: %w", platform::WinError(87));
  auto p = platform::elevation::ShellExecuteRunAs(executable, arguments);
  if (!p.ok()) {
    // Declining the prompt is a choice, not a fault, so it is told apart here while the platform's
    // code is still at hand.
    if (platform::WinCodeOf(p.error()) == platform::elevation::kErrorCancelled) return ErrElevationCancelled;
    return base::Errorf("launch elevated command: %w", p.error());
  }
  if (!*p) return base::New("elevated command returned no process handle");
  return std::unique_ptr<ElevatedProcess>(new NativeElevatedProcess(std::move(*p)));
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

// Starts this same executable again, elevated, with the command as its arguments, and waits for it
// to exit.
base::Error elevateRun(const std::string& command) {
  std::string exe = executablePath();
  if (exe.empty())
    return base::Errorf("os.Executable: %w", base::ErrnoError(errno, "readlink", "/proc/self/exe"));
  return runElevatedCommand(command, [&](const std::string& c) { return startElevatedProcess(exe, c); });
}

std::optional<std::string> parseSetupLink(std::string_view text) {
  std::string t(base::TrimSpace(text));
  // After trimming, a blank, line break or quote inside means more than one link or not a link,
  // such as two links on two lines.
  if (t.find_first_of("\" \t\r\n") != std::string::npos) return std::nullopt;
  std::string low = base::ToLower(t);
  for (const char* scheme : {"qv://", "qvlink://", "vless://", "hysteria2://", "hy2://", "trojan://", "ss://",
                             "vmess://", "brook://"})
    if (low.rfind(scheme, 0) == 0) return t;
  return std::nullopt;
}

std::optional<std::string> ParseSetupLink(std::string_view text) {
  return parseSetupLink(text);
}
std::string QuoteWindowsArgument(const std::string& arg) {
  return quoteWindowsArgument(arg);
}

// Follows the Windows argument rules, where backslashes are literal unless a quote comes after
// them. They are counted and written only once the next character is known: before a quote they
// are doubled and one more escapes the quote, before anything else they stay as they are. So a\b
// stays a\b inside the quotes, while a\"b becomes a\\\"b.
std::string quoteWindowsArgument(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// No text on the clipboard is an empty string, not an error. That way handle asks the user to copy
// a link, and keeps its "could not read" box for real failures.
base::Result<std::string> readClipboardText() {
  namespace cb = platform::clipboard;
  if (!cb::IsFormatAvailable(cb::kFormatUnicodeText)) return std::string();
  auto data = cb::Data(cb::kFormatUnicodeText);
  if (!data.ok()) return base::Errorf("OpenClipboard: %w", data.error());
  if (!*data || (*data)->size() < 2) return std::string();
  // Drops an odd last byte, so that only whole UTF-16 units are left: 7 bytes become 6.
  std::string bytes = (*data)->substr(0, (*data)->size() & ~size_t{1});
  // Cuts at the first zero unit. The step has to be two bytes: in 41 00 00 30 the two zeros belong
  // to different units and do not end the text.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      bytes.resize(i);
      break;
    }
  return cb::UTF8FromUTF16(bytes);
}

int messageBox(const std::string& title, const std::string& text, uint32_t flags) {
  return platform::msgbox::MessageBox(title, text, flags);
}

bool confirmBox(const std::string& title, const std::string& text) {
  // Only OK counts as consent; any other answer is a no.
  return messageBox(title, text, platform::msgbox::kOKCancel | platform::msgbox::kIconQuestion) ==
         platform::msgbox::kIDOK;
}

void showBox(const std::string& title, const std::string& text) {
  (void)messageBox(title, text, platform::msgbox::kIconInformation);
}

std::string renderLogs(const guardianapi::LogsResponse& logs) {
  return guardianapi::Render(logs, "\r\n",
                             [](const std::string& why) { return L("(could not read this log: %s)", why); });
}

// Prefers the Guardian's copy of the logs, rendered to a file in the user's cache. If the Guardian
// does not answer, Notepad is pointed at the service log itself.
base::Error openLogs() {
  auto c =
      guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocket), std::chrono::seconds(30));
  // The context's 10 seconds run out before the client's 30, so they set the real limit here.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto logs = c.Logs(ctx, 2000);
  cancel({});
  if (!logs.ok()) return platform::shell::Start({"notepad", kServiceLog});
  std::string cache = platform::UserCacheDir();
  if (cache.empty()) return base::New("the user's cache directory is not available");
  std::string dir = cache + "/qv";
  // A directory left from an earlier run is fine. The chmod after this resets its mode, since
  // mkdir does not change one that already exists.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError(errno, "mkdir", dir);
  (void)::chmod(dir.c_str(), 0700);
  std::string file = dir + "/qv-logs.txt";
  // Written afresh each time and readable by the user alone, as logs can hold private details.
  if (auto e = base::WriteFileAtomic(file, renderLogs(*logs), 0600)) return e;
  return platform::shell::Start({"notepad", file});
}

base::Result<std::pair<bool, int>> guardianAutoSwitch() {
  auto c =
      guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocket), std::chrono::seconds(30));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto list = c.ListServers(ctx);
  cancel({});
  if (!list.ok()) return list.error();
  // A reply without the field is an error, not "off": handle sets the opposite of what it reads,
  // so a guess could flip the setting the wrong way.
  if (!list->AutoSwitch)
    return base::New("this qv Guardian does not say whether automatic server switching is on");
  // A missing list counts as zero servers, which handle treats like having too few to switch.
  int n = list->Servers ? static_cast<int>(list->Servers->size()) : 0;
  return std::make_pair(*list->AutoSwitch, n);
}

base::Error setGuardianAutoSwitch(bool enabled) {
  auto c =
      guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocket), std::chrono::seconds(30));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto r = c.SetServersAutoSwitch(ctx, enabled);
  cancel({});
  if (!r.ok()) return r.error();
  return {};
}

// A failed read disables the item and says so in its title, but leaves the tick alone. A later
// good read sets title, tooltip, tick and enabled state again, so nothing of the failure remains.
void refreshAutostart(AutostartMenu& item, const std::function<base::Result<bool>()>& reader) {
  auto on = reader();
  Presentation p = presentationFor(kSignIn);
  if (!on.ok()) {
    item.SetTitle(p.title + L(" · cannot be confirmed"));
    item.SetTooltip(L("The sign-in setting cannot be confirmed."));
    item.Disable();
    return;
  }
  item.SetTitle(p.title);
  item.SetTooltip(p.tooltip);
  if (*on)
    item.Check();
  else
    item.Uncheck();
  item.Enable();
}

// Works like refreshAutostart, except that a failed read also clears the tick, so the item does
// not go on claiming that switching is on.
void refreshAutoSwitch(AutostartMenu& item,
                       const std::function<base::Result<std::pair<bool, int>>()>& reader) {
  auto cur = reader();
  Presentation p = presentationFor(kAutoSwitch);
  if (!cur.ok()) {
    item.SetTitle(p.title + L(" · cannot be confirmed"));
    item.SetTooltip(L("This setting cannot be read from qv right now."));
    item.Uncheck();
    item.Disable();
    return;
  }
  item.SetTitle(p.title);
  item.SetTooltip(p.tooltip);
  item.Enable();
  if (cur->first)
    item.Check();
  else
    item.Uncheck();
}

}  // namespace qv::tray
