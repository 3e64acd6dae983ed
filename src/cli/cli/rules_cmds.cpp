// The routing-rule commands: direct, proxy, preset and egress. Every read and change goes
// to the Guardian, which checks the caller, edits config.yaml and updates the running Core.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <ostream>

#include "base/fd.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/guardian_requests.h"
#include "model/policy/policy.h"
#include "model/preset/preset.h"

namespace qv::cli {

namespace api = guardianapi;
using base::Error;
using namespace std::chrono_literals;

namespace {

// Carries out the rule and egress commands by sending requests to the Guardian and wording its
// replies. The direct and proxy actions are thin wrappers that choose a kind for ListRules or
// EditRules, and applying a preset sends its patterns as one ordinary direct change. Refused rule
// changes are explained by RuleChangeError, while other failed requests go to
// SettingsRequestError. The egress edits share ChangeEgress; listing egresses also probes each
// SOCKS5 address from this process before RenderEgressList prints the result.
std::string ListName(const std::string& kind) {
  return kind == "proxy" ? "forced-tunnel list" : "direct allowlist";
}

// Drops each pair of adjacent asterisks and keeps single ones: "**a**" becomes "a", while
// "*.example.com" is unchanged and "***" leaves one asterisk.
std::string NoEmphasis(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Built once, on first use, and shared afterwards. The map keeps names sorted, which fixes the
// order of the listing and of the error text. If two presets share a name, the later one wins.
const std::map<std::string, preset::Preset>& PresetTable() {
  static const std::map<std::string, preset::Preset> table = [] {
    std::map<std::string, preset::Preset> m;
    for (auto& p : preset::All()) m[p.Name] = p;
    return m;
  }();
  return table;
}

base::Result<preset::Preset> GetPreset(const std::string& name) {
  // The key is trimmed and lower-cased but the table's names are not, so a preset's own name must
  // be in lower case to be found.
  std::string key = base::ToLower(base::TrimSpace(name));
  const auto& t = PresetTable();
  if (auto it = t.find(key); it != t.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& [n, p] : t) names.push_back(n);
  return base::Errorf("unknown preset %q; available: %s", key, base::Join(names, ", "));
}

// An empty result means the pattern carries no known risk; callers test for that instead of asking
// the policy again.
std::string DirectRuleRisk(const std::string& pattern) {
  auto h = policy::DirectRuleHazard(pattern);
  if (!h.Risky) return "";
  return "⚠ " + h.Reason + " " + h.Advice;
}

// Expects the very change that was sent, because the risk branch reads its patterns. Codes without
// a branch here, and errors that are not HTTPError, fall through to the general settings wording.
Error RuleChangeError(const Error& err, std::ostream& out, const api::RuleChange& change) {
  if (auto* h = base::As<api::HTTPError>(err)) {
    if (h->Code == "rules_risky_direct") {
      // The warnings are worked out again from the patterns that were sent, so only the risky ones
      // are named and the harmless ones in the same request stay unmentioned.
      for (const auto& p : change.Patterns)
        if (std::string risk = DirectRuleRisk(p); !risk.empty()) out << base::Sprintf("%s  (%s)\n", risk, p);
      return base::New("nothing was added: it matches the risk list; add --force if you really want it");
    }
    if (h->Code == "rules_invalid_pattern")
      return base::New(
          "nothing was changed: a rule must be a domain, *.domain, IP or CIDR (no spaces, quotes or URLs)");
    if (h->Code == "rules_covered_by_proxy")
      return base::Errorf(
          "nothing was added: the proxy rule %s already covers it, and qv checks proxy rules before direct "
          "ones, "
          "so the direct rule could never take effect. Remove or narrow that proxy rule first: qv proxy rm "
          "%s",
          h->BlockedBy, h->BlockedBy);
  }
  return SettingsRequestError(err);
}

void EffectNote(std::ostream& out, bool requires_restart) {
  if (requires_restart)
    out << "  Saved. qv is not running right now, so it takes effect the next time protection is turned "
           "on.\n";
  else
    out << "  Applied without a reconnect (the tunnel was not interrupted).\n";
}

Error ListRules(Invocation& inv, const std::string& kind) {
  // The context and the client get the same limit; the other requests here pair them in the same
  // way, so change both together.
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 10s);
  auto l = GuardianClient(10s).Rules(ctx);
  cancel({});
  if (!l.ok()) return SettingsRequestError(l.error());
  const auto& list = kind == "proxy" ? l->Proxy : l->Direct;
  // A list missing from the reply is treated like an empty one.
  std::vector<std::string> entries = list.value_or(std::vector<std::string>{});
  if (entries.empty()) {
    inv.Out() << base::Sprintf("The %s is empty.\n", ListName(kind));
    return {};
  }
  inv.Out() << base::Sprintf("%s (%d):\n", ListName(kind), entries.size());
  for (const auto& e : entries) inv.Out() << "  " << e << "\n";
  return {};
}

Error EditRules(Invocation& inv, const std::string& kind, bool add) {
  if (inv.Args().empty())
    return base::Errorf("at least one domain is required, for example: qv %s %s example.com", kind,
                        add ? "add" : "rm");
  api::RuleChange change;
  change.Action = add ? "add" : "remove";
  change.Kind = kind;
  // All arguments travel in one request, so there is one reply, and one Changed flag, for the
  // whole set.
  change.Patterns = inv.Args();
  change.Force = inv.Bool("force");
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 30s);
  auto l = GuardianClient(30s).ChangeRules(ctx, change);
  cancel({});
  if (!l.ok()) return RuleChangeError(l.error(), inv.Out(), change);
  std::string joined = base::Join(change.Patterns, " ");
  // Changed is optional; a reply without it counts as a change, so "Nothing changed" appears only
  // when the Guardian says so explicitly.
  if (l->Changed.value_or(true)) {
    inv.Out() << base::Sprintf("✅ %s the %s: %s\n", add ? "added to" : "removed from", ListName(kind),
                               joined);
    EffectNote(inv.Out(), l->RequiresRestart);
  } else {
    inv.Out() << base::Sprintf("• Nothing changed: %s %s %s.\n", joined,
                               change.Patterns.size() == 1 ? "is" : "are",
                               std::string(add ? "already in the" : "not in the") + " " + ListName(kind));
  }
  return {};
}

// Whether something accepts TCP connections at host:port within 300 ms.
bool DialLoopback(const std::string& addr) {
  // An address that cannot be split into host and port counts as not listening, as does every
  // later failure; the caller gets no reason.
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0 || !res) return false;
  // Non-blocking, so connect returns at once and the poll below sets the longest wait.
  base::UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  bool ok = false;
  if (fd) {
    if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      // Starts as an error value, so success needs getsockopt to overwrite it with 0.
      int soerr = 1;
      socklen_t sl = sizeof soerr;
      // Being woken by poll is not enough, since a refused connection wakes it too; SO_ERROR tells
      // the two apart. If nothing answers, poll returns 0 after 300 ms and the result is false.
      ok = ::poll(&p, 1, 300) == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 &&
           soerr == 0;
    }
  }
  ::freeaddrinfo(res);
  return ok;
}

// Carries every egress edit. Fields that an action does not use are passed as empty strings, and
// the success text is composed by the caller before the request and handed to ChangeSettings.
Error ChangeEgress(Invocation& inv, const std::string& success, const std::string& action,
                   const std::string& name, const std::string& socks5, const std::string& cidr) {
  api::SettingsChange c;
  c.Action = action;
  c.Name = name;
  c.SOCKS5 = socks5;
  c.CIDR = cidr;
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 60s);
  Error e = ChangeSettings(ctx, GuardianClient(60s), success, inv.Out(), c);
  cancel({});
  return e;
}

}  // namespace

// Works only from its arguments: the probing is done beforehand and arrives as a map keyed by
// egress name. An egress missing from the map is shown as unreachable, just like one marked false.
std::string RenderEgressList(const std::vector<api::Egress>& entries,
                             const std::map<std::string, bool>& listening) {
  if (entries.empty())
    return "No named egresses are configured.\n\nThey are the fallback for when a mesh like Tailscale will "
           "not work — "
           "if a mesh works, use the mesh\n(turn on a subnet router on that internal machine or on the VPS — "
           "qv does "
           "not get in its way).\n\nIf you really need one:\n  qv egress add office 127.0.0.1:1080\n  qv "
           "egress "
           "route office 10.84.0.0/16\n";
  std::string out = "Named egresses:\n";
  for (const auto& e : entries) {
    auto it = listening.find(e.Name);
    bool up = it != listening.end() && it->second;
    out += base::Sprintf("  %-16s %-22s %s\n", e.Name, e.SOCKS5,
                         up ? "listening" : "unreachable — did the SOCKS5 you had open go away?");
    const std::vector<std::string>& routes = e.Routes;
    if (routes.empty()) out += "    (nothing has been handed to it yet — it does nothing right now)\n";
    for (const auto& r : routes) out += "    " + r + "\n";
  }
  out +=
      "\nThis is an allowlist: only the prefixes listed above go through an egress; every other private "
      "address "
      "goes direct as before.\n";
  return out;
}

Error directListAction(Invocation& inv) {
  return ListRules(inv, "direct");
}
Error directAddAction(Invocation& inv) {
  return EditRules(inv, "direct", true);
}
Error directRemoveAction(Invocation& inv) {
  return EditRules(inv, "direct", false);
}
Error proxyListAction(Invocation& inv) {
  return ListRules(inv, "proxy");
}
Error proxyAddAction(Invocation& inv) {
  return EditRules(inv, "proxy", true);
}
Error proxyRemoveAction(Invocation& inv) {
  return EditRules(inv, "proxy", false);
}

Error presetListAction(Invocation& inv) {
  for (const auto& [name, p] : PresetTable())
    inv.Out() << base::Sprintf("%-10s %s\n", name, NoEmphasis(p.Summary));
  return {};
}

Error presetShowAction(Invocation& inv) {
  auto p = GetPreset(inv.Arg(0));
  if (!p.ok()) return p.error();
  inv.Out() << base::Sprintf("qv preset: %s\n", p->Name) << base::Sprintf("  %s\n", NoEmphasis(p->Summary))
            << "  Direct:\n";
  for (const auto& d : p->Direct) inv.Out() << base::Sprintf("    %s\n", d);
  return {};
}

Error presetApplyAction(Invocation& inv) {
  auto p = GetPreset(inv.Arg(0));
  if (!p.ok()) return p.error();
  api::RuleChange change;
  change.Action = "add";
  change.Kind = "direct";
  // Only the preset's Direct patterns are sent, and Force is not set, so a refusal over the risk
  // list is reported the same way as for a hand-typed rule.
  change.Patterns = p->Direct;
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 30s);
  auto l = GuardianClient(30s).ChangeRules(ctx, change);
  cancel({});
  if (!l.ok()) return RuleChangeError(l.error(), inv.Out(), change);
  if (l->Changed.value_or(true)) {
    inv.Out() << base::Sprintf("✅ preset %s applied.\n", p->Name);
    EffectNote(inv.Out(), l->RequiresRestart);
  } else {
    // Reached only when the reply says explicitly that nothing changed, which makes applying a
    // preset twice harmless.
    inv.Out() << base::Sprintf("• preset %s is already in effect, nothing changed.\n", p->Name);
  }
  return {};
}

Error egressListAction(Invocation& inv) {
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 10s);
  auto s = GuardianClient(10s).GetSettings(ctx);
  cancel({});
  if (!s.ok()) return SettingsRequestError(s.error());
  std::vector<api::Egress> entries = s->Egresses.value_or(std::vector<api::Egress>{});
  std::map<std::string, bool> listening;
  // The probes run one after another, each waiting up to 300 ms, so ten silent addresses add about
  // three seconds. A probe shows only that the port accepts TCP; no SOCKS5 exchange takes place.
  for (const auto& e : entries) listening[e.Name] = DialLoopback(e.SOCKS5);
  inv.Out() << RenderEgressList(entries, listening);
  return {};
}

Error egressAddAction(Invocation& inv) {
  std::string name(base::TrimSpace(inv.Arg(0))), socks5(base::TrimSpace(inv.Arg(1)));
  // Only emptiness is checked here; the form of the address is left to the request that follows.
  if (name.empty() || socks5.empty())
    return base::New(
        "usage: qv egress add <name> <socks5>   (for example: qv egress add office 127.0.0.1:1080)");
  return ChangeEgress(
      inv, base::Sprintf("✓ egress %s → %s\n  Next: qv egress route %s <prefix>\n", name, socks5, name),
      "egress_add", name, socks5, "");
}

Error egressRouteAction(Invocation& inv) {
  std::string name(base::TrimSpace(inv.Arg(0))), cidr(base::TrimSpace(inv.Arg(1)));
  if (name.empty() || cidr.empty())
    return base::New(
        "usage: qv egress route <name> <cidr>   (for example: qv egress route office 10.84.0.0/16)");
  // The SOCKS5 field stays empty, because a route refers to its egress by name alone.
  return ChangeEgress(inv, base::Sprintf("✓ %s is now handed to the egress %s\n", cidr, name), "egress_route",
                      name, "", cidr);
}

Error egressRemoveAction(Invocation& inv) {
  std::string name(base::TrimSpace(inv.Arg(0)));
  if (name.empty()) return base::New("usage: qv egress rm <name>");
  // The name is enough for a removal, so both the address and the prefix are sent empty.
  return ChangeEgress(inv,
                      base::Sprintf("✓ deleted the egress %s, along with the prefixes handed to it\n", name),
                      "egress_remove", name, "", "");
}

}  // namespace qv::cli
