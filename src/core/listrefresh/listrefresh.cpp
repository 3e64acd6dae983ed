/*
 * Downloads each list with libcurl through a SOCKS5 proxy, checks the body line by line and only
 * then writes it to disk, so a refused body leaves the stored file alone. One list is fetched,
 * checked and stored before the next is started, and the rebuild callback runs only after all were
 * stored. The loop on top knows nothing of lists: it asks a health callback whether to run and
 * takes its timing from the steady clock. The caller's context reaches down into the transfer
 * callback, so ending it stops a wait as well as a running download.
 */
#include "core/listrefresh/listrefresh.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace qv::listrefresh {

const char* const kDefaultSite = "https://lists.qv-proxy.net";

namespace {

// Letters, digits, '-' and '_' in labels of 1 to 63; an optional "*." in front (the rule
// sets' wildcard form) and one trailing dot.
bool domainName(std::string_view s) {
  // Only one prefix is taken off: "*.cn.example" is checked as "cn.example", while "*.*.example"
  // fails on the second '*' and a bare "*." is refused as empty.
  if (s.rfind("*.", 0) == 0) s.remove_prefix(2);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count grows only for an allowed character, so the 64th character of a label is the one
    // refused.
    if (!ok || ++label > 63) return false;
  }
  // Zero here means the name still ends in a dot: "a.." lost one dot above and arrives as "a.".
  return label != 0;
}

// State of one download. It lives on HttpGet's stack and both callbacks get its address, so ctx
// must be set before the transfer starts: onProgress dereferences it unchecked.
struct transfer {
  std::string body;
  bool tooLarge = false;
  const base::Context* ctx = nullptr;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  // Checked before the append, so body never grows past the limit; a body of exactly kMaxListBytes
  // passes.
  if (t->body.size() + len > kMaxListBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(p, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which HttpGet turns back
  // into the context's error.
  return static_cast<transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

base::Error CheckList(Kind kind, std::string_view body) {
  if (body.size() > kMaxListBytes) return base::Errorf("the list is over %d bytes", kMaxListBytes);
  size_t entries = 0, lineNo = 0;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line is
    // checked too.
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    ++lineNo;
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    bool ok = kind == Kind::CIDR ? [&] {
      auto p = base::IPPrefix::Parse(t);
      return p && p->IsValid();
    }()
                                 : domainName(t);
    if (!ok) {
      // Cut to 80 bytes, so that an HTML page on a single line does not fill the log.
      std::string shown(t.substr(0, 80));
      return base::Errorf("line %d is not %s: %q", lineNo,
                          kind == Kind::CIDR ? "an address range" : "a domain name", shown);
    }
    ++entries;
  }
  if (entries == 0) return base::New("the list has no entries");
  return {};
}

base::Result<std::string> HttpGet(const base::Context& ctx, const Client& c, const std::string& url) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto err = ctx.Err()) return err;
  CURL* h = curl_easy_init();
  if (!h) return base::New("curl init failed");
  transfer t;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  // With "socks5h" curl hands the host name to the proxy, so the name is not looked up locally.
  const std::string proxy = "socks5h://" + c.SocksAddr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // An empty exception list: no environment variable can send a list download around the tunnel.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 4L);
  // Keeps curl from using signals for its timeouts, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Must come before the cleanup, which frees the handle the status is read from.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Tested before rc, because curl sees the short count from onData merely as a write error and
  // would hide the real reason.
  if (t.tooLarge) return base::Errorf("the list is over %d bytes", kMaxListBytes);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
  if (rc != CURLE_OK) return base::Errorf("Get %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (status != 200) return base::Errorf("HTTP %d", status);
  return std::move(t.body);
}

base::Error FetchLists(const base::Context& ctx, const Client& c, const std::string& dir) {
  for (const auto& l : kLists) {
    auto body = HttpGet(ctx, c, c.Site + l.Path);
    if (!body.ok()) return base::Errorf("fetching %s: %w", l.File, body.error());
    if (auto err = CheckList(l.Kind, *body)) return base::Errorf("checking %s: %w", l.File, err);
    if (auto err = base::WriteFileAtomic(dir + "/" + l.File, *body, 0644)) return err;
  }
  return {};
}

base::Error RefreshOnce(const base::Context& ctx, const Client& c, const std::string& dir,
                        const std::function<base::Error()>& rebuild) {
  base::Error err = FetchLists(ctx, c, dir);
  if (!err && rebuild) err = rebuild();
  if (err) {
    base::Logf("the list refresh failed (the old list is kept): %v", err);
    return err;
  }
  base::LogLine("the china list was refreshed and hot-reloaded");
  return {};
}

void RefreshLoop(const base::Context& ctx, base::Duration period, const std::function<bool()>& healthy,
                 const std::function<void()>& refresh, base::Duration healthWait) {
  while (!healthy()) {
    if (!ctx.WaitFor(healthWait)) return;
  }
  if (ctx.Done()) return;
  refresh();
  // Counted from the end of the first refresh, so a slow first download does not shorten the first
  // period.
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    auto wait = next - std::chrono::steady_clock::now();
    if (wait > base::Duration::zero() && !ctx.WaitFor(std::chrono::duration_cast<base::Duration>(wait)))
      return;
    if (ctx.Done()) return;
    // Like a ticker: ticks missed during a long refresh are dropped, not caught up.
    next += period;
    // With a 10 s period, a tick due at 20 sets next to 30. If its refresh ends at 47, the overdue
    // tick runs at once, and next moves to 40, which is past, and so to 57.
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + period;
    if (healthy()) refresh();
  }
}

}  // namespace qv::listrefresh
