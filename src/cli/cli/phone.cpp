// phone-link and router pair: what connects this machine to the phone app. phone-link prints the
// current server's link as the app reads it (or every server, for the menu to choose from);
// router pair asks the Guardian for a one-time code that lets a phone manage, or only view, this
// machine when it runs as a router.
#include <cerrno>
#include <ostream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "core/setup/identity.h"
#include "guardian/guardianapi/client.h"
#include "model/config/config.h"
#include "model/linkkind/linkkind.h"
#include "model/qvlink/qvlink.h"
#include "platform/syserr/syserr.h"

namespace qv::cli {

// Turns the saved configuration into links for a phone and asks the Guardian for pairing codes.
// phoneLinkAction reads the configuration once and hands the bytes either to PhoneLinkFromConfig
// for a single link or to PhoneServersFromConfig for a JSON list. Both normalise links through
// BareLink, which falls back to the trimmed input when decoding fails, before they ask linkkind
// what the link is. Pairing is a separate path: routerPairAction builds the client, RunRouterPair
// makes the request, and failures are worded by RouterPairError.
std::string BareLink(std::string_view link) {
  auto plain = qvlink::Decode(link);
  if (plain.ok()) return *plain;
  return std::string(base::TrimSpace(link));
}

base::Result<std::string> PhoneLinkFromConfig(std::string_view data) {
  auto cfg = config::Parse(data);
  if (!cfg.ok()) return cfg.error();
  std::string link = BareLink(cfg->Server);
  std::string kind = linkkind::Kind(link);
  if (kind != linkkind::kReality)
    return base::Errorf("the server this Mac uses is a %s server; qv on iPhone needs a reality server", kind);
  std::string udp = qvlink::PhoneUDP(cfg->UDP.Transport);
  // An empty udp means there is no UDP link to pass on, so the main link is encoded alone;
  // otherwise both are packed together, main link first.
  return udp.empty() ? qvlink::Encode(link) : qvlink::EncodeMulti({link, udp});
}

base::Result<base::Json> PhoneServersFromConfig(std::string_view data) {
  auto cfg = config::Parse(data);
  if (!cfg.ok()) return cfg.error();
  std::vector<config::Server> entries = cfg->Servers;
  // With no Servers list, the single Server and UDP.Transport pair is wrapped as one nameless
  // entry, so the loop below handles both configuration shapes.
  bool single = entries.empty();
  if (single) {
    if (base::TrimSpace(cfg->Server).empty()) return base::New("this Mac has no server set up");
    entries.push_back({"", cfg->Server, cfg->UDP.Transport});
  }
  base::Json list = base::Json::array();
  for (const auto& e : entries) {
    std::string link = BareLink(e.Link);
    std::string kind = linkkind::Kind(link);
    bool supported = kind == linkkind::kReality;
    base::Json s;
    if (!e.Name.empty()) s["name"] = e.Name;
    s["host"] = setup::LinkHost(link);
    // Zero means no port was found in the link; the key is then left out rather than written as 0.
    if (int port = setup::LinkPort(link); port != 0) s["port"] = port;
    s["kind"] = kind;
    // A lone entry is always current. Otherwise names are compared trimmed and without regard to
    // case, so " Home" matches "home".
    s["current"] = single || base::EqualFold(base::TrimSpace(e.Name), base::TrimSpace(cfg->Current));
    s["supported"] = supported;
    // Unsupported servers stay in the list with their kind, but carry no link or udp; a reader
    // must check "supported" before using "link".
    if (supported) {
      s["link"] = link;
      if (std::string udp = qvlink::PhoneUDP(e.UDP); !udp.empty()) s["udp"] = udp;
    }
    list.push_back(std::move(s));
  }
  return base::Json{{"servers", std::move(list)}};
}

base::Error phoneLinkAction(Invocation& inv) {
  auto data = base::ReadFileAtMost(LocalPath(kDefaultConfigPath), yamldoc::kMaxBytes);
  if (!data.ok()) {
    auto e = platform::ErrnoOf(data.error());
    // Both codes mean the system refused access, so they share one hint; other read failures are
    // returned unchanged.
    if (e && (*e == EACCES || *e == EPERM))
      return base::Errorf("reading %s needs administrator rights", std::string(kDefaultConfigPath));
    return data.error();
  }
  if (!inv.Bool("json")) {
    auto link = PhoneLinkFromConfig(*data);
    if (!link.ok()) return link.error();
    inv.Out() << *link << "\n";
    return {};
  }
  auto list = PhoneServersFromConfig(*data);
  if (!list.ok()) return list.error();
  // An indent of -1 keeps the JSON on one line. The replace handler substitutes bytes that are not
  // valid UTF-8, where the default would throw on such a server name.
  inv.Out() << list->dump(-1, ' ', false, base::Json::error_handler_t::replace) << "\n";
  return {};
}

// Picks the wording from the Guardian's error code. An HTTPError with a code not listed here
// leaves the first branch without returning and reaches the general message at the end, which
// wraps the original error.
base::Error RouterPairError(const base::Error& err) {
  if (auto* h = base::As<guardianapi::HTTPError>(err)) {
    if (h->Code == "pair_busy")
      return base::New("another pairing is in progress; wait two minutes and try again");
    if (h->Code == "pair_locked")
      return base::New("too many wrong codes were tried; pairing is locked for 10 minutes");
    if (h->Code == "router_pair_unavailable")
      return base::New("this machine is not running qv in router mode, so there is nothing to pair with");
    if (h->Code == "router_pair_requires_root")
      return base::New(
          "pairing gives an iPhone control of this router, so it needs root: run qv router pair as root");
  } else if (base::As<guardianapi::UnavailableError>(err)) {
    return base::New("qv's Guardian is not running on this machine (start it with the qv service)");
  }
  return base::Errorf("could not start pairing: %w", err);
}

base::Error RunRouterPair(const base::Context& ctx, const guardianapi::Client& client, bool viewer,
                          std::ostream& out) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  std::string role = viewer ? "viewer" : "manager";
  auto pair = client.RouterPair(c, role);
  // Ends the timeout context before the result is examined, so the success and failure paths both
  // release it.
  cancel({});
  if (!pair.ok()) return RouterPairError(pair.error());
  // A six-character code is split for reading, so "123456" prints as "123 456"; a code of another
  // length is printed as received.
  std::string code =
      pair->Code.size() == 6 ? pair->Code.substr(0, 3) + " " + pair->Code.substr(3) : pair->Code;
  // The remainder is dropped by the cast: an ExpiresIn of 150 prints as 2 minutes.
  out << base::Sprintf("Pairing code: %s  (valid for %d minutes, this one pairing only)\n", code,
                       static_cast<int>(pair->ExpiresIn / 60));
  out << "On your iPhone, join this router's Wi-Fi, open qv, tap Pair This Router, and enter the code.\n";
  out << base::Sprintf("The iPhone should show router ID %s.\n", pair->RouterID);
  if (role == "manager")
    out << "Pairing makes that iPhone this router's manager and replaces the manager paired before it.\n";
  return {};
}

base::Error routerPairAction(Invocation& inv) {
  guardianapi::Client client(LocalPath(kGuardianSocketPath));
  return RunRouterPair(inv.Ctx(), client, inv.Bool("viewer"), inv.Out());
}

}  // namespace qv::cli
