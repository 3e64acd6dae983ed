/*
 * Feeds hand-built browser and machine facts to the leak-check judges and compares each resulting
 * row with an expected verdict, summary and, where given, evidence. Most cases go through
 * RunCases, which starts from a fresh Browser() report and a machine half such as QVCarries(),
 * lets the case alter them, then calls the judge. Each alteration therefore shows which single
 * fact turns the verdict. Rows checked there, in the reach table and in EmptyHalves also pass
 * through ExpectTranslatable, which ties their text to the catalogue. The closing tests cover a
 * whole Judge() run on empty input and the shortening of quoted text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"
#include "leakcheck/leakcheck/settings.h"

namespace qv::leakcheck {
namespace {

using K = InterfaceKind;
// Judges may add text after this sentence, so cases compare it as a beginning (kNever + "…") and
// EmptyHalves uses HasPrefix. A change to the wording in the judges has to be repeated here.
const std::string kNever = "Not checked: the browser half of this check never arrived.";

// Counts the places in a catalogue key that an argument fills. The search resumes two characters
// after each hit, past the "%s" just counted, so a key such as "%s → %s" gives 2 and a key without
// places gives 0.
int Placeholders(std::string_view s) {
  int n = 0;
  for (size_t i = s.find("%s"); i != std::string_view::npos; i = s.find("%s", i + 2)) ++n;
  return n;
}

// Every title and sentence a judge gives is a catalogue key, so a Chinese report shows no
// English sentence; each sentence carries as many arguments as its key has places.
void ExpectTranslatable(const Finding& f) {
  EXPECT_TRUE(catalogue().count(f.Title)) << "title without translation: " << f.Title;
  // A row without sentences would skip the loop below and pass unnoticed, so an empty list is made
  // a failure of its own.
  EXPECT_FALSE(f.Sentences.empty()) << f.ID;
  for (const Sentence& s : f.Sentences) {
    EXPECT_TRUE(catalogue().count(s.Key)) << "sentence without translation: " << s.Key;
    // With too few arguments a place would stay unfilled, and with too many a value would be lost,
    // so the two counts must be equal.
    EXPECT_EQ(Placeholders(s.Key), static_cast<int>(s.Args.size())) << s.Key;
  }
}

// The machine halves the cases start from.
LocalFacts QVCarries() {
  // In this half both address families leave through utun5, which is also the TUN name qv reports,
  // so traffic counts as carried by qv. Routes and resolvers stay empty, which is why the DNS and
  // routes tables have cases that change nothing and expect "not checked". A case about either
  // subject must fill them in itself.
  LocalFacts f;
  f.DefaultRouteV4 = {"utun5", "qv (utun5)", ""};
  f.DefaultRouteV6 = {"utun5", "qv (utun5)", ""};
  f.QVTunInterface = "utun5";
  f.QVProtection = "protected";
  // The kind decides what counts as a tunnel: the point-to-point utun interfaces do, the broadcast
  // en0 does not. utun3 carries nothing here but is listed so that cases can point routes at it
  // and have it recognised as another tunnel.
  f.InterfaceKinds = {{"utun5", K::kPointToPoint}, {"en0", K::kBroadcast}, {"utun3", K::kPointToPoint}};
  return f;
}
// Traffic leaves directly and qv reports neither a TUN name nor a protection state, which
// qvRunningVerdict reads as not running. The labels are empty, so summaries fall back to the bare
// interface name, as in "directly through en0".
LocalFacts Physical() {
  LocalFacts f;
  f.DefaultRouteV4 = {"en0", "", ""};
  f.DefaultRouteV6 = {"en0", "", ""};
  f.InterfaceKinds = {{"en0", K::kBroadcast}};
  return f;
}
// Builds on Physical(), so only the IPv4 default route moves to utun3 while IPv6 stays on en0. The
// label is filled in because the summaries quote it, and the kind is added so that utun3 is taken
// for a tunnel.
LocalFacts OtherTunnel() {
  LocalFacts f = Physical();
  f.DefaultRouteV4 = {"utun3", "Unidentified VPN (utun3)", ""};
  f.InterfaceKinds["utun3"] = K::kPointToPoint;
  return f;
}
// The values agree with one another: the WebRTC address equals the IPv4 exit, clock and first
// language suit an exit in DE, the local address is a .local name and the two canvas readings
// differ. A case can then break one of these and know what caused the verdict. Changing a default
// here shifts the meaning of every case that leaves that field alone.
BrowserReport Browser() {
  BrowserReport b;
  b.UserAgent = "Mozilla/5.0";
  b.ExitV4 = "203.0.113.7";
  b.SRFLX = {"203.0.113.7"};
  b.ExitV6 = "2001:db8::7";
  b.ExitCountry = "DE";
  b.Timezone = "Europe/Berlin";
  b.Languages = {"de-DE", "en"};
  b.HostCandidates = {"5f0c.local"};
  b.CanvasA = "data:a";
  b.CanvasB = "data:b";
  return b;
}

struct Case {
  std::string name;
  // Receives both halves by reference and edits them in place. Several cases assign a whole new
  // LocalFacts, which discards everything set before, so such an assignment has to come ahead of
  // the single-field changes.
  std::function<void(BrowserReport&, LocalFacts&)> setup;
  Verdict verdict;
  std::string summary;                // the whole English summary, or its beginning when it ends in "…"
  std::vector<std::string> evidence;  // checked when not empty
};

// Takes the judge as a function of both halves, so judges that need just one are wrapped in a
// small lambda by the caller. The start function is called once per case rather than once per
// table, so no change made by one setup leaks into the next case.
void RunCases(const char* judge, const std::function<Finding(const BrowserReport&, const LocalFacts&)>& fn,
              LocalFacts (*start)(), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(judge) + ": " + c.name);
    BrowserReport b = Browser();
    LocalFacts f = start();
    c.setup(b, f);
    const Finding row = fn(b, f);
    // Both sides are turned into text so that a failure prints the verdict by name.
    EXPECT_EQ(String(row.Verdict), String(c.verdict));
    // The ellipsis is one character but three bytes in UTF-8, hence the 3 cut from the end before
    // the prefix comparison. "Your…" therefore accepts any summary that begins with "Your". A
    // summary expected in full must not end in this character, or its end would go unchecked.
    if (base::HasSuffix(c.summary, "…"))
      EXPECT_TRUE(base::HasPrefix(row.Summary, c.summary.substr(0, c.summary.size() - 3))) << row.Summary;
    else
      EXPECT_EQ(row.Summary, c.summary);
    // An empty list means the evidence is not compared, so a case cannot use it to demand a row
    // without evidence.
    if (!c.evidence.empty()) {
      EXPECT_EQ(row.Evidence, c.evidence);
    }
    ExpectTranslatable(row);
  }
}

// Wipes the report but keeps a user agent, and the judges are still expected to say that the
// browser half never arrived. A user agent alone must therefore not count as a report. It has the
// signature of a setup, so it can stand in a table directly or be called from another setup, as
// the IPv6 table does.
auto Silence = [](BrowserReport& b, LocalFacts&) {
  b = BrowserReport{};
  b.UserAgent = "only a user agent";
};

TEST(PathJudges, Carrier) {
  RunCases("carrier", [](const BrowserReport&, const LocalFacts& f) { return judgeCarrier(f); }, QVCarries,
           {
               {"qv carries",
                [](auto&, auto&) {},
                Verdict::kOK,
                "Your public traffic is carried by qv (qv (utun5)).",
                {"public traffic leaves via: qv (utun5)"}},
               {"qv carries, another tunnel claims public space",
                [](auto&, LocalFacts& f) {
                  f.Routes = {{"0/1", "utun3"}, {"10.9/16", "utun3"}};
                },
                Verdict::kOK,
                "Your…",
                {"public traffic leaves via: qv (utun5)",
                 "utun3 also claims public address space (0.0.0.0/1, 10.9.0.0/16) — traffic goes through qv "
                 "today, but the "
                 "kernel picks by metric, so that could change without warning"}},
               {"owner unknown with a lookup error",
                [](auto&, LocalFacts& f) {
                  // With no interface name there is no owner to judge, and the third field, the
                  // lookup error, is passed on as evidence instead of being dropped.
                  f.DefaultRouteV4 = {"", "", "no route"};
                },
                Verdict::kNotChecked,
                "Not checked: it could not be determined which interface public traffic leaves through.",
                {"route lookup: no route"}},
               {"transitional",
                [](auto&, LocalFacts& f) {
                  // Physical() also clears the TUN name, which would otherwise prove that qv is
                  // running and hide the protection state. The padded " Starting " must be trimmed
                  // and lowercased, since the summary shows it as "starting".
                  f = Physical();
                  f.QVProtection = " Starting ";
                },
                Verdict::kNotChecked,
                "qv is in a transitional state (starting), so whether it should be carrying this traffic "
                "cannot be judged yet."},
               {"qv off, no tunnel", [](auto&, LocalFacts& f) { f = Physical(); }, Verdict::kInfo,
                "No tunnel is carrying this machine's traffic — it leaves directly through en0."},
               {"qv off, another tunnel",
                [](auto&, LocalFacts& f) {
                  // Replacing the facts removes qv's TUN name, so "OFF" decides that qv is not
                  // running. Another VPN carrying the traffic is then plain information, whereas
                  // the same route with qv protected, in the last case of this table, is bad.
                  f = OtherTunnel();
                  f.QVProtection = "OFF";
                },
                Verdict::kInfo,
                "Your public traffic is carried by Unidentified VPN (utun3), which qv is not managing.…"},
               {"qv runs, traffic direct",
                [](auto&, LocalFacts& f) {
                  // Only the IPv4 route moves. QVTunInterface is still utun5, so qv counts as
                  // running while its tunnel is bypassed, and that contradiction makes the row bad
                  // rather than informational.
                  f.DefaultRouteV4 = {"en0", "", ""};
                },
                Verdict::kBad,
                "qv is running (utun5), but public traffic is not entering its tunnel at all — it leaves "
                "directly through en0.…"},
               {"qv protected without a TUN name, another tunnel",
                [](auto&, LocalFacts& f) {
                  // The TUN name is gone here, so "protected" alone has to establish that qv is
                  // running. The blank second tenant must be skipped: the expected evidence has
                  // one line for Tailscale and none for " ".
                  f = OtherTunnel();
                  f.QVProtection = "protected";
                  f.OverlayTenants = {"Tailscale", " "};
                },
                Verdict::kBad,
                "qv is running, but your public traffic is carried by Unidentified VPN (utun3) instead.…",
                {"public traffic leaves via: Unidentified VPN (utun3)",
                 "Tailscale is also running on this machine — if you turned on a Tailscale exit node, that "
                 "would explain why "
                 "it, and not qv, is carrying this traffic"}},
           });
}

// Covers how the TUN name and the protection text combine. A TUN name wins even over "off", as the
// " qv0" row shows. Without one the text decides, after trimming and ignoring case: "starting"
// leaves the question open, "blocked" still counts as running, and "OFF" or an empty text does
// not. The carrier cases rest on these answers.
TEST(PathJudges, QVRunningVerdict) {
  struct {
    const char* tun;
    const char* protection;
    Verdict want;
  } cases[] = {{"", " Protected ", Verdict::kOK}, {"", "starting", Verdict::kNotChecked},
               {"", "OFF", Verdict::kBad},        {"", "", Verdict::kBad},
               {" qv0", "off", Verdict::kOK},     {"", "blocked", Verdict::kOK}};
  for (const auto& c : cases) {
    LocalFacts f;
    f.QVTunInterface = c.tun;
    f.QVProtection = c.protection;
    EXPECT_EQ(qvRunningVerdict(f), c.want) << c.protection;
  }
}

// The rows follow the order in which the judge gives up: no report, a STUN error, no
// server-reflexive address, then no usable HTTP exit. Once both addresses exist, the verdict
// depends on whether they match and on who carries the traffic. Matching addresses are OK only
// with a known tunnel, because without one there is nothing to bypass.
TEST(PathJudges, WebRTC) {
  RunCases(
      "webrtc", judgeWebRTC, QVCarries,
      {
          {"never arrived", Silence, Verdict::kNotChecked, kNever + "…", {"browser report: never arrived"}},
          {"stun error",
           [](BrowserReport& b, auto&) { b.STUNErr = "ice failed"; },
           Verdict::kNotChecked,
           "WebRTC could not be checked: ice failed",
           {"stun: " + std::string(kSTUNEndpoint), "stun error: ice failed"}},
          {"no srflx", [](BrowserReport& b, auto&) { b.SRFLX.clear(); }, Verdict::kNotChecked,
           "WebRTC could not be checked: no server-reflexive candidate was returned."},
          {"no exit", [](BrowserReport& b, auto&) { b.ExitV4.clear(); }, Verdict::kNotChecked,
           "WebRTC could not be compared: the HTTP exit address was not observed"},
          {"exit error",
           [](BrowserReport& b, auto&) {
             b.ExitV4.clear();
             b.ExitV4Err = "timeout";
           },
           Verdict::kNotChecked, "WebRTC could not be compared: timeout"},
          {"an HTML page as the echo",
           [](BrowserReport& b, auto&) {
             // A login page can answer in place of the echo service, so the text is quoted in
             // shortened form. Runs of white space shrink to one space, which makes the part up to
             // and including <body> 47 bytes long. The limit is 120 bytes, so 120 - 47 = 73 of the
             // 200 x characters remain.
             b.ExitV4 = "<html>\n  <head><title>Login</title></head>\n\t<body>" + std::string(200, 'x') +
                        "</body></html>";
           },
           Verdict::kNotChecked,
           "WebRTC could not be compared: the IPv4 echo answered with \"<html> "
           "<head><title>Login</title></head> <body>" +
               std::string(120 - 47, 'x') + "\"… (truncated), which is not an IP address…"},
          {"same exit through qv",
           [](BrowserReport& b, auto&) { b.SRFLX = {" 203.0.113.7 "}; },
           Verdict::kOK,
           "WebRTC and HTTP both left from 203.0.113.7, through qv (utun5).",
           {"http exit (v4): 203.0.113.7  via " + std::string(kEchoV4Endpoint),
            "webrtc srflx:  203.0.113.7   via " + std::string(kSTUNEndpoint),
            "public traffic leaves via: qv (utun5)"}},
          {"differs through qv",
           [](BrowserReport& b, auto&) {
             b.SRFLX = {"203.0.113.7", "198.51.100.9"};
           },
           Verdict::kBad,
           "WebRTC reached the internet from 198.51.100.9, but HTTP traffic left from 203.0.113.7. WebRTC is "
           "bypassing the "
           "tunnel."},
          {"differs, udp.transport set",
           [](BrowserReport& b, LocalFacts& f) {
             b.SRFLX = {"198.51.100.9"};
             // With a separate UDP tunnel configured, different exits for WebRTC and HTTP can be
             // intended, so the mismatch that is bad in the previous case becomes "not checked".
             f.QVUDPTransport = "hy2";
           },
           Verdict::kNotChecked,
           "WebRTC reached the internet from 198.51.100.9, but HTTP traffic left from 203.0.113.7. qv "
           "is configured to send UDP through a separate tunnel…"},
          {"differs, direct-realtime",
           [](BrowserReport& b, LocalFacts& f) {
             b.SRFLX = {"198.51.100.9"};
             // This mode also explains the mismatch, but the verdict stays bad: the setting
             // accounts for the exposed address without hiding it. Only the wording of the summary
             // changes.
             f.QVUDPMode = "direct-realtime";
           },
           Verdict::kBad,
           "WebRTC reached the internet from 198.51.100.9, but HTTP traffic left from 203.0.113.7. This is "
           "what udp.mode=direct-realtime does…"},
          {"differs, another tunnel",
           [](BrowserReport& b, LocalFacts& f) {
             b.SRFLX = {"198.51.100.9"};
             f = OtherTunnel();
           },
           Verdict::kBad,
           "WebRTC reached the internet from 198.51.100.9, but HTTP traffic left from 203.0.113.7. WebRTC is "
           "bypassing Unidentified VPN (utun3)."},
          {"differs, no tunnel",
           [](BrowserReport& b, LocalFacts& f) {
             b.SRFLX = {"198.51.100.9"};
             // No tunnel is present, so the summary cannot speak of bypassing one. Two different
             // addresses still mean two ways out of the machine, and the row stays bad.
             f = Physical();
           },
           Verdict::kBad,
           "WebRTC reached the internet from 198.51.100.9, but HTTP traffic left from 203.0.113.7. Those are "
           "two different ways out of this machine…"},
          {"same, no tunnel", [](auto&, LocalFacts& f) { f = Physical(); }, Verdict::kNotChecked,
           "There is no tunnel to bypass: WebRTC and HTTP both left from 203.0.113.7, which is this "
           "machine's own address on "
           "the internet."},
          {"same, owner unknown", [](auto&, LocalFacts& f) { f = LocalFacts{}; }, Verdict::kNotChecked,
           "WebRTC and HTTP both left from 203.0.113.7, but it could not be determined…"},
          {"same, another tunnel claiming public space",
           [](auto&, LocalFacts& f) {
             f = OtherTunnel();
             f.Routes = {{"0/1", "utun3"}, {"128/1", "utun3"}};
           },
           Verdict::kOK,
           "WebRTC and HTTP both left from 203.0.113.7, through Unidentified VPN (utun3).",
           {"http exit (v4): 203.0.113.7  via " + std::string(kEchoV4Endpoint),
            "webrtc srflx: 203.0.113.7  via " + std::string(kSTUNEndpoint),
            "public traffic leaves via: Unidentified VPN (utun3)",
            "this tunnel was not set up by qv, so its configuration is not visible here",
            "utun3 has claimed public address space (0.0.0.0/1, 128.0.0.0/1) — that is a full-tunnel VPN's "
            "behaviour, "
            "whatever product it belongs to"}},
      });
}

TEST(PathJudges, IPv6) {
  RunCases(
      "ipv6", judgeIPv6, QVCarries,
      {
          {"no IPv6 route comes before the never-arrived rule",
           [](BrowserReport& b, LocalFacts& f) {
             Silence(b, f);
             // Silence() would normally lead to "never arrived". The expected OK holds only if the
             // missing route is looked at before the report, so swapping those two checks in the
             // judge breaks this case.
             f.IPv6DefaultPresent = tristate::Tristate::False();
           },
           Verdict::kOK,
           "This machine has no route to the IPv6 internet, so nothing can leak over IPv6.",
           {"ipv6 default route: none"}},
          {"no IPv6 route but an exit seen",
           [](auto&, LocalFacts& f) { f.IPv6DefaultPresent = tristate::Tristate::False(); },
           Verdict::kOK,
           "This machine has no route…",
           {"ipv6 default route: none", "ipv6 exit seen by " + std::string(kEchoV6Endpoint) + ": 2001:db8::7",
            "that address belongs to whatever your traffic passes through, not to this machine — this "
            "machine has no IPv6 "
            "route of its own"}},
          {"never arrived", Silence, Verdict::kNotChecked, kNever + "…", {"browser report: never arrived"}},
          {"no IPv4 route", [](auto&, LocalFacts& f) { f.DefaultRouteV4 = {}; }, Verdict::kNotChecked,
           "IPv6 could not be judged: the local IPv4 default route was not observed."},
          {"echo empty",
           [](BrowserReport& b, auto&) { b.ExitV6.clear(); },
           Verdict::kNotChecked,
           "IPv6 could not be checked: the IPv6 echo returned nothing",
           {"default route (v4): qv (utun5)", "ipv6 default route: qv (utun5)",
            "echo v6: " + std::string(kEchoV6Endpoint)}},
          {"echo failed",
           [](BrowserReport& b, auto&) {
             b.ExitV6.clear();
             b.ExitV6Err = "no route";
           },
           Verdict::kNotChecked, "IPv6 could not be checked: no route"},
          {"an IPv4 answer from the IPv6 echo", [](BrowserReport& b, auto&) { b.ExitV6 = "203.0.113.7"; },
           Verdict::kNotChecked,
           "IPv6 could not be checked: the IPv6 echo answered with \"203.0.113.7\", which is not an IPv6 "
           "address — the "
           "browser did not use IPv6."},
          {"a mapped answer", [](BrowserReport& b, auto&) { b.ExitV6 = "::ffff:203.0.113.7"; },
           Verdict::kNotChecked, "IPv6 could not be checked: the IPv6 echo answered with…"},
          {"same interface",
           [](auto&, auto&) {},
           Verdict::kOK,
           "IPv6 leaves through the same interface as IPv4 (qv (utun5)).",
           {"default route (v4): qv (utun5)", "ipv6 exit: 2001:db8::7  via " + std::string(kEchoV6Endpoint),
            "default route (v6): qv (utun5)"}},
          {"names differ in case",
           [](auto&, LocalFacts& f) {
             // Interface names are compared exactly, so en0 and EN0 count as two interfaces. IPv4
             // is on en0 here, not on a tunnel, and the difference is left as "not checked"; the
             // last case of this table has IPv4 on utun5 and calls a different IPv6 interface bad.
             f.DefaultRouteV4 = {"en0", "", ""};
             f.DefaultRouteV6 = {"EN0", "", ""};
           },
           Verdict::kNotChecked, "IPv4 leaves through en0 and IPv6 through EN0 — two different interfaces…"},
          {"no IPv6 route observed",
           [](auto&, LocalFacts& f) {
             // An IPv6 address was seen, but the interface it left through is unknown. The judge
             // must not guess a bypass from the address alone.
             f.DefaultRouteV6 = {"", "", "lookup failed"};
           },
           Verdict::kNotChecked,
           "A public IPv6 exit was observed (2001:db8::7) but the local IPv6 default route was not observed, "
           "so it cannot "
           "be attributed."},
          {"bypassing the tunnel",
           [](auto&, LocalFacts& f) {
             f.DefaultRouteV6 = {"en0", "Wi-Fi (en0)", ""};
           },
           Verdict::kBad,
           "IPv4 leaves through qv (utun5) but IPv6 reached the internet as 2001:db8::7 through Wi-Fi (en0). "
           "IPv6 is "
           "bypassing the tunnel."},
      });
}

// A resolver belongs to one of three groups: through the tunnel or on the local machine, outside
// the tunnel, or with an unknown egress. One outside resolver makes the row bad whatever the
// others are, an unknown one makes it "not checked", and OK requires all of them in the first
// group. Before that, a read error, an empty list or a missing default route ends the check.
TEST(PathJudges, DNS) {
  RunCases("dns", judgeDNS, QVCarries,
           {
               {"error",
                [](auto&, LocalFacts& f) { f.DNSErr = "no resolv.conf"; },
                Verdict::kNotChecked,
                "DNS could not be checked: no resolv.conf",
                {"dns error: no resolv.conf"}},
               {"none", [](auto&, auto&) {}, Verdict::kNotChecked,
                "DNS could not be checked: no resolver was observed on this machine."},
               {"no route",
                [](auto&, LocalFacts& f) {
                  f.DefaultRouteV4 = {};
                  f.DNSServers = {"1.1.1.1", "8.8.8.8"};
                },
                Verdict::kNotChecked,
                "DNS could not be judged: the local IPv4 default route was not observed…",
                {"resolvers: 1.1.1.1, 8.8.8.8"}},
               {"loopback and outside resolvers",
                [](auto&, LocalFacts& f) {
                  f.DNSServers = {"127.0.0.1", "192.168.1.1"};
                  f.DNSServerEgress = {{"127.0.0.1", "en0"}, {"192.168.1.1", "en0"}};
                },
                Verdict::kBad,
                "Resolver(s) 192.168.1.1 are reached outside qv (utun5), which owns the default route. DNS "
                "queries may bypass the "
                "tunnel.",
                {"default route (v4): qv (utun5)", "resolver 127.0.0.1: via en0",
                 "resolver 192.168.1.1: via en0"}},
               {"outside wins over unobserved",
                [](auto&, LocalFacts& f) {
                  f.DNSServers = {"9.9.9.9", "192.168.1.1"};
                  f.DNSServerEgress = {{"192.168.1.1", "en0"}};
                },
                Verdict::kBad, "Resolver(s) 192.168.1.1 are reached outside…"},
               {"unobserved",
                [](auto&, LocalFacts& f) {
                  f.DNSServers = {"9.9.9.9"};
                  // An entry with an empty interface name is treated like a missing entry: the
                  // egress was not observed.
                  f.DNSServerEgress = {{"9.9.9.9", ""}};
                },
                Verdict::kNotChecked,
                "DNS could not be fully checked: the egress interface of 9.9.9.9 was not observed.",
                {"default route (v4): qv (utun5)", "resolver 9.9.9.9: egress not observed"}},
               {"all through the tunnel",
                [](auto&, LocalFacts& f) {
                  f.DNSServers = {"198.18.0.2", "::1"};
                  f.DNSServerEgress = {{"198.18.0.2", "utun5"}, {"::1", "lo0"}};
                },
                Verdict::kOK,
                "All resolvers (198.18.0.2, ::1) are reached through qv (utun5) or the local machine."},
           });
}

// A route escapes when it sends a public range to an interface that is not a tunnel. Scoped,
// blocking and point-to-point routes, the default route, and a network the interface itself is
// attached to are exempt. A read error, an unread table or the absence of a tunnel ends the check
// early.
TEST(PathJudges, RouteEscape) {
  // Returns a setup that replaces the whole route list. The list is captured by value because the
  // setup runs later, inside RunCases, when the parameter no longer exists.
  auto withRoutes = [](std::vector<RouteEntry> routes) {
    return [routes](BrowserReport&, LocalFacts& f) { f.Routes = routes; };
  };
  const std::string hosts =
      " single hosts are routed outside the tunnel (this is how a tunnel reaches its own servers)";
  // In the abbreviated case 8/8 is the one route reported: 10/8 is private, and 128.0/1 is
  // expected to stay off the list too. In the scoped IPv6 case the zone is dropped, so
  // 2001:db8::%en0/32 reads 2001:db8::/32. The full stop before that summary's ellipsis closes the
  // list, which proves that the link-local fe80:: range was left out.
  RunCases("routes", [](const BrowserReport&, const LocalFacts& f) { return judgeRouteEscape(f); }, QVCarries,
           {
               {"error", [](auto&, LocalFacts& f) { f.RoutesErr = "netstat failed"; }, Verdict::kNotChecked,
                "Not checked: the routing table could not be read (netstat failed)."},
               {"not read", [](auto&, auto&) {}, Verdict::kNotChecked,
                "Not checked: the routing table was not read."},
               {"no tunnel",
                [](auto&, LocalFacts& f) {
                  f = Physical();
                  f.Routes = {{"8/8", "en0"}};
                },
                Verdict::kNotChecked,
                "Not checked: no tunnel is carrying this machine's traffic, so there is nothing for a route "
                "to go around."},
               {"abbreviated escape",
                withRoutes({{"0/1", "utun5"}, {"128.0/1", "en0"}, {"8/8", "en0"}, {"10/8", "en0"}}),
                Verdict::kBad,
                "Something has installed routes that send whole ranges of the internet around the tunnel: "
                "8.0.0.0/8 → en0. "
                "Traffic to those addresses leaves with your real address. A hostile DHCP server on this "
                "network can do exactly "
                "this (CVE-2024-3661).",
                {"escaping routes: 8.0.0.0/8 → en0"}},
               {"scoped, point-to-point and blocking are no escape",
                withRoutes({{"8/8", "en0", "", false, true},
                            {"8/8", "utun3"},
                            {"9/8", "en0", "", true},
                            {"default", "en0"}}),
                Verdict::kOK, "No route sends whole ranges of the internet around the tunnel."},
               {"on-link own network",
                [](auto&, LocalFacts& f) {
                  f.Routes = {{"203.0.113/24", "en0", "", false, false, true}};
                  f.InterfaceAddrs = {{"en0", {" 203.0.113.7/24 "}}};
                },
                Verdict::kOK, "No route sends…"},
               {"on-link on another interface's network",
                [](auto&, LocalFacts& f) {
                  f.Routes = {{"203.0.113/24", "en1", "", false, false, true}};
                  // The matching address sits on en0, but the route points to en1, whose own
                  // address is 192.168.9.2. The exemption must look at the route's interface
                  // alone, so this counts as an escape.
                  f.InterfaceAddrs = {{"en0", {"203.0.113.7/24"}}, {"en1", {"192.168.9.2"}}};
                },
                Verdict::kBad,
                "Something has installed routes that send whole ranges of the internet around the tunnel: "
                "203.0.113.0/24 → en1.…"},
               {"scoped IPv6 escape", withRoutes({{"2001:db8::%en0/32", "en0"}, {"fe80::%en0/64", "en0"}}),
                Verdict::kBad,
                "Something has installed routes that send whole ranges of the internet around the tunnel: "
                "2001:db8::/32 → en0.…"},
               {"host routes are counted, private ones not",
                withRoutes({{"198.51.100.1", "en0"},
                            {"198.51.100.2/32", "en0"},
                            {"8.8.8.8", "en0"},
                            {"192.168.1.1", "en0"},
                            {"169.254.1.1", "en0"},
                            {"1.1.1.1", "utun3"},
                            {"2001:db8::1", "en0"}}),
                Verdict::kOK,
                "No route sends…",
                {"4" + hosts}},
           });
}

TEST(IdentityJudges, LocalAddresses) {
  RunCases(
      "local", [](const BrowserReport& b, const LocalFacts&) { return judgeLocalAddresses(b); }, QVCarries,
      {
          {"never arrived", Silence, Verdict::kNotChecked, kNever + "…", {"browser report: never arrived"}},
          {"ice error wins",
           [](BrowserReport& b, auto&) {
             // An address was gathered despite the failure, but the error takes precedence,
             // because an incomplete gathering cannot show what websites would see.
             b.STUNErr = "blocked";
             b.HostCandidates = {"192.168.1.20"};
           },
           Verdict::kNotChecked,
           "Not checked: the browser's ICE gathering failed (blocked), so it never reported any local "
           "addresses.",
           {"ice error: blocked"}},
          {"none", [](BrowserReport& b, auto&) { b.HostCandidates.clear(); }, Verdict::kNotChecked,
           "Not checked: the browser reported no local addresses at all…"},
          {"hidden",
           [](BrowserReport& b, auto&) {
             b.HostCandidates = {"a.local", "b.local"};
           },
           Verdict::kOK,
           "Your browser replaced this machine's local addresses with random .local names, so websites "
           "cannot read them.",
           {"local candidates: a.local, b.local  via " + std::string(kSTUNEndpoint)}},
          {"one disclosed",
           [](BrowserReport& b, auto&) {
             // One readable address is enough for a bad verdict, even next to a .local name. The
             // summary lists the readable ones trimmed, while the evidence repeats what the
             // browser sent, including the spaces around 192.168.1.20.
             b.HostCandidates = {"a.local", " 192.168.1.20 ", "fe80::1%en0"};
           },
           Verdict::kBad,
           "Any website you open can read this machine's address on your local network: 192.168.1.20, "
           "fe80::1%en0. That "
           "address stays the same across sites and across sessions, so it can be used to recognise you.",
           {"local candidates: a.local,  192.168.1.20 , fe80::1%en0  via " + std::string(kSTUNEndpoint)}},
      });
}

// Compares only the part of the zone name before the slash with the regions known for the exit
// country, so Europe/Berlin fits DE through "Europe". A name without a slash, such as UTC, is a
// region by itself and does not fit DE. The country code is trimmed and uppercased first, as the "
// de" case shows.
TEST(IdentityJudges, Timezone) {
  const std::string via = "  via " + std::string(kTraceEndpoint);
  RunCases(
      "clock", judgeTimezone, QVCarries,
      {
          {"never arrived", Silence, Verdict::kNotChecked, kNever + "…", {"browser report: never arrived"}},
          {"no country",
           [](BrowserReport& b, auto&) { b.ExitCountry = ""; },
           Verdict::kNotChecked,
           "Not checked: the exit country was not observed, so there is nothing to compare the clock "
           "against.",
           {"trace: " + std::string(kTraceEndpoint)}},
          {"trace error",
           [](BrowserReport& b, auto&) {
             b.ExitCountry = "";
             b.TraceErr = "HTTP 403";
           },
           Verdict::kNotChecked, "Not checked: HTTP 403, so there is nothing to compare the clock against."},
          {"no clock anywhere", [](BrowserReport& b, auto&) { b.Timezone = " "; }, Verdict::kNotChecked,
           "Not checked: neither the browser nor this machine reported a time zone."},
          {"country not carried",
           [](BrowserReport& b, auto&) { b.ExitCountry = "XK"; },
           Verdict::kNotChecked,
           "Not checked: this exit looks like it is in XK, and qv does not carry a time-zone region for that "
           "country, so the "
           "two cannot be compared.",
           {"exit country: XK", "browser time zone: Europe/Berlin"}},
          {"fits",
           [](BrowserReport& b, auto&) { b.ExitCountry = " de"; },
           Verdict::kOK,
           "This browser's clock (Europe/Berlin) is in a time-zone region that fits an exit in DE. Only the "
           "region was "
           "compared, so a closer mismatch inside it would not show up here.",
           {"browser time zone: Europe/Berlin", "exit country: DE" + via,
            "time-zone regions valid for DE: Europe"}},
          {"does not fit", [](BrowserReport& b, auto&) { b.Timezone = "Asia/Shanghai"; }, Verdict::kBad,
           "Your traffic leaves in DE, but this browser's clock is set to Asia/Shanghai. Any site can read "
           "both, and the "
           "combination is unusual enough to single you out even though nothing leaked."},
          {"UTC is its own region", [](BrowserReport& b, auto&) { b.Timezone = "UTC"; }, Verdict::kBad,
           "Your traffic leaves in DE, but this browser's clock is set to UTC.…"},
          {"the system's clock",
           [](BrowserReport& b, LocalFacts& f) {
             // An empty browser zone makes the judge fall back on the machine's zone. The evidence
             // label changes to "system time zone", while the summary keeps its usual wording.
             b.Timezone = "";
             f.SystemTimezone = "Atlantic/Reykjavik";
             b.ExitCountry = "IS";
           },
           Verdict::kOK,
           "This browser's clock (Atlantic/Reykjavik) is in a time-zone region that fits an exit in IS.…",
           {"system time zone: Atlantic/Reykjavik", "exit country: IS" + via,
            "time-zone regions valid for IS: Atlantic"}},
          {"region-only country", [](BrowserReport& b, auto&) { b.ExitCountry = "SK"; }, Verdict::kOK,
           "This browser's clock (Europe/Berlin)…"},
      });
}

TEST(IdentityJudges, Language) {
  RunCases(
      "language", judgeLanguage, QVCarries,
      {
          {"never arrived", Silence, Verdict::kNotChecked, kNever + "…", {"browser report: never arrived"}},
          {"no country", [](BrowserReport& b, auto&) { b.ExitCountry = ""; }, Verdict::kNotChecked,
           "Not checked: the exit country was not observed, so there is nothing to compare the language "
           "against."},
          {"no language", [](BrowserReport& b, auto&) { b.Languages = {" "}; }, Verdict::kNotChecked,
           "Not checked: neither the browser nor this machine reported a language."},
          {"not carried, English too",
           [](BrowserReport& b, auto&) {
             // The country is looked up before the English exception applies, so English from SK
             // is still "not checked". SK does have a time-zone region, as the clock table shows,
             // so the two lists cover different countries. The blank first language is skipped and
             // en-GB is shortened to en.
             b.ExitCountry = "SK";
             b.Languages = {" ", "en-GB"};
           },
           Verdict::kNotChecked,
           "Not checked: this exit looks like it is in SK, and qv does not carry a language list for that "
           "country, so the "
           "two cannot be compared.",
           {"exit country: SK", "browser language: en"}},
          {"English",
           [](BrowserReport& b, auto&) {
             b.Languages = {"", "en-GB"};
             // English passes from any exit whose country has a language list, here CN written in
             // lower case.
             b.ExitCountry = "cn";
           },
           Verdict::kOK, "Your browser asks for English, which is unremarkable from any exit."},
          {"fits",
           [](BrowserReport& b, auto&) {
             b.Languages = {"nb-NO"};
             b.ExitCountry = "NO";
           },
           Verdict::kOK,
           "Your browser asks for nb, which fits an exit in NO.",
           {"exit country: NO", "browser language: nb"}},
          {"system language does not fit",
           [](BrowserReport& b, LocalFacts& f) {
             // With no browser language the machine's list is used and the evidence is labelled
             // accordingly. System names use an underscore, so fr_FR has to be cut there just as
             // nb-NO is cut at the hyphen.
             b.Languages.clear();
             f.SystemLanguages = {"fr_FR"};
           },
           Verdict::kBad,
           "Your browser asks for fr while your traffic leaves from DE. Nothing leaked…",
           {"exit country: DE", "system language: fr"}},
          {"zh-CN from a US exit",
           [](BrowserReport& b, auto&) {
             b.Languages = {"zh-CN"};
             b.ExitCountry = "US";
           },
           Verdict::kBad, "Your browser asks for zh while your traffic leaves from US.…"},
      });
  // The tag starts with a separator, so cutting at the first one would leave an empty language.
  // The whole text is returned instead.
  EXPECT_EQ(primaryLanguage({"-x-private"}), "-x-private");
  EXPECT_EQ(primaryLanguage({"EN_us"}), "en");
}

// The canvas check looks inverted at first: two identical readings are bad, because a stable
// drawing can serve as an identifier, and differing ones are OK. The surface row lists what any
// site can read, so it is information and not a fault.
TEST(IdentityJudges, FingerprintAndSurface) {
  RunCases("fingerprint", [](const BrowserReport& b, const LocalFacts&) { return judgeFingerprint(b); },
           QVCarries,
           {
               {"never arrived", Silence, Verdict::kNotChecked, kNever + "…"},
               {"one missing", [](BrowserReport& b, auto&) { b.CanvasB.clear(); }, Verdict::kNotChecked,
                "Not checked: the browser did not return two canvas readings to compare."},
               {"same",
                [](BrowserReport& b, auto&) { b.CanvasA = b.CanvasB = "x"; },
                Verdict::kBad,
                "This browser drew the same canvas twice…",
                {"canvas read twice: identical"}},
               {"different",
                [](auto&, auto&) {},
                Verdict::kOK,
                "This browser returned a different canvas each time it was asked, which is what "
                "anti-fingerprinting defences do.",
                {"canvas read twice: different"}},
           });
  RunCases("surface", [](const BrowserReport& b, const LocalFacts&) { return judgeSurface(b); }, QVCarries,
           {
               {"never arrived", Silence, Verdict::kNotChecked, kNever + "…"},
               {"all",
                [](BrowserReport& b, auto&) {
                  b.Screen = "1920x1080";
                  b.HardwareConcurrency = "8";
                  // A value of blanks counts as not reported, so the expected evidence has no line
                  // for device memory.
                  b.DeviceMemory = " ";
                  b.WebGLRenderer = "ANGLE";
                },
                Verdict::kInfo,
                "Every site you open can read these without asking.…",
                {"user agent: Mozilla/5.0", "screen: 1920x1080", "languages: de-DE, en",
                 "time zone: Europe/Berlin", "cpu cores: 8", "gpu: ANGLE"}},
               {"none",
                [](BrowserReport& b, auto&) {
                  // Only the listed values are removed. The exit addresses and other fields from
                  // Browser() remain, so the report still counts as arrived and the summary says
                  // that none of these were reported.
                  b.UserAgent = " ";
                  b.Languages.clear();
                  b.Timezone.clear();
                },
                Verdict::kNotChecked, "Not checked: the browser reported none of these."},
           });
}

TEST(Reach, JudgeReach) {
  // The body has the same error object as the service JSON row, which counts as reachable. The
  // refusal must therefore be recognised before the rule that a JSON error proves the service
  // itself answered.
  const std::string refusal = R"({"error":{"type":"forbidden","message":"not available in your region"}})";
  // The order of the rules shows in the overlaps: a failed request comes first, and a refusal
  // beats a challenge when the body holds both. Only the first 4096 bytes are searched, so a
  // marker that starts right after 4096 spaces goes unseen. Leading white space before JSON is
  // accepted but a byte-order mark is not, and a 404 counts as reachable when its body is blank
  // and not when it holds plain text.
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool err;
    ReachState want;
  } cases[] = {
      {"request failed", 0, "", true, ReachState::kUnreachable},
      {"service JSON 403", 403, R"( {"error":{"message":"unregistered callers"}})", false,
       ReachState::kReachable},
      {"service JSON by type", 405, "\r\n{\"type\":\"error\"}", false, ReachState::kReachable},
      {"HTML 403", 403, "<html><body>Forbidden</body></html>", false, ReachState::kUndetermined},
      {"refused JSON 451", 451, refusal, false, ReachState::kRefused},
      {"refusal beats challenge", 403, "Just a moment... unsupported_country", false, ReachState::kRefused},
      {"challenge host", 403,
       std::string("<script src=\"https://") + std::string(kChallengeMarkerHost) + "/x\">", false,
       ReachState::kChallenged},
      {"refusal past 4096 bytes", 403, std::string(4096, ' ') + "country_not_supported", false,
       ReachState::kUndetermined},
      {"404 blank", 404, " \n", false, ReachState::kReachable},
      {"404 text", 404, "not found", false, ReachState::kUndetermined},
      {"204", 204, "", false, ReachState::kReachable},
      {"JSON after a byte-order mark", 401, "\xEF\xBB\xBF{\"error\":1}", false, ReachState::kUndetermined},
  };
  for (const Case& c : cases)
    EXPECT_EQ(String(JudgeReach(c.status, c.body, c.err ? base::New("dial tcp: timeout") : base::Error())),
              String(c.want))
        << c.name;
  // The scheme is optional, and the host ends at the first slash or question mark, so paths and
  // queries do not reach the report.
  EXPECT_EQ(reachHost("https://claude.ai/favicon.ico?x#y"), "claude.ai");
  EXPECT_EQ(reachHost("api.openai.com?x"), "api.openai.com");
}

TEST(Reach, Rows) {
  // The summaries below spell out api.openai.com, so the table is tied to this position. The
  // ASSERT stops the test at once if the targets are reordered, instead of letting each case fail
  // for an unclear reason.
  const ReachTarget t = ReachTargets()[2];
  ASSERT_EQ(t.ID, "openai_api");
  const std::string list = "api.openai.com on built-in china direct list: false";
  // Builds a probe for the target under test. The "current" path is the way traffic leaves now and
  // "bypass" goes around the tunnel; their comparison tells a problem with the exit from one with
  // the network. An empty detail leaves out the brackets in the evidence line.
  auto probe = [](std::string path, ReachState s, std::string detail = "") {
    return ReachProbe{"openai_api", std::move(path), s, std::move(detail)};
  };
  // The verdict follows the current path, and the bypass result mostly changes the explanation.
  // The evidence lists the bypass line first even though the probes are passed the other way
  // round. When a path occurs twice the first probe counts, and the probe for claude_web in the
  // last case must be ignored because it belongs to another target.
  struct Case {
    std::string name;
    std::vector<ReachProbe> probes;
    Verdict verdict;
    ReachState reach;
    std::string summary;
    std::vector<std::string> evidence;
  } cases[] = {
      {"not probed",
       {},
       Verdict::kNotChecked,
       ReachState::kUndetermined,
       "Reachability to api.openai.com was not checked in this run.",
       {list}},
      {"reachable both ways",
       {probe("current", ReachState::kReachable, "HTTP 401"), probe("bypass", ReachState::kReachable)},
       Verdict::kOK,
       ReachState::kReachable,
       "qv can reach api.openai.com. It is reachable directly too.",
       {list, "bypass path: reachable", "current path: reachable (HTTP 401)"}},
      {"only through the tunnel",
       {probe("current", ReachState::kReachable), probe("bypass", ReachState::kRefused)},
       Verdict::kOK,
       ReachState::kReachable,
       "qv can reach api.openai.com. It is reachable through your current path but not directly — the tunnel "
       "is what "
       "gets you there.",
       {}},
      {"refused here, direct works",
       {probe("current", ReachState::kRefused, "HTTP 403"), probe("bypass", ReachState::kReachable)},
       Verdict::kBad,
       ReachState::kRefused,
       "api.openai.com has refused connections from the region this exit is in. qv can reach it directly, "
       "without the "
       "tunnel — so what fails is this path (most likely your tunnel's exit), not your own network.",
       {}},
      {"unreachable both ways",
       {probe("current", ReachState::kUnreachable), probe("bypass", ReachState::kUnreachable, "timeout")},
       Verdict::kBad,
       ReachState::kUnreachable,
       "This path could not reach api.openai.com. qv could not reach it directly either.",
       {list, "bypass path: unreachable (timeout)", "current path: unreachable"}},
      {"challenged, no comparison",
       {probe("current", ReachState::kChallenged), probe("bypass", ReachState::kReachable)},
       Verdict::kNotChecked,
       ReachState::kChallenged,
       "This looks like Cloudflare's bot-verification challenge, not a problem with your exit — a browser "
       "can get "
       "through this even though the command line cannot.",
       {}},
      {"undetermined, first probe counts",
       {probe("current", ReachState::kUndetermined), probe("current", ReachState::kReachable),
        ReachProbe{"claude_web", "current", ReachState::kReachable, ""}},
       Verdict::kNotChecked,
       ReachState::kUndetermined,
       "qv could not determine whether api.openai.com is reachable — this path returned something that "
       "wasn't "
       "recognized as either reachable or blocked.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finding row = judgeReachTarget(t, c.probes);
    EXPECT_EQ(row.ID, "reach_openai_api");
    EXPECT_EQ(row.Section, Section::kReach);
    EXPECT_EQ(row.Verdict, c.verdict);
    EXPECT_EQ(row.Reach, c.reach);
    EXPECT_EQ(row.Summary, c.summary);
    if (!c.evidence.empty()) {
      EXPECT_EQ(row.Evidence, c.evidence);
    }
    ExpectTranslatable(row);
  }
  // No probes at all: four rows not checked, counted as undetermined.
  const Report r = Judge({}, Browser(), QVCarries());
  EXPECT_EQ(r.Reach.Undetermined, 4);
  EXPECT_EQ(r.AnomalyCount, 0);
  for (const auto& target : ReachTargets()) EXPECT_EQ(target.OnChinaDirectList, std::optional<bool>(false));
  // Changing the title in a list obtained from ReachTargets() must not alter what the next call
  // returns, or one report could corrupt the texts of another.
  auto a = ReachTargets();
  a[0].Title = "changed";
  EXPECT_EQ(ReachTargets()[0].Title, "Anthropic API");
}

// Runs the complete report on two empty halves, once with the IPv6 route unknown and once known to
// be absent. Missing data has to end in "not checked" rows and must not raise either counter.
TEST(Judge, EmptyHalves) {
  for (auto present : {tristate::Tristate::Unknown(), tristate::Tristate::False()}) {
    LocalFacts f;
    f.IPv6DefaultPresent = present;
    const Report r = Judge({}, BrowserReport{}, f);
    EXPECT_EQ(r.AnomalyCount, 0);
    EXPECT_EQ(r.IdentityCount, 0);
    for (const Finding& row : r.Findings) {
      SCOPED_TRACE(row.ID);
      ExpectTranslatable(row);
      // These rows depend on the browser and must say that its half never arrived. The others must
      // not use that sentence, since their gap lies on the machine's side and the reader would
      // look in the wrong place.
      const bool browserRow = row.ID == "webrtc_srflx" || row.Section == Section::kIdentity ||
                              row.Section == Section::kSurface || row.ID == "ipv6_leak";
      // A known absence of an IPv6 route answers the question without the browser. An unknown
      // state does not, so that run falls through to the next branch.
      if (row.ID == "ipv6_leak" && present == tristate::Tristate::False())
        EXPECT_EQ(row.Verdict, Verdict::kOK);
      else if (browserRow)
        EXPECT_TRUE(base::HasPrefix(row.Summary, kNever));
      else
        EXPECT_FALSE(base::HasPrefix(row.Summary, kNever));
    }
    // The checks by index also fix the order of the rows: the carrier comes first, DNS fourth and
    // the routes fifth. Inserting a row ahead of them means changing these numbers.
    EXPECT_EQ(r.Findings[0].Summary,
              "Not checked: it could not be determined which interface public traffic leaves through.");
    EXPECT_EQ(r.Findings[3].Summary, "DNS could not be checked: no resolver was observed on this machine.");
    EXPECT_EQ(r.Findings[4].Summary, "Not checked: the routing table was not read.");
    // The report's own evidence keeps a line for each fact even when nothing was seen, so a gap is
    // visible as "not observed" instead of a missing line.
    EXPECT_EQ(r.Evidence, (std::vector<std::string>{
                              "http exit (v4): not observed  via " + std::string(kEchoV4Endpoint),
                              "http exit (v6): not observed  via " + std::string(kEchoV6Endpoint),
                              "webrtc srflx: not observed  via " + std::string(kSTUNEndpoint),
                              "default route (v4): not observed", "default route (v6): not observed",
                              "resolvers: not observed", "browser: not observed",
                              "qv tun interface: not observed", "qv protection: not observed"}));
  }
}

// The result is a quoted, single-line form of outside text: white space is trimmed and collapsed,
// quotes and backslashes are escaped, and control or invalid bytes become \x codes. Valid UTF-8
// such as 你好 stays readable.
TEST(Judge, Abbreviate) {
  EXPECT_EQ(abbreviate("  a \n\t b  "), "\"a b\"");
  EXPECT_EQ(abbreviate("say \"hi\" \\ 你好\x01"), "\"say \\\"hi\\\" \\\\ 你好\\x01\"");
  EXPECT_EQ(abbreviate("bad \xff byte"), "\"bad \\xff byte\"");
  const std::string longText(130, 'y');
  EXPECT_EQ(abbreviate(longText), "\"" + std::string(120, 'y') + "\"… (truncated)");
  // A cut inside a character leaves its first bytes as escapes, never a broken sequence.
  const std::string wide = std::string(119, 'a') + "你";
  // The text is 119 + 3 = 122 bytes long, so the cut at 120 keeps just the first byte of 你, shown
  // as \xe4. The limit applies before escaping, which is why the quoted result may be longer than
  // 120 characters.
  EXPECT_EQ(abbreviate(wide), "\"" + std::string(119, 'a') + "\\xe4\"… (truncated)");
}

}  // namespace
}  // namespace qv::leakcheck
