#include "outbound/userstack/stack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace qv::userstack {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

uint32_t Sum(const uint8_t* b, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>((b[i] << 8) | b[i + 1]);
  if (n % 2) acc += static_cast<uint32_t>(b[n - 1] << 8);
  return acc;
}
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc & 0xffff);
}
void Put16(uint8_t* b, uint16_t v) {
  b[0] = v >> 8, b[1] = v & 0xff;
}
void Put32(uint8_t* b, uint32_t v) {
  Put16(b, v >> 16), Put16(b + 2, v & 0xffff);
}
uint16_t Get16(const uint8_t* b) {
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
uint32_t Get32(const uint8_t* b) {
  return (uint32_t{Get16(b)} << 16) | Get16(b + 2);
}

// One endpoint of a flow: an address in text (v4 or v6) and a port.
struct End {
  std::string ip;
  uint16_t port;
};

Bytes AddrBytes(const std::string& ip) {
  Bytes out(ip.find(':') == std::string::npos ? 4 : 16);
  EXPECT_EQ(inet_pton(out.size() == 4 ? AF_INET : AF_INET6, ip.c_str(), out.data()), 1) << ip;
  return out;
}
std::string AddrText(const uint8_t* b, bool v6) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, b, buf, sizeof buf);
  return buf;
}

// An IP packet around a transport header and payload whose checksum field is at csum_at.
Bytes Packet(const End& from, const End& to, uint8_t proto, Bytes l4, size_t csum_at) {
  Bytes src = AddrBytes(from.ip), dst = AddrBytes(to.ip);
  bool v6 = src.size() == 16;
  uint32_t pseudo =
      Sum(src.data(), src.size()) + Sum(dst.data(), dst.size()) + proto + static_cast<uint32_t>(l4.size());
  Put16(&l4[csum_at], Fold(Sum(l4.data(), l4.size(), pseudo)));
  Bytes ip(v6 ? 40 : 20);
  if (v6) {
    ip[0] = 0x60;
    Put16(&ip[4], static_cast<uint16_t>(l4.size()));
    ip[6] = proto;
    ip[7] = 64;
    std::memcpy(&ip[8], src.data(), 16);
    std::memcpy(&ip[24], dst.data(), 16);
  } else {
    ip[0] = 0x45;
    Put16(&ip[2], static_cast<uint16_t>(20 + l4.size()));
    Put16(&ip[6], 0x4000);  // DF
    ip[8] = 64;
    ip[9] = proto;
    std::memcpy(&ip[12], src.data(), 4);
    std::memcpy(&ip[16], dst.data(), 4);
    Put16(&ip[10], Fold(Sum(ip.data(), 20)));
  }
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

// A TCP segment as the host's stack would write it into the adapter, checksums included.
Bytes Segment(const End& from, const End& to, uint32_t seq, uint32_t ack, uint8_t flags,
              const std::string& payload = "", uint16_t mss = 1460) {
  Bytes tcp(20);
  if (flags & kSyn)  // MSS, NOP, WS 7
    tcp.insert(tcp.end(), {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss), 1, 3, 3, 7});
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  size_t hlen = (flags & kSyn) ? 28 : 20;
  Put16(&tcp[0], from.port);
  Put16(&tcp[2], to.port);
  Put32(&tcp[4], seq);
  Put32(&tcp[8], ack);
  tcp[12] = static_cast<uint8_t>((hlen / 4) << 4);
  tcp[13] = flags;
  Put16(&tcp[14], 65535);
  return Packet(from, to, 6, std::move(tcp), 16);
}

Bytes Datagram(const End& from, const End& to, const std::string& payload) {
  Bytes udp(8);
  Put16(&udp[0], from.port);
  Put16(&udp[2], to.port);
  Put16(&udp[4], static_cast<uint16_t>(8 + payload.size()));
  udp.insert(udp.end(), payload.begin(), payload.end());
  return Packet(from, to, 17, std::move(udp), 6);
}

// What the stack sent, parsed; the checksums are verified while parsing.
struct Sent {
  uint8_t proto = 0;
  End src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  std::string payload;
};

Sent Parse(const Bytes& b) {
  Sent s;
  bool v6 = (b.at(0) >> 4) == 6;
  size_t ihl = v6 ? 40 : (b[0] & 0x0f) * 4u;
  size_t alen = v6 ? 16 : 4;
  const uint8_t* src = &b[v6 ? 8 : 12];
  const uint8_t* dst = &b[v6 ? 24 : 16];
  s.proto = v6 ? b[6] : b[9];
  if (!v6) {
    EXPECT_EQ(Fold(Sum(b.data(), ihl)), 0) << "IPv4 header checksum";
  }
  const uint8_t* tcp = &b[ihl];
  size_t tlen = b.size() - ihl;
  uint32_t pseudo = Sum(src, alen) + Sum(dst, alen) + s.proto + static_cast<uint32_t>(tlen);
  EXPECT_EQ(Fold(Sum(tcp, tlen, pseudo)), 0) << "transport checksum";
  s.src = {AddrText(src, v6), Get16(tcp)};
  s.dst = {AddrText(dst, v6), Get16(tcp + 2)};
  if (s.proto == 17) {
    s.payload.assign(reinterpret_cast<const char*>(tcp + 8), tlen - 8);
    return s;
  }
  EXPECT_EQ(s.proto, 6) << "neither TCP nor UDP";
  s.seq = Get32(tcp + 4);
  s.ack = Get32(tcp + 8);
  s.flags = tcp[13];
  size_t thl = (tcp[12] >> 4) * 4u;
  s.payload.assign(reinterpret_cast<const char*>(tcp + thl), tlen - thl);
  return s;
}

struct Received {
  End src, dst;
  std::string payload;
  ip_addr_t dstAddr;  // as the stack gave it
};

std::string AddrText(const ip_addr_t* a) {
  bool v6 = IP_IS_V6(a);
  const void* raw =
      v6 ? static_cast<const void*>(ip_2_ip6(a)->addr) : static_cast<const void*>(&ip_2_ip4(a)->addr);
  return AddrText(static_cast<const uint8_t*>(raw), v6);
}

struct Accepted {
  tcp_pcb* pcb;
  std::string local, received;
  uint16_t local_port;
};

// Whether an IP packet is a fragment (whose transport header Parse cannot check).
bool IsFragment(const Bytes& b) {
  if ((b.at(0) >> 4) == 6) return b.at(6) == 44;
  return (Get16(&b.at(6)) & 0x3fff) != 0;
}

class StackTest : public ::testing::Test {
 protected:
  virtual void Configure(Stack::Options&) {}
  void SetUp() override {
    Stack::Options o;
    o.Output = [this](pbuf* p) {
      Bytes b(p->tot_len);
      pbuf_copy_partial(p, b.data(), p->tot_len, 0);
      raw_.push_back(b);
      if (!IsFragment(b)) out_.push_back(Parse(b));
    };
    o.Accept = [this](tcp_pcb* pcb) -> err_t {
      accepted_.push_back(Accepted{pcb, AddrText(&pcb->local_ip), "", pcb->local_port});
      tcp_arg(pcb, reinterpret_cast<void*>(accepted_.size() - 1));
      tcp_recv(pcb, [](void* arg, tcp_pcb* pcb, pbuf* p, err_t) -> err_t {
        if (p == nullptr) return ERR_OK;
        std::string data(p->tot_len, '\0');
        pbuf_copy_partial(p, data.data(), p->tot_len, 0);
        current_->accepted_[reinterpret_cast<size_t>(arg)].received += data;
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
      });
      tcp_err(pcb,
              [](void* arg, err_t) { current_->accepted_[reinterpret_cast<size_t>(arg)].pcb = nullptr; });
      return ERR_OK;
    };
    o.UDP = [this](pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport) {
      std::string data(p->tot_len, '\0');
      pbuf_copy_partial(p, data.data(), p->tot_len, 0);
      pbuf_free(p);
      datagrams_.push_back(Received{{AddrText(src), sport}, {AddrText(dst), dport}, data, *dst});
    };
    Configure(o);
    auto s = Stack::New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    stack_ = std::move(*s);
    current_ = this;
  }
  void TearDown() override {
    stack_.reset();
    current_ = nullptr;
  }

  // Feeds one segment and returns what the stack sent in reply.
  std::vector<Sent> Feed(const Bytes& packet) {
    out_.clear();
    EXPECT_TRUE(stack_->Input(packet).ok());
    return out_;
  }

  // Opens a connection from client to dest and checks the SYN-ACK; returns the stack's ISN.
  uint32_t Handshake(const End& client, const End& dest, uint32_t isn, uint16_t mss = 1460) {
    raw_.clear();
    auto synack = Feed(Segment(client, dest, isn, 0, kSyn, "", mss));
    EXPECT_EQ(synack.size(), 1u);
    if (synack.size() != 1) return 0;
    const Sent& s = synack[0];
    EXPECT_EQ(s.flags, kSyn | kAck);
    EXPECT_EQ(s.src.ip, dest.ip);
    EXPECT_EQ(s.src.port, dest.port);
    EXPECT_EQ(s.dst.ip, client.ip);
    EXPECT_EQ(s.dst.port, client.port);
    EXPECT_EQ(s.ack, isn + 1);
    EXPECT_TRUE(Feed(Segment(client, dest, isn + 1, s.seq + 1, kAck)).empty());
    return s.seq;
  }

  static inline StackTest* current_ = nullptr;
  std::unique_ptr<Stack> stack_;
  std::vector<Sent> out_;
  std::vector<Bytes> raw_;  // every packet output got, fragments too
  std::vector<Accepted> accepted_;
  std::vector<Received> datagrams_;
};

TEST_F(StackTest, EveryDestinationIsAcceptedAndEarlierConnectionsSurvive) {
  const End client1{"10.0.0.2", 40000}, dest1{"93.184.216.34", 443};
  const End client2{"10.0.0.2", 40001}, dest2{"198.18.3.7", 80};

  uint32_t s1 = Handshake(client1, dest1, 1000);
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(accepted_[0].local, dest1.ip);
  EXPECT_EQ(accepted_[0].local_port, dest1.port);

  // A second destination moves the interface's address; the first connection must not notice.
  uint32_t s2 = Handshake(client2, dest2, 5000);
  ASSERT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(accepted_[1].local, dest2.ip);
  EXPECT_EQ(accepted_[1].local_port, dest2.port);
  EXPECT_EQ(stack_->ListenerCount(), 2u);

  ASSERT_NE(accepted_[0].pcb, nullptr) << "first connection was aborted";
  EXPECT_EQ(accepted_[0].pcb->state, ESTABLISHED);
  auto replies = Feed(Segment(client1, dest1, 1001, s1 + 1, kAck | kPsh, "hello"));
  EXPECT_EQ(accepted_[0].received, "hello");
  for (const auto& r : replies) EXPECT_FALSE(r.flags & kRst);

  out_.clear();
  ASSERT_EQ(tcp_write(accepted_[0].pcb, "world", 5, TCP_WRITE_FLAG_COPY), ERR_OK);
  ASSERT_EQ(tcp_output(accepted_[0].pcb), ERR_OK);
  ASSERT_FALSE(out_.empty());
  const Sent& data = out_.back();
  EXPECT_EQ(data.src.ip, dest1.ip);
  EXPECT_EQ(data.src.port, dest1.port);
  EXPECT_EQ(data.payload, "world");
  EXPECT_EQ(data.seq, s1 + 1);
  EXPECT_EQ(data.ack, 1006u);
  EXPECT_FALSE(data.flags & kRst);

  // The client acknowledges; the second connection carries data too.
  EXPECT_TRUE(Feed(Segment(client1, dest1, 1006, s1 + 6, kAck)).empty());
  Feed(Segment(client2, dest2, 5001, s2 + 1, kAck | kPsh, "GET /"));
  EXPECT_EQ(accepted_[1].received, "GET /");
  ASSERT_NE(accepted_[0].pcb, nullptr);
  ASSERT_NE(accepted_[1].pcb, nullptr);
  EXPECT_EQ(accepted_[0].pcb->state, ESTABLISHED);
  EXPECT_EQ(accepted_[1].pcb->state, ESTABLISHED);

  // The host closes the first connection: the stack acknowledges the FIN from the same address.
  auto fin = Feed(Segment(client1, dest1, 1006, s1 + 6, kAck | kFin));
  ASSERT_FALSE(fin.empty());
  EXPECT_EQ(fin.back().src.ip, dest1.ip);
  EXPECT_EQ(fin.back().ack, 1007u);
  EXPECT_FALSE(fin.back().flags & kRst);
}

// A batch's connections come to the front of the stack's list and the rest keep their order;
// what is no segment of an open connection (a datagram, a SYN, a connection near the front
// already) moves nothing. Segments still find their connections afterwards.
TEST_F(StackTest, ABatchsConnectionsComeToTheFrontOfTheList) {
  const End dest{"198.18.0.9", 443};
  std::vector<End> clients;
  std::vector<uint32_t> isn;
  for (int i = 0; i < 40; ++i) {
    clients.push_back({"10.0.0.2", static_cast<uint16_t>(41000 + i)});
    isn.push_back(Handshake(clients.back(), dest, 1000u * i + 1));
  }
  const End client6{"fd00::2", 42000}, dest6{"2001:db8::9", 443};
  Handshake(client6, dest6, 7);
  for (int i = 0; i < 20; ++i) Handshake({"10.0.0.2", static_cast<uint16_t>(43000 + i)}, dest, 9);
  auto order = [] {
    std::vector<uint16_t> v;
    for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) v.push_back(p->remote_port);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<End> conns;
    std::vector<uint16_t> front;  // empty: the order stays
  };
  std::vector<Case> cases = {
      {"far back, IPv4 and IPv6", {clients[0], clients[17], client6, clients[5]}, {42000, 41017, 41005, 41000}},
      {"near the front", {clients[17], clients[0]}, {}},
      {"none open", {{"10.0.0.3", 999}}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto before = order();
    std::vector<Bytes> packets;
    for (const auto& c : tc.conns) packets.push_back(Segment(c, c.ip == client6.ip ? dest6 : dest, 1, 1, kAck));
    packets.push_back(Datagram(clients[1], dest, "x"));
    packets.push_back(Segment({"10.0.0.4", 1000}, dest, 1, 0, kSyn));
    std::vector<std::span<const uint8_t>> batch(packets.begin(), packets.end());
    stack_->BringForward(batch);
    auto after = order();
    ASSERT_EQ(after.size(), before.size());
    if (tc.front.empty()) {
      EXPECT_EQ(after, before);
      continue;
    }
    std::vector<uint16_t> want = tc.front;
    for (uint16_t p : before)
      if (std::find(tc.front.begin(), tc.front.end(), p) == tc.front.end()) want.push_back(p);
    EXPECT_EQ(after, want);
  }
  // The host closes a connection that was moved: the stack finds it and acknowledges.
  auto fin = Feed(Segment(clients[5], dest, 5002, isn[5] + 1, kAck | kFin));
  ASSERT_FALSE(fin.empty());
  EXPECT_EQ(fin.back().ack, 5003u);
  EXPECT_FALSE(fin.back().flags & kRst);
}

TEST_F(StackTest, Ipv6DestinationIsAccepted) {
  const End client{"fd00::2", 50000}, dest{"2001:db8:85a3::8a2e:370:7334", 8443};
  uint32_t s = Handshake(client, dest, 77);
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(accepted_[0].local, dest.ip);
  EXPECT_EQ(accepted_[0].local_port, dest.port);
  Feed(Segment(client, dest, 78, s + 1, kAck | kPsh, "ping"));
  EXPECT_EQ(accepted_[0].received, "ping");

  // The port's listener is dual-stack: an IPv4 SYN to the same port is served by it.
  Handshake({"10.0.0.2", 40000}, {"203.0.113.5", 8443}, 9);
  EXPECT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(stack_->ListenerCount(), 1u);
}

TEST_F(StackTest, UdpToAnyDestinationIsReceivedAndAnsweredFromIt) {
  struct Case {
    End client, dest;
  };
  for (const Case& c :
       {Case{{"10.0.0.2", 5353}, {"198.18.9.9", 53}}, Case{{"10.0.0.2", 40000}, {"8.8.4.4", 53}},
        Case{{"fd00::2", 41000}, {"2001:db8::53", 5300}}}) {
    SCOPED_TRACE(c.dest.ip);
    datagrams_.clear();
    EXPECT_TRUE(Feed(Datagram(c.client, c.dest, "query")).empty());
    ASSERT_EQ(datagrams_.size(), 1u);
    EXPECT_EQ(datagrams_[0].src.ip, c.client.ip);
    EXPECT_EQ(datagrams_[0].src.port, c.client.port);
    EXPECT_EQ(datagrams_[0].dst.ip, c.dest.ip);
    EXPECT_EQ(datagrams_[0].dst.port, c.dest.port);
    EXPECT_EQ(datagrams_[0].payload, "query");

    ip_addr_t from, to;
    ASSERT_TRUE(ipaddr_aton(c.dest.ip.c_str(), &from));
    ASSERT_TRUE(ipaddr_aton(c.client.ip.c_str(), &to));
    pbuf* reply = pbuf_alloc(PBUF_TRANSPORT, 6, PBUF_RAM);
    ASSERT_NE(reply, nullptr);
    pbuf_take(reply, "answer", 6);
    out_.clear();
    EXPECT_EQ(stack_->SendUdp(reply, &from, c.dest.port, &to, c.client.port), ERR_OK);
    pbuf_free(reply);
    ASSERT_EQ(out_.size(), 1u);
    EXPECT_EQ(out_[0].proto, 17);
    EXPECT_EQ(out_[0].src.ip, c.dest.ip);
    EXPECT_EQ(out_[0].src.port, c.dest.port);
    EXPECT_EQ(out_[0].dst.ip, c.client.ip);
    EXPECT_EQ(out_[0].dst.port, c.client.port);
    EXPECT_EQ(out_[0].payload, "answer");
  }
}

// An IPv4-mapped IPv6 destination is served like any other, and reaches the owner as that
// IPv6 address; the replies come from it, checksums right (Parse checks them).
TEST_F(StackTest, MappedIpv6DestinationIsServedAsIpv6) {
  const End client{"fd00::2", 40000}, dest{"::ffff:192.0.2.7", 80};
  uint32_t s = Handshake(client, dest, 500);
  ASSERT_EQ(accepted_.size(), 1u);
  auto local = Stack::AddressOf(&accepted_[0].pcb->local_ip);
  EXPECT_TRUE(local.Is6());
  EXPECT_EQ(local.String(), "::ffff:192.0.2.7");
  EXPECT_EQ(accepted_[0].local_port, 80);
  Feed(Segment(client, dest, 501, s + 1, kAck | kPsh, "hello"));
  EXPECT_EQ(accepted_[0].received, "hello");
  ASSERT_EQ(tcp_write(accepted_[0].pcb, "back", 4, TCP_WRITE_FLAG_COPY), ERR_OK);
  out_.clear();
  tcp_output(accepted_[0].pcb);
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_.back().src.ip, dest.ip);
  EXPECT_EQ(out_.back().payload, "back");

  const End uclient{"fd00::2", 5000}, udest{"::ffff:192.0.2.7", 4000};
  EXPECT_TRUE(Feed(Datagram(uclient, udest, "ping")).empty());
  ASSERT_EQ(datagrams_.size(), 1u);
  EXPECT_EQ(datagrams_[0].payload, "ping");
  auto dst = Stack::AddressOf(&datagrams_[0].dstAddr);
  EXPECT_TRUE(dst.Is6());
  EXPECT_EQ(dst.String(), "::ffff:192.0.2.7");
  ip_addr_t to;
  ASSERT_TRUE(ipaddr_aton(uclient.ip.c_str(), &to));
  pbuf* reply = pbuf_alloc(PBUF_TRANSPORT, 4, PBUF_RAM);
  pbuf_take(reply, "pong", 4);
  out_.clear();
  EXPECT_EQ(stack_->SendUdp(reply, &datagrams_[0].dstAddr, 4000, &to, 5000), ERR_OK);
  pbuf_free(reply);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].src.ip, udest.ip);
  EXPECT_EQ(out_[0].src.port, 4000);
  EXPECT_EQ(out_[0].payload, "pong");
}

// At most 2048 connection attempts are in flight, 1024 from any one source: a SYN beyond its
// source's bound is not answered until an attempt completes, and established connections go on.
// At the overall bound a source holding fewer than the largest holder still gets its SYN
// answered: the largest holder's oldest attempt is reset for it.
TEST_F(StackTest, ConnectionAttemptsInFlightAreBounded) {
  const End dest{"93.184.216.34", 443};
  uint32_t est = Handshake({"10.0.0.9", 1}, dest, 100);
  ASSERT_EQ(accepted_.size(), 1u);
  auto syn = [&](const std::string& ip, uint16_t port) {
    return Feed(Segment({ip, port}, dest, 7000, 0, kSyn));
  };
  std::vector<uint32_t> isnB;
  for (uint16_t i = 0; i < 1024; ++i) ASSERT_EQ(syn("10.0.0.2", 10000 + i).size(), 1u) << i;
  EXPECT_TRUE(syn("10.0.0.2", 20000).empty());  // this source's bound
  for (uint16_t i = 0; i < 1024; ++i) {
    auto r = syn("10.0.0.3", 10000 + i);
    ASSERT_EQ(r.size(), 1u) << i;
    if (i == 0) isnB.push_back(r[0].seq);
  }
  EXPECT_EQ(stack_->HalfOpen(), 2048u);
  EXPECT_TRUE(syn("10.0.0.2", 10000).size() == 1u);  // a SYN sent again is still answered
  EXPECT_EQ(stack_->RefusedSyns(), 1u);

  // A third source at the overall bound: its SYN-ACK, and a reset of a flooder's oldest attempt.
  auto third = syn("10.0.0.4", 10000);
  ASSERT_EQ(third.size(), 2u);
  const Sent& rst = third[0].flags & kRst ? third[0] : third[1];
  const Sent& synack = third[0].flags & kRst ? third[1] : third[0];
  EXPECT_EQ(synack.flags, kSyn | kAck);
  EXPECT_EQ(synack.dst.ip, "10.0.0.4");
  ASSERT_TRUE(rst.flags & kRst);
  ASSERT_TRUE(rst.dst.ip == "10.0.0.2" || rst.dst.ip == "10.0.0.3") << rst.dst.ip;
  EXPECT_EQ(rst.dst.port, 10000);
  EXPECT_EQ(stack_->HalfOpen(), 2048u);
  const std::string evicted = rst.dst.ip, other = evicted == "10.0.0.2" ? "10.0.0.3" : "10.0.0.2";
  // The source that gave one up holds one fewer than the other: it would only trade places.
  EXPECT_TRUE(syn(evicted, 30000).empty());
  EXPECT_EQ(stack_->RefusedSyns(), 2u);
  // The third source asks again: now the other flooder gives one up.
  auto again = syn("10.0.0.4", 10001);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ((again[0].flags & kRst ? again[0] : again[1]).dst.ip, other);

  // The established connection still carries data.
  Feed(Segment({"10.0.0.9", 1}, dest, 101, est + 1, kAck | kPsh, "alive"));
  EXPECT_EQ(accepted_[0].received, "alive");

  // An attempt that was not reset completes.
  EXPECT_TRUE(Feed(Segment({"10.0.0.3", 10001}, dest, 7001, 0, kAck)).size() <= 1u);
}

// Many sources, each below its own bound, fill the overall one: a host that is not flooding
// still opens connections, up to a fair share.
class FairShareStackTest : public StackTest {
  void Configure(Stack::Options& o) override {
    o.MaxHalfOpen = 64;
    o.MaxHalfOpenPerSource = 32;
  }
};

TEST_F(FairShareStackTest, AHostThatIsNotFloodingStillConnects) {
  const End dest{"93.184.216.34", 443};
  size_t answered = 0;
  for (uint16_t round = 0; round < 6; ++round)
    for (int src = 1; src <= 16; ++src)
      for (auto& s :
           Feed(Segment({"10.1.0." + std::to_string(src), uint16_t(10000 + round)}, dest, 1, 0, kSyn)))
        if (s.flags == (kSyn | kAck)) answered++;
  EXPECT_EQ(stack_->HalfOpen(), 64u);
  EXPECT_EQ(answered, 64u);  // four each: the flooders only trade among themselves
  // The host's attempts in flight at once: each takes one from a flooder holding four, until it
  // holds one fewer than they do.
  std::vector<uint32_t> isn;
  for (uint16_t i = 0; i < 4; ++i) {
    auto reply = Feed(Segment({"10.2.0.1", uint16_t(40000 + i)}, dest, 500, 0, kSyn));
    if (i == 3) {
      EXPECT_TRUE(reply.empty());
      break;
    }
    ASSERT_EQ(reply.size(), 2u) << i;  // the SYN-ACK and a flooder's reset
    const Sent& synack = reply[0].flags & kRst ? reply[1] : reply[0];
    const Sent& rst = reply[0].flags & kRst ? reply[0] : reply[1];
    EXPECT_EQ(synack.flags, kSyn | kAck);
    EXPECT_EQ(rst.dst.ip.rfind("10.1.0.", 0), 0u) << rst.dst.ip;
    EXPECT_EQ(rst.dst.port, 10000) << "the flooder's oldest attempt";
    isn.push_back(synack.seq);
  }
  for (uint16_t i = 0; i < isn.size(); ++i)
    EXPECT_TRUE(Feed(Segment({"10.2.0.1", uint16_t(40000 + i)}, dest, 501, isn[i] + 1, kAck)).empty());
  EXPECT_EQ(accepted_.size(), 3u);
  EXPECT_EQ(stack_->HalfOpen(), 61u);  // three flooders' attempts were given up
}

TEST_F(StackTest, PortsBeyondThePoolsTakeTheLeastRecentlyUsedPcb) {
  // More destination ports than there are listeners: each still gets its handshake, and the
  // connection whose listener gave way lives on.
  const End dest{"198.18.0.1", 1};
  const size_t ports = MEMP_NUM_TCP_PCB_LISTEN + 10;
  uint32_t first = Handshake({"10.0.0.2", 30000}, dest, 100);
  for (size_t i = 1; i < ports; ++i) {
    SCOPED_TRACE(i);
    Handshake({"10.0.0.2", static_cast<uint16_t>(30000 + i)}, {dest.ip, static_cast<uint16_t>(1 + i)}, 100);
    if (HasFailure()) return;
  }
  EXPECT_EQ(accepted_.size(), ports);
  EXPECT_EQ(stack_->ListenerCount(), static_cast<size_t>(MEMP_NUM_TCP_PCB_LISTEN));
  ASSERT_NE(accepted_[0].pcb, nullptr);
  Feed(Segment({"10.0.0.2", 30000}, dest, 101, first + 1, kAck | kPsh, "still here"));
  EXPECT_EQ(accepted_[0].received, "still here");
  Handshake({"10.0.0.2", 29999}, dest, 500);  // the first port listens again
  EXPECT_EQ(accepted_.size(), ports + 1);

  // The same for UDP ports: every datagram arrives, and a reply from a port whose pcb gave
  // way still goes out.
  datagrams_.clear();
  const size_t udpPorts = MEMP_NUM_UDP_PCB + 10;
  for (size_t i = 0; i < udpPorts; ++i)
    Feed(Datagram({"10.0.0.2", 40000}, {dest.ip, static_cast<uint16_t>(20000 + i)}, "q"));
  EXPECT_EQ(datagrams_.size(), udpPorts);
  ip_addr_t from, to;
  ASSERT_TRUE(ipaddr_aton(dest.ip.c_str(), &from));
  ASSERT_TRUE(ipaddr_aton("10.0.0.2", &to));
  pbuf* reply = pbuf_alloc(PBUF_TRANSPORT, 1, PBUF_RAM);
  ASSERT_NE(reply, nullptr);
  pbuf_take(reply, "a", 1);
  out_.clear();
  EXPECT_EQ(stack_->SendUdp(reply, &from, 20000, &to, 40000), ERR_OK);
  pbuf_free(reply);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].src.port, 20000);
}

// Blocks come from the heap, so only the stack's own bound keeps a high rate of short
// connections from piling up in TIME-WAIT: the oldest beyond it go, the newest stay.
TEST_F(StackTest, ConnectionsInTimeWaitAreBounded) {
  const End dest{"198.18.0.9", 80};
  const size_t n = Stack::kMaxTimeWait + 100;
  auto client = [](size_t i) { return End{"10.0.0.2", static_cast<uint16_t>(20000 + i)}; };
  for (size_t i = 0; i < n; ++i) {
    uint32_t s = Handshake(client(i), dest, 1000);
    tcp_pcb* pcb = accepted_.back().pcb;
    ASSERT_NE(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    ASSERT_EQ(tcp_close(pcb), ERR_OK);  // our FIN first, so TIME-WAIT is ours
    Feed(Segment(client(i), dest, 1001, s + 2, kAck | kFin));
  }
  auto timeWait = [] {
    std::vector<uint16_t> ports;
    for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) ports.push_back(p->remote_port);
    return ports;
  };
  ASSERT_EQ(timeWait().size(), n);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  stack_->Poll();
  auto left = timeWait();
  ASSERT_EQ(left.size(), Stack::kMaxTimeWait);
  EXPECT_EQ(std::count(left.begin(), left.end(), client(n - 1).port), 1) << "the newest stays";
  EXPECT_EQ(std::count(left.begin(), left.end(), client(0).port), 0) << "the oldest goes";
}

TEST_F(StackTest, SegmentWithoutConnectionIsResetFromItsDestination) {
  // Only a SYN makes a listener; a stray ACK gets a reset from the address it was sent to.
  auto rst = Feed(Segment({"10.0.0.2", 40000}, {"203.0.113.9", 9999}, 1, 12345, kAck));
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_TRUE(rst[0].flags & kRst);
  EXPECT_EQ(rst[0].src.ip, "203.0.113.9");
  EXPECT_EQ(rst[0].src.port, 9999);
  EXPECT_EQ(stack_->ListenerCount(), 0u);
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(StackTest, ClosingTheStackResetsOpenConnections) {
  const End client{"10.0.0.2", 40000}, dest{"93.184.216.34", 443};
  Handshake(client, dest, 1000);
  ASSERT_EQ(accepted_.size(), 1u);
  out_.clear();
  stack_.reset();
  EXPECT_EQ(accepted_[0].pcb, nullptr) << "error callback not called";
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_TRUE(out_[0].flags & kRst);
  EXPECT_EQ(out_[0].src.ip, dest.ip);
}

TEST_F(StackTest, CallFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread t([this] { stack_->Poll(); });
        t.join();
      },
      "does not own the stack");
}

// A thread that holds a lease may call; once it ends, the owner calls again and the other
// thread may not.
TEST_F(StackTest, ALeaseLendsTheStackToAnotherThread) {
  std::thread([this] {
    Stack::Lease lease;
    stack_->Poll();
  }).join();
  stack_->Poll();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread t([this] {
          { Stack::Lease lease; }
          stack_->Poll();
        });
        t.join();
      },
      "does not own the stack");
}

// With large segments on: the SYN-ACK still announces the MTU's MSS; a connection whose host
// takes that MSS gets segments above the MTU (handed over with the MSS to cut them at), one
// with a smaller MSS and every datagram keep to the MTU.
class SegmentStackTest : public StackTest {
 protected:
  void Configure(Stack::Options& o) override {
    o.MaxSegment = 65535;
    o.OutputSegment = [this](pbuf* p, uint16_t mss) {
      Bytes b(p->tot_len);
      pbuf_copy_partial(p, b.data(), p->tot_len, 0);
      // Its TCP checksum is left to whoever cuts it: summed here as a device would.
      bool v6 = (b[0] >> 4) == 6;
      size_t ip = v6 ? 40 : 20, alen = v6 ? 16 : 4;
      Put16(&b[ip + 16], 0);
      uint32_t pseudo =
          Sum(&b[v6 ? 8 : 12], alen) + Sum(&b[v6 ? 24 : 16], alen) + 6 + static_cast<uint32_t>(b.size() - ip);
      Put16(&b[ip + 16], Fold(Sum(&b[ip], b.size() - ip, pseudo)));
      segments_.push_back({Parse(b), mss, b.size()});
    };
  }
  struct Large {
    Sent sent;
    uint16_t mss;
    size_t size;
  };
  std::vector<Large> segments_;
};

TEST_F(SegmentStackTest, FullMssConnectionsSendLargeSegmentsTheRestKeepToTheMtu) {
  struct Case {
    End client, dest;
    uint16_t hostMss, announced;
    bool large;
  };
  uint16_t port = 40000;
  for (const Case& c :
       {Case{{"10.0.0.2", port++}, {"93.184.216.34", 443}, 1460, 1460, true},
        Case{{"fd00::2", port++}, {"2001:db8::1", 443}, 1440, 1440, true},
        Case{{"fd00::2", port++}, {"2001:db8::2", 443}, 1460, 1440, true},  // capped by the MTU
        Case{{"10.0.0.2", port++}, {"93.184.216.35", 443}, 1000, 1460, false}}) {
    SCOPED_TRACE(c.dest.ip + " mss " + std::to_string(c.hostMss));
    uint32_t isn = Handshake(c.client, c.dest, 1000, c.hostMss);
    ASSERT_FALSE(raw_.empty());
    const Bytes& synack = raw_[0];
    size_t tcp = (synack[0] >> 4) == 6 ? 40 : 20;
    ASSERT_EQ(synack.at(tcp + 20), 2) << "the MSS option comes first";
    EXPECT_EQ(Get16(&synack[tcp + 22]), c.announced);

    tcp_pcb* pcb = accepted_.back().pcb;
    ASSERT_NE(pcb, nullptr);
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 1000);
    out_.clear();
    segments_.clear();
    size_t put = 0;
    while (put < data.size()) {
      auto n = static_cast<u16_t>(std::min<size_t>({data.size() - put, tcp_sndbuf(pcb), 0xffff}));
      if (n == 0 || tcp_write(pcb, data.data() + put, n, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      put += n;
    }
    ASSERT_EQ(tcp_output(pcb), ERR_OK);
    // What left, in order of sequence, is the data from its start.
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const auto& s : out_) {
      EXPECT_LE(s.payload.size(), c.hostMss < c.announced ? c.hostMss : c.announced);
      if (!s.payload.empty()) got.emplace_back(s.seq, s.payload);
    }
    for (const auto& l : segments_) {
      EXPECT_GT(l.size, 1500u);
      EXPECT_LE(l.size, 65535u);
      EXPECT_EQ(l.mss, c.announced);
      EXPECT_EQ(l.sent.payload.size() % c.announced, 0u) << "a whole number of packets";
      got.emplace_back(l.sent.seq, l.sent.payload);
    }
    EXPECT_EQ(segments_.empty(), !c.large);
    std::sort(got.begin(), got.end());
    std::string sent;
    for (auto& [seq, p] : got) {
      EXPECT_EQ(seq, isn + 1 + sent.size());
      sent += p;
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent == data.substr(0, sent.size()));
  }

  // A datagram above the MTU leaves in fragments of the MTU, IPv4 and IPv6.
  for (auto [from, to] : {std::pair<End, End>{{"198.18.9.9", 53}, {"10.0.0.2", 5353}},
                          std::pair<End, End>{{"2001:db8::53", 53}, {"fd00::2", 5353}}}) {
    SCOPED_TRACE(from.ip);
    ip_addr_t src, dst;
    ASSERT_TRUE(ipaddr_aton(from.ip.c_str(), &src));
    ASSERT_TRUE(ipaddr_aton(to.ip.c_str(), &dst));
    pbuf* d = pbuf_alloc(PBUF_TRANSPORT, 4000, PBUF_RAM);
    ASSERT_NE(d, nullptr);
    raw_.clear();
    segments_.clear();
    EXPECT_EQ(stack_->SendUdp(d, &src, from.port, &dst, to.port), ERR_OK);
    pbuf_free(d);
    EXPECT_TRUE(segments_.empty());
    ASSERT_GE(raw_.size(), 3u);
    for (const Bytes& f : raw_) {
      EXPECT_LE(f.size(), 1500u);
      EXPECT_TRUE(IsFragment(f));
    }
  }
}

TEST(StackOptionsTest, BadInputIsRefused) {
  Stack::Options o;
  EXPECT_FALSE(Stack::New(o).ok());  // no callbacks
  o.Output = [](pbuf*) {};
  o.Accept = [](tcp_pcb*) -> err_t { return ERR_ABRT; };
  o.MTU = 576;
  EXPECT_FALSE(Stack::New(o).ok());
  o.MTU = 1500;
  auto s = Stack::New(o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(Stack::New(o).ok()) << "a second stack must be refused";
  EXPECT_FALSE((*s)->Input({}).ok());
  const uint8_t bad_version[] = {0x50, 0, 0, 20};
  EXPECT_FALSE((*s)->Input(bad_version).ok());
  std::vector<uint8_t> huge(70000, 0x45);
  EXPECT_FALSE((*s)->Input(huge).ok());

  // IPv6 extension headers that do not fit in the payload never reach the stack, which would
  // read their first bytes past the packet; a chain that fits goes in.
  struct Case {
    uint8_t next;
    Bytes payload;
    bool fits;
  };
  const Case cases[] = {
      {0, {}, false},                          // hop-by-hop, no room for it
      {43, {}, false},                         // routing
      {44, {}, false},                         // fragment
      {60, {59, 1, 0, 0, 0, 0, 0, 0}, false},  // says 16 bytes, has 8
      {0, {43, 0, 1, 4, 0, 0, 0, 0}, false},   // the second header is missing
      {60, {59, 0, 0, 0, 0, 0, 0, 8}, false},  // the last option's length is past the header
      {0, {59, 0, 1, 5, 0, 0, 0, 0}, true},    // an option longer than its header: not read
      {0, {59, 0, 1, 4, 0, 0, 0, 0}, true},    // hop-by-hop, then no next header
      {44, {59, 0, 0, 8, 0, 0, 0, 1}, true},   // a later fragment: its data is not read
      {59, {}, true},                          // no next header at all
  };
  for (const auto& c : cases) {
    Bytes p(40);
    p[0] = 0x60;
    Put16(&p[4], static_cast<uint16_t>(c.payload.size()));
    p[6] = c.next;
    p[7] = 64;
    auto src = AddrBytes("fd00::2"), dst = AddrBytes("2001:db8::1");
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    p.insert(p.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ((*s)->Input(p).ok(), c.fits) << int(c.next) << " with " << c.payload.size() << " bytes";
  }
}

}  // namespace
}  // namespace qv::userstack
