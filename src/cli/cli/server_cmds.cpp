// The server-list commands: list, use, rm, add and auto-switch. The Guardian does the work;
// these choose the request, bound its time and put the answer into sentences. Only list
// falls back to reading the configuration when the Guardian does not answer.
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/guardian_requests.h"
#include "core/setup/identity.h"
#include "core/setup/servers.h"
#include "model/config/config.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace api = guardianapi;
using base::Error;
using namespace std::chrono_literals;

namespace {

// Returns an owned string, so callers can keep the result after the argument is gone.
std::string Trim(const std::string& s) {
  return std::string(base::TrimSpace(s));
}

// Describes a config that holds one server and no list. Nothing comes back when the file can't be
// read, doesn't parse or has a link without a host, so the caller can't tell these cases apart.
// Name stays unset, because such a config gives the server none.
std::optional<api::ServerEntry> SingleServerFromConfig(const std::string& path) {
  // The read is capped at the YAML size limit, so an oversized file fails here before it reaches
  // the parser.
  auto bytes = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  auto c = config::Parse(*bytes);
  if (!c.ok()) return std::nullopt;
  std::string host = setup::LinkHost(c->Server);
  if (Trim(host).empty()) return std::nullopt;
  api::ServerEntry e;
  e.Host = host;
  e.Port = setup::LinkPort(c->Server);
  e.Current = true;
  // UDPHost is filled in just when a separate UDP link is configured; left empty, it makes
  // HostText print the main host alone.
  if (!Trim(c->UDP.Transport).empty()) e.UDPHost = setup::LinkHost(c->UDP.Transport);
  return e;
}

// The UDP part appears when it tells the reader something new: hosts h1 and h2 give "h1  UDP→h2",
// while h1 for both gives "h1".
std::string HostText(const api::ServerEntry& e) {
  std::string t = e.Host.empty() ? "(no host could be parsed out of the link)" : e.Host;
  if (!e.UDPHost.empty() && e.UDPHost != e.Host) t += "  UDP→" + e.UDPHost;
  return t;
}

// Units are decimal, and the unit is picked before rounding: 999 gives "999 B/s", 1600 gives "2
// kB/s", 2500000 gives "2.5 MB/s", and 999999 still counts as kilobytes and prints "1000 kB/s".
std::string Rate(int64_t bps) {
  if (bps < 1000) return base::Sprintf("%d B/s", bps);
  if (bps < 1000000) return base::Sprintf("%.0f kB/s", static_cast<double>(bps) / 1000);
  return base::Sprintf("%.1f MB/s", static_cast<double>(bps) / 1000000);
}

}  // namespace

// An age under two minutes gives an empty string, which ServerMetrics takes as "leave the age
// out". Division drops the remainder: 3599 gives "59m ago", 7199 gives "1h ago" and 90000 gives
// "1d ago".
std::string HumanAge(int64_t seconds) {
  if (seconds < 120) return "";
  if (seconds < 3600) return base::Sprintf("%dm ago", seconds / 60);
  // The day test has to come before the hour result below, which would otherwise catch everything
  // from an hour up and print 90000 seconds as 25h.
  if (seconds >= 24 * 3600) return base::Sprintf("%dd ago", seconds / (24 * 3600));
  return base::Sprintf("%dh ago", seconds / 3600);
}

// Builds the tail of a server's row from whatever is known. Without a probe and without a recorded
// peak there are no parts, and the result is empty.
std::string ServerMetrics(const api::ServerEntry& e) {
  std::vector<std::string> parts;
  if (e.Probe) {
    const auto& p = *e.Probe;
    // Measured is tested before Reachable, so a server that was not probed is not reported as
    // unreachable. In both failing cases the probe's own error text wins over the general word.
    if (!p.Measured)
      parts.push_back(p.Error.empty() ? "not measured" : p.Error);
    else if (p.Reachable)
      parts.push_back(base::Sprintf("%d ms", p.RTTMS));
    else
      parts.push_back(p.Error.empty() ? "unreachable" : p.Error);
  }
  if (e.PeakBPS > 0) {
    std::string peak = "peak " + Rate(e.PeakBPS);
    if (std::string age = HumanAge(e.PeakAgeSeconds); !age.empty()) peak += " · " + age;
    parts.push_back(peak);
  }
  return base::Join(parts, "   ");
}

// Turns a gathered view into text without asking anything itself, so what it prints depends on the
// view alone. An empty list is handled first and returns early; otherwise come heading, rows,
// mismatch warning and notes, in that order.
std::string RenderServerList(const ServerListView& v) {
  std::string out;
  if (v.Entries.empty()) {
    // Tested before Asked, because a single server can come from the Guardian or from the config
    // fallback and reads the same in both cases.
    if (v.Single) {
      out += "One server, not a list yet (the config was written by qv setup):\n";
      out += " ● " + HostText(*v.Single) + "\n";
    } else if (!v.Asked) {
      // Here neither the Guardian nor the config file yielded a server, so the text names the
      // config path when there is one.
      out += base::Sprintf(
          "The server list could not be read: the qv Guardian is not answering, and %s could not be read "
          "either.\n",
          v.ConfigPath.empty() ? "the config" : v.ConfigPath);
      out +=
          "Where qv runs as `qv run` without the Guardian, servers are changed by editing the config it was "
          "started with (-c) and restarting it.\n";
      // Returns before the advice on adding a server, since that command goes through the
      // Guardian, which did not answer.
      return out;
    } else {
      out += "The config has no server list yet (it is still a single-server config).\n";
    }
    // Shared by the single-server case and the case where the Guardian answered with an empty
    // list.
    out +=
        "\nTo add a backup server (your traffic stays where it is; the current one becomes the first entry "
        "of "
        "the list):\n  qv server add '<qv:// link>' --name <name>\nthen switch to it whenever you choose: qv "
        "server use <name>\n";
    // Still possible at this point: a single server read from the config file sets Single while
    // Asked stays false.
    if (!v.Asked) out += "(the qv Guardian is not answering right now; qv server add goes through it)\n";
    return out;
  }
  // Names are compared trimmed and without regard to case, so "tokyo" running and "Tokyo" selected
  // are the same server. A mismatch needs a known running server; an empty Running means nobody
  // could say.
  std::string running = Trim(v.Running), current = Trim(v.Current);
  bool mismatch = !running.empty() && !base::EqualFold(running, current);
  // The heading explains the marks used in the rows below, so its three cases must stay in step
  // with the way the mark is chosen there. The config fallback does not set Running and gets the
  // first heading.
  if (running.empty())
    out +=
        "Configured servers (● = selected in the config; which one is actually running was not asked this "
        "time):\n";
  else if (mismatch)
    out += "Configured servers (● = traffic leaves here right now, ○ = selected in the config):\n";
  else
    out += "Configured servers (● = in use):\n";
  for (const auto& e : v.Entries) {
    std::string mark = " ";
    // With a known running server the filled dot follows its name, otherwise it follows the
    // config's selection. With a running and b selected, a gets ● and b gets ○; with nothing known
    // to run, b gets ●.
    if (!running.empty() ? base::EqualFold(Trim(e.Name), running) : e.Current)
      mark = "●";
    else if (mismatch && e.Current)
      mark = "○";
    // Widths count characters, not bytes: pad by hand.
    auto pad = [](const std::string& s, size_t w) {
      size_t chars = 0;
      // UTF-8 continuation bytes have 10 as their top bits and are skipped, so a two-character
      // name stored in six bytes counts as 2 and gets 18 spaces at width 20.
      for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
      // Text at or over the width is returned whole, so a long name shifts its row but is not cut.
      return chars >= w ? s : s + std::string(w - chars, ' ');
    };
    // The metrics come last and unpadded because their length varies and they may be empty.
    out += " " + mark + " " + pad(e.Name, 20) + " " + pad(HostText(e), 28) + ServerMetrics(e) + "\n";
  }
  // The three placeholders take selected, running, selected in that order; swapping them would
  // tell the user the opposite of what is happening.
  if (mismatch)
    out += base::Sprintf(
        "\n⚠ The config selects %s, while your traffic is leaving through %s right now.\n  The most common "
        "reason is "
        "that the last switch only wrote the config and never switched over; to actually use %s:\n    qv "
        "down\n    "
        "qv up\n",
        current, running, current);
  // The two notes exclude each other: the hint about --test makes sense just when the Guardian
  // answered, because the fallback has no way to measure.
  if (!v.Asked)
    out +=
        "\n(Guardian is unreachable, so latency and throughput were not asked for this time — only what is "
        "in the "
        "config is shown)\n";
  else if (!v.Measured)
    out +=
        "\nLatency was not measured (that sends packets outside the tunnel, so it only happens when you "
        "ask): qv "
        "server list --test\n";
  out += "\nTo switch: qv server use <name>\n";
  return out;
}

// Asks the Guardian first and falls back to the config file on any error, whatever its kind. It
// has no error result: a failure shows as Asked being false and, at worst, as a view with no
// servers in it.
ServerListView GatherServerList(const std::string& config_path, bool test) {
  ServerListView v;
  // Probing gets 60 seconds and a plain listing 5, so an unresponsive Guardian does not hold up
  // the fallback for long. The same limit goes to the context and to the client.
  base::Duration limit = test ? base::Duration(60s) : base::Duration(5s);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto client = GuardianClient(limit);
  auto answer = test ? client.ProbeServers(ctx) : client.ListServers(ctx);
  // The answer is already held by value here, so the context can be released before either path
  // goes on.
  cancel({});
  if (answer.ok()) {
    v.Asked = true;
    v.Measured = test;
    // A response without a server list counts as an empty one; CurrentServer, copied below, then
    // lets the renderer show the single server.
    v.Entries = answer->Servers.value_or(std::vector<api::ServerEntry>{});
    v.Current = answer->Current;
    v.Running = answer->Running;
    v.Single = answer->CurrentServer;
    v.ConfigPath = answer->ConfigPath;
    return v;
  }
  // From here on the view comes from the file. The path is converted for display, while the reads
  // below use config_path as it was passed.
  v.ConfigPath = platform::WindowsPathOf(config_path);
  auto list = setup::ListServers(config_path);
  // Returning now leaves the entries empty and Single unset, which RenderServerList words as a
  // list that could not be read, naming the path set above.
  if (!list.ok()) return v;
  v.Current = list->Current;
  for (const auto& s : list->Servers) {
    api::ServerEntry e;
    e.Name = s.Name;
    e.Host = setup::LinkHost(s.Link);
    if (!Trim(s.UDP).empty()) e.UDPHost = setup::LinkHost(s.UDP);
    // The file names the selected server once, so the mark on an entry is worked out by comparing
    // names, trimmed and without regard to case.
    e.Current = base::EqualFold(Trim(s.Name), Trim(list->Current));
    v.Entries.push_back(std::move(e));
  }
  // An empty list may still mean a config with one server, so the file is read a second time for
  // it.
  if (v.Entries.empty()) v.Single = SingleServerFromConfig(config_path);
  return v;
}

// Words the result of a switch so that the user learns where traffic leaves now, which is not the
// same question as which server was saved. When applied is true the outcome string is ignored.
std::string SwitchOutcomeMessage(const std::string& name, const std::string& host, bool applied,
                                 const std::string& outcome) {
  // Name "tokyo" with host h1 is shown as "tokyo (h1)"; without a host the name stands alone.
  std::string label = host.empty() ? name : base::Sprintf("%s (%s)", name, host);
  if (applied)
    return base::Sprintf("✓ Switched to %s and confirmed — your traffic now leaves through it.\n", label);
  // Traffic stayed on the previous server here and in the rolled_back case below. This one adds a
  // restart command because the switch never began; after a rollback the new tunnel has already
  // failed to come up.
  if (outcome == "arm_failed")
    return base::Sprintf(
        "✓ Saved %s as your server, but qv could not start the switch. Your traffic still leaves from the "
        "previous "
        "server; to use it now: %s\n",
        label, "qv down && qv up");
  if (outcome == "rolled_back")
    return base::Sprintf(
        "✓ Saved %s as your server, but its tunnel did not come up, so qv switched back. Your traffic still "
        "leaves "
        "from the previous server.\n",
        label);
  // The one unapplied outcome where traffic has already moved, hence the warning sign and the note
  // that it may move back.
  if (outcome == "commit_failed")
    return base::Sprintf(
        "⚠ Your traffic already leaves from %s, but qv could not confirm the switch, so a safety timer may "
        "put it "
        "back on the previous server. To make it stick: %s\n",
        label, "qv down && qv up");
  if (outcome == "rollback_failed")
    return base::Sprintf(
        "⚠ Saved %s as your server. Its tunnel did not come up and qv could not switch back, so your "
        "connection may "
        "be down right now. To recover: %s\n",
        label, "qv down && qv up");
  // Catches an empty outcome and any word not handled above, so a new outcome from the Guardian
  // gets this cautious text until it has its own case.
  return base::Sprintf(
      "✓ Saved %s as your server, but qv could not tell whether the running tunnel switched (it is not "
      "running, or "
      "it did not answer). Check qv status; it takes effect the next time protection starts.\n",
      label);
}

// Describes what was stored, before any switch is tried. With Added "b" and Current "a" a moved
// server is reported as not in use; with Added "B" and Current "b" the text announces that traffic
// is being moved.
std::string ServerAddOutcome(const api::ServerListResponse& r) {
  bool now = base::EqualFold(r.Added, r.Current);
  // A server that is new to the list is not switched to, so the message gives the command for it.
  // The empty argument puts nothing in front of that command.
  if (!r.Moved)
    return base::Sprintf("✓ Added %s. Switch to it with: %sqv server use %s\n", r.Added, "", r.Added);
  // A rename and an address change are reported together, with the old name first so the user can
  // recognise the entry.
  if (!r.RenamedFrom.empty())
    return now ? base::Sprintf(
                     "✓ %s has a new address (same keys) and is now called %s; moving your traffic to it…\n",
                     r.RenamedFrom, r.Added)
               : base::Sprintf(
                     "✓ %s has a new address (same keys) and is now called %s. It is not the server you are "
                     "using "
                     "now.\n",
                     r.RenamedFrom, r.Added);
  return now ? base::Sprintf("✓ %s has a new address (same keys); moving your traffic to it…\n", r.Added)
             : base::Sprintf("✓ %s has a new address (same keys). It is not the server you are using now.\n",
                             r.Added);
}

// Adds the server and, when that gave the server in use a new address, switches to it. An error is
// returned just for a failed add: once the address is stored, a failed switch is printed to out
// and the call still succeeds.
Error AddServerThroughGuardian(const base::Context& ctx, const ServerAdder& g, const std::string& name,
                               const std::string& link, const std::string& udp, std::ostream& out) {
  auto r = g.AddServerList(ctx, name, link, udp);
  if (!r.ok()) {
    // A Guardian that can't be reached gets its own advice, since the first server is set up
    // through another command. Other errors take the wording shared with the other settings
    // requests.
    if (base::As<api::UnavailableError>(r.error()))
      return base::New("the qv Guardian is not running: for the first server use qv setup '<link>'");
    return SettingsRequestError(r.error());
  }
  // Written before the switch starts, so the user sees that the address was saved while the slower
  // step runs.
  out << ServerAddOutcome(*r);
  // This is the same condition under which ServerAddOutcome says it is moving your traffic, so the
  // two must change together.
  if (!(r->Moved && base::EqualFold(r->Added, r->Current))) return {};
  auto s = g.SwitchServer(ctx, r->Added);
  if (!s.ok()) {
    // MoveRecovery, from the add response, decides the advice: with it the user is told qv will
    // retry, without it they are told to reconnect by hand. The branches for an unapplied switch
    // below make the same choice.
    if (r->MoveRecovery)
      out << base::Sprintf(
          "! %s's new address is saved, but qv could not confirm the switch (%v). qv will retry if the "
          "tunnel stays "
          "down.\n",
          r->Added, s.error());
    else
      out << base::Sprintf(
          "! %s's new address is saved, but qv could not switch to it now (%v); reconnect to use it: qv down "
          "&& qv "
          "up\n",
          r->Added, s.error());
  } else if (s->Applied) {
    out << base::Sprintf("✓ Your traffic now goes to %s at its new address (%s).\n", r->Added, s->Host);
  } else if (r->MoveRecovery) {
    out << base::Sprintf(
        "! %s's new address is saved, but qv could not confirm the switch (%s). qv will retry if the tunnel "
        "stays "
        "down.\n",
        r->Added, s->Outcome);
  } else {
    // The request itself succeeded here, so the reason shown is the outcome word from the response
    // and not an error.
    out << base::Sprintf(
        "! %s's new address is saved, but the running tunnel did not move to it (%s); reconnect to use it: "
        "qv down "
        "&& qv up\n",
        r->Added, s->Outcome);
  }
  return {};
}

namespace {

// The Guardian API client as server add needs it.
struct ClientAdder : ServerAdder {
  // Held by value, so the adapter owns its client through both the add and the switch that may
  // follow.
  api::Client client;
  explicit ClientAdder(api::Client c) : client(std::move(c)) {}
  base::Result<api::ServerListResponse> AddServerList(const base::Context& ctx, const std::string& name,
                                                      const std::string& link,
                                                      const std::string& udp) const override {
    return client.AddServerList(ctx, name, link, udp);
  }
  base::Result<api::ServerSwitchResponse> SwitchServer(const base::Context& ctx,
                                                       const std::string& name) const override {
    return client.SwitchServer(ctx, name);
  }
};

// Switching on or off, or only reading, and how many servers the list has.
base::Result<std::pair<bool, size_t>> ApplyServersAutoSwitch(const base::Context& parent,
                                                             const std::string& mode) {
  // One deadline covers both requests below, the status check and the list or set call.
  auto [ctx, cancel] = base::WithTimeout(parent, 10s);
  auto client = GuardianClient(10s);
  auto st = client.GetStatus(ctx);
  if (!st.ok()) {
    cancel({});
    return SettingsRequestError(st.error());
  }
  const auto caps = st->Capabilities.value_or(std::vector<std::string>{});
  // The capability is checked before the request, so an older Guardian leads to advice to update
  // and not to a failed call. A status without capabilities counts as older too.
  if (std::find(caps.begin(), caps.end(), "servers_auto_switch") == caps.end()) {
    cancel({});
    return base::New("the running qv Guardian is older than this command; update qv first: qv update");
  }
  // Any mode other than "status" and "on" switches the feature off, so the caller must have
  // checked the word already, as serverAutoSwitchAction does.
  auto l = mode == "status" ? client.ListServers(ctx) : client.SetServersAutoSwitch(ctx, mode == "on");
  cancel({});
  if (!l.ok()) return SettingsRequestError(l.error());
  // Absent fields read as off and as zero servers.
  return std::make_pair(l->AutoSwitch.value_or(false), l->Servers ? l->Servers->size() : size_t{0});
}

}  // namespace

Error serverListAction(Invocation& inv) {
  // Succeeds even when nothing could be read, because the rendered text already says so.
  inv.Out() << RenderServerList(
      GatherServerList(LocalPath(ResolveConfigPath(inv.String("config"))), inv.Bool("test")));
  return {};
}

Error serverUseAction(Invocation& inv) {
  std::string name = Trim(inv.Arg(0));
  // Refused before any request is sent, so a blank name does not reach the Guardian.
  if (name.empty())
    return base::New("usage: qv server use <name>   (run qv server list first to see which ones exist)");
  // A switch gets 90 seconds, the longest limit among these commands. The context derives from the
  // command's own, so cancelling the command also ends the wait.
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 90s);
  auto s = GuardianClient(90s).SwitchServer(ctx, name);
  cancel({});
  if (!s.ok()) return SettingsRequestError(s.error());
  // A switch that was saved but not applied still ends without an error; the difference is in the
  // message.
  inv.Out() << SwitchOutcomeMessage(s->Name, s->Host, s->Applied, s->Outcome);
  return {};
}

Error serverRemoveAction(Invocation& inv) {
  std::string name = Trim(inv.Arg(0));
  if (name.empty()) return base::New("usage: qv server rm <name>");
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 30s);
  auto r = GuardianClient(30s).RemoveServer(ctx, name);
  cancel({});
  if (!r.ok()) {
    // Status 409 is turned into the step the user has to take first, switching away. Errors that
    // are not HTTP errors leave h null and fall through to the general wording.
    if (auto* h = base::As<api::HTTPError>(r.error()); h && h->Status == 409)
      return base::Errorf(
          "%s is the server you are using now; switch to another one first (qv server use <name>)", name);
    return SettingsRequestError(r.error());
  }
  inv.Out() << base::Sprintf("✓ %s was removed from the list\n", name);
  return {};
}

Error serverAddAction(Invocation& inv) {
  // Takes the options written after the link, where name and udp each expect a value.
  auto split = FlagsAfterArgs(inv.Args(), {"name", "udp"}, {});
  if (!split.ok()) return split.error();
  std::string link = split->Positional.empty() ? "" : Trim(split->Positional[0]);
  // Exactly one link is accepted, so a stray second word gives the usage text instead of being
  // ignored.
  if (split->Positional.size() != 1 || link.empty())
    return base::New("usage: qv server add '<qv:// link>' [--udp '<qv:// link>'] [--name <name>]");
  // A value given after the link wins over the same flag given before it: with --name a before and
  // --name b after, the name is b. The earlier value is trimmed, the later one is used as it
  // stands.
  auto after = [&](const char* n, const std::string& flag) {
    auto it = split->Values.find(n);
    return it != split->Values.end() ? it->second : Trim(inv.String(flag));
  };
  std::string name = after("name", "name"), udp = after("udp", "udp");
  // The 60 seconds cover the add and the possible switch together, so cancel must wait until
  // AddServerThroughGuardian has returned.
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), 60s);
  ClientAdder adder{api::Client(GuardianSocket())};
  Error e = AddServerThroughGuardian(ctx, adder, name, link, udp, inv.Out());
  cancel({});
  return e;
}

Error serverAutoSwitchAction(Invocation& inv) {
  auto split = FlagsAfterArgs(inv.Args(), {}, {"yes", "y"});
  if (!split.ok()) return split.error();
  // Without an argument the command just reads the setting. Case and outer spaces don't matter, so
  // "ON" works as "on".
  std::string mode =
      split->Positional.empty() ? "status" : base::ToLower(base::TrimSpace(split->Positional[0]));
  // Being present is not enough: the stored value must be "true", so an explicit false does not
  // count as consent.
  auto after = [&](const char* n) {
    auto it = split->Values.find(n);
    return it != split->Values.end() && it->second == "true";
  };
  bool confirmed = inv.Bool("yes") || after("yes") || after("y");
  // Checked before the prompt and before any request, because ApplyServersAutoSwitch takes every
  // unknown word for "off".
  if (mode != "on" && mode != "off" && mode != "status")
    return base::Errorf("auto-switch takes on, off or status (got %q)", mode);
  // Turning the feature on needs consent because it can change the public IP address; "off" and
  // "status" go straight through.
  if (mode == "on" && !confirmed) {
    inv.Out()
        << "Switching servers changes your public IP address.\nBanks, payment services, streaming sites and "
           "AI "
           "accounts (ChatGPT, Claude and others)\nmay notice the change: they can ask you to sign in or "
           "verify "
           "again, and some may flag\nthe account.\n\nqv switches only when your current server stops "
           "working "
           "from this network for more\nthan a minute (never when your own network is down), never switches "
           "back on its own,\nand tells you each time it does.\n\n";
    auto yes = ConfirmOnTTY(inv.Out(), "Turn on automatic server switching?");
    if (!yes.ok()) {
      // Without a terminal nobody can answer, so the command fails and names the flag to use.
      // Other prompt errors are passed on unchanged.
      if (base::Is(yes.error(), ErrNonInteractive))
        return base::New("not asked (no terminal): add --yes once you have read the above");
      return yes.error();
    }
    if (!*yes) {
      // Declining counts as a normal end, and no request has been sent by then.
      inv.Out() << "Left off.\n";
      return {};
    }
  }
  auto r = ApplyServersAutoSwitch(inv.Ctx(), mode);
  if (!r.ok()) return r.error();
  // The text follows the state the Guardian reports back, not the mode that was asked for.
  if (r->first) {
    inv.Out()
        << "Automatic server switching: on\n  When your current server stops working from this network for "
           "more than a minute,\n  qv switches to another server in your list. Your public IP changes when "
           "it "
           "does.\n";
    // A switch needs a second server to go to, so a count below 2 adds this note although the
    // setting is on.
    if (r->second < 2)
      inv.Out()
          << "  You have only one server, so there is nothing to switch to yet: add another one first.\n";
  } else {
    inv.Out()
        << "Automatic server switching: off\n  qv tells you when a server stops working; switching is up to "
           "you.\n";
  }
  return {};
}

}  // namespace qv::cli
