#include "outbound/fakeip/fakeip.h"

#include <string_view>

#include "base/format.h"

namespace qv::fakeip {

size_t IPHash::operator()(const base::IPAddr& a) const {
  auto b = a.As16();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Pool::Pool(base::IPPrefix prefix) : prefix_(std::move(prefix)), next_(prefix_.Addr().Next()) {}

base::IPAddr Pool::Alloc(std::string_view name) {
  std::lock_guard lk(mu_);
  if (auto it = d2ip_.find(name); it != d2ip_.end()) return it->second;
  base::IPAddr ip = next_;
  base::IPAddr following = ip.Next();
  next_ = prefix_.Contains(following) ? following : prefix_.Addr().Next();
  if (auto old = ip2d_.find(ip); old != ip2d_.end()) {
    d2ip_.erase(old->second);
    old->second = name;
  } else {
    ip2d_.emplace(ip, std::string(name));
  }
  d2ip_.emplace(std::string(name), ip);
  return ip;
}

std::optional<std::string> Pool::Domain(const base::IPAddr& addr) const {
  std::lock_guard lk(mu_);
  auto it = ip2d_.find(addr);
  if (it == ip2d_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::shared_ptr<Pool>> New(std::string_view cidr) {
  auto prefix = base::IPPrefix::Parse(cidr);
  if (!prefix) return base::Errorf("fakeip cidr: %w", base::Errorf("invalid prefix %q", cidr));
  // The prefix's own address is never handed out; a prefix with nothing after it
  // (a single address, or one ending at the family's last address) has nothing to give.
  base::IPAddr first = prefix->Addr().Next();
  if (!first.IsValid() || !prefix->Contains(first))
    return base::Errorf("fakeip cidr: %w",
                        base::Errorf("prefix %s holds no address to hand out", prefix->String()));
  return std::make_shared<Pool>(*prefix);
}

}  // namespace qv::fakeip
