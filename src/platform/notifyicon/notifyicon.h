#pragma once
// The notification area: one icon per process that adds one, with a tooltip and a menu of
// plain and check-box items and separators. The icon's whole state (picture, tooltip, each
// item's title, tooltip, shown, checked and enabled flags) lives in a file under the platform
// root, rewritten on every change, so another process sees what the user would; clicks reach
// the icon's owner through a control socket beside it, as the shell's notifications do.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform::notifyicon {

// The identifier under which an icon is added (one per process).
inline constexpr unsigned kIconID = 100;

struct Rect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct ItemState {
  std::string Title;
  std::string Tooltip;
  bool Separator = false;
  bool CheckBox = false;
  bool Shown = true;
  bool Checked = false;
  bool Enabled = true;
};

struct IconState {
  int PID = 0;
  uint64_t Changes = 0;     // rises with every change
  std::string Picture;      // the name of the icon image shown ("" before the first)
  size_t PictureBytes = 0;  // the size of its image
  std::string Tooltip;
  std::vector<ItemState> Items;  // menu order, separators included
  int MenuOpens = 0;             // how often the menu was shown
  std::optional<Rect> IconRect;  // the icon's place on the screen, when the shell knows it
  bool Removed = false;          // the icon was taken away (its owner quit)
};

// The icon of this process. Items are numbered in the order they were added, separators
// included; calls from any thread are serialised.
class Icon {
 public:
  static base::Result<std::unique_ptr<Icon>> Add();
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  int AddItem(const std::string& title, const std::string& tooltip, bool checkBox = false);
  void AddSeparator();
  void SetItemTitle(int item, const std::string& title);
  void SetItemTooltip(int item, const std::string& tooltip);
  void ShowItem(int item, bool shown);
  void CheckItem(int item, bool checked);
  void EnableItem(int item, bool enabled);
  // The picture by its name and its image (an icon file).
  void SetPicture(const std::string& picture, std::string_view image = {});
  void SetTooltip(const std::string& tooltip);

  // A click on an item is handed to onClick on the control thread, which must not block.
  void OnItemClick(std::function<void(int item)> onClick);
  // A left click on the icon; without a handler it shows the menu, as a right click does.
  void OnLeftClick(std::function<void()> onLeft);
  // Shell_NotifyIconGetRect: the icon's rectangle, when the shell has one.
  std::optional<Rect> IconRect();

  // Serves clicks until Quit; its error when the control socket fails.
  base::Error Loop();
  void Quit();

 private:
  Icon() = default;
  void writeLocked();
  void serve(int fd);

  std::mutex mu_;
  IconState state_;
  std::function<void(int)> onClick_;
  std::function<void()> onLeft_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  bool quit_ = false;
  std::string statePath_, socketPath_;
};

// ---- what a test (another process) sees and does ----

// The icon state of the process pid; ERROR_FILE_NOT_FOUND when it never added one.
base::Result<IconState> ReadState(pid_t pid);
// The pids whose icon is in the notification area now.
std::vector<pid_t> Icons();
// Sends a click on an item (its number), a left or a right click on the icon; returns once
// the owner has taken it.
base::Error ClickItem(pid_t pid, int item);
base::Error LeftClick(pid_t pid);
base::Error RightClick(pid_t pid);
// Where the shell puts the icon (Shell_NotifyIconGetRect answers it); none clears it.
base::Error SetIconRect(pid_t pid, std::optional<Rect> rect);

}  // namespace qv::platform::notifyicon
