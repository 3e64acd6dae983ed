// The fleet's loopback blob store as a unit of its own, and the hook the fleet-member command
// turns it on through.
#include <unistd.h>

#include <climits>

#include "base/format.h"
#include "base/syserr.h"
#include "install/install/install.h"
#include "server/srvops/srvops.h"
#include "server/srvshare/srvshare.h"

namespace qv::srvshare {

std::string SyncStoreUnitText(const std::string& executable) {
  // The path is one ExecStart word: plain as it is, quoted when it holds a blank or a specifier.
  return "[Unit]\n"
         "Description=qv rule sync store (loopback only)\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         srvops::SystemdExecWord(executable) +
         " server sync-store\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "UMask=0077\n"
         "NoNewPrivileges=true\n"
         "PrivateTmp=true\n"
         "ProtectSystem=strict\n"
         "ProtectHome=true\n"
         "ReadWritePaths=/var/lib/qv\n"
         "IPAddressDeny=any\n"
         "IPAddressAllow=localhost\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::pair<std::string, base::Error> EnableSync(const HardenStep& harden, const StoreStep& store) {
  auto [note, e] = harden();
  if (e) return {"", e};
  if (auto se = store())
    return {note, base::Errorf("the server's routing is ready, but the sync store did not start: %w", se)};
  return {note + "\n" +
              base::Sprintf(
                  "✓ Rule sync is on: the store listens on %s and is reachable only through your tunnel.",
                  kSyncStoreAddr),
          {}};
}

std::pair<std::string, base::Error> EnableSyncLive() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {"", base::ErrnoError(errno, "readlink", "/proc/self/exe")};
  std::string exe(buf, static_cast<size_t>(n));
  return EnableSync(
      [] { return srvops::HardenServerConfig(srvconf::kSingboxServerFile, *srvops::LiveServerHost); },
      [exe]() -> base::Error {
        if (auto e = install::WriteUnitFile(kSyncStoreUnitPath, SyncStoreUnitText(exe))) return e;
        return install::RunSystemctl({"enable", "--now", kSyncStoreUnit});
      });
}

std::function<std::pair<std::string, base::Error>()> FleetStoreHook =
    []() -> std::pair<std::string, base::Error> {
  // An active store is trusted as it is, without checking the routing again.
  if (install::UnitState("is-active", kSyncStoreUnit) == "active") return {"", {}};
  return EnableSyncLive();
};

}  // namespace qv::srvshare
