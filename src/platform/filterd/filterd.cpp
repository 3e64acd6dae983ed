/*
 * Answers the kernel's netfilter queue with the filter model's verdicts. Serve binds the queue
 * through QueueSocket and reads netlink messages, which PacketCb turns into Queued entries. Each
 * payload goes through ParsePacket, Ask and wfp::Evaluate, and the outcome returns to the kernel
 * under the packet's id. To name the program behind a packet, Ask has the kernel look up the
 * socket's inode and then searches /proc for a process holding it; the process list used there is
 * shared and guarded by pids_mu.
 */
#include "platform/filterd/filterd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/enforce/enforce.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::filterd {

namespace {

using base::Error;

// The model's IPv4 addresses are in host order: the bytes 10, 97, 0, 2 become 0x0A610002.
wfp::Address V4(const uint8_t* b) {
  return wfp::Address::V4((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

wfp::Address V6(const uint8_t* b) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b, 16);
  return wfp::Address::V6(a);
}

bool IsLoopback(const wfp::Address& a) {
  if (!a.v6) return (a.v4 >> 24) == 127;
  static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}

std::string AddressText(const wfp::Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.v6) {
    inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  } else {
    uint32_t n = htonl(a.v4);
    inet_ntop(AF_INET, &n, buf, sizeof buf);
  }
  return buf;
}

// readlink adds no terminator, so the text is built from the returned length. A link that cannot
// be read, such as one of a process that has ended, gives an empty string.
std::string Link(const std::string& path) {
  char buf[512];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The queue copies at most 128 bytes of a packet, so bounds are checked against d, not against the
// length the header claims. off is moved to the transport header, or to the end of d where there
// is none to read; the port check then fails and both ports stay 0.
std::optional<Packet> ParsePacket(std::span<const uint8_t> d) {
  if (d.empty()) return std::nullopt;
  Packet p;
  size_t off = 0;
  uint8_t proto = 0;
  const int version = d[0] >> 4;
  if (version == 4) {
    if (d.size() < 20) return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the shortest valid header.
    size_t ihl = size_t(d[0] & 0x0f) * 4;
    if (ihl < 20 || d.size() < ihl) return std::nullopt;
    p.Src = V4(&d[12]);
    p.Dst = V4(&d[16]);
    proto = d[9];
    off = ihl;
    // A later fragment carries no ports.
    if ((((d[6] & 0x1f) << 8) | d[7]) != 0) off = d.size();
  } else if (version == 6) {
    if (d.size() < 40) return std::nullopt;
    p.V6 = true;
    p.Src = V6(&d[8]);
    p.Dst = V6(&d[24]);
    proto = d[6];
    off = 40;
    // Bounds the work on a long chain. If the chain goes on after eight headers, the next
    // extension's number is left as the protocol and no ports are read.
    for (int hops = 0; hops < 8; ++hops) {
      if (proto == 0 || proto == 43 || proto == 60) {  // hop-by-hop, routing, destination options
        if (d.size() < off + 8) return std::nullopt;
        proto = d[off];
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
        off += (size_t(d[off + 1]) + 1) * 8;
      } else if (proto == 44) {  // fragment
        if (d.size() < off + 8) return std::nullopt;
        // The mask drops the reserved bits and the more-fragments flag. A first fragment (0x0001)
        // gives 0 and keeps its ports; 0x05A9 gives 0x05A8, a later one without them.
        bool later = ((d[off + 2] << 8 | d[off + 3]) & 0xfff8) != 0;
        proto = d[off];
        off = later ? d.size() : off + 8;
      } else {
        break;
      }
    }
  } else {
    return std::nullopt;
  }
  p.Protocol = proto;
  // These three protocols (TCP, UDP, SCTP) start with the source and destination ports, so four
  // bytes are enough. A packet cut shorter is still returned, with ports 0.
  if ((proto == 6 || proto == 17 || proto == 132) && d.size() >= off + 4) {
    p.SrcPort = static_cast<uint16_t>(d[off] << 8 | d[off + 1]);
    p.DstPort = static_cast<uint16_t>(d[off + 2] << 8 | d[off + 3]);
  }
  return p;
}

namespace {

// An IPv4 address fills only the first of the four words; the rest stay 0 because the caller's
// request starts zeroed.
void PutId(const wfp::Address& a, __be32* out) {
  if (a.v6) {
    std::memcpy(out, a.bytes.data(), 16);
  } else {
    out[0] = htonl(a.v4);
  }
}

// The pids of this namespace's processes, as last seen.
std::mutex pids_mu;
// Guarded by pids_mu. It may name processes that have ended, and is refilled only when none of
// those listed holds the wanted socket.
std::vector<int> ns_pids;

// Processes are matched by the text of their namespace link. One whose link cannot be read yields
// an empty string, which differs from self_ns, and is left out.
std::vector<int> ScanNamespacePids() {
  std::vector<int> out;
  const std::string self_ns = Link("/proc/self/ns/net");
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (Link(std::string("/proc/") + e->d_name + "/ns/net") == self_ns) out.push_back(std::atoi(e->d_name));
  }
  closedir(proc);
  return out;
}

// A socket's descriptor links to text such as "socket:[12345]", which is what want holds. A listed
// pid that has ended, or has been reused by another process, does no harm, because the descriptors
// are read afresh.
bool HoldsSocket(int pid, const std::string& want) {
  std::string base = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(base.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* f = readdir(fds)) {
    if (f->d_name[0] != '.' && Link(base + "/" + f->d_name) == want) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

}  // namespace

namespace {

// Returns 0 for protocols other than TCP and UDP, for a query that fails or times out, and when no
// socket matches.
uint64_t LookUpSocket(const Packet& p, Direction d, int ifindex) {
  const bool tcp = p.Protocol == 6;
  if (!tcp && p.Protocol != 17) return 0;
  const bool out = d == Direction::kOutbound;
  const wfp::Address& local = out ? p.Src : p.Dst;
  const wfp::Address& remote = out ? p.Dst : p.Src;
  const uint16_t lport = out ? p.SrcPort : p.DstPort, rport = out ? p.DstPort : p.SrcPort;

  // One exact lookup in the kernel's socket tables, the same one that delivers packets:
  // a connected socket, else a listener or a bound datagram socket (dual-stack
  // sockets included). The datagram lookup reads the request's source as the remote end.
  inet_diag_req_v2 req{};
  req.sdiag_family = p.V6 ? AF_INET6 : AF_INET;
  req.sdiag_protocol = p.Protocol;
  req.idiag_states = ~0u;
  const wfp::Address& a = tcp ? local : remote;
  const wfp::Address& b = tcp ? remote : local;
  req.id.idiag_sport = htons(tcp ? lport : rport);
  req.id.idiag_dport = htons(tcp ? rport : lport);
  PutId(a, req.id.idiag_src);
  PutId(b, req.id.idiag_dst);
  req.id.idiag_if = static_cast<uint32_t>(ifindex);
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  mnl_socket* nl = mnl_socket_open(NETLINK_SOCK_DIAG);
  if (!nl) return 0;
  uint64_t inode = 0;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = 1;
  std::memcpy(mnl_nlmsg_put_extra_header(nlh, sizeof req), &req, sizeof req);
  // The lookup runs inside Serve's loop, so a reply that never comes may hold up the other flows
  // for one second at most.
  timeval tv{1, 0};
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0 && mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n > 0) {
      auto* r = reinterpret_cast<nlmsghdr*>(buf);
      // When nothing matches, the kernel replies with an error message, whose type fails this test
      // and leaves inode 0.
      if (mnl_nlmsg_ok(r, static_cast<int>(n)) && r->nlmsg_type == SOCK_DIAG_BY_FAMILY)
        inode = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(r))->idiag_inode;
    }
  }
  mnl_socket_close(nl);
  return inode;
}

}  // namespace

uint64_t SocketOf(const Packet& p, Direction d, int ifindex) {
  // A socket bound to a device (SO_BINDTODEVICE, as the Core pins its direct sockets to
  // the network card) is found only by a lookup that names that device; an unbound one
  // matches any device. The lookup without a device is the one left for a packet whose
  // device the queue did not tell.
  if (ifindex > 0)
    if (uint64_t inode = LookUpSocket(p, d, ifindex)) return inode;
  return LookUpSocket(p, d, 0);
}

// If several processes share the socket, as after a fork, the first one found is taken. The lock
// is held over both rounds, so concurrent callers wait for a scan instead of changing the list
// under each other.
std::vector<uint8_t> AppOfSocket(uint64_t inode) {
  if (inode == 0) return {};
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::lock_guard lk(pids_mu);
  // The processes seen before first; a socket of none of them is a new process's.
  int owner = 0;
  for (int round = 0; round < 2 && owner == 0; ++round) {
    // Scanning /proc is the costly step, so it is done only after the known processes have failed;
    // the new list also sheds those that have ended.
    if (round == 1) ns_pids = ScanNamespacePids();
    for (int pid : ns_pids)
      if (HoldsSocket(pid, want)) {
        owner = pid;
        break;
      }
  }
  if (owner == 0) return {};
  // A program whose file was replaced while it runs (an update) is still the program
  // started from that path.
  std::string exe = platform::StartedPathOfLink(Link("/proc/" + std::to_string(owner) + "/exe"));
  if (exe.empty()) return {};
  auto id = wfp::AppIdFromPath(exe);
  return id.ok() ? *id : std::vector<uint8_t>{};
}

Question Ask(const Packet& p, Direction d, int ifindex) {
  Question q;
  const bool out = d == Direction::kOutbound;
  if (p.V6)
    q.Layer = out ? wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6 : wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
  else
    q.Layer = out ? wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4 : wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  auto& c = q.Conn;
  c.localAddress = out ? p.Src : p.Dst;
  c.remoteAddress = out ? p.Dst : p.Src;
  c.localPort = out ? p.SrcPort : p.DstPort;
  c.remotePort = out ? p.DstPort : p.SrcPort;
  c.protocol = p.Protocol;
  char name[IF_NAMESIZE] = {};
  // With an unknown or vanished device, interfaceLuid keeps its default; loopback can still be set
  // from the addresses below.
  if (ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name)) {
    if (std::strcmp(name, "lo") == 0) c.loopback = true;
    // The interface of the model whose alias names this device.
    if (auto ifs = iphlp::GetAdaptersAddresses(); ifs.ok())
      for (const auto& i : *ifs)
        if (i.alias == name) c.interfaceLuid = i.luid;
  }
  if (IsLoopback(p.Src) || IsLoopback(p.Dst)) c.loopback = true;
  c.appId = AppOfSocket(SocketOf(p, d, ifindex));
  return q;
}

namespace {

// Netlink types carry the subsystem in the high byte and the message in the low one, as
// QueueHeader builds them too.
constexpr uint16_t kMsgPacket = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;

// The message lives in the caller's buf, which needs room for the attributes added afterwards and
// must outlast the returned pointer.
nlmsghdr* QueueHeader(char* buf, uint8_t type, uint16_t queue) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | type;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = htons(queue);
  return nlh;
}

// Owns the netlink socket and closes it on destruction. Open must succeed before fd, nl or Verdict
// is used.
class QueueSocket {
 public:
  ~QueueSocket() {
    if (nl_) mnl_socket_close(nl_);
  }

  Error Open() {
    nl_ = mnl_socket_open(NETLINK_NETFILTER);
    if (!nl_) return ErrnoError(errno, "netfilter socket");
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return ErrnoError(errno, "netfilter socket");
    portid_ = mnl_socket_get_portid(nl_);
    int one = 1;
    // A burst the socket cannot hold is dropped by the kernel (and sent again by the
    // peers); it is no reason to stop answering.
    setsockopt(mnl_socket_get_fd(nl_), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    // 4 MiB. The forcing option may exceed the system's limit but needs privilege; if it is
    // refused, the socket keeps its former size.
    int size = 4 << 20;
    setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);

    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = QueueHeader(buf, NFQNL_MSG_CONFIG, enforce::kQueue);
    nfqnl_msg_config_cmd cmd{};
    cmd.command = NFQNL_CFG_CMD_BIND;
    mnl_attr_put(nlh, NFQA_CFG_CMD, sizeof cmd, &cmd);
    // The settings below apply to a queue this socket already holds, so the bind is confirmed
    // first.
    if (Error e = Ack(nlh, "binding the flow queue")) return e;

    nlh = QueueHeader(buf, NFQNL_MSG_CONFIG, enforce::kQueue);
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(128);  // the headers are enough
    params.copy_mode = NFQNL_COPY_PACKET;
    mnl_attr_put(nlh, NFQA_CFG_PARAMS, sizeof params, &params);
    // Up to 4096 packets may wait for a verdict; the kernel drops those beyond.
    mnl_attr_put_u32(nlh, NFQA_CFG_QUEUE_MAXLEN, htonl(4096));
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
    return Ack(nlh, "configuring the flow queue");
  }

  int fd() const { return mnl_socket_get_fd(nl_); }
  mnl_socket* nl() const { return nl_; }

  // Asks for no acknowledgement, so the loop does not wait on each packet. Without a mark the
  // packet keeps the one it has.
  void Verdict(uint32_t id, uint32_t verdict, std::optional<uint32_t> mark) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = QueueHeader(buf, NFQNL_MSG_VERDICT, enforce::kQueue);
    nfqnl_msg_verdict_hdr vh{htonl(verdict), htonl(id)};
    mnl_attr_put(nlh, NFQA_VERDICT_HDR, sizeof vh, &vh);
    if (mark) mnl_attr_put_u32(nlh, NFQA_MARK, htonl(*mark));
    (void)mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
  }

 private:
  // A fresh sequence number ties the reply to this request. MNL_CB_STOP is the kernel's success
  // acknowledgement, and a negative result leaves its refusal in errno. Any other message makes
  // the loop read again, 16 times at most, with up to five seconds of waiting for each.
  Error Ack(nlmsghdr* nlh, const char* what) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return ErrnoError(errno, what);
    char buf[MNL_SOCKET_BUFFER_SIZE];
    for (int i = 0; i < 16; ++i) {
      pollfd p{fd(), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return ErrnoError(ETIMEDOUT, what);
      ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n < 0) return ErrnoError(errno, what);
      int rc = mnl_cb_run(buf, static_cast<size_t>(n), seq_, portid_, nullptr, nullptr);
      if (rc < 0) return ErrnoError(errno, what);
      if (rc == MNL_CB_STOP) return {};
    }
    return ErrnoError(EPROTO, what);
  }

  mnl_socket* nl_ = nullptr;
  unsigned portid_ = 0;
  uint32_t seq_ = 0;
};

// payload points into Serve's receive buffer, so an entry is good only until the next receive. The
// numbers are in host order, and a device index is 0 when the kernel named none.
struct Queued {
  uint32_t id = 0;
  uint8_t hook = 0;
  int indev = 0, outdev = 0;
  std::span<const uint8_t> payload;
};

// A type above NFQA_MAX has no slot in tb, so it is skipped without ending the parse.
int AttrCb(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, NFQA_MAX) < 0) return MNL_CB_OK;
  tb[type] = attr;
  return MNL_CB_OK;
}

// Every path returns MNL_CB_OK, so one message of another kind does not keep mnl_cb_run from the
// rest of the buffer. Without a packet header there is no id to answer, and the message is passed
// over.
int PacketCb(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != kMsgPacket) return MNL_CB_OK;
  const nlattr* tb[NFQA_MAX + 1] = {};
  if (mnl_attr_parse(nlh, sizeof(nfgenmsg), AttrCb, tb) < 0) return MNL_CB_OK;
  if (!tb[NFQA_PACKET_HDR]) return MNL_CB_OK;
  auto* out = static_cast<std::vector<Queued>*>(data);
  Queued q;
  auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(tb[NFQA_PACKET_HDR]));
  q.id = ntohl(ph->packet_id);
  q.hook = ph->hook;
  if (tb[NFQA_IFINDEX_INDEV]) q.indev = static_cast<int>(ntohl(mnl_attr_get_u32(tb[NFQA_IFINDEX_INDEV])));
  if (tb[NFQA_IFINDEX_OUTDEV]) q.outdev = static_cast<int>(ntohl(mnl_attr_get_u32(tb[NFQA_IFINDEX_OUTDEV])));
  // Without this attribute payload stays empty, ParsePacket finds nothing and the flow is refused.
  if (tb[NFQA_PAYLOAD])
    q.payload = {static_cast<const uint8_t*>(mnl_attr_get_payload(tb[NFQA_PAYLOAD])),
                 mnl_attr_get_payload_len(tb[NFQA_PAYLOAD])};
  out->push_back(q);
  return MNL_CB_OK;
}

}  // namespace

// Blocks the calling thread. The 200 ms poll timeout lets it notice stop even when no packets
// come.
Error Serve(const std::atomic<bool>& stop, int ready_fd) {
  if (Error e = enforce::CheckPlace()) return e;
  QueueSocket qs;
  if (Error e = qs.Open()) return e;
  // Comes after the bind, so flows the hook sends find a listener, and before "ready", so whoever
  // waits for that line finds both in place.
  if (Error e = enforce::EnsureFilterHook()) return e;
  if (ready_fd >= 0) (void)!write(ready_fd, "ready\n", 6);

  // QV_FILTERD_TRACE=1 writes every verdict to the standard error.
  const char* tv = std::getenv("QV_FILTERD_TRACE");
  const bool trace = tv && std::strcmp(tv, "1") == 0;
  std::vector<char> buf(1 << 16);
  std::vector<Queued> batch;
  while (!stop.load()) {
    pollfd p{qs.fd(), POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return ErrnoError(errno, "poll");
    if (r <= 0) continue;
    ssize_t n = mnl_socket_recvfrom(qs.nl(), buf.data(), buf.size());
    if (n < 0) {
      // Lost messages or a signal leave the socket usable, so the loop goes on.
      if (errno == ENOBUFS || errno == EINTR) continue;
      return ErrnoError(errno, "reading the flow queue");
    }
    // The old entries point into buf, which has just been overwritten.
    batch.clear();
    (void)mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, PacketCb, &batch);
    for (const auto& q : batch) {
      // Any hook other than local-in counts as outbound; this also chooses the device index passed
      // to Ask and how a refusal is delivered.
      const Direction d = q.hook == NF_INET_LOCAL_IN ? Direction::kInbound : Direction::kOutbound;
      // Refusal is the starting point, so a packet that cannot be parsed is blocked as well.
      bool permit = false;
      if (auto pkt = ParsePacket(q.payload)) {
        Question ask = Ask(*pkt, d, d == Direction::kInbound ? q.indev : q.outdev);
        auto v = wfp::Evaluate(ask.Layer, ask.Conn);
        permit = v.ok() && v->permitted;  // a model it cannot read permits nothing
      }
      if (trace) {
        auto pkt = ParsePacket(q.payload);
        std::fprintf(
            stderr, "filterd: %s proto=%d %s:%d -> %s:%d %s\n", d == Direction::kInbound ? "in" : "out",
            pkt ? pkt->Protocol : -1, pkt ? AddressText(pkt->Src).c_str() : "?", pkt ? pkt->SrcPort : 0,
            pkt ? AddressText(pkt->Dst).c_str() : "?", pkt ? pkt->DstPort : 0, permit ? "permit" : "block");
      }
      // NF_REPEAT runs the packet through the hook again, now carrying kRejectMark. An arriving
      // packet is dropped instead, so its remote sender hears nothing.
      if (permit)
        qs.Verdict(q.id, NF_ACCEPT, std::nullopt);
      else if (d == Direction::kOutbound)
        qs.Verdict(q.id, NF_REPEAT, enforce::kRejectMark);  // the hook rejects it: the sender learns at once
      else
        qs.Verdict(q.id, NF_DROP, std::nullopt);
    }
  }
  return {};
}

}  // namespace qv::platform::filterd
