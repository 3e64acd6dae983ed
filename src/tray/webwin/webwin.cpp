#include "tray/webwin/webwin.h"

#include "base/format.h"
#include "base/strings.h"
#include "tray/placement/placement.h"
#include "tray/traylang/traylang.h"

namespace qv::webwin {

namespace {

using platform::registry::Root;
using platform::registry::View;
using traylang::L;

constexpr const char* kClientsKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kClientStateKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace

WebView2UnavailableError::WebView2UnavailableError(std::string reason)
    : base::ErrorRep("WebView2 Runtime unavailable: " + reason), Reason(std::move(reason)) {}

RegistryReader SystemRegistry() {
  return [](Root root, View view, const std::string& key, const std::string& name) {
    return platform::registry::GetStringValueIn(root, view, key, name);
  };
}

base::Result<Runtime> FindWebView2Runtime(const RegistryReader& read) {
  const std::pair<Root, View> places[] = {{Root::kLocalMachine, View::k32},
                                          {Root::kLocalMachine, View::k64},
                                          {Root::kCurrentUser, View::kDefault}};
  for (const auto& [root, view] : places) {
    auto pv = read(root, view, kClientsKey, "pv");
    if (!pv.ok()) continue;
    std::string trimmed(base::TrimSpace(*pv));
    if (trimmed.empty() || trimmed == "0.0.0.0") continue;
    auto loc = read(root, view, kClientStateKey, "EBWebView");
    return Runtime{*pv, loc.ok() ? *loc : ""};
  }
  return base::MakeError<WebView2UnavailableError>("the runtime is not registered");
}

std::vector<WebPage> WebPages() {
  return {{"rules", "rules.html", L("Routing Rules"), 600, 760},
          {"servers", "servers.html", L("Servers"), 520, 680},
          {"apps", "apps.html", L("Traffic by App"), 760, 560},
          {"checks", "checks.html?run=1", L("Diagnostics"), 620, 720},
          {"devices", "devices.html", L("Devices"), 560, 640}};
}

std::optional<WebPage> WebPageFor(const std::string& key) {
  for (auto& p : WebPages())
    if (p.Key == key) return p;
  if (key == "panel") return WebPage{"panel", "panel.html", "qv", 300, 600};
  return std::nullopt;
}

std::string WindowOpenFailureMessage(const base::Error& err) {
  if (base::As<WebView2UnavailableError>(err))
    return L(
        "This window needs the Microsoft Edge WebView2 Runtime, which is not installed on this PC. Install "
        "the "
        "WebView2 Runtime from Microsoft, then try again. The tray keeps working without it.");
  return L("Could not open this window. Try again in a moment; the tray keeps working.");
}

base::Error WebWindows::Open(const std::string& key) {
  auto page = WebPageFor(key);
  if (!page) return base::Errorf("unknown window %q", key);
  return openEntry(*page, page->Entry);
}

base::Error WebWindows::openEntry(const WebPage&, const std::string&) {
  std::lock_guard<std::mutex> l(mu_);
  auto rt = FindWebView2Runtime(read_);
  if (!rt.ok()) return rt.error();
  // A registered runtime still needs an environment entry point, and this build carries none.
  return base::MakeError<WebView2UnavailableError>("no WebView2 loader entry point found");
}

base::Error WebWindows::TapPanel() {
  std::chrono::system_clock::time_point dismissed;
  {
    std::lock_guard<std::mutex> l(mu_);
    dismissed = panelDismissedAt_;
  }
  switch (placement::PanelTapAction(false, dismissed, std::chrono::system_clock::now())) {
    case placement::TapAction::kOpen:
      return openEntry(*WebPageFor("panel"), "panel.html");
    default:
      return {};
  }
}

void WebWindows::PanelDismissed() {
  std::lock_guard<std::mutex> l(mu_);
  panelDismissedAt_ = std::chrono::system_clock::now();
}

void WebWindows::EmitStatus() {}

}  // namespace qv::webwin
