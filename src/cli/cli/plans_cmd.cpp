// The hidden dry-run printers of the capture plans of the other platforms: darwin-plan (the
// macOS ifconfig and route lines) and router-plan (a Linux router's ip rules and nft forward
// rules). They only print: nothing is run and nothing but the configuration is read.
#include <sstream>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "core/routermode/routermode.h"
#include "core/setup/identity.h"
#include "core/startfailure/startfailure.h"
#include "core/supervisor/darwin_plan.h"
#include "host/gateway/gateway.h"
#include "host/hostnet/private_cidrs.h"
#include "model/config/config.h"

namespace qv::cli {

namespace {

// Renders network plans as text for two platforms. darwinPlanAction builds its plan from flags
// alone, while routerPlanAction loads the configuration, fills a RoutePlan and a FirewallPlan and
// prints their argument lists behind "ip" and "nft". Each action gathers its plan in a string
// stream and writes it in one go at the end, so an early error leaves no partial plan in the
// output.
std::string bracketed(const std::vector<std::string>& v) {
  return "[" + base::Join(v, " ") + "]";
}

// Only a parse failure is tagged ErrConfigUnusable here; a read failure is returned just as
// ReadConfigFile reported it.
base::Result<config::Config> loadPlanConfig(const std::string& path) {
  auto data = startfailure::ReadConfigFile(LocalPath(ResolveConfigPath(path)));
  if (!data.ok()) return data.error();
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return startfailure::TaggedStartFailure(cfg.error(), startfailure::ErrConfigUnusable);
  return std::move(cfg).value();
}

}  // namespace

base::Error darwinPlanAction(Invocation& inv) {
  const std::string gateway = inv.String("gateway");
  // The gateway is not detected here, so an empty flag ends the command before a plan is built.
  if (gateway.empty())
    return base::New(
        "--gateway must be given explicitly, e.g. qv darwin-plan --gateway 192.168.1.1 --server-bypass "
        "1.2.3.4/32");
  auto [apply, cleanup] =
      supervisor::DarwinRoutePlan(inv.String("tun"), inv.String("tun-addr"), gateway, "",
                                  inv.List("server-bypass"), inv.List("bypass"), inv.Bool("block-v6"));
  std::ostringstream out;
  out << "# dry-run only: no commands executed\n# apply\n";
  for (const auto& l : apply) out << l << "\n";
  out << "# cleanup\n";
  for (const auto& l : cleanup) out << l << "\n";
  inv.Out() << out.str();
  return {};
}

base::Error routerPlanAction(Invocation& inv) {
  auto cfg = loadPlanConfig(inv.String("config"));
  if (!cfg.ok()) return cfg.error();
  // Another mode does not stop the command. The note goes straight to the output, ahead of the
  // buffered plan, and so appears even if the prefix check below then fails.
  if (cfg->Mode != "router")
    inv.Out() << base::Sprintf(
        "# Note: the config says mode=%q, which is not router; what follows is the plan you would get if "
        "router "
        "were enabled\n",
        cfg->Mode);
  if (cfg->Router.LANCIDRs.empty())
    return base::New(
        "router.lan_cidrs is empty: a dry run needs explicit prefixes (on real hardware they are detected "
        "automatically)");
  std::vector<std::string> lanIfaces;
  // Blank pieces are dropped, so "br0, ,eth1" gives br0 and eth1, and an empty flag gives an empty
  // list.
  for (const auto& part : base::Split(inv.String("lan-ifaces"), ","))
    if (auto t = base::TrimSpace(part); !t.empty()) lanIfaces.emplace_back(t);
  std::vector<std::string> serverBypass;
  // A link without a host adds nothing, and the header then shows server_bypass=[].
  if (auto host = setup::FindLinkHost(cfg->Server); host && !host->empty())
    serverBypass.push_back(*host + "/32");
  // One value feeds both plans, so the routes and the firewall rules name the same device.
  const std::string tun = inv.String("tun");

  gateway::RoutePlan route;
  route.Table = 441;
  route.TunDev = tun;
  route.FwMark = 354;
  route.ServerBypass = serverBypass;
  route.UserBypass = cfg->Bypass;
  for (auto p : hostnet::PrivateIPv4CIDRs) route.PrivateCIDRs.emplace_back(p);
  for (auto p : hostnet::PrivateIPv6CIDRs) route.PrivateV6CIDRs.emplace_back(p);

  // Only hosts written as addresses: the dry run looks no name up.
  bypass::ServerTable addrs;
  // Skips empty links, links without a host and hosts that do not parse as an address. Entries are
  // keyed by the host text, so a host that occurs twice just overwrites its own entry.
  auto record = [&](const std::string& link) {
    if (link.empty()) return;
    auto host = setup::FindLinkHost(link);
    if (!host) return;
    if (auto ip = base::IPAddr::Parse(*host)) addrs[*host] = {*ip};
  };
  // The table has to be filled before RouterServerEndpoints is called below, since that call takes
  // its addresses from it.
  for (const auto& s : cfg->Servers) {
    record(s.Link);
    record(s.UDP);
  }
  for (const auto& t : cfg->Transports) record(t);
  record(cfg->UDP.Transport);

  gateway::FirewallPlan fw;
  fw.Table = "inet fw4";
  fw.Chain = "forward";
  fw.LANIfaces = lanIfaces;
  fw.TunDev = tun;
  // The cleanup line at the end of the output names this same text; change both together.
  fw.Comment = "qvr";
  fw.ServerEndpoints = routermode::RouterServerEndpoints(*cfg, addrs);

  std::ostringstream out;
  out << "# dry-run only: no commands executed\n";
  out << base::Sprintf("# mode=router lan_cidrs=%s tun=%s lan_ifaces=%s server_bypass=%s\n",
                       bracketed(cfg->Router.LANCIDRs), tun, bracketed(lanIfaces), bracketed(serverBypass));
  out << "# apply (routing \u2014 catch-all pref 6600 after tailscale; fail-closed blackhole; "
         "qv/server/private "
         "bypass):\n";
  // Each element is an argument list without the program name, so "ip" is put in front here, as
  // "nft" is for the firewall rules.
  for (const auto& a : route.InstallArgs()) out << "ip " << base::Join(a, " ") << "\n";
  out << "# apply (firewall \u2014 LAN\u2192tun accept, LAN IPv6 drop, LAN\u2192qv's own servers on their "
         "ports "
         "only):\n";
  for (const auto& a : fw.InstallRules()) out << "nft " << base::Join(a, " ") << "\n";
  out << "# cleanup (routing):\n";
  for (const auto& a : route.TeardownArgs()) out << "ip " << base::Join(a, " ") << "\n";
  // This step is described rather than printed as commands: nft deletes a rule by its handle, and
  // a handle exists only once the rule has been installed.
  out << "# cleanup (firewall): delete forward rules whose comment matches qvr\n";
  inv.Out() << out.str();
  return {};
}

}  // namespace qv::cli
