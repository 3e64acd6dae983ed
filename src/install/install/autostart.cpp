// Start at boot (the service's start type) and at login (the tray's Run entry).
#include "base/format.h"
#include "install/install/install.h"
#include "platform/proc/token.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/syserr/syserr.h"

namespace qv::install {

namespace scm = platform::scm;
using platform::registry::Root;

base::Error SetServiceAutostart(bool on) {
  if (!platform::CurrentToken().IsRoot())
    return base::Errorf("连接服务管理器(需管理员): %w", platform::WinError(platform::kErrorAccessDenied));
  auto c = scm::QueryServiceConfig(kServiceName);
  if (!c.ok()) {
    if (platform::WinCodeOf(c.error()) == platform::kErrorServiceDoesNotExist)
      return base::Errorf("打开服务 %s(未安装?): %w", std::string(kServiceName), c.error());
    return base::Errorf("读服务配置: %w", c.error());
  }
  auto fields = CommandLineFields(c->binaryPathName);
  if (!on && fields.size() >= 2 && fields[1] == "guardian")
    return base::New(
        "the qv Guardian always starts at boot (it is what brings protection back after a restart); to leave "
        "protection off, run qv down");
  c->startType = on ? scm::StartType::kAuto : scm::StartType::kDemand;
  if (auto e = scm::ChangeServiceConfig(kServiceName, *c)) return base::Errorf("设服务 StartType: %w", e);
  return {};
}

base::Error SetTrayLoginAutostart(bool on) {
  if (on) {
    auto e = platform::registry::SetStringValue(Root::kCurrentUser, kRunKey, "qv",
                                                "\"" + std::string(kInstalledExe) + "\" tray");
    if (e) return base::Errorf("写 HKCU Run: %w", e);
    return {};
  }
  auto e = platform::registry::DeleteValue(Root::kCurrentUser, kRunKey, "qv");
  if (e && platform::WinCodeOf(e) != platform::kErrorFileNotFound) return base::Errorf("删 HKCU Run: %w", e);
  return {};
}

base::Result<bool> TrayLoginAutostartEnabled() {
  auto v = platform::registry::GetStringValue(Root::kCurrentUser, kRunKey, "qv");
  if (v.ok()) return true;  // whatever it points at
  if (platform::WinCodeOf(v.error()) == platform::kErrorFileNotFound) return false;
  return base::Errorf("读 HKCU Run: %w", v.error());
}

base::Error SetAutostart(bool on) {
  if (auto e = SetServiceAutostart(on)) return e;
  return SetTrayLoginAutostart(on);
}

bool AutostartEnabled() {
  return WindowsServiceStateWord("is-enabled") == "enabled";
}

}  // namespace qv::install
