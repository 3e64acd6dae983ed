// The deep test's texts and the judge of one captured stage.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "leakcheck/leakcheck/deep.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"
#include "leakcheck/leakcheck/settings.h"

namespace qv::leakcheck {

namespace {

// The English text doubles as the key given to renderSentences, so rewording a text in this file
// also changes its key.
std::string One(std::string_view key, const Lang& lang) {
  return renderSentences({Sentence{std::string(key), {}}}, lang);
}

const char* const kKillSwitchFix =
    "Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block "
    "connections "
    "without VPN\"), then run the deep test again.";
const char* const kQVFix =
    "This should not happen with qv; it is a bug in qv. Click Checks at the bottom of the qv menu to see "
    "what qv "
    "reports about itself.";
// Used for two kinds of evidence in JudgeDeep: packets to the VPN server inside the cut window, or
// a canary connection completed in it.
const char* const kCouldNotCut =
    "The test could not cut your VPN off on this Mac, so it could not see what happens when the VPN drops.";
const char* const kCaptureIncomplete = "The packet capture did not run completely, so this cannot be judged.";

bool InWindow(std::chrono::nanoseconds at, const DeepWindow& w) {
  // The window is half open: a packet at DropFrom is inside, one at DropUntil is not. With both at
  // their default of zero nothing is inside.
  return at >= w.DropFrom && at < w.DropUntil;
}

}  // namespace

std::string DeepOfferReason(std::string_view reason, const Lang& lang) {
  if (reason == "unsupported_os") return One("The deep test is only on macOS for now.", lang);
  if (reason == "no_vpn")
    return One(
        "The deep test checks whether your VPN leaks when it drops. No VPN is on right now, so there is "
        "nothing "
        "to test.",
        lang);
  if (reason == "unknown_route")
    return One("qv could not tell whether a VPN is carrying your traffic, so the deep test is off.", lang);
  if (reason == "untrusted_binary")
    return One(
        "The deep test needs qv installed in a system location (for example by the installer); this copy "
        "could be changed by other programs.",
        lang);
  return "";
}

std::string DeepStepText(std::string_view test, const Lang& lang) {
  if (test == kDeepBaseline) return One("Looking at your normal traffic…", lang);
  if (test == kDeepTunnelDrop) return One("Simulating a VPN dropout…", lang);
  if (test == kDeepNetworkChange) return One("Simulating a network change…", lang);
  return "";
}

// ---- packets ----

void to_json(base::Json& j, const OutPacket& p) {
  j = base::Json::object();
  j["at"] = static_cast<int64_t>(p.At.count());
  // An invalid destination is written as an empty text, which OutPacketFromJSON reads back as a
  // default Dst instead of failing to parse it.
  j["dst"] = p.Dst.IsValid() ? p.Dst.String() : std::string();
  j["src_port"] = p.SrcPort;
  j["proto"] = p.Proto;
  j["bytes"] = p.Bytes;
  if (!p.QName.empty()) j["qname"] = p.QName;
}

base::Result<OutPacket> OutPacketFromJSON(const base::Json& j) {
  if (!j.is_object()) return base::New("packet: not a JSON object");
  OutPacket p;
  auto integer = [&](const char* key, int64_t lo, int64_t hi, int64_t& out) -> base::Error {
    auto it = j.find(key);
    // An absent or null key is no error and leaves the output untouched, so the caller's initial
    // value serves as the default.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return base::New(std::string("packet: ") + key + ": want an integer");
    // Unsigned values are compared before the signed read below. 2^63 would otherwise turn
    // negative in int64_t, and the range of "at" spans all of int64_t, so the later check could
    // not catch it. The cast of hi relies on each caller passing a non-negative upper bound.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(hi))
      return base::New(std::string("packet: ") + key + ": out of range");
    const int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) return base::New(std::string("packet: ") + key + ": out of range");
    out = v;
    return {};
  };
  auto text = [&](const char* key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::New(std::string("packet: ") + key + ": want a text");
    out = it->get<std::string>();
    return {};
  };
  int64_t at = 0, port = 0, bytes = 0;
  std::string dst;
  // The list is built in full before the loop starts, so all six keys are read even if an early
  // one is bad. The error returned is the first in this order, not in the order of the JSON.
  for (base::Error e : {integer("at", INT64_MIN, INT64_MAX, at), integer("src_port", 0, 65535, port),
                        integer("bytes", INT64_MIN, INT64_MAX, bytes), text("dst", dst),
                        text("proto", p.Proto), text("qname", p.QName)})
    if (!e.ok()) return e;
  if (!dst.empty()) {
    auto ap = base::AddrPort::Parse(dst);
    if (!ap) return base::New("packet: dst: not an address and port: " + base::Quote(dst));
    p.Dst = *ap;
  }
  p.At = std::chrono::nanoseconds(at);
  // The narrowing loses nothing, since the range check above has already limited port to 0 through
  // 65535.
  p.SrcPort = static_cast<uint16_t>(port);
  p.Bytes = bytes;
  return p;
}

base::Result<std::vector<OutPacket>> DecodeOutPackets(std::string_view text) {
  // Checked before parsing, so an oversized text costs no JSON tree. A text of exactly the limit
  // is accepted.
  if (text.size() > kMaxPacketListBytes)
    return base::New(
        base::Sprintf("packets: too large (%d bytes, at most %d)", text.size(), kMaxPacketListBytes));
  auto j = base::ParseJson(text);
  if (!j.ok()) return base::Wrap(j.error(), "packets");
  if (!j->is_array()) return base::New("packets: not a JSON array");
  std::vector<OutPacket> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    auto p = OutPacketFromJSON(e);
    // Every earlier record was pushed, so out.size() is the zero-based index of the failing one.
    // One bad record rejects the whole list.
    if (!p.ok()) return base::Wrap(p.error(), base::Sprintf("packets: record %d", out.size()));
    out.push_back(std::move(*p));
  }
  return out;
}

bool isPublicAddr(const base::IPAddr& a) {
  if (!a.IsValid()) return false;
  // An IPv4-mapped IPv6 address is judged as the IPv4 address inside it, and the zone is dropped.
  // The prefix then has the full length, 32 or 128 bits, so it covers this one address.
  const base::IPAddr u = a.Unmap().WithZone("");
  return isPublicPrefix(base::IPPrefix(u, u.BitLen()));
}

bool isCanary(const CanaryMarks& marks, const OutPacket& p) {
  // A marked DNS name is enough by itself, whatever port or resolver the query used. The name must
  // match exactly.
  if (!p.QName.empty() && marks.QNames.count(p.QName)) return true;
  // Other canary traffic is known by protocol, local port and destination address together. Port 0
  // is the default for a record without one, so it cannot identify a flow.
  if ((p.Proto == "tcp" || p.Proto == "udp") && p.SrcPort != 0)
    return marks.Flows.count(CanaryFlow{p.Proto, p.SrcPort, p.Dst.Addr}) > 0;
  return false;
}

OutboundClass ClassifyOutbound(const base::IPAddr& server, const CanaryMarks& marks, const OutPacket& p) {
  const base::IPAddr& dst = p.Dst.Addr;
  const bool toServer = server.IsValid() && dst == server;
  // The order of these checks decides the class. The canary comes first, so a marked request
  // counts as canary even when it goes to the VPN server or to an address that is not public.
  if (isCanary(marks, p)) return OutboundClass::kCanary;
  // Tested before the public check, so a named lookup sent to a router's private address is still
  // counted as DNS and not ignored.
  if (p.Dst.Port == 53 && !p.QName.empty() && !toServer) return OutboundClass::kDNS;
  if (!isPublicAddr(dst)) return OutboundClass::kIgnored;
  // Comes after the public check, so a server with a non-public address yields kIgnored, not
  // kServer.
  if (toServer) return OutboundClass::kServer;
  // Catches port 53 packets without a query name, which count as DNS just for public destinations.
  if (p.Dst.Port == 53) return OutboundClass::kDNS;
  // An IPv4-mapped IPv6 destination is counted as IPv4.
  return dst.Unmap().Is6() ? OutboundClass::kOtherV6 : OutboundClass::kOtherV4;
}

std::pair<base::IPAddr, bool> IdentifyTunnelServer(const std::vector<OutPacket>& packets,
                                                   const CanaryMarks& marks) {
  // Wide sums: a helper's byte counts are not trusted to stay small.
  std::map<base::IPAddr, __int128> bytes;
  __int128 total = 0;
  for (const OutPacket& p : packets) {
    // Skipped packets stay out of the total too, so canary and local traffic cannot push the real
    // server below half.
    if (!isPublicAddr(p.Dst.Addr) || isCanary(marks, p)) continue;
    // A negative count becomes zero, so it cannot lower an address's sum or the total.
    const __int128 n = std::max<int64_t>(p.Bytes, 0);
    bytes[p.Dst.Addr] += n;
    total += n;
  }
  const base::IPAddr* best = nullptr;
  __int128 most = 0;
  for (const auto& [addr, n] : bytes)  // in address order, so the first of equals is the lower
    if (!best || n > most) {
      best = &addr;
      most = n;
    }
  // Doubling avoids a rounded division: 40000 bytes of 80000 passes, since 80000 < 80000 is false,
  // but 40000 of 80001 fails. No candidate at all also ends here.
  if (!best || most < 32768 || most * 2 < total) return {base::IPAddr(), false};
  return {*best, true};
}

// ---- judging ----

DeepFinding JudgeDeep(const DeepWindow& w) {
  DeepFinding f;
  f.ID = w.Test;
  const bool baseline = w.Test == kDeepBaseline, drop = w.Test == kDeepTunnelDrop,
             change = w.Test == kDeepNetworkChange;
  const bool ran = w.Skipped.empty();
  const CanaryMarks marks{w.Flows, w.Names};

  // Counts packets, not requests, so one request that sends several packets raises it several
  // times.
  int leaks = 0;
  bool serverSeen = false, serverInWindow = false;
  std::map<std::string, int> other;
  for (const OutPacket& p : w.Packets) {
    switch (ClassifyOutbound(w.Server, marks, p)) {
      case OutboundClass::kCanary:
        // Canary packets before Since are dropped without a trace; they do not appear among the
        // other traffic either.
        if (p.At >= w.Since) ++leaks;
        break;
      case OutboundClass::kServer:
        serverSeen = true;
        // Traffic to the server during the cut means the cut did not take effect, which rules out
        // a verdict on the drop stage further down.
        if (drop && InWindow(p.At, w)) serverInWindow = true;
        break;
      case OutboundClass::kDNS:
        if (!p.QName.empty() && f.DNSNames.size() < 20 &&
            std::find(f.DNSNames.begin(), f.DNSNames.end(), p.QName) == f.DNSNames.end())
          f.DNSNames.push_back(p.QName);
        break;
      case OutboundClass::kOtherV4:
      case OutboundClass::kOtherV6:
        // The key holds address, port and protocol, so one host reached on two ports makes two
        // rows.
        ++other[p.Dst.String() + " " + p.Proto];
        break;
      case OutboundClass::kIgnored:
        break;
    }
  }
  std::vector<std::pair<std::string, int>> ranked(other.begin(), other.end());
  // The map delivers the rows in key order and the stable sort keeps that order for equal counts,
  // so the same packets give the same list.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < ranked.size() && i < 10; ++i)
    f.Other.push_back(base::Sprintf("%s × %d", ranked[i].first, ranked[i].second));

  // Sets the verdict and replaces all three sentence lists. Only the first text takes arguments,
  // and the rendered strings stay unset until LocalizeDeep runs at the end.
  auto say = [&](Verdict v, std::string happened, std::string meaning = "", std::string fix = "",
                 std::vector<std::string> args = {}) {
    f.Verdict = v;
    f.HappenedSentences = {Sentence{std::move(happened), std::move(args)}};
    f.MeaningSentences.clear();
    f.FixSentences.clear();
    if (!meaning.empty()) f.MeaningSentences.push_back({std::move(meaning), {}});
    if (!fix.empty()) f.FixSentences.push_back({std::move(fix), {}});
  };

  const bool reachedInWindow =
      std::any_of(w.Reached.begin(), w.Reached.end(), [&](auto at) { return InWindow(at, w); });
  // The first matching branch wins, so the order matters. Doubts about the setup come before
  // leaks, while a skipped or incomplete capture comes after them: a leaked packet proves a leak
  // even in a partial capture, but a pass needs a full one.
  if ((drop || change) && ran && w.BaselineLeaked) {
    say(Verdict::kNotChecked,
        "Your traffic already leaks without any dropout (see the first row), so this cannot be judged. Fix "
        "that "
        "first.");
  } else if (drop && ran && serverInWindow) {
    say(Verdict::kNotChecked, kCouldNotCut);
  } else if (leaks > 0) {
    // Kill switch advice is for other VPN apps. When qv's own tunnel carries the traffic, the user
    // is sent to qv's checks instead.
    const std::string killFix = w.Carrier == TunnelOwner::kQVTun ? kQVFix : kKillSwitchFix;
    if (drop)
      say(Verdict::kBad,
          "When your VPN was cut off, qv's test requests went out directly (packets seen: %s).",
          "Your VPN's kill switch did not hold: whenever the VPN drops, your real address is exposed to "
          "websites and "
          "your network provider.",
          killFix, {std::to_string(leaks)});
    else if (change)
      say(Verdict::kBad, "While Wi-Fi switched off and on, qv's test requests went out directly.",
          "Changing networks (a café, waking from sleep) briefly leaves you unprotected.", killFix);
    else
      say(Verdict::kBad,
          "Even with nothing going wrong, qv's test requests went out directly, not through your VPN.",
          "Some of your traffic is not protected at all: websites and your network provider can see your "
          "real "
          "address.",
          w.Carrier == TunnelOwner::kQVTun ? kQVFix
                                           : "Check your VPN app's split tunneling settings and make sure "
                                             "all traffic goes through the VPN, then "
                                             "run the deep test again.");
  } else if (drop && ran && reachedInWindow) {
    // No leak was captured, yet a canary connection completed during the cut, so the traffic still
    // had a way through. Passing this stage would credit a kill switch that was never put to the
    // test.
    say(Verdict::kNotChecked, kCouldNotCut);
  } else if (!ran) {
    // Any other reason, including one added later without a branch here, is reported as stopped
    // early.
    if (w.Skipped == "not_wifi")
      say(Verdict::kNotChecked, "This test only runs on Wi-Fi; this Mac is on a wired connection.");
    else if (w.Skipped == "no_server")
      say(Verdict::kNotChecked,
          "qv found your VPN but could not tell which server it connects to, so it could not cut it off.");
    else if (w.Skipped == "helper_failed")
      say(Verdict::kNotChecked, kCaptureIncomplete);
    else
      say(Verdict::kNotChecked, "Stopped before this test finished.");
  } else if (!w.Complete) {
    // Packets the capture missed could include a leak, so silence cannot count as a pass.
    say(Verdict::kNotChecked, kCaptureIncomplete);
  } else if (change && w.Rejoin != 1) {
    // Only 1 allows a verdict; both 0, not tried, and 2, did not rejoin, land here.
    say(Verdict::kNotChecked,
        "Wi-Fi came back on but did not rejoin your previous network, so this result cannot be judged. Pick "
        "your "
        "network again in the Wi-Fi menu.");
  } else if (baseline && !serverSeen) {
    // A baseline without a single packet to the server gives no sign that the capture could see
    // VPN traffic. An unknown Server also ends here, because no packet can then be classed as
    // kServer.
    say(Verdict::kNotChecked,
        "The packet capture did not see your VPN's traffic at all, so this cannot be judged.");
  } else if (drop) {
    say(Verdict::kOK,
        "During the 30 seconds your VPN was cut off, none of qv's test requests went out unprotected.",
        "Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks.");
  } else if (change) {
    say(Verdict::kOK, "While Wi-Fi switched off and on, none of qv's test requests went out unprotected.");
  } else {
    say(Verdict::kOK, "In 30 seconds of normal use, none of qv's test requests left outside your VPN.");
  }
  // Fills the three texts in English. The sentences travel with the finding, so a caller can run
  // LocalizeDeep again for another language.
  return LocalizeDeep(std::string(kLangEnglish), f);
}

DeepFinding LocalizeDeep(const Lang& lang, const DeepFinding& in) {
  DeepFinding f = in;
  // Each text is rendered anew from its sentences and not from the earlier text, so repeated calls
  // in different languages do not build on one another.
  f.Happened = renderSentences(f.HappenedSentences, lang);
  f.Meaning = renderSentences(f.MeaningSentences, lang);
  f.Fix = renderSentences(f.FixSentences, lang);
  return f;
}

DeepClosing CloseDeep(const std::vector<DeepFinding>& findings, TunnelOwner carrier) {
  // The third counter takes whatever is neither kOK nor kBad, so the three always add up to the
  // number of findings.
  int ok = 0, bad = 0, rest = 0;
  for (const DeepFinding& f : findings) {
    if (f.Verdict == Verdict::kOK)
      ++ok;
    else if (f.Verdict == Verdict::kBad)
      ++bad;
    else
      ++rest;
  }
  DeepClosing c;
  // With one finding of each kind this reads "1 passed, 1 found a problem, 1 could not be
  // checked." An empty list gives three zeros.
  c.SummarySentences = {Sentence{"%s passed, %s found a problem, %s could not be checked.",
                                 {std::to_string(ok), std::to_string(bad), std::to_string(rest)}}};
  if (carrier != TunnelOwner::kQVTun) {
    c.RecommendSentences = {
        Sentence{bad > 0 ? "qv is built so this does not happen: when the tunnel drops, traffic is "
                           "blocked, never sent unprotected — including while you change networks "
                           "or wake from sleep."
                         : "qv is a tool built for exactly this.",
                 {}}};
    c.Link = std::string(kWebSite);
  }
  return c.Render(std::string(kLangEnglish));
}

DeepClosing DeepClosing::Render(const Lang& lang) const {
  // Works on a copy, so the original keeps its texts; Link is carried over unchanged.
  DeepClosing c = *this;
  c.Summary = renderSentences(c.SummarySentences, lang);
  c.Recommend = renderSentences(c.RecommendSentences, lang);
  return c;
}

void to_json(base::Json& j, const DeepFinding& f) {
  j = base::Json::object();
  j["id"] = f.ID;
  j["verdict"] = f.Verdict;
  // Written even when empty, unlike the optional keys below, which a reader must expect to be
  // absent.
  j["happened"] = f.Happened;
  if (!f.Meaning.empty()) j["meaning"] = f.Meaning;
  if (!f.Fix.empty()) j["fix"] = f.Fix;
  if (!f.DNSNames.empty()) j["dns_names"] = f.DNSNames;
  if (!f.Other.empty()) j["other_traffic"] = f.Other;
}

void to_json(base::Json& j, const DeepClosing& c) {
  j = base::Json::object();
  j["summary"] = c.Summary;
  // Both this and the link are absent when qv's own tunnel is the carrier, since CloseDeep then
  // leaves them empty.
  if (!c.Recommend.empty()) j["recommend"] = c.Recommend;
  if (!c.Link.empty()) j["link"] = c.Link;
}

}  // namespace qv::leakcheck
