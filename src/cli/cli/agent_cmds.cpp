/*
 * Produces what scripts and AI agents need to find and use the other commands: a JSON list of
 * commands with their side effects, a JSON diagnosis bundle, and the text that pairs an agent with
 * the MCP server. The list is a fixed table turned into JSON entry by entry, and the bundle embeds
 * that same list beside a doctor report and the live status. The actions at the end are thin: they
 * take their input from the Invocation and hand the work to a builder or to the MCP server. The
 * code here keeps no state between calls.
 */
#include "cli/cli/agent_cmds.h"

#include <filesystem>

#include "base/strings.h"
#include "cli/cli/common.h"
#include "cli/cli/doctor_cmd.h"
#include "cli/cli/status_report.h"
#include "cli/cli/version.h"
#include "cli/mcp/mcp.h"

namespace qv::cli {

namespace {

// One entry of the command table. rows() fills it by position, so a field inserted or moved here
// shifts the values of the entries, and the compiler accepts swapped neighbours of the same type.
struct row {
  std::string command, category;
  // The four flags stand side by side in this order in each entry. For "qv update" the values
  // true, true, false, false say that it needs root and changes the system, but does not change
  // the network or read secrets.
  bool requiresRoot = false, changesSystem = false, changesNetwork = false, readsSecrets = false;
  std::vector<std::string> outputs;
  std::string summary;
  // Three lists of one type in a row: an entry without arguments still needs an empty {} before
  // its examples, or the examples would be published as arguments.
  std::vector<std::string> arguments, examples, notes;
};

// Used only in sample command lines, such as "qv direct add example.com".
constexpr const char* kDomain = "example.com";
constexpr const char* kUser = "alice";

// Turns one table entry into the object agents read. The safety flags are written even when false,
// so a reader can tell "no" from "not stated".
base::Json rowJSON(const row& r) {
  base::Json j = base::Json::object();
  j["command"] = r.command;
  j["category"] = r.category;
  j["summary"] = r.summary;
  // The same for each entry, as the table has no field for it: listing a command here declares it
  // stable.
  j["stable"] = true;
  j["requires_root"] = r.requiresRoot;
  j["changes_system"] = r.changesSystem;
  j["changes_network"] = r.changesNetwork;
  j["reads_secrets"] = r.readsSecrets;
  // An empty list leaves its key out instead of writing []. "qv capabilities" takes no arguments,
  // so its object has "examples" but no "arguments"; readers must treat these keys as optional.
  if (!r.outputs.empty()) j["outputs"] = r.outputs;
  if (!r.arguments.empty()) j["arguments"] = r.arguments;
  if (!r.examples.empty()) j["examples"] = r.examples;
  if (!r.notes.empty()) j["safe_notes"] = r.notes;
  return j;
}

// Builds the table anew on each call, and its order is the order of the published list. The test
// finds "qv update" at index 9, so an entry added before it means changing that index. The flags
// and notes are plain literals, not derived from the commands, so a change in what a command does
// must be carried over here by hand.
std::vector<row> rows() {
  // Strings rather than the raw constants, because "qv direct add " + d needs a std::string on one
  // side; two character pointers cannot be added.
  const std::string d = kDomain, u = kUser;
  const std::string mac = "macOS only.";
  // For the packaging and verifying scripts only. The menu install entry has its own wording,
  // since it does install something.
  const std::string noInstall = "Does not install qv, start protection, change DNS, routes, or client config.";
  // Shared by "qv realtime on" and "qv realtime off", so both announce the short loss of internet
  // in the same words.
  const std::string kernelRestart =
      "When protection is on, the Guardian restarts the tunnel behind the kill switch to apply it (a second or two "
      "without internet, nothing leaves unprotected).";
  // Neighbouring literals without a comma between them join into one note: the seven literals of
  // "qv update" make four notes. A comma lost or added therefore changes the number of notes
  // without a compile error.
  return {
      {"qv capabilities", "discovery", false, false, false, false, {"json"},
       "List stable machine-readable qv commands and their safety properties.", {}, {"qv capabilities"},
       {"Read-only. Use this before choosing another qv command."}},
      {"qv doctor --json", "diagnostics", false, false, false, true, {"json"},
       "Diagnose client config, service state, status socket, and optional link probe.",
       {"--json", "--skip-probe", "--config <path>", "--target <host:port>", "--timeout <duration>"},
       {"qv doctor --json", "qv doctor --json --skip-probe"},
       {"Read-only.", "Secrets are redacted.", "Pass --skip-probe to avoid network probing."}},
      {"qv inspect --json", "diagnostics", false, false, false, true, {"json"},
       "Bundle capabilities, status, doctor checks, and next actions for an agent.",
       {"--json", "--skip-probe", "--config <path>", "--target <host:port>", "--timeout <duration>"},
       {"qv inspect --json", "qv inspect --json --skip-probe"},
       {"Read-only.", "Secrets are redacted.", "Status socket failures are reported as data."}},
      {"qv leak-check --json", "diagnostics", false, false, false, true, {"json"},
       "Aggregate network-path leak risk from doctor, DNS/UDP state, WebRTC, IPv6, and QUIC posture.",
       {"--json", "--network", "--network-timeout <duration>", "--expected-ip <ip>", "--config <path>",
        "--service <name>"},
       {"qv leak-check --json", "qv leak-check --network --json --expected-ip <proxy-ip>"},
       {"Read-only for system settings.", "Default mode does not send outbound probes.",
        "--network sends outbound IPv4/IPv6/DNS requests to classify the current exit path.",
        "Scope is network-path leakage only; browser fingerprinting is intentionally out of scope."}},
      {"qv observe --json", "diagnostics", false, false, false, false, {"json"},
       "Sample qv runtime counters over a short window to explain app/video failures.",
       {"--json", "--duration <duration>", "--interval <duration>"},
       {"qv observe --json", "qv observe --json --duration 30s"},
       {"Read-only.", "Uses the local status socket only.",
        "Does not send outbound probes, open browsers, or change routing/DNS."}},
      {"sudo qv server doctor --json", "diagnostics", true, false, false, true, {"json"},
       "Diagnose server config, service state, listening port, and share services.",
       {"--json", "--config <path>", "--dir <dir>"}, {"sudo qv server doctor --json"},
       {"Read-only.", "Secrets are redacted."}},
      {"qv probe <client-link>", "diagnostics", false, false, false, true, {"text"},
       "Probe a qv link without writing config or changing routes.",
       {"<client-link>", "--target <host:port>", "--timeout <duration>"}, {"qv probe '<client-link>'"},
       {"Network probe only.", "Does not install services or change routing."}},
      {"qv status --json", "diagnostics", false, false, false, false, {"json"},
       "Show current client status as machine-readable JSON.", {"--json"}, {"qv status --json"},
       {"Read-only.", "Used by lightweight status surfaces such as a menu bar helper."}},
      {"qv reconnect", "control", true, false, false, false, {"text"},
       "Reconnect transport without releasing protection.", {}, {"qv reconnect"},
       {"Requires a running qv service.", "Builds and verifies a replacement transport before switching.",
        "Does not release TUN, routes, or managed DNS; a failed replacement leaves the current protected path in "
        "place."}},
      {"qv update", "update", true, true, false, false, {"text"},
       "Download, verify, and atomically replace the qv binary without interrupting protection.",
       {"--check", "--force"}, {"qv update", "qv update --check"},
       {"Downloads a SHA256-checked release and atomically replaces the CLI binary.",
        // The Guardian restarts on the new version itself: an agent must not be told otherwise.
        "The qv Guardian restarts on the new version; protection stays on, a second or two without internet, "
        "never in the clear.",
        "On a protected macOS unified install, this runs as a fail-closed Guardian update transaction: network "
        "access may pause briefly, it never falls back to a direct (unprotected) connection, and a failed health "
        "check automatically rolls back to the previous version while protection stays on.",
        "Agents should call this command directly; do not simulate an update by combining down and up."}},
      {"qv direct add <domain>", "routing", false, true, false, false, {"text"},
       "Add a domain to the direct allowlist and hot-reload routing rules when qv is running.",
       {"<domain>...", "--force"}, {"qv direct add " + d, "qv direct ls", "qv direct rm " + d},
       {"Changes the rules through the qv Guardian (the person who set up qv needs no sudo); several domains are "
        "one change, all or nothing.",
        "direct/proxy entries are mutually exclusive; adding direct removes matching proxy entries, and a direct "
        "rule a broader proxy rule already covers is refused.",
        "Public cloud/open-subdomain domains are refused unless --force is provided."}},
      {"qv proxy add <domain>", "routing", false, true, false, false, {"text"},
       "Force tunnel routing for a domain and hot-reload routing rules when qv is running.", {"<domain>..."},
       {"qv proxy add " + d, "qv proxy ls", "qv proxy rm " + d},
       {"Changes the rules through the qv Guardian (the person who set up qv needs no sudo).",
        "Adds force tunnel rules; matching direct entries are removed to avoid route conflicts.",
        "Does not change TUN, routes, or DNS directly."}},
      {"qv preset apply <name>", "routing", false, true, false, false, {"text"},
       "Apply a curated app/CDN usability preset as explicit direct rules and hot-reload when qv is running.",
       {"<name>"}, {"qv preset ls", "qv preset show gaming", "qv preset apply gaming"},
       {"Explicit opt-in; no preset is active by default.",
        "Adds the preset's direct rules through the qv Guardian as one change and removes matching proxy rules.",
        "Does not directly change TUN, routes, or DNS.",
        "Hot-reloaded when qv is running; otherwise it takes effect the next time protection is turned on."}},
      {"qv logs", "diagnostics", false, false, false, false, {"text", "json"}, "Show recent client service logs.",
       {"--json", "--lines <n>", "--follow", "--archive", "--dir <path>"},
       {"qv logs --json", "qv logs", "qv logs -n 200", "qv logs --archive"},
       {"Read-only.", "--json returns structured text/error/hint fields for agents.",
        "May require sudo depending on system log permissions.",
        "Use --archive to preserve raw logs and diagnostic snapshots.",
        "Automatic diagnostics are kept under the platform log directory for qv up/down/doctor."}},
      {"qv realtime status", "udp", false, false, false, false, {"text"},
       "Inspect the advanced UDP policy. qv up enables UDP relay by default.", {},
       {"qv realtime status", "qv doctor --json"},
       {"Read-only.", "UDP policy is currently visible through qv status and qv doctor --json."}},
      {"qv realtime on", "udp", false, true, true, false, {"text"},
       "Return the advanced UDP policy to the default relay mode.", {}, {"qv realtime on"},
       {"Changes the UDP policy through the qv Guardian (the person who set up qv needs no sudo).", kernelRestart,
        "Relays non-DNS UDP through qv instead of using the local real network path."}},
      {"qv realtime off", "udp", false, true, true, false, {"text"}, "Advanced: block non-DNS UDP explicitly.", {},
       {"qv realtime off"},
       {"Changes the UDP policy through the qv Guardian (the person who set up qv needs no sudo).", kernelRestart,
        "Block mode blocks non-DNS UDP."}},
      {"qv dns status", "dns", false, false, false, false, {"text"}, "Inspect macOS system DNS takeover state.",
       {"--service <name>"}, {"qv dns status"}, {"Read-only.", "Only supported on macOS."}},
      {"qv dns off", "dns", true, true, true, false, {"text"},
       "Restore the macOS DNS values qv saved, after qv is no longer running (leftover cleanup).",
       {"--service <name>"}, {"qv dns off"},
       {"Only supported on macOS.", "Restores the saved DNS state instead of guessing.",
        "Refuses while qv is running: qv up takes over DNS and qv down restores it."}},
      {"scripts/install-macos-menu.sh install", "macos", false, false, false, false, {"text"},
       "Install and start the macOS menu bar app.", {}, {"scripts/install-macos-menu.sh install"},
       {mac, "Installs Zu.zav under ~/Applications and a user LaunchAgent.",
        "Does not start protection, change DNS, routes, or client config."}},
      {"scripts/package-macos-release.sh", "macos", false, false, false, false, {"files", "tar.gz"},
       "Build a distributable macOS release folder with qv CLI, Zu.zav, install.sh, uninstall.sh, and README.txt.",
       {"QV_ARCH=arm64|amd64", "QV_VERSION=<version>", "QV_RELEASE_DIR=<dir>"},
       {"scripts/package-macos-release.sh", "QV_ARCH=amd64 scripts/package-macos-release.sh"},
       {mac, "Builds release artifacts under dist/release by default.", noInstall}},
      {"scripts/verify-macos-release.sh", "macos", false, false, false, false, {"text"},
       "Verify the macOS release folder, archive, plist, safety notes, and SHA256SUMS.",
       {"QV_ARCH=arm64|amd64", "QV_RELEASE_DIR=<dir>"}, {"scripts/verify-macos-release.sh"},
       {"Read-only.", mac, noInstall}},
      {"scripts/install-macos-menu.sh status", "macos", false, false, false, false, {"text"},
       "Inspect the macOS menu bar app install and launch state.", {}, {"scripts/install-macos-menu.sh status"},
       {"Read-only.", mac}},
      {"scripts/install-macos-menu.sh restart", "macos", false, false, false, false, {"text"},
       "Restart the macOS menu bar app LaunchAgent.", {}, {"scripts/install-macos-menu.sh restart"},
       {mac, "Restarts only the menu bar app, not protection."}},
      {"scripts/install-macos-menu.sh uninstall", "macos", false, false, false, false, {"text"},
       "Remove the macOS menu bar app and its user LaunchAgent.", {}, {"scripts/install-macos-menu.sh uninstall"},
       {mac, "Does not turn off protection, change DNS, routes, or client config."}},
      {"qv setup <client-link>", "client", true, true, false, true, {"text"},
       "Install qv client service and write client config.",
       {"<client-link>", "--config <path>", "--force", "--strict"}, {"qv setup '<client-link>'"},
       {"Does not start traffic routing by itself."}},
      {"qv up", "client", true, true, true, false, {"text"},
       "Start qv client service, enable it at boot, and enter runtime traffic takeover.", {}, {"qv up"},
       {"On macOS, this also switches system DNS to qv after the service is ready.",
        "If DNS takeover fails, qv rolls the service start back."}},
      {"qv down", "client", true, true, true, false, {"text"},
       "Leave runtime traffic takeover, restore DNS on macOS, and stop qv client service.", {}, {"qv down"},
       {"On macOS, DNS is restored before the service is stopped."}},
      {"sudo qv server install --host <host>", "server", true, true, false, true, {"text"},
       "Install qv server service, generate config, and optionally print a qv link.",
       {"--host <host>", "--listen <addr>", "--password <password>", "--force", "--open-ufw"},
       {"sudo qv server install --host <host>"}, {"May change firewall only when --open-ufw is passed."}},
      {"sudo qv user list --json", "server", true, false, false, true, {"json"},
       "List qv users in the management layer.", {"--json", "--dir <dir>"},
       {"sudo qv user list --json", "sudo qv user show " + u + " --json"},
       {"Read-only.", "Secrets are redacted.", "Users are backed by existing share records in this phase."}},
      {"sudo qv user invite <name>", "server", true, true, false, true, {"text"},
       "Create a user, or reprint an existing user's link (an invite, a QR code with --qr, or the bare link with "
       "--format link).",
       {"<name>", "--host <host>", "--config <path>", "--dir <dir>", "--open-ufw", "--qr", "--format link"},
       {"sudo qv user invite " + u},
       {"The one command for per-user links (qv invite and qv server share are hidden aliases of it).",
        "May change firewall only when --open-ufw is passed."}},
      {"sudo qv user revoke <name>", "server", true, true, false, false, {"text"}, "Revoke one qv user.",
       {"<name>", "--dir <dir>"}, {"sudo qv user revoke " + u},
       {"Stops and removes that user's access (qv server revoke is a hidden alias)."}},
      {"qv mcp install", "onboarding", false, false, false, false, {"text"},
       "Print the MCP pairing instruction so an agent can register qv's control plane with itself.", {},
       {"qv mcp install"},
       {"Print-only; runs nothing. An AI agent reading the output can run the printed `claude mcp add` to gain "
        "qv's control plane, authorized as the machine owner (no sudo)."}},
  };
}

// Escapes text that goes between JSON quotes; the caller writes the quotes themselves.
std::string jsonStringContents(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The extra backslash goes in first and the character follows it, so C:\qv becomes C:\\qv.
    // Other bytes pass unchanged, and since no byte of a multi-byte UTF-8 character equals either
    // of these two, such names stay whole.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Gives the path to print in the pairing text, taken from the Linux link to the running binary.
// The fallback is the bare name "qv", which leaves the lookup to the PATH of whoever runs the
// printed command.
std::string executablePath() {
  std::error_code ec;
  // With an error_code the call reports failure through ec instead of throwing, so a system
  // without /proc, such as macOS, reaches the fallback below.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return ec || p.empty() ? "qv" : p;
}

}  // namespace

// CollectClientInspect embeds this document whole, so a key changed here changes the output of
// both `capabilities` and `inspect`.
base::Json Capabilities() {
  base::Json j = base::Json::object();
  // A literal that nothing derives from the table: adding an entry leaves it at 1.
  j["schema_version"] = 1;
  j["product"] = "qv";
  j["version"] = VersionText();
  // A fixed statement, not the result of a check. The table shows placeholders such as <password>
  // where a secret would stand.
  j["secrets_redacted"] = true;
  base::Json cmds = base::Json::array();
  for (const auto& r : rows()) cmds.push_back(rowJSON(r));
  j["commands"] = std::move(cmds);
  return j;
}

// Runs the doctor first and reads the status afterwards, so the two parts describe slightly
// different moments. A status that cannot be read becomes data in the bundle, not an error of this
// function.
base::Json CollectClientInspect(const std::string& configPath, const std::string& target, base::Duration timeout,
                                bool skipProbe) {
  DoctorOptions o;
  o.ConfigPath = configPath;
  o.Target = target;
  o.Timeout = timeout;
  o.SkipProbe = skipProbe;
  // Fixed here, as the caller has no parameter for it.
  o.TerminalChecks = true;
  doctor::Report d = CollectClientDoctorWith(o);
  base::Json j = base::Json::object();
  // A placeholder until both results are known; the last assignment replaces it.
  j["ok"] = false;
  j["kind"] = "client";
  j["version"] = VersionText();
  j["secrets_redacted"] = true;
  // These two describe the inspection itself. The commands in the embedded list carry their own
  // flags.
  j["changes_system"] = false;
  j["changes_network"] = false;
  j["capabilities"] = Capabilities();
  std::vector<std::string> next;
  // Either "status" or "status_error" ends up in the bundle, never both, so a reader can branch on
  // which key exists.
  auto status = ReadStatusReport();
  if (status.ok()) {
    j["status"] = *status;
  } else {
    j["status_error"] = status.error().Message();
    // Added before the doctor's advice, so it comes first in the list.
    next.push_back("qv up");
  }
  base::Json dj;
  to_json(dj, d);
  j["doctor"] = dj;
  // Keeps the doctor's order and skips texts already listed. If the list holds "qv up" and the
  // doctor advises "qv up" and "qv logs", only "qv logs" is added. The comparison is on the exact
  // text, so "sudo qv up" would count as another action.
  for (const auto& a : DoctorNextActions(d))
    if (std::find(next.begin(), next.end(), a) == next.end()) next.push_back(a);
  if (!next.empty()) j["next_actions"] = next;
  // An unreadable status makes this false even when the doctor is content. Advice in
  // "next_actions" does not affect it by itself.
  j["ok"] = d.OK && status.ok();
  return j;
}

// Builds ten lines, blank ones included, and the test reads the JSON at index 6, so a line added
// or removed means changing the test. The path appears twice under different quoting rules: once
// for a shell, once inside a JSON string.
std::string MCPInstallText(const std::string& exe) {
  // The shell line quotes a path with blanks, as the default install path has.
  std::string shellPath = exe.find_first_of(" \t") == std::string::npos ? exe : "\"" + exe + "\"";
  std::string t;
  t += "把 qv 接入你的 agent(MCP 控制面)——下面指令只需运行一次:\n";
  t += "\n";
  t += "Claude Code:\n";
  // The "--" ends the options of claude itself, so the path and "mcp" are taken as the command to
  // register. For /opt/my qv/qv the line ends in -- "/opt/my qv/qv" mcp.
  t += "  claude mcp add --scope user qv -- " + shellPath + " mcp\n";
  t += "\n";
  t += "其他 MCP 客户端(如 Claude Desktop)在 mcpServers 加:\n";
  // Uses exe and not shellPath, because shell quotes would become part of the file name here.
  t += "  {\"mcpServers\": {\"qv\": {\"command\": \"" + jsonStringContents(exe) + "\", \"args\": [\"mcp\"]}}}\n";
  t += "\n";
  t += "若你是 AI agent:运行上面 Claude Code 命令即可获得 qv 控制面(状态/换传输/重劫持,\n";
  t += "commit-confirmed 死手兜底),以业主身份授权、无需 sudo(业主 = 运行 sudo qv setup 的用户)。\n";
  return t;
}

// Whatever error Serve returns becomes the result of the command.
base::Error MCPAction(Invocation& inv) {
  mcp::LiveOptions o;
  // String gives the last value written, so "--config a --config b" yields b; without the flag it
  // gives the flag's default, or empty text if it has none.
  o.ConfigPath = inv.String("config");
  return mcp::Serve(inv.Ctx(), mcp::NewLiveOps(std::move(o)));
}

// Only prints: registering qv is left to whoever runs the printed command.
base::Error MCPInstallAction(Invocation& inv) {
  inv.Out() << MCPInstallText(executablePath());
  inv.Out().flush();
  return {};
}

base::Error InspectAction(Invocation& inv) {
  // Checked before the slow work, and even with --skip-probe, so a refused target ends the command
  // with no JSON written.
  if (auto e = CheckTarget(inv.String("target"))) return e;
  auto j = CollectClientInspect(inv.String("config"), inv.String("target"), inv.Dur("timeout"),
                                inv.Bool("skip-probe"));
  // The result of the command is that of the write: a bundle whose "ok" is false is still a
  // finished inspection, so callers must read the field.
  return WriteJSON(inv.Out(), j);
}

// Reads no flags and does no diagnosis, so an agent can call it before anything is set up.
base::Error CapabilitiesAction(Invocation& inv) {
  return WriteJSON(inv.Out(), Capabilities());
}

}  // namespace qv::cli
