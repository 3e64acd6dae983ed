/*
 * Keeps the interfaces and routes of one machine in a JSON file that several processes share, and
 * answers lookups from it. A query reads the whole file through Read and works on its own copy. A
 * change goes through Mutate, which holds the exclusive lock from reading to writing, so that no
 * change made by another process in between is lost. State files, descriptions and seeds are all
 * checked by FromJson: LUIDs and indexes are unique, prefixes parse, and each route belongs to an
 * interface that is present. A change that breaks one of these rules would make the next read
 * fail, so the setters test their arguments first.
 */
#include "platform/iphlp/iphlp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/enforce/enforce.h"
#include "platform/iphlp/mirror.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::iphlp {

namespace {

using base::Error;
using base::Result;
using nlohmann::json;

std::string StatePath() {
  return FacilityDir("iphlp") + "/machine.json";
}

// flock on a lock file beside the state: shared for readers, exclusive for writers. A
// holder only reads or replaces one small file, so a lock still held after the wait
// belongs to a process that is stuck; the caller gets an error instead of waiting on it.
std::atomic<int64_t> lock_wait_ms{10000};

class FileLock {
 public:
  // A constructor cannot return an error, so the caller must test error() before it touches the
  // state; after a failure the lock is not held.
  explicit FileLock(bool exclusive) {
    // The lock has a file of its own because machine.json is replaced on every write: a lock on
    // the replaced file would not keep out a process that opens the new one.
    std::string p = FacilityDir("iphlp") + "/lock";
    fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      err_ = ErrnoError(errno, "open", p);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms.load());
    auto pause = std::chrono::microseconds(50);
    // A blocking flock has no time limit, so the lock is tried without blocking until the
    // deadline. The deadline is tested after a failed try, so even a wait of zero tries once.
    while (flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno != EINTR && errno != EWOULDBLOCK) {
        err_ = ErrnoError(errno, "flock", p);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        err_ = ErrnoError(ETIMEDOUT, "flock", p);
        return;
      }
      std::this_thread::sleep_for(pause);
      // The pauses grow from 50 to 100, 200 and so on up to 3200 microseconds, then stay at 5000:
      // a short hold is noticed quickly and a long one costs little processor time.
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  const Error& error() const { return err_; }

 private:
  int fd_ = -1;
  Error err_;
};

bool OnLink(const std::string& hop) {
  return hop.empty() || hop == "0.0.0.0" || hop == "::";
}

// Brings a next hop to one spelling so that hops can be compared as text. Text that does not parse
// comes back unchanged, which lets FromJson quote it in its error.
std::string NormHop(const std::string& hop) {
  if (hop.empty()) return {};
  auto a = base::IPAddr::Parse(hop);
  return a ? a->String() : hop;
}

// The keys must match those FromJson reads, since a missing key there quietly takes its default. A
// route's index is not written; FromJson takes it from the interface again.
json ToJson(const Machine& m) {
  json ifs = json::array();
  for (const auto& i : m.interfaces) {
    ifs.push_back({{"luid", i.luid},
                   {"index", i.index},
                   {"alias", i.alias},
                   {"description", i.description},
                   {"type", i.type},
                   {"status", i.status == OperStatus::kUp ? "up" : "down"},
                   {"addresses", i.addresses},
                   {"metric_v4", i.metric_v4},
                   {"metric_v6", i.metric_v6},
                   {"ipv4", i.ipv4},
                   {"ipv6", i.ipv6},
                   {"dns", i.dns_servers},
                   {"dns_suffix", i.dns_suffix},
                   {"hardware", i.hardware},
                   {"filter", i.filter},
                   {"in_octets", i.in_octets},
                   {"out_octets", i.out_octets}});
  }
  json rs = json::array();
  for (const auto& r : m.routes)
    rs.push_back({{"prefix", r.prefix}, {"next_hop", r.next_hop}, {"luid", r.luid}, {"metric", r.metric}});
  return json{{"interfaces", ifs}, {"routes", rs}};
}

Result<Machine> FromJson(const json& j) {
  // The JSON library would convert 1.5 to the integer 1 without an error, so fractions are refused
  // before any field is read.
  if (base::HasFractionalNumber(j)) return base::New("machine state: a number that is not a whole number");
  try {
    Machine m;
    for (const auto& ji : j.value("interfaces", json::array())) {
      Interface i;
      i.index = ji.value("index", 0u);
      i.type = ji.value("type", kIfTypeEthernet);
      // Without a LUID, type 6 and index 7 give 0x0006000007000000.
      i.luid = ji.contains("luid") ? ji["luid"].get<Luid>() : MakeLuid(i.type, i.index);
      i.alias = ji.value("alias", "");
      i.description = ji.value("description", "");
      std::string st = ji.value("status", "up");
      if (st != "up" && st != "down")
        return base::Errorf("interface %q: status %q is neither up nor down", i.alias, st);
      i.status = st == "up" ? OperStatus::kUp : OperStatus::kDown;
      i.addresses = ji.value("addresses", std::vector<std::string>{});
      for (const auto& a : i.addresses)
        if (!base::IPPrefix::Parse(a))
          return base::Errorf("interface %q: address %q is not in prefix form", i.alias, a);
      i.metric_v4 = ji.value("metric_v4", 0u);
      // A description that gives only metric_v4, say 25, gets 25 for IPv6 as well.
      i.metric_v6 = ji.value("metric_v6", i.metric_v4);
      i.ipv4 = ji.value("ipv4", true);
      i.ipv6 = ji.value("ipv6", true);
      i.dns_servers = ji.value("dns", std::vector<std::string>{});
      i.dns_suffix = ji.value("dns_suffix", "");
      bool physicalType = i.type == kIfTypeEthernet || i.type == kIfTypeIeee80211 || i.type == 243 || i.type == 244;
      // The type only supplies the default; a "hardware" value in the text overrides it.
      i.hardware = ji.value("hardware", physicalType);
      i.filter = ji.value("filter", false);
      i.in_octets = ji.value("in_octets", uint64_t{0});
      i.out_octets = ji.value("out_octets", uint64_t{0});
      // Each interface is compared with those already accepted, which covers every pair. FindLuid
      // relies on this when it returns the first match.
      for (const auto& o : m.interfaces)
        if (o.luid == i.luid || o.index == i.index)
          return base::Errorf("interface %q: LUID or index repeated", i.alias);
      m.interfaces.push_back(std::move(i));
    }
    for (const auto& jr : j.value("routes", json::array())) {
      Route r;
      r.prefix = jr.value("prefix", "");
      auto p = base::IPPrefix::Parse(r.prefix);
      if (!p) return base::Errorf("route prefix %q is not a prefix", r.prefix);
      r.next_hop = NormHop(jr.value("next_hop", ""));
      if (!r.next_hop.empty() && !base::IPAddr::Parse(r.next_hop))
        return base::Errorf("route %s: next hop %q is not an address", r.prefix, r.next_hop);
      r.metric = jr.value("metric", 0u);
      // Routes are read after all interfaces, so a route can refer to any of them and this pointer
      // stays valid, as the vector no longer grows.
      const Interface* ifc = nullptr;
      for (const auto& i : m.interfaces)
        if ((jr.contains("luid") && i.luid == jr["luid"].get<Luid>()) ||
            (jr.contains("interface") && i.alias == jr["interface"].get<std::string>()))
          ifc = &i;
      if (!ifc) return base::Errorf("route %s: no such interface", r.prefix);
      r.luid = ifc->luid;
      r.index = ifc->index;
      m.routes.push_back(std::move(r));
    }
    return m;
  } catch (const std::exception& e) {
    return base::Errorf("machine description: %s", e.what());
  }
}

// Reads the state; the caller holds the lock. No state yet is an empty machine; a state that
// cannot be read is an error, since a change made on an empty machine would replace it.
Result<Machine> ReadLocked() {
  auto text = base::ReadFile(StatePath());
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return Machine{};
    return text.error();
  }
  auto m = DecodeState(*text);
  if (!m.ok()) return base::Errorf("reading %s: %w", StatePath(), m.error());
  return m;
}

// The text is made before the file is touched, so a machine that cannot be encoded leaves the old
// state in place.
Error WriteLocked(const Machine& m) {
  auto text = EncodeState(m);
  if (!text.ok()) return text.error();
  return base::WriteFileAtomic(StatePath(), *text, 0644);
}

// The lock is released on return. The result is a copy, and two calls in a row may see different
// machines.
Result<Machine> Read() {
  FileLock lock(false);
  if (lock.error()) return lock.error();
  return ReadLocked();
}

// Reads, changes and writes the machine as one step under the exclusive lock. In the
// enforcing mode the kernel takes the change first; a change it refuses is not made.
// A seed describes the machine as it stands, so it is not mirrored.
Error Mutate(const std::function<Error(Machine&)>& change, bool mirror = true) {
  FileLock lock(true);
  if (lock.error()) return lock.error();
  auto m = ReadLocked();
  if (!m.ok()) return m.error();
  // The unchanged copy is what the mirror compares with, and what the kernel is put back to if the
  // write fails.
  const Machine before = *m;
  // The callback edits a copy in memory, so it may fail halfway: nothing has reached the kernel or
  // the file yet.
  if (Error e = change(*m)) return e;
  mirror = mirror && enforce::Enabled();
  if (mirror) {
    if (Error e = internal::MirrorChange(before, *m)) return e;
  }
  Error e = WriteLocked(*m);
  // The kernel already has the change but the file does not, so the mirror is run with its
  // arguments swapped to undo it. Its own result is dropped because the caller needs the write
  // error.
  if (e && mirror) (void)internal::MirrorChange(*m, before);
  return e;
}

// The pointer leads into m and is valid only until the interface list changes.
Interface* FindLuid(Machine& m, Luid luid) {
  for (auto& i : m.interfaces)
    if (i.luid == luid) return &i;
  return nullptr;
}

bool FamilyOf(const base::IPPrefix& p, Family f) {
  return f == Family::kIPv4 ? p.Addr().Is4() : p.Addr().Is6();
}

bool SameRoute(const Route& a, const Route& b) {
  auto pa = base::IPPrefix::Parse(a.prefix), pb = base::IPPrefix::Parse(b.prefix);
  bool same_prefix = pa && pb ? pa->Masked() == pb->Masked() : a.prefix == b.prefix;
  bool same_hop =
      OnLink(a.next_hop) && OnLink(b.next_hop) ? true : NormHop(a.next_hop) == NormHop(b.next_hop);
  return same_prefix && same_hop && a.luid == b.luid;
}

Result<Route> Best(const base::IPAddr& dest) {
  auto m = Read();
  if (!m.ok()) return m.error();
  bool v4 = dest.Is4();
  // Prefixes are matched without the zone: fe80::1%eth0 is looked up as fe80::1.
  base::IPAddr d = dest.WithZone("");
  const Route* best = nullptr;
  // Starting below zero lets a default route, with 0 bits, win when nothing else matches.
  int best_bits = -1;
  uint64_t best_cost = 0;
  bool matched_down = false;
  for (const auto& r : m->routes) {
    auto p = base::IPPrefix::Parse(r.prefix);
    if (!p || (v4 ? !p->Addr().Is4() : !p->Addr().Is6()) || !p->Masked().Contains(d)) continue;
    const Interface* ifc = FindLuid(*m, r.luid);
    if (!ifc) continue;
    // A route through a down interface cannot win, but it is remembered, because it decides which
    // error is returned if no other route matches.
    if (ifc->status != OperStatus::kUp) {
      matched_down = true;
      continue;
    }
    // The sum is made in 64 bits: in 32 bits a metric of 4294967295 plus 25 would wrap to 24 and
    // win.
    uint64_t cost = static_cast<uint64_t>(r.metric) + (v4 ? ifc->metric_v4 : ifc->metric_v6);
    // A /24 at cost 500 beats a /0 at cost 5. Between two /0 routes, 10 + 10 beats 0 + 25. The
    // strict comparison keeps the earlier route on a tie.
    if (p->Bits() > best_bits || (p->Bits() == best_bits && cost < best_cost)) {
      best = &r;
      best_bits = p->Bits();
      best_cost = cost;
    }
  }
  if (!best) return WinError(matched_down ? kErrorHostUnreachable : kErrorNetworkUnreachable);
  return *best;
}

}  // namespace

Result<std::string> EncodeState(const Machine& m) {
  try {
    return ToJson(m).dump(1);
  } catch (const std::exception& e) {
    return base::Errorf("machine state: %s", e.what());  // a name that is not UTF-8
  }
}

Result<Machine> DecodeState(std::string_view text) {
  // An empty state file means a machine without interfaces, whereas ParseMachine refuses empty
  // text.
  if (text.empty()) return Machine{};
  auto j = base::ParsePlainJson(text);
  if (!j.ok()) return base::New("the machine state is not JSON");
  return FromJson(*j);
}

Result<Machine> ParseMachine(std::string_view text) {
  auto j = base::ParsePlainJson(text);
  if (!j.ok() || !j->is_object()) return base::New("machine description: not a JSON object");
  return FromJson(*j);
}

Result<Machine> LoadMachineFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError(ENOENT, "open", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = ParseMachine(ss.str());
  if (!m.ok()) return base::Errorf("%s: %w", path, m.error());
  return m;
}

// The round trip through JSON also fills in each route's index from its interface, so the caller
// needs to set only the LUID. It runs before the lock is taken. Mutate still reads the old state
// first, so an unreadable one makes seeding fail.
Error Seed(const Machine& m) {
  auto copy = FromJson(ToJson(m));  // the same checks as a description read from a file
  if (!copy.ok()) return copy.error();
  return Mutate(
      [&](Machine& cur) {
        cur = *copy;
        return Error{};
      },
      false);
}

Result<Machine> Snapshot() {
  return Read();
}

Result<std::vector<Interface>> GetAdaptersAddresses() {
  auto m = Read();
  if (!m.ok()) return m.error();
  return m->interfaces;
}

Result<std::vector<IfRow>> GetIfTable2Ex() {
  auto m = Read();
  if (!m.ok()) return m.error();
  std::vector<IfRow> rows;
  for (const auto& i : m->interfaces) {
    IfRow r{i.luid, i.type, i.status, i.hardware, i.filter, i.description, i.in_octets, i.out_octets};
    // The alias becomes part of a path, so an empty one or one with a slash is not looked up.
    if (enforce::Enabled() && !i.alias.empty() && i.alias.find('/') == std::string::npos) {
      std::string stats = "/sys/class/net/" + i.alias + "/statistics/";
      auto rx = base::ReadFile(stats + "rx_bytes");
      auto tx = base::ReadFile(stats + "tx_bytes");
      // Both counters must be readable, otherwise both stored values stay; a row does not mix the
      // two sources.
      if (rx.ok() && tx.ok()) {
        r.in_octets = std::strtoull(rx->c_str(), nullptr, 10);
        r.out_octets = std::strtoull(tx->c_str(), nullptr, 10);
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<Interface> GetIfEntry2(Luid luid) {
  auto m = Read();
  if (!m.ok()) return m.error();
  if (auto* i = FindLuid(*m, luid)) return *i;
  return WinError(kErrorFileNotFound);
}

Result<Interface> GetIfEntryByIndex(uint32_t index) {
  auto m = Read();
  if (!m.ok()) return m.error();
  for (const auto& i : m->interfaces)
    if (i.index == index) return i;
  return WinError(kErrorFileNotFound);
}

Result<uint32_t> GetIpInterfaceMetric(Luid luid, Family family) {
  auto m = Read();
  if (!m.ok()) return m.error();
  const Interface* i = FindLuid(*m, luid);
  // An unknown LUID and a family the interface lacks give the same error.
  if (!i || !(family == Family::kIPv4 ? i->ipv4 : i->ipv6)) return WinError(kErrorNotFound);
  return family == Family::kIPv4 ? i->metric_v4 : i->metric_v6;
}

Result<std::vector<Route>> GetIpForwardTable2(Family family) {
  auto m = Read();
  if (!m.ok()) return m.error();
  std::vector<Route> out;
  for (const auto& r : m->routes) {
    auto p = base::IPPrefix::Parse(r.prefix);
    if (p && FamilyOf(*p, family)) out.push_back(r);
  }
  return out;
}

Result<uint32_t> GetBestInterfaceEx(const base::IPAddr& dest) {
  auto r = Best(dest);
  if (!r.ok()) return r.error();
  return r->index;
}

Result<Route> GetBestRoute2(const base::IPAddr& dest) {
  return Best(dest);
}

Error CreateIpForwardEntry2(const Route& in) {
  auto p = base::IPPrefix::Parse(in.prefix);
  if (!p || (!in.next_hop.empty() && !base::IPAddr::Parse(in.next_hop)))
    return WinError(kErrorInvalidParameter);
  // One route is of one family: an IPv6 destination cannot be reached through an IPv4
  // next hop, nor the other way round.
  if (!in.next_hop.empty() && base::IPAddr::Parse(in.next_hop)->Is4() != p->Addr().Is4())
    return WinError(kErrorInvalidParameter);
  // The prefix and hop were checked before the lock; what depends on the current state is checked
  // inside it, so no other process can add the same route in between.
  return Mutate([&](Machine& m) -> Error {
    Interface* ifc = FindLuid(m, in.luid);
    if (!ifc) return WinError(kErrorNotFound);
    for (const auto& r : m.routes)
      if (SameRoute(r, in)) return WinError(kErrorObjectAlreadyExists);
    Route r = in;
    r.prefix = p->Masked().String();
    r.next_hop = NormHop(in.next_hop);
    // The caller's index is replaced, so that GetBestInterfaceEx can return the route's index as
    // it stands.
    r.index = ifc->index;
    m.routes.push_back(std::move(r));
    return {};
  });
}

Error DeleteIpForwardEntry2(const Route& in) {
  // The metric passed in has no effect on which route is found. Returning straight after the erase
  // matters, as the iterator is no longer valid.
  return Mutate([&](Machine& m) -> Error {
    for (auto it = m.routes.begin(); it != m.routes.end(); ++it) {
      if (SameRoute(*it, in)) {
        m.routes.erase(it);
        return {};
      }
    }
    return WinError(kErrorNotFound);
  });
}

Error AddInterface(const Interface& in) {
  for (const auto& a : in.addresses)
    if (!base::IPPrefix::Parse(a)) return WinError(kErrorInvalidParameter);
  return Mutate([&](Machine& m) -> Error {
    // Either match is enough to refuse: a repeated LUID or index would make FromJson reject the
    // whole state at the next read.
    for (const auto& i : m.interfaces)
      if (i.luid == in.luid || i.index == in.index) return WinError(kErrorObjectAlreadyExists);
    m.interfaces.push_back(in);
    return {};
  });
}

Error RemoveInterface(Luid luid) {
  return Mutate([&](Machine& m) -> Error {
    auto before = m.interfaces.size();
    std::erase_if(m.interfaces, [&](const Interface& i) { return i.luid == luid; });
    if (m.interfaces.size() == before) return WinError(kErrorNotFound);
    // Routes left behind would name a missing interface, and FromJson would then refuse the whole
    // state.
    std::erase_if(m.routes, [&](const Route& r) { return r.luid == luid; });
    return {};
  });
}

namespace {
// The callback cannot report an error, so callers validate their values before they come here.
Error Change(Luid luid, const std::function<void(Interface&)>& f) {
  return Mutate([&](Machine& m) -> Error {
    Interface* i = FindLuid(m, luid);
    if (!i) return WinError(kErrorNotFound);
    f(*i);
    return {};
  });
}
}  // namespace

Error SetInterfaceMetric(Luid luid, Family family, uint32_t metric) {
  return Change(luid, [&](Interface& i) { (family == Family::kIPv4 ? i.metric_v4 : i.metric_v6) = metric; });
}

// The list is replaced as a whole, so an empty one removes all servers. Servers are plain
// addresses, unlike interface addresses, which carry a prefix length.
Error SetInterfaceDnsServers(Luid luid, const std::vector<std::string>& servers) {
  for (const auto& s : servers)
    if (!base::IPAddr::Parse(s)) return WinError(kErrorInvalidParameter);
  return Change(luid, [&](Interface& i) { i.dns_servers = servers; });
}

Error SetInterfaceAddresses(Luid luid, const std::vector<std::string>& addresses) {
  // FromJson applies the same test when the state is next read, so one bad address stored here
  // would block every later call.
  for (const auto& a : addresses)
    if (!base::IPPrefix::Parse(a)) return WinError(kErrorInvalidParameter);
  return Change(luid, [&](Interface& i) { i.addresses = addresses; });
}

// Routes stay in the table when an interface goes down; Best passes over them until it is up
// again.
Error SetInterfaceStatus(Luid luid, OperStatus status) {
  return Change(luid, [&](Interface& i) { i.status = status; });
}

// Both counters change in one write, so a reader does not see a new value beside an old one. In
// enforcing mode GetIfTable2Ex prefers the device's own counters where it can read them.
Error SetInterfaceCounters(Luid luid, uint64_t in_octets, uint64_t out_octets) {
  return Change(luid, [&](Interface& i) {
    i.in_octets = in_octets;
    i.out_octets = out_octets;
  });
}

namespace internal {
// The value is read once, when a lock starts waiting, so a wait already under way keeps its old
// deadline.
void SetLockWaitForTest(std::chrono::milliseconds wait) {
  lock_wait_ms = wait.count();
}
}  // namespace internal

}  // namespace qv::platform::iphlp
