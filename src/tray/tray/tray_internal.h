#pragma once
// The tray's parts, for the package and its tests.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "guardian/guardianapi/types.h"

namespace qv::tray {

inline constexpr const char* kGuardianSocket = "C:\\ProgramData\\qv\\guardian.sock";
inline constexpr const char* kConfigPath = "C:\\ProgramData\\qv\\config.yaml";
inline constexpr const char* kServiceLog = "C:\\ProgramData\\qv\\qv.log";

// ---- state ----

using TrayState = int32_t;
inline constexpr TrayState kNotSetUp = 1, kOff = 2, kProtecting = 3, kProtectingUpdate = 4,
                           kNeedsAttention = 5, kUnconfirmed = 6;

// The icon pictures.
inline constexpr const char* kIconSolid = "shield-solid";
inline constexpr const char* kIconDashed = "shield-dashed";
inline constexpr const char* kIconCracked = "shield-cracked";
inline constexpr const char* kIconHollow = "shield-hollow";
const char* iconFor(TrayState s);
// The compiled-in picture of that name: a Windows icon file with 16, 20, 24 and 32 px PNGs.
std::string_view iconImage(const char* name);

struct Detail {
  bool tunnelHealthy = false;
  int64_t latencyMs = 0;
  std::string server;
  std::string transport;
  std::string tunnelDown;
};

struct StateReaders {
  std::function<std::pair<std::string, base::Error>()> service;
  std::function<std::pair<bool, base::Error>()> config;
  std::function<base::Result<guardianapi::Status>()> guardian;
};
struct TrayReadings {
  StateReaders readers;
  std::function<base::Result<bool>()> autostart;
};
TrayReadings trayReadingsFor(const std::string& configPath);

// status is null when the request failed (statusErr set).
std::pair<TrayState, Detail> stateFrom(const StateReaders& r, const base::Error& statusErr,
                                       bool updateAvailable, const guardianapi::Status* status);
std::pair<TrayState, Detail> detectStateWith(const StateReaders& r, bool updateAvailable);
std::string displayCode(const guardianapi::Status& s);
Detail detailFrom(const guardianapi::Status& s);
std::string tunnelDownTooltip(const std::string& cause, const std::string& server,
                              const std::string& fleetAdmin);
std::string tooltipFor(TrayState s, const Detail& d);
// Connect, Disconnect, Set Up from Clipboard…, Reconnect, Update to the Latest Version.
std::array<bool, 5> menuItemsFor(TrayState s);
base::Result<std::string> statusMessageWith(const StateReaders& r);

class UpdateCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Begun {
    uint64_t generation = 0;
    bool start = false;
    bool available = false;
  };
  Begun begin(Clock::time_point now);
  void finish(uint64_t generation, bool available);
  void installed();

 private:
  std::mutex mu_;
  bool available_ = false;
  std::optional<Clock::time_point> lastChecked_;
  bool checking_ = false;
  uint64_t generation_ = 0;
};

// `update --check --json` of the executable, ended after limit (no update then).
bool checkUpdateAvailable(const std::string& executable, base::Duration limit);
// (available, parsed): parsed only for a JSON object; available its boolean "available".
std::pair<bool, bool> parseUpdateCheckJSON(std::string_view out);

// ---- actions ----

struct Presentation {
  std::string title, tooltip, confirmation, command;
};
Presentation presentationFor(int id);

inline constexpr int kConnect = 0, kDisconnect = 1, kSetUp = 2, kReconnect = 3, kSignIn = 4, kUpdate = 5,
                     kOpenStatus = 6, kViewLogs = 7, kCloseTray = 8, kAutoSwitch = 9, kRules = 10,
                     kServers = 11, kApps = 12, kChecks = 13, kDevices = 14, kPanel = 15;

struct CommandExitError : base::ErrorRep {
  uint32_t Code;
  explicit CommandExitError(uint32_t code);
};
extern const base::Error ErrElevationCancelled;

class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<uint32_t> Wait() = 0;
};
using ElevatedStart =
    std::function<base::Result<std::unique_ptr<ElevatedProcess>>(const std::string& command)>;
base::Error runElevatedCommand(const std::string& command, const ElevatedStart& start);
base::Result<std::unique_ptr<ElevatedProcess>> startElevatedProcess(const std::string& executable,
                                                                    const std::string& arguments);
base::Error elevateRun(const std::string& command);
std::string executablePath();

// The link in the text, when it is one qv supports.
std::optional<std::string> parseSetupLink(std::string_view text);
// One argument for a Windows command line: in double quotes, the backslashes before the
// closing quote doubled so that they stay backslashes.
std::string quoteWindowsArgument(const std::string& arg);
base::Result<std::string> readClipboardText();

int messageBox(const std::string& title, const std::string& text, uint32_t flags);
bool confirmBox(const std::string& title, const std::string& text);
void showBox(const std::string& title, const std::string& text);

std::string renderLogs(const guardianapi::LogsResponse& logs);
base::Error openLogs();
base::Result<std::pair<bool, int>> guardianAutoSwitch();
base::Error setGuardianAutoSwitch(bool enabled);
base::Error ownerAction(int id);

// What a check-box item of the menu offers.
class AutostartMenu {
 public:
  virtual ~AutostartMenu() = default;
  virtual void Check() = 0;
  virtual void Uncheck() = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  virtual void SetTitle(const std::string& t) = 0;
  virtual void SetTooltip(const std::string& t) = 0;
};
void refreshAutostart(AutostartMenu& item, const std::function<base::Result<bool>()>& reader);
void refreshAutoSwitch(AutostartMenu& item,
                       const std::function<base::Result<std::pair<bool, int>>()>& reader);

struct ActionHandlers {
  std::function<bool(const std::string&, const std::string&)> confirm;
  std::function<base::Error(const std::string&)> elevate;
  std::function<void(const std::string&, const std::string&)> show;
  std::function<base::Result<std::string>()> clipboard;
  std::function<base::Result<bool>()> autostart;
  std::function<base::Result<std::string>()> status;
  std::function<base::Error()> logs;
  std::string exePath;
  std::function<base::Error(bool)> setTrayLoginAutostart;
  UpdateCache* updates = nullptr;
  std::function<void()> quit;
  std::function<base::Error(int)> asOwner;
  std::function<base::Result<std::pair<bool, int>>()> autoSwitch;
  std::function<base::Error(bool)> setAutoSwitch;
  std::function<base::Error(const std::string&)> openWindow;
  std::function<TrayState()> currentState;
  std::string ownerSID;
  std::mutex mu;  // one of Connect, Set Up, Reconnect and Update at a time

  void handle(int id);
  base::Error setProtection(bool on);
  base::Error reconnectFromWindow();
  std::string ownerFlag() const;
};
// The action the panel's switch maps to in a state: Connect, Disconnect or none (-1).
int protectionSwitchAction(TrayState s, bool on);
std::string commandFailurePrefix(const base::Error& err);
std::string commandRecovery(const std::string& exePath, int id, const std::string& command);

}  // namespace qv::tray
