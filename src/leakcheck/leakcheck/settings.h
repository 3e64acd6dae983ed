#pragma once
// The outside places the leak check talks to or names. The page contacts the four endpoints
// from the browser and discloses them before it runs, the judges name them in their evidence,
// and the reach probes fetch the targets' addresses: all of them read these values, so what
// the page says it contacts is what it contacts.
#include <string_view>

namespace qv::leakcheck {

// An IPv4-only HTTPS service that answers the caller's address as plain text.
inline constexpr std::string_view kEchoV4Endpoint = "https://api4.ipify.org";
// The same service on its IPv6-only address.
inline constexpr std::string_view kEchoV6Endpoint = "https://api6.ipify.org";
// A public STUN server, port 3478.
inline constexpr std::string_view kSTUNEndpoint = "stun:stun.cloudflare.com:3478";
// A CDN's trace endpoint: one key=value per line, among them ip and loc.
inline constexpr std::string_view kTraceEndpoint = "https://www.cloudflare.com/cdn-cgi/trace";

// The reach targets' addresses. An unauthenticated request to each answers with the service's
// own JSON error; the chat site answers its icon without the bot check of its home page.
inline constexpr std::string_view kAnthropicAPIURL = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kClaudeWebURL = "https://claude.ai/favicon.ico";
// The chat site's row title: its bare host name.
inline constexpr std::string_view kClaudeWebTitle = "claude.ai";
inline constexpr std::string_view kOpenAIAPIURL = "https://api.openai.com/v1/models";
inline constexpr std::string_view kGoogleAIAPIURL = "https://generativelanguage.googleapis.com/v1beta/models";

// The host of the CDN's bot-challenge service: a body that names it is a challenge page.
inline constexpr std::string_view kChallengeMarkerHost = "challenges.cloudflare.com";

// The public exit probe: an HTTPS echo answering the caller's address as plain text (one URL
// for both families), and a well-known host name for the resolver's answer.
inline constexpr std::string_view kExitEchoURL = "https://api64.ipify.org";
inline constexpr std::string_view kExitDNSName = "example.com";

// The program's web site, linked from the deep test's closing advice.
inline constexpr std::string_view kWebSite = "https://qv-proxy.net";

}  // namespace qv::leakcheck
