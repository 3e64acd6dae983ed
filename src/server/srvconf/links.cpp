// The public address, the client links and setup line, and the firewall of a record.
#include <curl/curl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "model/qvlink/qvlink.h"
#include "server/srvconf/srvconf.h"

extern char** environ;

namespace qv::srvconf {

std::vector<std::string> PublicIPEchoURLs = {"https://api.ipify.org/", "https://ifconfig.me/ip"};

namespace {

size_t capped(char* p, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  if (out->size() < 64) out->append(p, std::min(len, 64 - out->size()));
  return len;
}

std::vector<std::string> systemLookup(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, a, buf, sizeof buf)) {
      std::string s = buf;
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::function<std::string()> DetectPublicAddress = DetectPublicIP;
std::function<std::vector<std::string>(const std::string&)> LookupHostAddresses = systemLookup;

std::string DetectPublicIP() {
  // A server whose echo services are elsewhere (a private network, a test) names them in
  // QV_SERVER_IP_ECHO, separated by blanks.
  std::vector<std::string> urls = PublicIPEchoURLs;
  if (const char* e = std::getenv("QV_SERVER_IP_ECHO"); e && *e) {
    urls.clear();
    for (const auto& u : base::Split(e, " "))
      if (!u.empty()) urls.push_back(u);
  }
  for (const auto& url : urls) {
    CURL* c = curl_easy_init();
    if (!c) continue;
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // No proxy, not even one the environment names: the answer must be this machine's own.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, capped);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && !body.empty())) continue;
    std::string t(base::TrimSpace(body));
    if (base::IPAddr::Parse(t)) return t;
  }
  return "";
}

HostChoice ChooseServerHost(const std::string& preferred, const std::string& detected,
                            const std::vector<std::string>& addresses) {
  bool counts = !preferred.empty() && !base::IPAddr::Parse(preferred);
  if (counts && !detected.empty()) {
    for (const auto& a : addresses)
      if (a == detected)
        return {preferred,
                base::Sprintf(
                    "The links use the domain %s (it points to this server): if this server's IP ever "
                    "changes or gets blocked, update that DNS record and every device follows on its own.",
                    preferred)};
    if (!addresses.empty())
      return {detected, base::Sprintf("%s points to %s, not to this server (%s), so the links use the IP %s.",
                                      preferred, base::Join(addresses, ", "), detected, detected)};
  }
  if (detected.empty()) return {"", ""};
  return {detected,
          base::Sprintf(
              "Using the detected public IP: %s (if that is wrong, pass --host).\nTip: if this IP gets "
              "blocked, every device needs a new link. With a domain pointing here (qv server up --host "
              "<domain>),\nchanging the DNS record is enough and every device follows on its own.",
              detected)};
}

base::Result<std::string> RandomPassword() {
  std::string b(24, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), 24) != 1)
    return base::Errorf("generating a password: %w", base::New("the secure random source failed"));
  return base::Base64RawURLEncode(b);
}

std::string ListenPort(const std::string& listen) {
  auto hp = base::SplitHostPort(listen);
  if (hp.ok() && !hp->second.empty()) return hp->second;
  if (listen.size() >= 2 && listen[0] == ':') return listen.substr(1);
  return "";
}

base::Result<std::string> QvServerLink(const std::string& hostIn, const ServerConfig& c) {
  std::string host(base::TrimSpace(hostIn));
  if (host.empty()) return base::New("host must not be empty");
  if (base::Contains(host, "://"))
    return base::New("host takes just a public address or domain, with no scheme");
  if (auto hp = base::SplitHostPort(host); hp.ok() && !hp->first.empty() && !hp->second.empty())
    return base::Errorf("host must not carry a port; the port comes from the server's listen (%s)", c.Listen);
  std::string port = ListenPort(c.Listen);
  if (port.empty()) return base::Errorf("the port could not be derived from listen=%q", c.Listen);
  std::string bare(base::Trim(host, "[]"));
  std::string hostPort = base::Contains(bare, ":") ? "[" + bare + "]:" + port : bare + ":" + port;
  return qvlink::Encode("brook://server?server=" + base::QueryEscape(hostPort) +
                        "&password=" + base::QueryEscape(c.Password));
}

std::string UUIDFromVlessLink(const std::string& link) {
  if (!base::HasPrefix(link, "vless://")) return "";
  auto at = link.find('@', 8);
  return at == std::string::npos ? "" : link.substr(8, at - 8);
}

std::string SwapVlessUUID(const std::string& link, const std::string& uuid) {
  if (!base::HasPrefix(link, "vless://")) return link;
  auto at = link.find('@', 8);
  if (at == std::string::npos) return link;
  return "vless://" + uuid + link.substr(at);
}

std::pair<std::string, std::string> EncodedClientLinks(const ServerConfig& c) {
  return {c.Link.empty() ? "" : qvlink::Encode(c.Link), c.UDPLink.empty() ? "" : qvlink::Encode(c.UDPLink)};
}

std::string SetupCommandLine(const std::string& link, const std::string& udp) {
  std::vector<std::string> w = {"qv", "setup"};
  if (!base::TrimSpace(udp).empty()) {
    w.push_back("--udp");
    w.push_back("'" + udp + "'");
  }
  w.push_back("'" + link + "'");
  return base::Join(w, " ");
}

std::string SetupCommand(const std::string& link, const std::string& udp) {
  if (!udp.empty()) return SetupCommandLine(link, udp);
  return base::Sprintf("qv setup '%s'", link);
}

void PrintClientSetup(const ServerConfig& c, std::ostream& out) {
  auto [link, udp] = EncodedClientLinks(c);
  if (!udp.empty()) {
    out << "🔀 reality (TCP, covert) + hysteria2 (UDP, fast) are ready. One command configures the client for "
           "both "
           "(split by kind: safe and fast):\n";
    out << "  " << SetupCommand(link, udp) << "\n";
    return;
  }
  out << link << "\n";
}

std::vector<std::string> ServerUFWRules(const ServerConfig& c) {
  std::string p = std::to_string(EffectivePort(c));
  if (c.Type == "reality") {
    if (c.UDPLink.empty()) return {p + "/tcp"};
    return {p + "/tcp", p + "/udp"};
  }
  if (c.Type == "hysteria2") return {p + "/udp"};
  std::string lp = ListenPort(c.Listen);
  return {(lp.empty() ? "443" : lp) + "/tcp"};
}

base::Error RunOnTerminal(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, p.data(), environ);
  if (rc != 0) return base::Errorf("exec: %q: %s", args[0], std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Errorf("exit status %d", WEXITSTATUS(status));
  return base::Errorf("signal: %d", WTERMSIG(status));
}

base::Error OpenUFWRules(const std::vector<std::string>& rules) {
  for (const auto& r : rules)
    if (auto e = RunOnTerminal({"ufw", "allow", r})) return base::Errorf("ufw allow %s: %w", r, e);
  return {};
}

base::Error OpenUFW(const std::string& listen) {
  std::string port = ListenPort(listen);
  if (port.empty()) return base::Errorf("the port could not be derived from listen=%q", listen);
  if (auto e = RunOnTerminal({"ufw", "allow", port + "/tcp"}))
    return base::Errorf("ufw allow %s/tcp: %w", port, e);
  return {};
}

std::string ServerFirewallHint(const std::string& listen) {
  std::string port = ListenPort(listen);
  if (port.empty()) return "";
  return base::Sprintf("if the VPS has a firewall, make sure TCP %s is open; with ufw: sudo ufw allow %s/tcp",
                       port, port);
}

std::string ServerFirewallHintFor(const ServerConfig& c) {
  int64_t p = EffectivePort(c);
  if (c.Type == "reality")
    return base::Sprintf(
        "if the VPS has a firewall, open TCP %d (both ufw and the cloud security group); ufw: sudo ufw allow "
        "%d/tcp",
        p, p);
  if (c.Type == "hysteria2")
    return base::Sprintf(
        "if the VPS has a firewall, open UDP %d (hysteria2 runs over QUIC/UDP; both ufw and the cloud "
        "security "
        "group); ufw: sudo ufw allow %d/udp",
        p, p);
  return ServerFirewallHint(c.Listen);
}

}  // namespace qv::srvconf
