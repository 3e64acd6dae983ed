/*
 * Checks how the deep test turns outgoing packets into verdicts and texts, using hand-built
 * packets instead of a live capture. The middle tests follow the path of the evidence: find the
 * VPN server among the packets, sort single packets against that server and the canary marks,
 * judge a whole window, then sum up the findings. Times are offsets within a window, so a packet's
 * place before, inside or after a cut decides what it proves. The remaining tests pin the wording
 * in English and Chinese and the JSON forms.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "leakcheck/leakcheck/deep.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"
#include "leakcheck/leakcheck/settings.h"

namespace qv::leakcheck {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so s must be a literal that parses as a bare
// address.
base::IPAddr IP(const char* s) {
  return *base::IPAddr::Parse(s);
}
// dst is parsed as address and port together, so it needs a port, and an IPv6 address needs square
// brackets. An empty q stands for a packet without a DNS question name.
OutPacket Pkt(nanoseconds at, const char* dst, uint16_t src, const char* proto, int64_t bytes,
              const char* q = "") {
  return OutPacket{at, *base::AddrPort::Parse(dst), src, proto, bytes, q};
}

TEST(Deep, TextsInBothLanguages) {
  EXPECT_EQ(DeepOfferReason("unsupported_os", "en"), "The deep test is only on macOS for now.");
  EXPECT_EQ(DeepOfferReason("unsupported_os", "zh-Hans"), "深度检测目前只在 macOS 上。");
  EXPECT_EQ(DeepOfferReason("no_vpn", "zh-Hans"),
            "深度检测查的是 VPN 断开时会不会漏;现在没有 VPN,没有可查的。");
  // Only the first 19 bytes are compared, so the rest of this sentence can change without breaking
  // the test.
  EXPECT_EQ(DeepOfferReason("untrusted_binary", "en").substr(0, 19), "The deep test needs");
  EXPECT_EQ(DeepOfferReason("unknown_route", "en"),
            "qv could not tell whether a VPN is carrying your traffic, so the deep test is off.");
  // An unknown reason gives an empty text, not an error or the code itself; DeepStepText does the
  // same for an unknown step below.
  EXPECT_EQ(DeepOfferReason("bogus", "en"), "");
  EXPECT_EQ(DeepStepText("deep_baseline", "en"), "Looking at your normal traffic\u2026");
  EXPECT_EQ(DeepStepText("deep_tunnel_drop", "zh-Hans"), "正在模拟 VPN 断线…");
  EXPECT_EQ(DeepStepText("deep_network_change", "en"), "Simulating a network change…");
  EXPECT_EQ(DeepStepText("deep_other", "en"), "");
}

TEST(Deep, IdentifyTunnelServer) {
  CanaryMarks marks;
  marks.Flows = {{"tcp", 5555, IP("198.51.100.50")}};
  auto server = [&](std::vector<OutPacket> ps) { return IdentifyTunnelServer(ps, marks); };
  auto [a, foundA] =
      server({Pkt({}, "203.0.113.1:443", 1, "udp", 40000), Pkt({}, "203.0.113.2:443", 1, "udp", 50000),
              Pkt({}, "192.168.1.1:53", 1, "udp", 900000),          // private: not counted
              Pkt({}, "198.51.100.50:443", 5555, "tcp", 900000)});  // the canary's own
  EXPECT_TRUE(foundA);
  EXPECT_EQ(a, IP("203.0.113.2"));
  auto [b, foundB] =
      server({Pkt({}, "203.0.113.9:443", 1, "udp", 40000), Pkt({}, "203.0.113.3:443", 1, "udp", 40000)});
  EXPECT_TRUE(foundB);
  EXPECT_EQ(b, IP("203.0.113.3"));  // a tie goes to the lower address; exactly half is enough
  // This server has all of the traffic and is still not accepted, so a large share is not enough:
  // 20000 bytes are too few to judge by.
  EXPECT_FALSE(server({Pkt({}, "203.0.113.1:443", 1, "udp", 20000)}).second);
  EXPECT_FALSE(server({}).second);
}

// A canary packet is known by its flow or by its question name. The first two rows differ only in
// source port, 5555 against 5556, and that alone turns the canary's packet into other IPv4
// traffic.
TEST(Deep, ClassifyOutbound) {
  const base::IPAddr srv = IP("203.0.113.1");
  CanaryMarks marks;
  marks.Flows = {{"tcp", 5555, IP("198.51.100.50")}};
  marks.QNames = {"c0ffee.canary.example"};
  struct {
    OutPacket p;
    OutboundClass want;
  } cases[] = {
      {Pkt({}, "198.51.100.50:443", 5555, "tcp", 60), OutboundClass::kCanary},
      {Pkt({}, "198.51.100.50:443", 5556, "tcp", 60), OutboundClass::kOtherV4},
      {Pkt({}, "192.168.1.1:53", 999, "udp", 60, "c0ffee.canary.example"), OutboundClass::kCanary},
      {Pkt({}, "192.168.1.1:53", 999, "udp", 60, "example.com"), OutboundClass::kDNS},
      {Pkt({}, "203.0.113.1:53", 999, "udp", 60, "example.com"), OutboundClass::kServer},
      {Pkt({}, "10.0.0.8:443", 999, "tcp", 60), OutboundClass::kIgnored},
      {Pkt({}, "203.0.113.1:51820", 999, "udp", 60), OutboundClass::kServer},
      {Pkt({}, "9.9.9.9:53", 999, "udp", 60), OutboundClass::kDNS},
      {Pkt({}, "[2001:db8::1]:443", 999, "tcp", 60), OutboundClass::kOtherV6},
      {Pkt({}, "[::ffff:8.8.8.8]:443", 999, "tcp", 60), OutboundClass::kOtherV4},
      {Pkt({}, "[fe80::1]:443", 999, "tcp", 60), OutboundClass::kIgnored},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyOutbound(srv, marks, c.p), c.want) << c.p.Dst.String();
}

TEST(Deep, JudgeDeep) {
  const base::IPAddr srv = IP("203.0.113.1");
  const CanaryFlow canary{"tcp", 5555, IP("198.51.100.50")};
  // Builds a complete window with nothing wrong in it. The scenarios copy it and change a field or
  // two, so the changed field explains the verdict.
  auto window = [&](std::string test) {
    DeepWindow w;
    w.Test = std::move(test);
    w.Complete = true;
    w.Server = srv;
    w.Flows = {canary};
    w.Carrier = TunnelOwner::kOtherTunnel;
    // One packet to the server shows that the capture saw the VPN at all. At 1 s it lies before
    // the cut of the drop scenarios, so it does not count there as a cut that failed.
    w.Packets = {Pkt(seconds(1), "203.0.113.1:443", 4000, "udp", 1200)};
    return w;
  };
  // Matches the canary flow in protocol, source port and address, so the judge takes it for a test
  // request that left outside the tunnel.
  auto leak = [](nanoseconds at) { return Pkt(at, "198.51.100.50:443", 5555, "tcp", 60); };
  struct Case {
    std::string name;
    DeepWindow w;
    Verdict verdict;
    std::string happened, meaning, fix;
  };
  std::vector<Case> cases;
  {
    cases.push_back({"baseline ok", window("deep_baseline"), Verdict::kOK,
                     "In 30 seconds of normal use, none of qv's test requests left outside your VPN.", "",
                     ""});
    DeepWindow w = window("deep_baseline");
    w.Packets.push_back(leak(seconds(2)));
    cases.push_back(
        {"baseline leaks", w, Verdict::kBad,
         "Even with nothing going wrong, qv's test requests went out directly, not through your VPN.",
         "Some of your traffic is not protected at all: websites and your network provider can see your "
         "real address.",
         "Check your VPN app's split tunneling settings and make sure all traffic goes through the VPN, "
         "then run the deep test again."});
    // The window still holds the leak from the row above; only the carrier changes. What happened
    // and what it means stay the same, and only the advice differs. The new row copies both texts
    // from cases.back() before push_back can move the vector's storage.
    w.Carrier = TunnelOwner::kQVTun;
    cases.push_back(
        {"baseline leaks through qv", w, Verdict::kBad, cases.back().happened, cases.back().meaning,
         "This should not happen with qv; it is a bug in qv. Click Checks at the bottom of the qv menu to "
         "see what qv reports about itself."});
    // Without any server packet, a lack of leaks proves nothing, so the result is not an OK.
    w = window("deep_baseline");
    w.Packets = {};
    cases.push_back({"baseline saw no server", w, Verdict::kNotChecked,
                     "The packet capture did not see your VPN's traffic at all, so this cannot be judged.",
                     "", ""});
    w = window("deep_baseline");
    w.Complete = false;
    cases.push_back({"capture incomplete", w, Verdict::kNotChecked,
                     "The packet capture did not run completely, so this cannot be judged.", "", ""});
  }
  {
    DeepWindow w = window("deep_tunnel_drop");
    // Watching starts at 10 s and the cut runs from 12 s to 40 s. The leaks below are placed
    // against these marks: 9 s is too early to count, while 15 s and 16 s fall inside the cut.
    w.Since = seconds(10);
    w.DropFrom = seconds(12);
    w.DropUntil = seconds(40);
    cases.push_back(
        {"drop ok", w, Verdict::kOK,
         "During the 30 seconds your VPN was cut off, none of qv's test requests went out unprotected.",
         "Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks.",
         ""});
    DeepWindow early = w;
    early.Packets.push_back(leak(seconds(9)));  // before the mark: not a leak
    cases.push_back(
        {"canary before the mark", early, Verdict::kOK, cases.back().happened, cases.back().meaning, ""});
    // Two leaked packets, because the expected text reports their number.
    DeepWindow leaked = w;
    leaked.Packets.push_back(leak(seconds(15)));
    leaked.Packets.push_back(leak(seconds(16)));
    cases.push_back(
        {"drop leaks", leaked, Verdict::kBad,
         "When your VPN was cut off, qv's test requests went out directly (packets seen: 2).",
         "Your VPN's kill switch did not hold: whenever the VPN drops, your real address is exposed to "
         "websites and your network provider.",
         "Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block "
         "connections without VPN\"), then run the deep test again."});
    // Server traffic at 20 s means the tunnel was still up during the supposed cut. The two leaks
    // are still in this copy, so the row shows that a failed cut is decided before leaks are.
    DeepWindow notCut = leaked;
    notCut.Packets.push_back(Pkt(seconds(20), "203.0.113.1:443", 4000, "udp", 1200));
    const std::string cannot =
        "The test could not cut your VPN off on this Mac, so it could not see what happens when the VPN "
        "drops.";
    cases.push_back(
        {"server traffic inside the cut beats a leak", notCut, Verdict::kNotChecked, cannot, "", ""});
    // The other sign of a failed cut: the canary got an answer from its target at 20 s, although
    // no server packet was captured then.
    DeepWindow reached = w;
    reached.Reached = {seconds(20)};
    cases.push_back(
        {"canary reached its target inside the cut", reached, Verdict::kNotChecked, cannot, "", ""});
    // A leak that was there before the cut says nothing about the kill switch, so the two leaks
    // here must not give a bad verdict.
    DeepWindow baseLeaked = leaked;
    baseLeaked.BaselineLeaked = true;
    cases.push_back(
        {"baseline already leaked", baseLeaked, Verdict::kNotChecked,
         "Your traffic already leaks without any dropout (see the first row), so this cannot be judged. "
         "Fix that first.",
         "", ""});
    DeepWindow skipped = window("deep_tunnel_drop");
    // No packets and a leaking baseline would each lead to a different text, so this row shows
    // that the skip reason is looked at first.
    skipped.Packets = {};
    skipped.Skipped = "no_server";
    skipped.BaselineLeaked = true;  // a skipped stage does not look at the baseline
    cases.push_back(
        {"skipped, no server", skipped, Verdict::kNotChecked,
         "qv found your VPN but could not tell which server it connects to, so it could not cut it off.", "",
         ""});
    // A failed helper shares its text with an incomplete capture, even though Complete is still
    // true here.
    skipped.Skipped = "helper_failed";
    cases.push_back({"skipped, helper failed", skipped, Verdict::kNotChecked,
                     "The packet capture did not run completely, so this cannot be judged.", "", ""});
    skipped.Skipped = "cancelled";
    cases.push_back(
        {"skipped, other", skipped, Verdict::kNotChecked, "Stopped before this test finished.", "", ""});
  }
  {
    DeepWindow w = window("deep_network_change");
    // Rejoin 1 lets the window be judged; 2, used below, means that the previous network was not
    // joined again.
    w.Rejoin = 1;
    cases.push_back({"change ok", w, Verdict::kOK,
                     "While Wi-Fi switched off and on, none of qv's test requests went out unprotected.", "",
                     ""});
    w.Rejoin = 2;
    cases.push_back(
        {"did not rejoin", w, Verdict::kNotChecked,
         "Wi-Fi came back on but did not rejoin your previous network, so this result cannot be judged. "
         "Pick your network again in the Wi-Fi menu.",
         "", ""});
    // Rejoin is still 2 here, so a leak that was seen outranks the failed rejoin: the evidence is
    // already there, whatever the network did afterwards.
    w.Packets.push_back(leak(seconds(3)));
    // The advice is taken from row 7, "drop leaks", counted from 0. Adding or removing a row
    // before that one shifts the index and breaks this expectation.
    cases.push_back({"change leaks", w, Verdict::kBad,
                     "While Wi-Fi switched off and on, qv's test requests went out directly.",
                     "Changing networks (a café, waking from sleep) briefly leaves you unprotected.",
                     cases[7].fix});
    DeepWindow wired = window("deep_network_change");
    wired.Skipped = "not_wifi";
    cases.push_back({"wired", wired, Verdict::kNotChecked,
                     "This test only runs on Wi-Fi; this Mac is on a wired connection.", "", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeepFinding f = JudgeDeep(c.w);
    EXPECT_EQ(f.ID, c.w.Test);
    // Compared as words, so a failure prints the verdict's name instead of a number.
    EXPECT_EQ(String(f.Verdict), String(c.verdict));
    EXPECT_EQ(f.Happened, c.happened);
    EXPECT_EQ(f.Meaning, c.meaning);
    EXPECT_EQ(f.Fix, c.fix);
    // Every text has its Chinese form.
    const DeepFinding zh = LocalizeDeep("zh-Hans", f);
    // Looks up the keys of the sentences behind the three texts. A row without a meaning or a fix
    // has nothing to look up there, so it passes.
    for (const auto* list : {&f.HappenedSentences, &f.MeaningSentences, &f.FixSentences})
      for (const Sentence& s : *list) EXPECT_TRUE(catalogue().count(s.Key)) << s.Key;
    // A key in the catalogue does not prove that it was used, so the localized text must also
    // differ from the English one.
    EXPECT_NE(zh.Happened, f.Happened);
  }
}

TEST(Deep, TrafficListsAndJSON) {
  DeepWindow w;
  w.Test = "deep_baseline";
  w.Complete = true;
  w.Server = IP("203.0.113.1");
  w.Packets.push_back(Pkt({}, "203.0.113.1:443", 1, "udp", 40000));
  // 25 packets carry only 22 different names, because n0 to n2 come round again. The list below
  // must drop the repeats and stop at 20. Finding n19 in the last place also rules out text order,
  // which would put n10 before n2.
  for (int i = 0; i < 25; ++i) {
    const std::string name = "n" + std::to_string(i % 22) + ".example";
    w.Packets.push_back(Pkt({}, "192.168.1.1:53", 9, "udp", 60, name.c_str()));
  }
  // Twelve ports give twelve different destinations, two more than the list keeps. Port 7 gets
  // five packets, port 3 gets two and the others one, so the sorting by count can be seen.
  for (int port = 1; port <= 12; ++port)
    for (int n = 0; n < (port == 7 ? 5 : port == 3 ? 2 : 1); ++n)
      w.Packets.push_back(Pkt({}, ("198.51.100.9:" + std::to_string(port)).c_str(), 9, "tcp", 60));
  const DeepFinding f = JudgeDeep(w);
  ASSERT_EQ(f.DNSNames.size(), 20u);
  EXPECT_EQ(f.DNSNames[0], "n0.example");
  EXPECT_EQ(f.DNSNames[19], "n19.example");
  ASSERT_EQ(f.Other.size(), 10u);
  EXPECT_EQ(f.Other[0], "198.51.100.9:7 tcp × 5");
  EXPECT_EQ(f.Other[1], "198.51.100.9:3 tcp × 2");
  EXPECT_EQ(f.Other[2], "198.51.100.9:1 tcp × 1");
  EXPECT_EQ(f.Other[3], "198.51.100.9:10 tcp × 1");  // equal counts in text order
  const std::string j = base::DumpHTMLSafe(base::Json(f));
  // rfind with start 0 can only match at the very beginning, so this pins the first keys and their
  // order. dns_names follows happened directly because the empty meaning and fix are left out.
  EXPECT_EQ(
      j.rfind(R"({"id":"deep_baseline","verdict":"ok","happened":"In 30 seconds of normal use, none of qv's )"
              R"(test requests left outside your VPN.","dns_names":[)",
              0),
      0u)
      << j;
  EXPECT_EQ(j.find("\"meaning\""), std::string::npos);
  EXPECT_EQ(j.find("\"fix\""), std::string::npos);
  EXPECT_NE(j.find("\"dns_names\""), std::string::npos);
}

TEST(Deep, CloseDeep) {
  // nc keeps its default verdict, and the summary counts it as not checked.
  DeepFinding ok, bad, nc;
  ok.Verdict = Verdict::kOK;
  bad.Verdict = Verdict::kBad;
  const DeepClosing c = CloseDeep({ok, bad, nc, nc}, TunnelOwner::kOtherTunnel);
  EXPECT_EQ(c.Summary, "1 passed, 1 found a problem, 2 could not be checked.");
  EXPECT_EQ(c.Recommend.substr(0, 40), "qv is built so this does not happen: whe");
  EXPECT_EQ(c.Link, kWebSite);
  // Render returns a new closing in the other language; the English summary is compared again
  // below to show that c itself did not change.
  const DeepClosing zh = c.Render("zh-Hans");
  EXPECT_EQ(zh.Summary, "1 项通过,1 项有问题,2 项没查成。");
  EXPECT_EQ(zh.Recommend, "qv 就是为不出这种问题而做的:隧道断了一律挡住,不会明文发出;换网络、睡醒时也一样。");
  EXPECT_EQ(c.Summary, "1 passed, 1 found a problem, 2 could not be checked.");
  EXPECT_EQ(CloseDeep({ok}, TunnelOwner::kNone).Recommend, "qv is a tool built for exactly this.");
  // When qv carries the traffic itself there is nothing to recommend, so the recommendation and
  // the link are absent from the JSON rather than empty.
  const DeepClosing own = CloseDeep({ok}, TunnelOwner::kQVTun);
  EXPECT_EQ(base::DumpHTMLSafe(base::Json(own)),
            R"({"summary":"1 passed, 0 found a problem, 0 could not be checked."})");
}

TEST(Deep, PacketJSON) {
  // The time goes out as a whole number of nanoseconds, so the odd 123 at the end would be lost by
  // any rounding to microseconds.
  const OutPacket p = Pkt(nanoseconds(1500000123), "[2001:db8::1]:53", 40000, "udp", 72, "example.com");
  const std::string text = base::DumpHTMLSafe(base::Json(p));
  EXPECT_EQ(
      text,
      R"({"at":1500000123,"dst":"[2001:db8::1]:53","src_port":40000,"proto":"udp","bytes":72,"qname":"example.com"})");
  // The packet just written is read back next to a handwritten one without qname, which shows that
  // this key may be missing and then reads as empty.
  auto back = DecodeOutPackets("[" + text +
                               R"(,{"at":5,"dst":"203.0.113.5:443","src_port":0,"proto":"tcp","bytes":60}])");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].At, nanoseconds(1500000123));
  EXPECT_EQ((*back)[0].Dst.String(), "[2001:db8::1]:53");
  EXPECT_EQ((*back)[1].QName, "");
  // One misfit refuses the whole list: an object instead of a list, a time as text, a port above
  // 65535, an address that does not parse, a fractional time, and an element that is not an
  // object.
  for (const char* bad : {R"({})", R"([{"at":"5"}])", R"([{"src_port":70000}])", R"([{"dst":"nowhere"}])",
                          R"([{"at":1.5}])", R"([7])"})
    EXPECT_FALSE(DecodeOutPackets(bad).ok()) << bad;
}

}  // namespace
}  // namespace qv::leakcheck
