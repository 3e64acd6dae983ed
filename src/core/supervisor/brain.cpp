/*
 * Builds the router that decides what goes direct and what is proxied, once at the start and again
 * on each rebuild. buildSplitBrain seeds the data directory, picks and reads the list files and
 * adds the shared rules; RouterRebuilder rereads the configuration and the data directory's lists
 * and hands the new router to a store callback. A list that cannot be read counts as empty and
 * does not stop a build, while a configuration that cannot be reread, parsed or built gives an
 * error.
 */
#include "core/supervisor/brain.h"

#include <cstring>
#include <fstream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/listrefresh/listrefresh.h"
#include "core/routerbuild/routerbuild.h"
#include "core/supervisor/brain_internal.h"
#include "core/supervisor/startfailure.h"
#include "model/fleetfile/fleetfile.h"
#include "model/yamldoc/yamldoc.h"
#include "outbound/embedded/embedded.h"
#include "outbound/provision/provision.h"
#include "platform/paths/paths.h"
#include "base/syserr.h"

namespace qv::supervisor {

namespace {

constexpr size_t kMaxListLine = 1 << 20;

std::string dataDir(const config::Config& cfg) {
  return platform::MapWindowsPath(cfg.DataDir);
}

// Trims the text as a whole, not line by line: "  a\n\nb\n" gives "a", an empty line and "b".
// Blank text gives no lines at all.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  auto t = std::string(base::TrimSpace(text));
  if (t.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nl = t.find('\n', start);
    out.push_back(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Every line of the file (blank and comment lines too); a line over 1 MiB ends the read, and
// a file larger than a downloaded list may be is not read at all.
// An empty path gives none; an unreadable file gives none and a log line.
std::vector<std::string> readListLines(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  auto data = base::ReadFileAtMost(platform::MapWindowsPath(path), listrefresh::kMaxListBytes);
  if (!data.ok()) {
    base::Logf("could not read the list %s (ignored): %v", path, data.error());
    return out;
  }
  std::string_view rest(*data);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Lines read so far are kept; the long one and everything after it are dropped.
    if (line.size() > kMaxListLine) break;
    // A newline at the end adds no empty line: after "a\n" the rest is empty and the loop stops.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

std::string brainModeText(bool global) {
  return global ? "global (everything proxied except private networks and your own direct rules)"
                : "split (China direct / everything else proxied)";
}

base::Result<splitBrain> buildSplitBrain(const config::Config& cfg, const Options& opts) {
  // Either source can turn global mode on, and neither can turn off what the other asked for.
  bool global = cfg.Global || opts.Global;
  splitBrain out;
  std::vector<std::string> domains, cidrs;
  if (!global) {
    std::string seededDomain, seededCIDR;
    auto seeded =
        provision::EnsureLists(dataDir(cfg), embedded::ChinaDomainList(), embedded::ChinaCIDR4List());
    // On failure the seeded paths stay empty, and readListLines then returns no lines for them
    // without a second log entry.
    if (!seeded.ok()) {
      base::Logf(
          "could not prepare the china list (falling back to an empty one until a refresh fills it in): %v",
          seeded.error());
    } else {
      seededDomain = seeded->first;
      seededCIDR = seeded->second;
    }
    // The option wins over the configuration. Each list is settled by itself, so a custom domain
    // list can go with the seeded address list.
    std::string domainPath = !opts.ChinaDomainPath.empty() ? opts.ChinaDomainPath : cfg.Lists.ChinaDomain;
    std::string cidrPath = !opts.ChinaCIDRPath.empty() ? opts.ChinaCIDRPath : cfg.Lists.ChinaCIDR;
    // Has to be worked out before the seeded paths fill the gaps below, or seeded lists would
    // count as the user's.
    out.userList = !domainPath.empty() || !cidrPath.empty();
    if (domainPath.empty()) domainPath = seededDomain;
    if (cidrPath.empty()) cidrPath = seededCIDR;
    domains = readListLines(domainPath);
    cidrs = readListLines(cidrPath);
  }
  // The shared rules come from outside cfg, which is const, so they are added to a copy.
  config::Config copy = cfg;
  copy.SharedRules = fleetfile::LoadSharedRules(opts.ConfigPath);
  auto built = routerbuild::Build(copy, domains, cidrs);
  if (!built.ok())
    return TaggedStartFailure(base::Errorf("building the routing brain: %w", built.error()),
                              ErrConfigUnusable);
  (*built)->GlobalProxy = global;
  out.router = std::move(built).value();
  out.domainLines = domains.size();
  out.cidrLines = cidrs.size();
  return out;
}

base::Result<std::shared_ptr<const route::Router>> RebuildRouterFromFiles(const config::Config& cfg,
                                                                          const std::string& domainPath,
                                                                          const std::string& cidrPath,
                                                                          bool global) {
  auto read = [](const std::string& p) {
    auto data = base::ReadFileAtMost(p, listrefresh::kMaxListBytes);
    // An unreadable file gives an empty list here, without a log line, so a rebuild still goes
    // through when one list is missing.
    return data.ok() ? splitLines(*data) : std::vector<std::string>{};
  };
  auto built = routerbuild::Build(cfg, read(domainPath), read(cidrPath));
  if (!built.ok()) return built.error();
  (*built)->GlobalProxy = global;
  return std::shared_ptr<const route::Router>(std::move(built).value());
}

RouterRebuilder::RouterRebuilder(config::Config started, bool global, Options opts, Store store)
    : started_(std::move(started)), global_(global), opts_(std::move(opts)), store_(std::move(store)) {}

base::Error RouterRebuilder::RebuildAndStore() {
  std::lock_guard<std::mutex> l(mu_);
  // Without a configuration path the rebuild uses the starting configuration as it was given,
  // including its SharedRules.
  config::Config cfg = started_;
  if (!opts_.ConfigPath.empty()) {
    auto data = base::ReadFileAtMost(platform::MapWindowsPath(opts_.ConfigPath), yamldoc::kMaxBytes);
    if (!data.ok()) return data.error();
    auto parsed = config::Parse(*data);
    if (!parsed.ok()) return parsed.error();
    cfg = std::move(parsed).value();
    // Set after the parsed configuration has replaced cfg, since that assignment would overwrite
    // them.
    cfg.SharedRules = fleetfile::LoadSharedRules(opts_.ConfigPath);
  }
  // Taken from started_ and not from the fresh parse, so editing the data directory's path does
  // not move the lists during a run. The global mode is likewise the one fixed at construction.
  std::string dir = dataDir(started_);
  auto r = RebuildRouterFromFiles(cfg, dir + "/china_domain.txt", dir + "/china_cidr4.txt", global_);
  if (!r.ok()) return r.error();
  // Runs with mu_ held, so the callback must not call RebuildAndStore again: std::mutex is not
  // recursive.
  if (store_) store_(*r);
  return {};
}

}  // namespace qv::supervisor
