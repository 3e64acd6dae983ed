#pragma once
// The machine's IP interfaces and route tables, as the IP Helper of Windows shows them.
// One machine is shared by every process: its state lives in a file under the platform
// root, read under a shared lock and replaced atomically under an exclusive one. Tests
// seed it from a small description of a machine (ParseMachine / Seed).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::platform::iphlp {

using Luid = uint64_t;

enum class Family { kIPv4, kIPv6 };

// Interface types (IANA ifType).
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;
inline constexpr uint32_t kIfTypeIeee80211 = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;

enum class OperStatus { kUp = 1, kDown = 2 };

struct Interface {
  Luid luid = 0;
  uint32_t index = 0;
  std::string alias;        // the friendly name ("Ethernet", "Wi-Fi")
  std::string description;  // the adapter's description
  uint32_t type = kIfTypeEthernet;
  OperStatus status = OperStatus::kUp;
  std::vector<std::string> addresses;  // unicast addresses in prefix form, "192.168.1.10/24"
  uint32_t metric_v4 = 0;
  uint32_t metric_v6 = 0;
  // Whether the interface has an IP interface of that family: GetIpInterfaceMetric answers
  // ERROR_NOT_FOUND for a family it lacks, as the system does for an unbound protocol.
  bool ipv4 = true;
  bool ipv6 = true;
  std::vector<std::string> dns_servers;
  std::string dns_suffix;  // the connection-specific DNS suffix ("corp.example.com")
  // The interface table's flags and byte counters (MIB_IF_ROW2). A description without the
  // flags (an older state file) counts an Ethernet, Wi-Fi or mobile adapter as hardware.
  bool hardware = true;
  bool filter = false;
  uint64_t in_octets = 0;
  uint64_t out_octets = 0;
};

// One row of the interface table (GetIfTable2Ex at the normal level).
struct IfRow {
  Luid luid = 0;
  uint32_t type = 0;
  OperStatus status = OperStatus::kUp;
  bool hardware = false;
  bool filter = false;
  std::string description;
  uint64_t in_octets = 0;
  uint64_t out_octets = 0;
};

struct Route {
  std::string prefix;    // "0.0.0.0/0"
  std::string next_hop;  // "0.0.0.0" or "::" (or empty) for an on-link route
  Luid luid = 0;
  uint32_t index = 0;  // the interface's index (filled in by the table)
  uint32_t metric = 0;
};

struct Machine {
  std::vector<Interface> interfaces;
  std::vector<Route> routes;
};

// The Windows LUID form: interface type in bits 48..63, a per-type index in 24..47.
constexpr Luid MakeLuid(uint32_t type, uint32_t net_luid_index) {
  return (static_cast<Luid>(type & 0xffff) << 48) | (static_cast<Luid>(net_luid_index & 0xffffff) << 24);
}

// A machine description in JSON:
//   {"interfaces":[{"alias":"Ethernet","index":7,"type":6,"status":"up","metric_v4":25,
//                   "addresses":["192.168.1.10/24"],"dns":["192.168.1.1"], "dns_suffix":"corp.example",
//                   "description":"...",
//                   "ipv6":false}],
//    "routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.1.1","interface":"Ethernet","metric":0}]}
// A missing "luid" is made from type and index; a route names its interface by alias or "luid".
base::Result<Machine> ParseMachine(std::string_view json);
base::Result<Machine> LoadMachineFile(const std::string& path);
// The state file's text, every field kept, and its reading (empty text is an empty machine).
// A name that is not UTF-8 cannot be written: EncodeState refuses it.
base::Result<std::string> EncodeState(const Machine& m);
base::Result<Machine> DecodeState(std::string_view text);
// Replaces the whole machine.
base::Error Seed(const Machine& m);
base::Result<Machine> Snapshot();

// Every interface (GetAdaptersAddresses).
base::Result<std::vector<Interface>> GetAdaptersAddresses();
// The interface table with byte counters. In enforcing mode an interface whose alias names a
// device of this namespace reports that device's own counters.
base::Result<std::vector<IfRow>> GetIfTable2Ex();
// Sets the counters a test machine reports for an interface.
base::Error SetInterfaceCounters(Luid luid, uint64_t in_octets, uint64_t out_octets);
// One interface by LUID (GetIfEntry2) or by index; ERROR_FILE_NOT_FOUND when there is none.
base::Result<Interface> GetIfEntry2(Luid luid);
base::Result<Interface> GetIfEntryByIndex(uint32_t index);
// The interface metric of a family (GetIpInterfaceEntry); ERROR_NOT_FOUND for an unknown LUID
// or an interface without that family.
base::Result<uint32_t> GetIpInterfaceMetric(Luid luid, Family family);
// The route table of one family, in table order (GetIpForwardTable2).
base::Result<std::vector<Route>> GetIpForwardTable2(Family family);
// The index of the interface the best route towards dest leaves by (GetBestInterfaceEx), and
// that route (GetBestRoute2): longest prefix, then lowest route plus interface metric, then
// table order, over interfaces that are up. No matching route: ERROR_NETWORK_UNREACHABLE;
// matching routes only through interfaces that are down: ERROR_HOST_UNREACHABLE.
base::Result<uint32_t> GetBestInterfaceEx(const base::IPAddr& dest);
base::Result<Route> GetBestRoute2(const base::IPAddr& dest);

// Adds a route (CreateIpForwardEntry2): ERROR_OBJECT_ALREADY_EXISTS for one with the same
// prefix, next hop and interface; ERROR_NOT_FOUND for an unknown interface;
// ERROR_INVALID_PARAMETER for a malformed prefix or next hop, or a next hop of the other family.
base::Error CreateIpForwardEntry2(const Route& r);
// Deletes the route with that prefix, next hop and interface; ERROR_NOT_FOUND when absent.
base::Error DeleteIpForwardEntry2(const Route& r);

// Adapters come and go (a TUN adapter): adding a LUID or index already present gives
// ERROR_OBJECT_ALREADY_EXISTS; removing one drops its routes too.
base::Error AddInterface(const Interface& ifc);
base::Error RemoveInterface(Luid luid);
base::Error SetInterfaceMetric(Luid luid, Family family, uint32_t metric);
base::Error SetInterfaceDnsServers(Luid luid, const std::vector<std::string>& servers);
base::Error SetInterfaceAddresses(Luid luid, const std::vector<std::string>& addresses);
base::Error SetInterfaceStatus(Luid luid, OperStatus status);

namespace internal {
// How long a call waits for the machine's lock before it fails (10 s unless a test shortens it).
void SetLockWaitForTest(std::chrono::milliseconds wait);
}  // namespace internal

}  // namespace qv::platform::iphlp
