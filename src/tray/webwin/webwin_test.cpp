#include "tray/webwin/webwin.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/syserr/syserr.h"

namespace {

using namespace qv::webwin;
using qv::platform::registry::Root;
using qv::platform::registry::View;

const std::string kClients =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string kState =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A registry of (place, key, value) → text.
RegistryReader fake(std::map<std::string, std::string> values) {
  return [values](Root root, View view, const std::string& key,
                  const std::string& name) -> qv::base::Result<std::string> {
    std::string place = root == Root::kCurrentUser ? "HKCU" : view == View::k32 ? "HKLM32" : "HKLM64";
    auto it = values.find(place + "|" + (key == kClients ? "pv" : key == kState ? "loc" : "?") + "|" + name);
    if (it == values.end()) return qv::platform::WinError(qv::platform::kErrorFileNotFound);
    return it->second;
  };
}

TEST(WebWin, RuntimeDiscovery) {
  struct {
    const char* name;
    std::map<std::string, std::string> reg;
    std::string version, location;  // empty version: unavailable
  } cases[] = {
      {"none", {}, "", ""},
      {"32-bit machine view first",
       {{"HKLM32|pv|pv", "120.0.1"}, {"HKLM32|loc|EBWebView", "C:\\wv32"}, {"HKLM64|pv|pv", "121.0"}},
       "120.0.1",
       "C:\\wv32"},
      {"blank and zero versions are skipped",
       {{"HKLM32|pv|pv", "  "},
        {"HKLM64|pv|pv", "0.0.0.0"},
        {"HKCU|pv|pv", " 119.0 "},
        {"HKCU|loc|EBWebView", "u"}},
       " 119.0 ",
       "u"},
      {"location from the same place, empty when unreadable",
       {{"HKLM64|pv|pv", "121.0"}, {"HKLM32|loc|EBWebView", "other"}},
       "121.0",
       ""},
  };
  for (const auto& c : cases) {
    auto rt = FindWebView2Runtime(fake(c.reg));
    if (c.version.empty()) {
      ASSERT_FALSE(rt.ok()) << c.name;
      EXPECT_EQ(rt.error().Message(), "WebView2 Runtime unavailable: the runtime is not registered");
      EXPECT_TRUE(qv::base::As<WebView2UnavailableError>(rt.error()));
      continue;
    }
    ASSERT_TRUE(rt.ok()) << c.name;
    EXPECT_EQ(rt->Version, c.version) << c.name;
    EXPECT_EQ(rt->Location, c.location) << c.name;
  }
}

TEST(WebWin, OpenFailureMessages) {
  WebWindows none(fake({}));
  auto err = none.Open("servers");
  EXPECT_TRUE(qv::base::As<WebView2UnavailableError>(err));
  EXPECT_EQ(
      WindowOpenFailureMessage(err),
      "This window needs the Microsoft Edge WebView2 Runtime, which is not installed on this PC. Install the "
      "WebView2 Runtime from Microsoft, then try again. The tray keeps working without it.");
  // a wrapped one is still the runtime's
  EXPECT_EQ(WindowOpenFailureMessage(qv::base::Wrap(err, "open")), WindowOpenFailureMessage(err));
  EXPECT_EQ(WindowOpenFailureMessage(qv::base::New("CreateWindowExW: access denied")),
            "Could not open this window. Try again in a moment; the tray keeps working.");
  EXPECT_EQ(none.Open("nope").Message(), "unknown window \"nope\"");
  // a registered runtime without an entry point is still unavailable in this build
  WebWindows some(fake({{"HKCU|pv|pv", "120.0"}}));
  EXPECT_TRUE(qv::base::As<WebView2UnavailableError>(some.TapPanel()));
  ASSERT_TRUE(WebPageFor("checks"));
  EXPECT_EQ(WebPageFor("checks")->Entry, "checks.html?run=1");
  EXPECT_EQ(WebPageFor("panel")->Title, "qv");
}

}  // namespace
