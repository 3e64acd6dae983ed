#include "platform/enforce/enforce.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/atomic_file.h"
#include "base/format.h"
#include "platform/syserr/syserr.h"

#if QV_HAVE_LIBMNL
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#endif

namespace qv::platform::enforce {

namespace {

using base::Error;

// Runs argv with input on its standard input; its output and errors come back in *out.
// Bounded: a program still running after 10 s is killed.
Error Run(const std::vector<std::string>& argv, const std::string& input, std::string* out) {
  int in[2], res[2];
  if (pipe2(in, O_CLOEXEC) != 0) return ErrnoError(errno, "pipe");
  if (pipe2(res, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return ErrnoError(e, "pipe");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(res[1], 1);
    dup2(res[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(res[1]);
  if (pid < 0) {
    int e = errno;
    close(in[1]);
    close(res[0]);
    return ErrnoError(e, "fork");
  }
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[1024];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{res[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(res[0], buf, sizeof buf);
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(res[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return base::Errorf("%s: cannot be run", argv[0]);
  return base::Errorf("%s: %s", argv[0], out->empty() ? "failed" : *out);
}

Error Restore(const char* tool, const std::string& rules) {
  std::string out;
  if (Error e = Run({tool, "--noflush", "--wait"}, rules, &out)) return base::Errorf("filter hook: %w", e);
  return {};
}

// The hook's chains, for one family. The queue action is the xtables one (through the
// nftables compatibility layer), which kernels without nftables' own queue expression
// have too. Neighbour and router discovery sit below the connection layers, as on the
// platform whose filters these are.
std::string HookRules(bool v6) {
  const std::string q = std::to_string(kQueue);
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", kRejectMark);
  auto chain = [&](const std::string& name) {
    std::string r;
    if (v6)
      for (const char* t : {"neighbour-solicitation", "neighbour-advertisement", "router-solicitation",
                            "router-advertisement", "130", "131", "143"})
        r += "-A " + name + " -p ipv6-icmp --icmpv6-type " + t + " -j ACCEPT\n";
    r += "-A " + name + " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n";
    r += "-A " + name + " -j NFQUEUE --queue-num " + q + "\n";
    return r;
  };
  // Declaring a chain in a restore empties it: the chains are replaced whole, in one step.
  std::string r = "*filter\n:" + std::string(kConnectChain) + " - [0:0]\n:" + kAcceptChain + " - [0:0]\n";
  r += std::string("-A ") + kConnectChain + " -m mark --mark " + mark + " -j REJECT --reject-with " +
       (v6 ? "icmp6-adm-prohibited" : "icmp-admin-prohibited") + "\n";
  r += chain(kConnectChain);
  r += chain(kAcceptChain);
  r += "COMMIT\n";
  return r;
}

}  // namespace

bool InNamedNetns() {
  struct stat self;
  // The thread's own namespace: a test thread may have entered one of its own.
  if (stat("/proc/thread-self/ns/net", &self) != 0) return false;
  DIR* d = opendir("/run/netns");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    std::string p = std::string("/run/netns/") + e->d_name;
    if (stat(p.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

bool Enabled() {
  const char* v = std::getenv("QV_PLATFORM_ENFORCE");
  return v && std::strcmp(v, "1") == 0;
}

Error CheckPlace() {
#if !QV_HAVE_LIBMNL
  return base::New("enforcing platform: not in this build (it was built without libmnl)");
#else
  if (!InNamedNetns())
    return base::New(
        "enforcing platform: refusing to change the machine's own network; run it in a network namespace "
        "made with ip netns add");
  return {};
#endif
}

// The namespace (its /proc link) whose hook this process has installed: every change of
// the filter model ensures the hook, and a process that has done it once in a namespace
// need not spend two restores on it again.
std::mutex hook_mu;
std::string hook_ensured_in;

std::string ThreadNetns() {
  char buf[64];
  ssize_t n = readlink("/proc/thread-self/ns/net", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Error EnsureFilterHook() {
  if (Error e = CheckPlace()) return e;
  std::lock_guard lk(hook_mu);
  const std::string ns = ThreadNetns();
  if (!ns.empty() && ns == hook_ensured_in) return {};
  for (bool v6 : {false, true}) {
    const char* tables = v6 ? "ip6tables-nft" : "iptables-nft";
    if (Error e = Restore(v6 ? "ip6tables-nft-restore" : "iptables-nft-restore", HookRules(v6))) return e;
    for (auto [hook, chain] : {std::pair{"OUTPUT", kConnectChain}, std::pair{"INPUT", kAcceptChain}}) {
      std::string out;
      if (!Run({tables, "-w", "-C", hook, "-j", chain}, "", &out)) continue;
      out.clear();
      if (Error e = Run({tables, "-w", "-I", hook, "1", "-j", chain}, "", &out))
        return base::Errorf("filter hook: %w", e);
    }
  }
  hook_ensured_in = ns;
  return {};
}

Error RemoveFilterHook() {
  if (Error e = CheckPlace()) return e;
  std::lock_guard lk(hook_mu);
  hook_ensured_in.clear();
  for (const char* tables : {"iptables-nft", "ip6tables-nft"}) {
    for (auto [hook, chain] : {std::pair{"OUTPUT", kConnectChain}, std::pair{"INPUT", kAcceptChain}}) {
      std::string out;
      while (!Run({tables, "-w", "-D", hook, "-j", chain}, "", &out)) out.clear();
      (void)Run({tables, "-w", "-F", chain}, "", &out);
      (void)Run({tables, "-w", "-X", chain}, "", &out);
    }
  }
  return {};
}

Error WriteResolvers(const std::vector<std::string>& servers) {
  const char* path = std::getenv("QV_PLATFORM_RESOLV_CONF");
  if (!path || !*path) return {};
  std::string text = "# written by the platform layer from the interfaces' DNS servers\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return base::WriteFileAtomic(path, text, 0644);
}

#if QV_HAVE_LIBMNL

namespace {

// One rtnetlink request, answered by its acknowledgement.
Error Talk(nlmsghdr* nlh, const char* what) {
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return ErrnoError(errno, what);
  Error result;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    result = ErrnoError(errno, what);
  } else {
    unsigned portid = mnl_socket_get_portid(nl);
    nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
      result = ErrnoError(errno, what);
    } else {
      char buf[MNL_SOCKET_BUFFER_SIZE];
      timeval tv{5, 0};
      setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
      if (n < 0) {
        result = ErrnoError(errno, what);
      } else if (mnl_cb_run(buf, static_cast<size_t>(n), nlh->nlmsg_seq, portid, nullptr, nullptr) < 0) {
        result = ErrnoError(errno, what);
      }
    }
  }
  mnl_socket_close(nl);
  return result;
}

void PutAddr(nlmsghdr* nlh, uint16_t type, const base::IPAddr& a) {
  auto b = a.Bytes();
  mnl_attr_put(nlh, type, b.size(), b.data());
}

Error RouteRequest(uint16_t type, uint16_t flags, const KernelRoute& r) {
  if (Error e = CheckPlace()) return e;
  auto idx = DeviceIndex(r.Device);
  if (!idx.ok()) return idx.error();
  const base::IPPrefix p = r.Prefix.Masked();
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<unsigned char>(p.Bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = r.Gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  if (r.Gateway) rtm->rtm_flags |= RTNH_F_ONLINK;
  if (type == RTM_DELROUTE) rtm->rtm_scope = RT_SCOPE_NOWHERE;
  PutAddr(nlh, RTA_DST, p.Addr());
  if (r.Gateway) PutAddr(nlh, RTA_GATEWAY, *r.Gateway);
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(*idx));
  // The kernel reads an IPv6 priority of 0 as 1024; one more keeps the order of the
  // metrics whole.
  uint32_t prio = r.Priority;
  if (p.Addr().Is6() && prio != UINT32_MAX) ++prio;
  mnl_attr_put_u32(nlh, RTA_PRIORITY, prio);
  std::string what =
      std::string(type == RTM_NEWROUTE ? "adding" : "deleting") + " route " + p.String() + " dev " + r.Device;
  return Talk(nlh, what.c_str());
}

Error AddressRequest(uint16_t type, uint16_t flags, const std::string& device, const base::IPPrefix& a) {
  if (Error e = CheckPlace()) return e;
  auto idx = DeviceIndex(device);
  if (!idx.ok()) return idx.error();
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = a.Addr().Is4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<unsigned char>(a.Bits());
  ifa->ifa_index = static_cast<unsigned>(*idx);
  ifa->ifa_scope = a.Addr().IsLinkLocalUnicast() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  PutAddr(nlh, IFA_LOCAL, a.Addr());
  PutAddr(nlh, IFA_ADDRESS, a.Addr());
  if (type == RTM_NEWADDR) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NOPREFIXROUTE | IFA_F_NODAD);
  std::string what =
      std::string(type == RTM_NEWADDR ? "adding" : "deleting") + " address " + a.String() + " dev " + device;
  return Talk(nlh, what.c_str());
}

}  // namespace

Error AddRoute(const KernelRoute& r) {
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r);
}

Error DeleteRoute(const KernelRoute& r) {
  return RouteRequest(RTM_DELROUTE, 0, r);
}

Error AddAddress(const std::string& device, const base::IPPrefix& address) {
  return AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, device, address);
}

Error DeleteAddress(const std::string& device, const base::IPPrefix& address) {
  return AddressRequest(RTM_DELADDR, 0, device, address);
}

base::Result<int> DeviceIndex(const std::string& name) {
  unsigned idx = name.empty() || name.size() >= IF_NAMESIZE ? 0 : if_nametoindex(name.c_str());
  if (idx == 0) return ErrnoError(ENODEV, "network device", name);
  return static_cast<int>(idx);
}

#else

Error AddRoute(const KernelRoute&) {
  return CheckPlace();
}
Error DeleteRoute(const KernelRoute&) {
  return CheckPlace();
}
Error AddAddress(const std::string&, const base::IPPrefix&) {
  return CheckPlace();
}
Error DeleteAddress(const std::string&, const base::IPPrefix&) {
  return CheckPlace();
}
base::Result<int> DeviceIndex(const std::string&) {
  return CheckPlace();
}

#endif

}  // namespace qv::platform::enforce
