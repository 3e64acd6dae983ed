#pragma once
// Keeps the two China lists of the data directory current: downloads them through the
// main transport's loopback SOCKS5 port (never directly), replaces each file atomically
// once its body reads as a list of its kind, and has the routing brain rebuilt so the new
// lists take effect without a restart.
//
// A body is only stored when it is a list: at most kMaxListBytes, at least one entry once
// blank and "#" lines are skipped (as the list readers skip them), and every entry of the
// list's kind (a CIDR prefix; a domain name). Anything else, like an empty answer or an
// error page served with 200, keeps the old file, so a bad download never empties a list
// that worked.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::listrefresh {

enum class Kind { Domain, CIDR };

struct List {
  const char* File;  // in the data directory
  const char* Path;  // on the list site
  listrefresh::Kind Kind;
};
// The domain list first: a later failure leaves it stored.
inline constexpr List kLists[] = {
    {"china_domain.txt", "/bypass/china_domain.txt", Kind::Domain},
    {"china_cidr4.txt", "/bypass/china_cidr4.txt", Kind::CIDR},
};

inline constexpr size_t kMaxListBytes = size_t{16} << 20;

// The public site the lists come from (scheme and host, no trailing slash).
extern const char* const kDefaultSite;

// Why body is not a list of kind; no error when it is.
base::Error CheckList(Kind kind, std::string_view body);

// How one refresh reaches the site: through the SOCKS5 port, host names resolved by the
// proxy, no proxy setting taken from the environment.
struct Client {
  std::string SocksAddr;  // "127.0.0.1:port"
  std::string Site = kDefaultSite;
};

// One GET; a status other than 200 is "HTTP %d", a body over kMaxListBytes an error. The
// whole request may take 60 s; the end of ctx stops it sooner.
base::Result<std::string> HttpGet(const base::Context& ctx, const Client& c, const std::string& url);

// Downloads, checks and stores each list in order into dir; the first failure ends it
// ("fetching %s: %w" or "checking %s: %w" with the file name) with the lists already
// stored left in place.
base::Error FetchLists(const base::Context& ctx, const Client& c, const std::string& dir);

// One refresh: FetchLists, then rebuild; logs "the china list was refreshed and
// hot-reloaded" or "the list refresh failed (the old list is kept): %v".
base::Error RefreshOnce(const base::Context& ctx, const Client& c, const std::string& dir,
                        const std::function<base::Error()>& rebuild);

// Waits (in healthWait steps) until healthy, refreshes, then refreshes every period when
// healthy at that tick. Returns when ctx ends.
void RefreshLoop(const base::Context& ctx, base::Duration period, const std::function<bool()>& healthy,
                 const std::function<void()>& refresh, base::Duration healthWait = std::chrono::seconds(2));

}  // namespace qv::listrefresh
