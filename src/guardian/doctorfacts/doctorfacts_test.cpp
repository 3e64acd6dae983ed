/*
 * Checks the two fact builders with scripted functions in place of the Core, so no network is
 * used. The tunnel cases follow the early returns in order, from a failed health query to the
 * probe's error codes. The fleet cases cover an error, a machine with no fleet, an admin with
 * pending servers and a plain member.
 */
#include "guardian/doctorfacts/doctorfacts.h"

#include <gtest/gtest.h>

namespace qv::doctorfacts {
namespace {

TunnelHealthFunc healthy(bool up) {
  return [up](const base::Context&) { return base::Result<bool>(up); };
}

// The result is copied into the closure, but asked is kept as a raw pointer and must outlive it.
// Each call overwrites the string, so it shows the last address only.
ProbeFunc answering(coreapi::ProbeResult r, std::string* asked = nullptr) {
  return [r, asked](const base::Context&, const std::string& host, int port) {
    if (asked) *asked = host + " " + std::to_string(port);
    return base::Result<coreapi::ProbeResult>(r);
  };
}

TEST(TunnelFact, Steps) {
  auto ctx = base::Context::Background();
  // The health error returns before the empty server list or the null probe matters.
  auto err = DoctorTunnelFact(
      ctx, {}, [](const base::Context&) { return base::Result<bool>(base::New("dial: refused")); }, nullptr);
  EXPECT_EQ(err.Err, "dial: refused");

  std::string asked;
  auto up = DoctorTunnelFact(ctx, {"vless://u@h.example:443"}, healthy(true), answering({}, &asked));
  EXPECT_TRUE(up.Healthy);
  EXPECT_TRUE(asked.empty());  // a healthy tunnel is not probed

  EXPECT_EQ(DoctorTunnelFact(ctx, {}, healthy(false), nullptr).AnswerErr,
            "this check could not read the server list; run qv doctor to check the server");
  // Both links are UDP transports, so the check ends before the missing probe is noticed.
  EXPECT_TRUE(DoctorTunnelFact(ctx, {"hysteria2://pw@h.example:443", "hy2://pw@h:1"}, healthy(false), nullptr)
                  .UDPOnly);
  EXPECT_EQ(DoctorTunnelFact(ctx, {"vless://nohost"}, healthy(false), nullptr).AnswerErr,
            "could not read the server address from the link");

  // The first link is skipped as UDP, so the address comes from the second; it is filled in
  // although nothing can dial it.
  auto noProbe =
      DoctorTunnelFact(ctx, {"hy2://pw@h:1", "trojan://pw@[2001:db8::1]:8443"}, healthy(false), nullptr);
  EXPECT_EQ(noProbe.Server, "[2001:db8::1]:8443");
  EXPECT_EQ(noProbe.AnswerErr, "this check does not dial the server");

  // The first row pairs a reachable server with the code "dns" to show that reachability wins. The
  // last two show that a foreign code and an empty one both give "unknown".
  struct Case {
    bool reachable;
    std::string code, answer;
  } cases[] = {{true, "dns", "answered"},       {false, "dns", "dns"},
               {false, "refused", "no_answer"}, {false, "timeout", "no_answer"},
               {false, "no_route", "local"},    {false, "network_unreachable", "local"},
               {false, "reset", "unknown"},     {false, "", "unknown"}};
  for (const auto& c : cases) {
    coreapi::ProbeResult r;
    r.Reachable = c.reachable;
    r.ErrorCode = c.code;
    auto f = DoctorTunnelFact(ctx, {"vless://u@h.example:443"}, healthy(false), answering(r, &asked));
    EXPECT_EQ(f.Answer, c.answer) << c.code;
    EXPECT_EQ(f.Server, "h.example:443");
  }
  // Host and port reach the probe as separate values.
  EXPECT_EQ(asked, "h.example 443");
  auto failed = DoctorTunnelFact(ctx, {"vless://u@h.example:443"}, healthy(false),
                                 [](const base::Context&, const std::string&, int) {
                                   return base::Result<coreapi::ProbeResult>(base::New("probe: 500"));
                                 });
  EXPECT_EQ(failed.AnswerErr, "probe: 500");
  EXPECT_TRUE(failed.Answer.empty());
}

TEST(FleetFact, FromTheAnswer) {
  EXPECT_EQ(DoctorFleetFact(base::New("Guardian unavailable"), {})->Err, "Guardian unavailable");
  // No error, no fleet of its own and no membership: no fact at all.
  EXPECT_FALSE(DoctorFleetFact({}, {}));
  guardianapi::FleetResponse a;
  a.Initialized = true;
  a.LastCode = "x";
  a.Servers = {{"1", "a", "", false, ""},
               {"2", "b", "root@b", true, "fleet_push_unreachable"},
               {"3", "c", "", true, ""}};
  auto f = DoctorFleetFact({}, a);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Admin);
  EXPECT_EQ(f->Servers, 3);
  // Server "a" is not pending and is left out; "c" is listed even though its code is empty.
  ASSERT_EQ(f->Pending.size(), 2u);
  EXPECT_EQ(f->Pending[0].Name, "b");
  EXPECT_EQ(f->Pending[0].SSH, "root@b");
  EXPECT_EQ(f->Pending[0].Code, "fleet_push_unreachable");
  guardianapi::FleetResponse m;
  m.MemberOf = "ana";
  EXPECT_EQ(DoctorFleetFact({}, m)->MemberOf, "ana");
}

}  // namespace
}  // namespace qv::doctorfacts
