/*
 * Holds a fixed table of named domain groups and sorts a list of rules into those groups. Table
 * builds the list once on first use, All hands out a copy, and Classify turns it into a lookup
 * from normalized domain to preset name.
 */
#include "model/preset/preset.h"

#include <algorithm>

#include "base/strings.h"

namespace qv::preset {
namespace {

std::string normalize(std::string_view text) {
  return base::ToLower(base::TrimSpace(text));
}

// Kept in Name order. No domain may appear in two presets: Classify files each text under one.
std::vector<Preset> Build() {
  std::vector<Preset> all = {
      {"apple",
       "Apple 系统服务、Game Center、Arcade、iCloud 同步可用性",
       "Apple",
       {"*.apple.com", "*.icloud.com", "*.mzstatic.com", "*.apple-cloudkit.com", "*.cdn-apple.com",
        "*.aaplimg.com"},
       {}},
      {"china-cdn",
       "国内 App/视频/电商 CDN 可用性;只含品牌自控域",
       "China CDN",
       {"*.alicdn.com", "*.tbcdn.cn", "*.360buyimg.com", "*.hdslb.com", "*.bilivideo.com", "*.douyinpic.com",
        "*.douyinvod.com", "*.pstatp.com", "*.ykimg.com"},
       {}},
      {"douban",
       "豆瓣(网页与 App)的页面与图片",
       "Douban",
       {"*.douban.com", "*.doubanio.com", "*.douban.fm"},
       {}},
      {"gaming",
       "只含**纯字节**:游戏文件、客户端更新、云存档/创意工坊。商店与社区页面**刻意不在其中** —— "
       "它们的 HTML 走隧道,图片若走直连,同一个页面就会一半美国一半本地,区域判定与图片加载各自为政"
       "(2026-08-13 真机上「商店图片全裂」正是这个机制)。",
       "Steam",
       {"*.steamcontent.com", "*.steamusercontent.com", "steampipe.akamaized.net",
        "client-update.akamai.steamstatic.com"},
       {"*.steamstatic.com", "media.steampowered.com"}},
      {"tencent",
       "微信、腾讯会议、QQ 的登录/消息/媒体可用性;不含任何人都能注册的腾讯云对象存储域",
       "Tencent",
       {"*.qq.com", "*.wechat.com", "*.servicewechat.com", "*.weixinbridge.com", "*.qpic.cn", "*.qlogo.cn",
        "*.gtimg.cn", "*.meeting.tencent.com", "*.tencentmeeting.com"},
       {}},
  };
  // Keeps Name order even if a new row is put in the wrong place.
  std::sort(all.begin(), all.end(), [](const Preset& a, const Preset& b) { return a.Name < b.Name; });
  return all;
}

const std::vector<Preset>& Table() {
  static const std::vector<Preset> table = Build();
  return table;
}

}  // namespace

std::vector<std::string> Preset::AllDomains() const {
  // Retired follows Direct, so Classify still files a retired domain under its preset.
  std::vector<std::string> out = Direct;
  out.insert(out.end(), Retired.begin(), Retired.end());
  return out;
}

std::vector<Preset> All() {
  return Table();
}

Classified Classify(const std::vector<std::string>& rules) {
  std::map<std::string, std::string> owner;  // normal form -> preset name
  // If a domain were in two presets, the later name would overwrite the earlier one here.
  for (const auto& p : All())
    for (const auto& d : p.AllDomains()) owner[normalize(d)] = p.Name;
  Classified out;
  for (const auto& r : rules) {
    auto it = owner.find(normalize(r));
    if (it != owner.end())
      out.Groups[it->second].push_back(r);
    else
      out.Custom.push_back(r);
  }
  return out;
}

}  // namespace qv::preset
