/*
 * Turns the JSON printed by the ip tool and the nameserver lines of /etc/resolv.conf into a
 * machine model, and seeds the IP Helper model with it when that has no interface. Interfaces are
 * read first, because a route finds its interface by device name and copies its LUID and index.
 * Resolvers come last, since they go to the interface that an IPv4 default route leaves by. A
 * failed command or a field of the wrong type ends the description with an error, so a partial
 * machine is not seeded.
 */
#include "platform/filterd/machine.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/format.h"

namespace qv::platform::filterd {

namespace {

using nlohmann::json;

base::Result<json> IpJson(const std::string& args) {
  std::string cmd = "ip -j " + args + " 2>/dev/null", out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return base::Errorf("cannot run %s", cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The exit status is known only once the pipe is closed; a non-zero one discards what was
  // already read.
  if (pclose(f) != 0) return base::Errorf("%s failed", cmd);
  auto parsed = base::ParsePlainJson(out);
  json j = parsed.ok() ? std::move(*parsed) : json(json::value_t::discarded);
  if (j.is_discarded() || !j.is_array()) return base::Errorf("%s: not a JSON list", cmd);
  return j;
}

// Link types without a case here, "ether" among them, count as Ethernet. The result also goes into
// the LUID, so changing a case changes the LUID of such devices.
uint32_t TypeOf(const json& link) {
  std::string t = link.value("link_type", "");
  if (t == "loopback") return iphlp::kIfTypeSoftwareLoopback;
  if (t == "none") return iphlp::kIfTypePropVirtual;  // a TUN device
  return iphlp::kIfTypeEthernet;
}

}  // namespace

base::Result<iphlp::Machine> DescribeKernel() {
  auto links = IpJson("addr show");
  if (!links.ok()) return links.error();
  iphlp::Machine m;
  try {
    for (const auto& l : *links) {
      iphlp::Interface i;
      i.index = l.value("ifindex", 0u);
      i.alias = l.value("ifname", "");
      i.type = TypeOf(l);
      // Type 6 with index 2 gives 0x0006000002000000.
      i.luid = iphlp::MakeLuid(i.type, i.index);
      i.description = i.alias;
      bool up = false;
      for (const auto& f : l.value("flags", json::array())) up = up || f == "UP";
      i.status = up ? iphlp::OperStatus::kUp : iphlp::OperStatus::kDown;
      for (const auto& a : l.value("addr_info", json::array()))
        i.addresses.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
      m.interfaces.push_back(std::move(i));
    }
    for (const char* family : {"-4", "-6"}) {
      auto routes = IpJson(std::string(family) + " route show table main");
      if (!routes.ok()) return routes.error();
      for (const auto& r : *routes) {
        if (r.value("type", "unicast") != "unicast") continue;
        iphlp::Route out;
        std::string dst = r.value("dst", "");
        if (dst == "default") dst = family[1] == '4' ? "0.0.0.0/0" : "::/0";
        if (dst.find('/') == std::string::npos) dst += family[1] == '4' ? "/32" : "/128";
        out.prefix = dst;
        out.next_hop = r.value("gateway", "");
        // The mirror adds one to an IPv6 metric (the kernel reads 0 as 1024).
        uint32_t metric = r.value("metric", 0u);
        // A metric of 257 is stored as 256; zero stays zero, as subtracting would wrap around.
        out.metric = family[1] == '6' && metric > 0 ? metric - 1 : metric;
        for (const auto& i : m.interfaces)
          if (i.alias == r.value("dev", "")) out.luid = i.luid, out.index = i.index;
        // A zero LUID means that no interface matched the route's device. Seed refuses a machine
        // with such a route, so it is left out here.
        if (out.luid) m.routes.push_back(std::move(out));
      }
    }
  } catch (const std::exception& e) {
    return base::Errorf("describing the kernel's network: %s", e.what());
  }
  std::vector<std::string> dns;
  std::ifstream in("/etc/resolv.conf");
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key, addr;
    if (ls >> key >> addr && key == "nameserver") dns.push_back(addr);
  }
  for (const auto& r : m.routes)
    if (r.prefix == "0.0.0.0/0")
      for (auto& i : m.interfaces)
        if (i.luid == r.luid && i.dns_servers.empty()) i.dns_servers = dns;
  return m;
}

base::Error SeedMachineIfEmpty() {
  auto cur = iphlp::Snapshot();
  if (!cur.ok()) return cur.error();
  if (!cur->interfaces.empty()) return {};
  auto m = DescribeKernel();
  if (!m.ok()) return m.error();
  return iphlp::Seed(*m);
}

}  // namespace qv::platform::filterd
