/*
 * Collects what a rule review needs: the running Core's accumulated counts per rule, the direct
 * and proxy rules of the configuration, and the china domain list to compare them with. Assemble
 * drives the rest and has no error result. A part that cannot be obtained leaves a reason text in
 * its place, and the other parts are still filled in.
 */
#include "diag/rulereviewsrc/rulereviewsrc.h"

#include <memory>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "model/route/route.h"
#include "platform/paths/paths.h"

namespace qv::rulereviewsrc {

// One pattern per line, trimmed. Blank lines and lines starting with # are dropped, but a #
// further along stays part of the pattern.
std::vector<std::string> ChinaDomainPatterns(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    auto t = base::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    out.emplace_back(t);
  }
  return out;
}

std::string CoreChinaListPath(const config::Config& cfg) {
  std::string dir = cfg.DataDir.empty() ? std::string(config::kDefaultDataDir) : cfg.DataDir;
  // The separator follows the configured path and not the machine running this code. "/var/qv"
  // gets a slash, while "C:\qv" and a bare "data" get a backslash.
  bool windows = dir.find('\\') != std::string::npos || dir.find('/') == std::string::npos;
  char sep = windows ? '\\' : '/';
  if (!dir.empty() && dir.back() != sep) dir += sep;
  return dir + "china_domain.txt";
}

// Each early return sets only Skip and leaves the counters untouched, so a caller can tell a
// missing history from an empty one.
History CoreRuleHistory(const StatusSource& source) {
  History h;
  auto rep = source();
  if (!rep.ok()) {
    h.Skip = base::Sprintf("Core 没在跑或控制面读不到(%v),没有累计历史", rep.error());
    return h;
  }
  if (!rep->RuleHistory) {
    h.Skip = "这一版 Core 没有发布累计历史";
    return h;
  }
  const auto& rh = *rep->RuleHistory;
  if (!rh.SkipReason.empty()) {
    h.Skip = rh.SkipReason;
    return h;
  }
  std::map<rulereview::RuleKey, rulereview::RuleCounts> m;
  for (const auto& o : rh.Rules) {
    // Entries with the same source and rule are added together: 3 and 4 attempts become 7.
    auto& c = m[rulereview::RuleKey{o.Source, o.Rule}];
    c.Attempts += o.Attempts;
    c.Failures += o.Failures;
  }
  h.Rules = std::move(m);
  h.Uptime = std::chrono::seconds(rh.UptimeSeconds);
  h.Decisions = rh.Decisions;
  h.VersionsSpanned = static_cast<int>(rh.Versions.size());
  h.Overflowed = rh.Overflowed;
  return h;
}

rulereview::Input Assemble(const config::Config& cfg, std::string_view snapshot, const StatusSource& source) {
  rulereview::Input in;
  in.GlobalMode = cfg.Global;
  // An empty source means the caller chose not to read the history, which gets a reason of its
  // own.
  if (source) {
    History h = CoreRuleHistory(source);
    in.History = std::move(h.Rules);
    in.Uptime = h.Uptime;
    in.Decisions = h.Decisions;
    in.VersionsSpanned = h.VersionsSpanned;
    in.Overflowed = h.Overflowed;
    in.DeadSkipReason = std::move(h.Skip);
  } else {
    in.DeadSkipReason = "这条路径没有读 Core 的累计历史";
  }
  for (const auto& r : cfg.Rules) {
    in.DirectRules.insert(in.DirectRules.end(), r.Direct.begin(), r.Direct.end());
    in.ProxyRules.insert(in.ProxyRules.end(), r.Proxy.begin(), r.Proxy.end());
  }

  // The list named in the configuration wins over Core's. If it cannot be read the comparison is
  // skipped even when a snapshot was passed, because the snapshot stands in for Core's list only.
  bool own = !cfg.Lists.ChinaDomain.empty();
  std::string path = own ? cfg.Lists.ChinaDomain : CoreChinaListPath(cfg);
  // The path is mapped just for reading; the messages below show it as configured.
  auto data = base::ReadFile(platform::MapWindowsPath(path));
  auto domainSet = [](const std::vector<std::string>& patterns) {
    return std::make_shared<const route::DomainSet>(route::NewDomainSet(patterns));
  };
  if (data.ok()) {
    in.BuiltinList = domainSet(ChinaDomainPatterns(*data));
    in.BuiltinListSource = own ? base::Sprintf("你在 lists.china_domain 指的列表(%s)", path)
                               : base::Sprintf("Core 当前实际使用的 china 列表(%s)", path);
  } else if (own) {
    in.BuiltinSkipReason = base::Sprintf(
        "你在 lists.china_domain 指了自己的列表(%s),读不到(%v),这一类没有比对", path, data.error());
  } else if (!snapshot.empty()) {
    in.BuiltinList = domainSet(ChinaDomainPatterns(snapshot));
    in.BuiltinListFallback = true;
    in.BuiltinListSource = base::Sprintf(
        "内嵌快照(读不到 Core 实际使用的列表 %s:%v,已回落,可能与 Core 此刻用的不一致)", path, data.error());
  } else {
    in.BuiltinSkipReason = base::Sprintf(
        "Core 实际使用的列表(%s)读不到(%v),也没有内嵌快照可回落,这一类没有比对", path, data.error());
  }
  return in;
}

}  // namespace qv::rulereviewsrc
