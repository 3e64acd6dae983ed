/*
 * Checks and normalises the requests that reach the Guardian, strips recovery snapshots for the
 * outside, and derives the words and log text shown to people. The validators take copies or build
 * a fresh record and give up at the first failure, so callers must go on with the returned value,
 * not with what they passed in. Patterns and Windows paths are judged by the helpers in the
 * unnamed namespace, from the text alone and without touching the file system. No function keeps
 * state between calls; the statics are constant word tables.
 */
#include "guardian/guardianapi/wire.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strings.h"

namespace qv::guardianapi {

bool DesiredStateValid(const std::string& s) {
  return s == kDesiredOn || s == kDesiredOff;
}

bool PhaseValid(const std::string& s) {
  // The size must equal the number of words: a larger one would fill up with null pointers, and
  // comparing a std::string with null is undefined.
  static const std::array<const char*, 8> kPhases = {"idle",        "prepared",       "barrier_active",
                                                     "activating",  "committed",      "rolling_back",
                                                     "rolled_back", "needs_attention"};
  return std::any_of(kPhases.begin(), kPhases.end(), [&](const char* p) { return s == p; });
}

bool PhaseTerminal(const std::string& s) {
  return s == "committed" || s == "rolled_back" || s == "needs_attention";
}

RecoverySnapshot IdleRecoverySnapshot() {
  RecoverySnapshot s;
  s.State = "idle";
  s.Stage = "idle";
  return s;
}

std::optional<ReconcileReport> Clone(const std::optional<ReconcileReport>& r) {
  if (!r) return std::nullopt;
  return ReconcileReport(*r);  // every member is a value, so a copy shares nothing
}

// Works on a copy, so the caller's snapshot keeps its detail and its original code.
RecoverySnapshot RedactRecoverySnapshot(RecoverySnapshot s) {
  static const std::array<const char*, 12> kPublicCodes = {
      "capture_invalid",      "capture_missing",       "recovery_failed",        "recovery_canceled",
      "dns_takeover_failed",  "network_unavailable",   "verification_failed",    "recovery_unavailable",
      "underlay_unavailable", "transport_unavailable", "underlay_rebind_failed", "dns_verification_failed"};
  s.Detail.clear();
  if (std::none_of(kPublicCodes.begin(), kPublicCodes.end(),
                   [&](const char* c) { return s.LastErrorCode == c; }))
    s.LastErrorCode.clear();
  // Must follow the filter above: a failed snapshot whose private code was just cleared still
  // needs a public one. In any other state the cleared code stays empty.
  if (s.State == "failed" && s.LastErrorCode.empty()) s.LastErrorCode = "recovery_failed";
  return s;
}

base::Result<base::IPAddr> ParseUsableIPv4(std::string_view text) {
  auto ip = base::IPAddr::Parse(text);
  if (!ip || !ip->Is4() || !ip->Zone().empty() || ip->IsUnspecified() || ip->IsMulticast())
    return base::Errorf("%q is not an IPv4 address", text);
  return *ip;
}

// The gateway is checked before the list, so a bad gateway is what gets reported even when the
// list is empty too.
base::Result<ValidMigration> ValidateMigrationRequest(std::string_view gateway,
                                                      const std::vector<std::string>& bypass) {
  auto gw = ParseUsableIPv4(gateway);
  if (!gw.ok()) return base::Errorf("invalid migration gateway: %w", gw.error());
  if (bypass.empty()) return base::New("migration server bypass required");
  ValidMigration out;
  out.Gateway = gw->String();
  bool have_v4 = false;
  for (const auto& entry : bypass) {
    auto prefix = base::IPPrefix::Parse(entry);
    if (!prefix || !prefix->IsValid() || !(prefix->Masked() == *prefix))
      return base::Errorf("migration bypass must be an exact IP prefix: %q", entry);
    base::IPAddr addr = prefix->Addr().Unmap();
    int bits = prefix->Bits();
    bool v4 = addr.Is4() && bits == 32;
    bool v6 = addr.Is6() && bits == 128;
    if (!v4 && !v6) return base::Errorf("migration bypass must be an exact IPv4 /32 or IPv6 /128: %q", entry);
    if (addr.IsUnspecified() || addr.IsMulticast())
      return base::Errorf("migration bypass is not a usable server address: %q", entry);
    // Rebuilt from the parsed address, so two spellings of one IPv6 address count as duplicates.
    std::string canonical = base::IPPrefix(addr, bits).String();
    if (std::find(out.ServerBypass.begin(), out.ServerBypass.end(), canonical) == out.ServerBypass.end())
      out.ServerBypass.push_back(std::move(canonical));
    have_v4 = have_v4 || v4;
  }
  // Only known after the whole list: IPv6 entries are each accepted, but a list of nothing else
  // fails here.
  if (!have_v4) return base::New("migration requires at least one IPv4 /32 server bypass");
  return out;
}

namespace {

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A letter or digit, then up to 127 letters, digits or characters of `extra`.
bool MatchesIdent(std::string_view s, std::string_view extra) {
  // The empty test must come before s[0] is read.
  if (s.empty() || s.size() > 128 || !IsAlnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return IsAlnum(c) || extra.find(c) != std::string_view::npos; });
}

// Accepts lower case only; ValidateUpdateRequest lowers the hash before calling it.
bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The volume of a Windows path: "C:" or "\\host\share" (either separator), or "".
size_t VolumeLen(std::string_view p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
    size_t host_end = 2;
    while (host_end < p.size() && !sep(p[host_end])) ++host_end;
    // A host without a share name is no volume. In \\host\share\x the host ends at offset 6 and
    // the share at 12, which is the length returned.
    if (host_end + 1 >= p.size() || sep(p[host_end + 1])) return 0;
    size_t share_end = host_end + 1;
    while (share_end < p.size() && !sep(p[share_end])) ++share_end;
    return share_end;
  }
  return 0;
}

// An absolute Windows path: a volume followed by a separator.
bool IsAbsWindows(std::string_view p) {
  size_t v = VolumeLen(p);
  // "C:qv.zip" is relative to the drive's current directory and is refused; the length test also
  // keeps p[v] in range for a bare "C:".
  return v > 0 && v < p.size() && (p[v] == '\\' || p[v] == '/');
}

// The shortest equivalent Windows path: separators as "\", repeated ones and "." steps
// dropped, ".." steps resolved, no trailing separator but for the root.
std::string CleanWindows(std::string_view p) {
  size_t v = VolumeLen(p);
  std::string volume(p.substr(0, v));
  std::replace(volume.begin(), volume.end(), '/', '\\');
  std::string_view rest = p.substr(v);
  bool rooted = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == '\\' || rest[i] == '/')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != '\\' && rest[j] != '/') ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the step before it. With nothing left to remove it is dropped at a root, so
      // C:\..\a gives C:\a, but kept in a relative path, where ..\a stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  // Reached by "" and by relative paths that cancel out, such as a\.. with no volume.
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

base::Result<UpdateRequest> ValidateUpdateRequest(UpdateRequest r) {
  r.TransactionID = std::string(base::TrimSpace(r.TransactionID));
  r.FromVersion = std::string(base::TrimSpace(r.FromVersion));
  r.ToVersion = std::string(base::TrimSpace(r.ToVersion));
  r.AssetSHA256 = base::ToLower(base::TrimSpace(r.AssetSHA256));
  // The package path is never rewritten: it passes only if cleaning leaves it unchanged, which
  // refuses forward slashes, ".." steps and a trailing separator below the root.
  bool ok = MatchesIdent(r.TransactionID, "._-") && MatchesIdent(r.FromVersion, "._+-") &&
            MatchesIdent(r.ToVersion, "._+-") && IsHex64(r.AssetSHA256) && IsAbsWindows(r.PackagePath) &&
            CleanWindows(r.PackagePath) == r.PackagePath && r.AppUID >= 0 && r.AppGID >= 0;
  if (!ok) return ErrUpdateMetadataInvalid;
  return r;
}

base::Result<RecoveryRequest> ValidateRecoveryRequest(std::string_view reason, std::string_view generation) {
  RecoveryRequest r;
  r.Reason = std::string(base::TrimSpace(reason));
  r.Generation = std::string(base::TrimSpace(generation));
  if (r.Reason != "manual" && r.Reason != "underlay_changed") return ErrInvalidRecoveryRequest;
  // An empty generation is allowed, since the field is optional on the wire.
  if (!r.Generation.empty() && !MatchesIdent(r.Generation, "._:-")) return ErrInvalidRecoveryRequest;
  return r;
}

// The Core's state matters only for "protected"; its absence is tested before it is read, and
// reachability before tunnel health.
std::string DisplayFor(const std::string& state, const std::optional<CoreRuntime>& core) {
  if (state == "off" || state == "blocked" || state == "starting") return state;
  if (state == "protected") {
    if (!core) return "core_status_unavailable";
    if (!core->Reachable) return "core_unavailable";
    return core->TunnelHealthy ? "protected" : "tunnel_down";
  }
  if (state == "recovering") return "reconnecting";
  if (state == "needs_attention") return "repair_required";
  return "unknown";
}

std::vector<std::string> Capabilities(bool core_outlives_guardian) {
  std::vector<std::string> words = {"diagnostics_archive",
                                    "reconcile_report",
                                    "maintenance_hold",
                                    "rules",
                                    "servers",
                                    "servers_edit",
                                    "servers_clear_udp",
                                    "servers_auto_switch",
                                    "servers_rename",
                                    "servers_name_single",
                                    "status_watch",
                                    "apps",
                                    "logs",
                                    "doctor",
                                    "explain",
                                    "settings",
                                    "fleet",
                                    "fleet_reports",
                                    "fleet_devices"};
  if (core_outlives_guardian) words.push_back("core_outlives_guardian");
  return words;
}

std::string Render(const LogsResponse& logs, std::string_view eol,
                   const std::function<std::string(const std::string&)>& unavailable) {
  std::string out;
  if (!logs.Logs) return out;
  bool first = true;
  for (const auto& tail : *logs.Logs) {
    // Written before each tail but the first, so no empty line follows the last one.
    if (!first) out += eol;
    first = false;
    out += "==== " + tail.Name + " (" + tail.Path + ") ====";
    out += eol;
    // A reason wins over lines: a tail that has both shows only the reason.
    if (!tail.Unavailable.empty()) {
      // An empty std::function would throw when called, so without one the raw reason is printed.
      out += unavailable ? unavailable(tail.Unavailable) : tail.Unavailable;
      out += eol;
      continue;
    }
    if (tail.Lines)
      for (const auto& line : *tail.Lines) {
        out += line;
        out += eol;
      }
  }
  return out;
}

}  // namespace qv::guardianapi
