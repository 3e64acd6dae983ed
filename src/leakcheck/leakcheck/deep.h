#pragma once
// The deep leak test's texts and judge: the offer's explanation, the progress line of each
// stage, and the verdict of one captured stage from the packets a privileged helper saw
// leave the physical interface while marked test requests (the canary) were fired. The
// capture itself runs elsewhere; these are pure functions over the evidence given.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "leakcheck/leakcheck/leakcheck.h"

namespace qv::leakcheck {

// A stage: "deep_baseline", "deep_tunnel_drop" or "deep_network_change".
using DeepTest = std::string;
inline constexpr std::string_view kDeepBaseline = "deep_baseline";
inline constexpr std::string_view kDeepTunnelDrop = "deep_tunnel_drop";
inline constexpr std::string_view kDeepNetworkChange = "deep_network_change";

// Why the deep test is not offered ("unsupported_os", "no_vpn", "unknown_route",
// "untrusted_binary") in that language; "" for another reason.
std::string DeepOfferReason(std::string_view reason, const Lang& lang);
// The progress text of a running stage; "" for another stage.
std::string DeepStepText(std::string_view test, const Lang& lang);

// One outbound packet the capture saw. Its JSON form is part of the helper's protocol:
// at (integer nanoseconds since the capture began), dst ("203.0.113.5:443",
// "[2001:db8::1]:53"), src_port, proto, bytes, qname (left out when empty).
struct OutPacket {
  std::chrono::nanoseconds At{0};
  base::AddrPort Dst;
  uint16_t SrcPort = 0;
  std::string Proto;  // lower case; "tcp" and "udp" carry their source port
  int64_t Bytes = 0;
  std::string QName;  // the query of a plain DNS packet
};

void to_json(base::Json& j, const OutPacket& p);
// One packet record; errors name the key at fault.
base::Result<OutPacket> OutPacketFromJSON(const base::Json& j);
// A JSON array of packet records; a document that is no such array, or larger than
// kMaxPacketListBytes, is an error beginning "packets: ".
inline constexpr size_t kMaxPacketListBytes = 64 << 20;
base::Result<std::vector<OutPacket>> DecodeOutPackets(std::string_view text);

// One of the canary's own connections: protocol, local source port, destination.
struct CanaryFlow {
  std::string Proto;
  uint16_t Port = 0;
  base::IPAddr Dst;
  auto operator<=>(const CanaryFlow& o) const = default;
  bool operator==(const CanaryFlow& o) const = default;
};

struct CanaryMarks {
  std::set<CanaryFlow> Flows;
  std::set<std::string> QNames;
};

// The evidence of one stage.
struct DeepWindow {
  DeepTest Test;
  std::vector<OutPacket> Packets;
  bool Complete = false;  // the capture saw everything it was asked to
  base::IPAddr Server;    // the VPN server; invalid when unknown
  std::set<CanaryFlow> Flows;
  std::set<std::string> Names;
  TunnelOwner Carrier = TunnelOwner::kUnknown;
  std::chrono::nanoseconds DropFrom{0};  // the cut window, since the capture began
  std::chrono::nanoseconds DropUntil{0};
  std::string Skipped;                // why the stage did not run; empty when it ran
  uint8_t Rejoin = 0;                 // 0 not tried, 1 rejoined the previous network, 2 did not
  std::chrono::nanoseconds Since{0};  // canary packets from here on are leaks
  bool BaselineLeaked = false;
  std::vector<std::chrono::nanoseconds> Reached;  // completed canary TLS connections
};

struct DeepFinding {
  DeepTest ID;
  leakcheck::Verdict Verdict = leakcheck::Verdict::kNotChecked;
  std::string Happened;
  std::string Meaning;
  std::string Fix;
  std::vector<std::string> DNSNames;  // up to 20 plain DNS names, in capture order
  std::vector<std::string> Other;     // "203.0.113.5:443 tcp × 12", the ten most frequent
  // Not written: the sentences the three texts are rendered from.
  std::vector<Sentence> HappenedSentences;
  std::vector<Sentence> MeaningSentences;
  std::vector<Sentence> FixSentences;
};

struct DeepClosing {
  std::string Summary;
  std::string Recommend;
  std::string Link;
  std::vector<Sentence> SummarySentences;
  std::vector<Sentence> RecommendSentences;

  // The closing with Summary and Recommend rendered in lang.
  DeepClosing Render(const Lang& lang) const;
};

void to_json(base::Json& j, const DeepFinding& f);
void to_json(base::Json& j, const DeepClosing& c);

// How the deep judge counts one packet.
enum class OutboundClass : uint8_t {
  kCanary,   // one of the canary's own requests
  kDNS,      // plain DNS (port 53), not to the VPN server
  kIgnored,  // a destination that is not public
  kServer,   // to the VPN server
  kOtherV6,
  kOtherV4,
};
OutboundClass ClassifyOutbound(const base::IPAddr& server, const CanaryMarks& marks, const OutPacket& p);

// The VPN server of a capture: the public destination with the most bytes outside the
// canary's traffic (the lower address on a tie), when it has at least 32768 bytes and at
// least half of them all.
std::pair<base::IPAddr, bool> IdentifyTunnelServer(const std::vector<OutPacket>& packets,
                                                   const CanaryMarks& marks);

DeepFinding JudgeDeep(const DeepWindow& w);
// The counts of the rows, and, when qv's own tunnel is not the carrier, its advice and link.
DeepClosing CloseDeep(const std::vector<DeepFinding>& findings, TunnelOwner carrier);
DeepFinding LocalizeDeep(const Lang& lang, const DeepFinding& f);

}  // namespace qv::leakcheck
