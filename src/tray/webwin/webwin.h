#pragma once
// The tray's web windows as the tray sees them before any opens: finding the WebView2
// runtime in the registry, the page table, the set of open windows and the sentence the
// tray shows when a window cannot open. This build hosts no web view, so every open answers
// that the runtime cannot be used, as on a machine without it.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/registry/registry.h"

namespace qv::webwin {

struct WebView2UnavailableError : base::ErrorRep {
  std::string Reason;
  explicit WebView2UnavailableError(std::string reason);
};

// readRegistryString(root, view, key path, value name).
using RegistryReader = std::function<base::Result<std::string>(
    platform::registry::Root, platform::registry::View, const std::string&, const std::string&)>;
RegistryReader SystemRegistry();

struct Runtime {
  std::string Version;
  std::string Location;
};
// The runtime's version and location from its three registry places (the machine's 32-bit
// view, its 64-bit view, the current user); a WebView2UnavailableError when none has it.
base::Result<Runtime> FindWebView2Runtime(const RegistryReader& read);

struct WebPage {
  std::string Key;
  std::string Entry;
  std::string Title;  // translated at each lookup (the panel's is the product name)
  int32_t Width = 0;
  int32_t Height = 0;
};
std::vector<WebPage> WebPages();
// A key among the five pages and the panel; none when unknown.
std::optional<WebPage> WebPageFor(const std::string& key);

// The sentence for a failed open, in the tray's language.
std::string WindowOpenFailureMessage(const base::Error& err);

// The open windows (none can open in this build).
class WebWindows {
 public:
  explicit WebWindows(RegistryReader read) : read_(std::move(read)) {}
  base::Error Open(const std::string& key);
  base::Error TapPanel();
  void PanelDismissed();
  // Tells every open page that the status changed; nothing when none is open.
  void EmitStatus();

 private:
  base::Error openEntry(const WebPage& page, const std::string& entry);

  RegistryReader read_;
  std::mutex mu_;
  std::chrono::system_clock::time_point panelDismissedAt_{};
};

}  // namespace qv::webwin
