// probe and qvlink; setup lives in setup_cmd.cpp.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/first_run.h"
#include "cli/cli/links.h"
#include "core/setup/probe.h"
#include "model/linkkind/linkkind.h"
#include "model/qvlink/qvlink.h"
#include "platform/paths/paths.h"

namespace qv::cli {

// Each helper returns an empty string when it has nothing to say, so a link with neither problem
// prints nothing. The risk is judged on the link exactly as the user typed it, the advice on the
// plain form.
void PrintLinkWarnings(std::ostream& err, const std::string& given, const std::string& firstPlain) {
  if (auto risk = RawLinkRisk(given); !risk.empty()) err << risk << "\n";
  if (auto adv = ProtocolAdvisory(firstPlain); !adv.empty()) err << adv << "\n";
}

base::Result<std::string> UserRuntimeDir() {
  // %LocalAppData%\qv. Windows always defines it for a signed-in user; here it falls back to
  // that user's profile folder on the platform's drive.
  const char* local = std::getenv("LOCALAPPDATA");
  std::string dir;
  // A variable that is set but empty counts as unset.
  if (local && *local) {
    dir = local;
  } else {
    // The lookup goes by the effective user id, so a process running under another identity gets
    // that identity's folder.
    struct passwd* pw = getpwuid(geteuid());
    if (!pw) return base::New("%LocalAppData% is not defined");
    dir = std::string("C:\\Users\\") + pw->pw_name + "\\AppData\\Local";
  }
  return LocalPath(dir + "\\qv");
}

// The link and the target are both checked before the working directory is made or any warning is
// printed, so a bad argument leaves nothing behind.
base::Error probeAction(Invocation& inv) {
  if (inv.Args().empty()) return base::New("usage: qv probe <client-link>");
  const std::string given = inv.Arg(0);
  auto link = NormalizeClientLink(given);
  if (!link.ok()) return link.error();
  if (auto e = CheckTarget(inv.String("target"))) return e;
  PrintLinkWarnings(inv.Err(), given, link->Plain);
  auto dir = UserRuntimeDir();
  if (!dir.ok()) return dir.error();
  platform::MakeDirs(*dir, 0700);
  // Flushed by hand because the probe below blocks until it gets an answer or times out, and the
  // message has to be visible during that wait.
  inv.Out() << "⏳ Checking connectivity…\n";
  inv.Out().flush();
  auto ms = setup::ProbeServer(*dir, link->Plain, inv.String("target"), inv.Dur("timeout"));
  if (!ms.ok()) return base::Errorf("connectivity check failed: %w", ms.error());
  inv.Out() << base::Sprintf("✅ Server reachable, latency %dms\n", *ms);
  return {};
}

base::Error linkAction(Invocation& inv) {
  if (inv.Args().empty())
    return base::New(
        "usage: qv qvlink <link> [link2 ...] (brook:// or vless://; more than one makes a failover bundle)");
  // Every argument is checked before anything is encoded, so one unsupported link rejects the
  // whole bundle.
  for (const auto& a : inv.Args())
    if (!linkkind::IsClientLink(a))
      return base::Errorf("unsupported link (only brook/vless/hysteria2/trojan/ss/vmess): %s", a);
  inv.Out() << qvlink::EncodeMulti(inv.Args()) << "\n";
  return {};
}

}  // namespace qv::cli
