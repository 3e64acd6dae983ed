#pragma once
// A machine of its own for each test: the platform root in a temporary directory,
// and the package's sessions given back before it goes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/winfw/floor.h"
#include "host/winfw/winfw.h"

namespace qv::winfw::testing {

namespace wfp = qv::platform::wfp;

class MachineTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-winfw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    DisableDNSLeak();
    (void)DisableCrashFloor();
    unsetenv("QV_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
  }

  static wfp::EngineView View() {
    auto v = wfp::Snapshot();
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : wfp::EngineView{};
  }

  // The filters of one floor (its sublayer), in the order they were added.
  static std::vector<wfp::Filter> FloorFilters(const FloorKeys& keys) {
    std::vector<wfp::Filter> out;
    for (auto& f : View().filters)
      if (f.subLayerKey == keys.Sublayer) out.push_back(f);
    return out;
  }

  // Index of a floor filter from its key; -1 for a key outside the floor's range.
  static int IndexOf(const FloorKeys& keys, const GUID& key) {
    GUID base = key;
    base.Data4[6] = keys.FilterBase.Data4[6];
    base.Data4[7] = keys.FilterBase.Data4[7];
    if (base != keys.FilterBase) return -1;
    return (key.Data4[6] << 8) | key.Data4[7];
  }

  static std::string Name(const wfp::Filter& f) { return wfp::StringFromUTF16(f.displayData.name); }

  static std::vector<base::IPPrefix> Prefixes(std::initializer_list<const char*> texts) {
    std::vector<base::IPPrefix> out;
    for (const char* t : texts) out.push_back(*base::IPPrefix::Parse(t));
    return out;
  }

  static std::vector<uint8_t> AppOf(const std::string& path) {
    auto id = wfp::AppIdFromPath(path);
    EXPECT_TRUE(id.ok()) << path;
    return id.ok() ? *id : std::vector<uint8_t>{};
  }

  // A connection of another program (/bin/sh) to addr:port.
  static wfp::Connection Foreign(const char* addr, uint16_t port = 443, uint8_t proto = 6) {
    wfp::Connection c;
    c.appId = AppOf("/bin/sh");
    c.remoteAddress = *wfp::Address::Parse(addr);
    c.remotePort = port;
    c.protocol = proto;
    return c;
  }

  static wfp::Verdict Eval(const wfp::Connection& c,
                           const GUID& layer = wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4) {
    auto v = wfp::Evaluate(layer, c);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : wfp::Verdict{};
  }

  std::string root_;
};

}  // namespace qv::winfw::testing
