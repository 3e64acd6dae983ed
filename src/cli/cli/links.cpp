#include "cli/cli/links.h"

#include "base/format.h"
#include "base/strings.h"
#include "core/setup/transports.h"
#include "model/linkkind/linkkind.h"
#include "model/qvlink/qvlink.h"

namespace qv::cli {

namespace {

bool plainKnown(std::string_view s) {
  return linkkind::IsClientLink(s);
}

// Built on first use and kept for the life of the process, so handing out a reference is fine.
const base::Error& notSupported() {
  static const base::Error e = base::New("not a supported client link");
  return e;
}

}  // namespace

// Returns fixed text only, so no part of the link, not even its host, can reach the output. Empty
// or unknown input falls through to "<redacted>".
std::string RedactLink(const std::string& link) {
  std::string_view s = base::TrimSpace(link);
  if (base::HasPrefix(s, qvlink::kPrefix)) return "qv://<redacted>";
  if (base::HasPrefix(s, qvlink::kLegacyPrefix)) return "qvlink://<legacy-redacted>";
  if (base::HasPrefix(s, "brook://")) return "internal-link:<redacted>";
  return "<redacted>";
}

base::Result<ResolvedLinks> ResolveConfigLinks(const std::string& text) {
  std::string t(base::TrimSpace(text));
  std::vector<std::string> plain;
  // A wrapped link may hold several transports, so all of them are decoded, and one failure
  // rejects the whole link.
  if (base::HasPrefix(t, qvlink::kPrefix) || base::HasPrefix(t, qvlink::kLegacyPrefix)) {
    auto all = qvlink::DecodeAll(t);
    if (!all.ok()) return all.error();
    plain = *all;
  } else {
    if (linkkind::Kind(t) == linkkind::kBrook && !base::HasPrefix(t, "brook://")) return notSupported();
    plain = {t};
  }
  ResolvedLinks r;
  // front() needs at least one entry. The bare branch puts one in; the wrapped branch relies on
  // DecodeAll not succeeding with an empty list.
  r.FirstPlain = plain.front();
  // Each transport becomes a link of its own, in the same order: a link holding three yields three
  // Config entries, and FirstPlain is the plain form of the first.
  for (const auto& p : plain) r.Config.push_back(qvlink::Encode(p));
  return r;
}

base::Result<NormalizedLink> NormalizeClientLink(const std::string& text) {
  std::string t(base::TrimSpace(text));
  if (base::HasPrefix(t, qvlink::kPrefix)) {
    auto first = qvlink::Decode(t);
    if (!first.ok()) return first.error();
    // A current link is kept as given, apart from the trimming; decoding it serves to check it and
    // to get the plain form.
    return NormalizedLink{*first, t};
  }
  if (base::HasPrefix(t, qvlink::kLegacyPrefix)) {
    auto first = qvlink::Decode(t);
    if (!first.ok()) return first.error();
    // A legacy link is upgraded by encoding the decoded link anew, so the old prefix goes no
    // further.
    return NormalizedLink{*first, qvlink::Encode(*first)};
  }
  if (plainKnown(t)) return NormalizedLink{t, qvlink::Encode(t)};
  return notSupported();
}

std::string RawLinkRisk(const std::string& text) {
  std::string_view t = base::TrimSpace(text);
  // An empty result means no warning. Wrapped links get none, nor does text that isn't a known
  // client link.
  if (base::HasPrefix(t, qvlink::kPrefix) || base::HasPrefix(t, qvlink::kLegacyPrefix) || !plainKnown(t))
    return "";
  return "⚠ That is a bare link carrying a cleartext credential, and it is now in your shell history; treat "
         "it like a "
         "password. A qv server gives you a qv:// link instead (on the server: qv server link)";
}

std::string ProtocolAdvisory(const std::string& link) {
  std::string_view t = base::TrimSpace(link);
  std::string kind = linkkind::Kind(t);
  if (kind == linkkind::kVmess || kind == linkkind::kTrojan || kind == linkkind::kShadowsocks) {
    return "⚠ The " + kind +
           " protocol holds up poorly against today's heavy DPI and active probing\n"
           "   (detected 80-95% of the time by the GFW since 2025), and it also makes the server IP more "
           "likely\n"
           "   to be blocked by various services' risk controls (Claude/OpenAI/Google among them).\n"
           "   It works fine as a client; but under heavy blocking, or when you need AI services to stay "
           "reachable,\n"
           "   move the server side to VLESS-REALITY (the most covert option) and add hysteria2 on top as "
           "the fast\n"
           "   lane (UDP; see docs/guide/multi-transport-guide.md).";
  }
  // Looks for "obfs=" anywhere in the link, so one with ?obfs=salamander gets no advice.
  if (kind == linkkind::kHysteria2 && !base::Contains(t, "obfs=")) {
    return "💡 hysteria2 is the fast lane (UDP/QUIC). Bare QUIC gets identified by SNI and throttled on some\n"
           "   networks (China Telecom, for one); turn on salamander obfuscation on the server side and add\n"
           "   ?obfs=salamander&obfs-password=<pw> to the link.";
  }
  return "";
}

namespace {

// An old link that was never there is no secret: "(none)" says so, where "<redacted>" would
// suggest a link is being hidden.
std::string shownOld(const std::string& link) {
  // Used for the old side of a change only.
  return base::TrimSpace(link).empty() ? "(none)" : RedactLink(link);
}

}  // namespace

std::vector<std::string> TransportChangeLines(const TransportChange& c) {
  std::string oldMain = c.OldMain;
  // An explicit OldMain wins; the first of the old links stands in when it is empty.
  if (oldMain.empty() && !c.OldLinks.empty()) oldMain = c.OldLinks.front();
  std::string newMain = c.NewLinks.empty() ? std::string() : c.NewLinks.front();
  std::vector<std::string> lines;
  if (oldMain == newMain)
    lines.push_back(base::Sprintf("• Main transport unchanged: %s", RedactLink(newMain)));
  else
    lines.push_back(base::Sprintf("• Main transport: %s → %s", shownOld(oldMain), RedactLink(newMain)));
  if (c.NewLinks.size() > 1)
    lines.push_back(base::Sprintf("• %d transports in the failover list", c.NewLinks.size()));
  // An empty NewUDP means no new UDP link was given, so an old one stays in force and is checked
  // below. With both empty, no UDP line appears.
  if (!c.NewUDP.empty()) {
    if (c.NewUDP == c.OldUDP)
      lines.push_back(base::Sprintf("• UDP transport unchanged: %s", RedactLink(c.NewUDP)));
    else
      lines.push_back(base::Sprintf("• UDP transport: %s → %s", shownOld(c.OldUDP), RedactLink(c.NewUDP)));
  } else if (!c.OldUDP.empty()) {
    // Needs the old and the new main link as well as the UDP link, to tell whether the UDP
    // transport went with the machine just replaced. host is used only when stale is true.
    auto [host, stale] = setup::StaleUDPTransport(oldMain, c.OldUDP, newMain);
    if (stale) {
      lines.push_back(
          base::Sprintf("⚠ The UDP transport still points at the old server %s — it came with the previous "
                        "machine, which is no "
                        "longer your exit",
                        host));
      lines.push_back(
          "  Consequence: UDP (WeChat voice, QUIC, NTP) gets blocked fail-closed across the board, while qv "
          "status "
          "still says Protected");
      lines.push_back(
          "  What to do: re-run setup with the new server's UDP link — qv setup --udp <hysteria2://…> "
          "<qv://…> (the "
          "flag MUST come before the link),");
      lines.push_back(
          "        or delete the udp.transport line from /etc/qv/config.yaml (UDP then moves to the main "
          "transport)");
    } else {
      lines.push_back(base::Sprintf("• UDP transport left as it was: %s", RedactLink(c.OldUDP)));
    }
  }
  lines.push_back("• Everything else in the config (routing policy, mode, lists…) is untouched");
  return lines;
}

}  // namespace qv::cli
