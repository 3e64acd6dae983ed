#include "platform/wintun/wintun.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlp/iphlp.h"
#include "support/rig.h"

namespace qv::platform::wintun {
namespace {

TEST(Pipe, PacketsPassBothWaysWithOffsetAndEmptyReads) {
  auto pipe = NewPipe("qv0", 1500);
  EXPECT_EQ(pipe.Device->Name(), "qv0");
  EXPECT_EQ(pipe.Device->MTU(), 1500u);
  std::vector<uint8_t> a{0x45, 1, 2}, b{0x60, 9};
  pipe.Host->Send(a);
  pipe.Host->SendEmptyRead();
  pipe.Host->Send(b);

  std::vector<uint8_t> b0(64), b1(64);
  std::span<uint8_t> bufs[2] = {b0, b1};
  size_t sizes[2] = {};
  auto n = pipe.Device->Read(bufs, sizes, 4);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1);  // the empty read stops the batch
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(std::vector<uint8_t>(b0.begin() + 4, b0.begin() + 7), a);
  n = pipe.Device->Read(bufs, sizes, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  n = pipe.Device->Read(bufs, sizes, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(sizes[0], 2u);

  std::vector<uint8_t> w(4 + 3, 0);
  w[4] = 0x45;
  std::span<const uint8_t> wb[1] = {w};
  pipe.Host->FailWrites(1);
  EXPECT_FALSE(pipe.Device->Write(wb, 4).ok());
  ASSERT_TRUE(pipe.Device->Write(wb, 4).ok());
  auto got = pipe.Host->Receive(std::chrono::milliseconds(100));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], 0x45);
  EXPECT_FALSE(pipe.Host->Receive(std::chrono::milliseconds(1)));
}

TEST(Pipe, CloseWakesAPendingRead) {
  auto pipe = NewPipe("qv0", 1500);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)pipe.Device->Close();
  });
  std::vector<uint8_t> b0(64);
  std::span<uint8_t> bufs[1] = {b0};
  size_t sizes[1];
  auto n = pipe.Device->Read(bufs, sizes, 4);
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrClosed));
}

// Outside a namespace of its own the adapter is in-memory, but its interface comes and goes
// in the machine model as a real adapter's does, replacing one a dead run left behind.
TEST(Adapter, AppearsInTheInterfaceTableUntilClosed) {
  char t[] = "/tmp/qv-wintun-XXXXXX";
  std::string root = mkdtemp(t);
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
  auto m = iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":7,"type":6,"addresses":["192.168.1.10/24"]},
      {"alias":"qv0","index":31,"type":53,"addresses":["198.51.100.1/30"]}]})");
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE(iphlp::Seed(*m));

  auto a = CreateAdapter("qv0", 1400);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Device->Name(), "qv0");
  EXPECT_EQ(a->Device->MTU(), 1400u);
  EXPECT_EQ(a->Index, 8u);
  EXPECT_EQ(a->LUID, iphlp::MakeLuid(iphlp::kIfTypePropVirtual, 8));
  auto ifc = iphlp::GetIfEntry2(a->LUID);
  ASSERT_TRUE(ifc.ok());
  EXPECT_EQ(ifc->alias, "qv0");
  EXPECT_TRUE(ifc->addresses.empty());
  EXPECT_FALSE(iphlp::GetIfEntryByIndex(31).ok());  // the stale one is gone

  (void)a->Device->Close();
  EXPECT_FALSE(iphlp::GetIfEntry2(a->LUID).ok());
  EXPECT_TRUE(iphlp::GetIfEntryByIndex(7).ok());
  std::system(("rm -rf '" + root + "'").c_str());
  unsetenv("QV_PLATFORM_ROOT");
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// A real TUN device, made inside a network namespace of this thread alone so that the
// host's interfaces are untouched.
TEST(LinuxTUN, CarriesRealPacketsInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for /dev/net/tun and a network namespace";
  std::string failure;
  bool skipped = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    auto dev = CreateTUN("qvtest0", 1400);
    if (!dev.ok()) {
      failure = dev.error().Message();
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "qvtest0");
    ioctl(s, SIOCGIFMTU, &ifr);
    if (ifr.ifr_mtu != 1400) failure = "mtu not set";
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &sin->sin_addr);
    ioctl(s, SIOCSIFADDR, &ifr);
    inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
    ioctl(s, SIOCSIFNETMASK, &ifr);

    // Host to adapter: a datagram to a neighbour on the TUN's subnet.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<uint8_t> buf(1408);
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1];
    for (int i = 0; i < 20; ++i) {  // skip router solicitations and the like
      auto n = (*dev)->Read(bufs, sizes, 4);
      if (!n.ok()) {
        failure = n.error().Message();
        break;
      }
      if (*n == 1 && sizes[0] >= 30 && buf[4] == 0x45 && buf[4 + 9] == 17) break;
    }
    if (failure.empty() && !(sizes[0] == 20 + 8 + 2 && buf[4 + 28] == 'h')) failure = "no UDP packet read";
    // The host may leave the checksum to the device: it arrives complete all the same.
    if (failure.empty()) {
      std::vector<uint8_t> sum(12 + 10);
      std::memcpy(sum.data(), buf.data() + 4 + 12, 8);
      sum[9] = 17;
      sum[11] = 10;
      std::memcpy(sum.data() + 12, buf.data() + 4 + 20, 10);
      if (Checksum(sum.data(), sum.size()) != 0) failure = "UDP checksum of the packet read is wrong";
    }

    // Adapter to host: a datagram from the neighbour to a bound socket.
    int r = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(7777);
    inet_pton(AF_INET, "10.77.0.1", &me.sin_addr);
    bind(r, reinterpret_cast<sockaddr*>(&me), sizeof me);
    std::vector<uint8_t> pkt(4 + 20 + 8 + 3, 0);
    uint8_t* ip = pkt.data() + 4;
    ip[0] = 0x45;
    ip[3] = 31;
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, "10.77.0.2", ip + 12);
    inet_pton(AF_INET, "10.77.0.1", ip + 16);
    uint16_t c = Checksum(ip, 20);
    ip[10] = c >> 8;
    ip[11] = c & 0xff;
    uint8_t* udp = ip + 20;
    udp[0] = 0x13;
    udp[1] = 0x88;
    udp[2] = 7777 >> 8;
    udp[3] = 7777 & 0xff;
    udp[5] = 11;
    std::memcpy(udp + 8, "yo!", 3);
    std::span<const uint8_t> wb[1] = {pkt};
    auto w = (*dev)->Write(wb, 4);
    if (!w.ok() || *w != 1) failure = "write failed";
    timeval tv{2, 0};
    setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char got[8] = {};
    if (failure.empty() && recv(r, got, sizeof got, 0) != 3)
      failure = "datagram written to the device did not arrive";
    close(r);
    close(s);
    (void)(*dev)->Close();
    auto after = (*dev)->Read(bufs, sizes, 4);
    if (after.ok()) failure = "read after close succeeded";
  });
  t.join();
  if (skipped) QV_RIG_UNAVAILABLE("network namespaces unavailable");
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qv::platform::wintun
