/*
 * Plays both sides of the pairing exchange in one process: PhoneSide makes the phone's message,
 * RouterExchange answers it, and PhoneSide::Finish derives the tags to compare with the router's.
 * The tests cover label sizes, the byte layout of the context, matching and differing inputs,
 * refused messages and one vector with fixed secrets. The last one checks the form and spread of
 * NewCode.
 */
#include "guardian/lanpair/lanpair.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "guardian/lanpair/lanpair_internal.h"
#include "guardian/lanpair/phone_side.h"

namespace qv::lanpair {
namespace {

// The phone key starts with two non-text bytes, so its length is given explicitly: 2 + 8 = 10.
Binding TestBinding() {
  return {"abcdefghijklmnop", "session-id-22-chars-xx", "manager", std::string("\x30\x59phonekey", 10)};
}

TEST(LanPair, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kPhoneIdentity.size(), 8u);
  EXPECT_EQ(kProtocolLabel.size(), 9u);
  EXPECT_EQ(kExchangeLabel.size(), 10u);
  EXPECT_EQ(kConfirmLabel.size(), 18u);
  EXPECT_EQ(kRouterSide.size(), 6u);
  EXPECT_EQ(kPhoneSide.size(), 5u);
}

TEST(LanPair, AssociatedDataIsLengthPrefixedFields) {
  Binding b{"rid", "s", "viewer", "K"};
  auto c = ContextOf(b);
  EXPECT_EQ(c.Initiator, "qv-phone");
  EXPECT_EQ(c.Responder, "rid");
  // The explicit 25 is needed because the text holds zero bytes: (2 + 9) + (2 + 1) + (2 + 6) + (2
  // + 1).
  EXPECT_EQ(c.AssociatedData, std::string("\0\x09qv-pair/1\0\x01s\0\x06viewer\0\x01K", 25));
}

TEST(LanPair, RightCodeGivesMatchingTagsBothWays) {
  auto b = TestBinding();
  testing::PhoneSide phone("042137", b);
  auto r = RouterExchange("042137", phone.MsgA(), b);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->MsgB.size(), kMsgBLen);
  auto [routerTag, phoneTag] = phone.Finish(r->MsgB);
  EXPECT_EQ(routerTag, r->RouterTag);
  EXPECT_EQ(phoneTag, r->PhoneTag);
  EXPECT_EQ(r->PhoneTag.size(), kTagLen);
  // The two tags differ only through the side word; were they equal, the router's tag could be
  // sent back as the phone's confirmation.
  EXPECT_NE(r->PhoneTag, r->RouterTag);
}

// Each case changes one input on the router's side while the phone keeps code 042137 and the
// unchanged binding.
TEST(LanPair, WrongCodeOrOtherBindingGivesOtherTags) {
  auto b = TestBinding();
  struct Case {
    const char* name;
    std::string routerCode;
    Binding routerBinding;
  };
  Binding otherRole = b;
  otherRole.Role = "viewer";
  Binding otherRouter = b;
  otherRouter.RouterID = "zzzzzzzzzzzzzzzz";
  Binding otherKey = b;
  otherKey.PhoneKey += "x";
  for (const auto& c : std::vector<Case>{{"code", "042138", b},
                                         {"role", "042137", otherRole},
                                         {"router", "042137", otherRouter},
                                         {"key", "042137", otherKey}}) {
    testing::PhoneSide phone("042137", b);
    auto r = RouterExchange(c.routerCode, phone.MsgA(), c.routerBinding);
    // The exchange itself succeeds even with a wrong code, because the router sees only a valid
    // element; the mismatch first shows in the tags.
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_NE(phone.Finish(r->MsgB).second, r->PhoneTag) << c.name;
  }
}

TEST(LanPair, RefusesBadMessages) {
  auto b = TestBinding();
  testing::PhoneSide phone("000001", b);
  // One byte short and one byte long, on either side of the required 48.
  EXPECT_FALSE(RouterExchange("000001", phone.MsgA().substr(0, 47), b).ok());
  EXPECT_FALSE(RouterExchange("000001", phone.MsgA() + "x", b).ok());
  std::string identity = phone.MsgA().substr(0, 16) + std::string(32, '\0');  // the identity element
  // The length is right here, so the refusal has to come from the element checks.
  EXPECT_FALSE(RouterExchange("000001", identity, b).ok());
  std::string notAPoint = phone.MsgA().substr(0, 16) + std::string(32, '\xff');
  EXPECT_FALSE(RouterExchange("000001", notAPoint, b).ok());
}

// A fixed vector: both sides' secrets given, every output pinned, so a change of any label, of the
// context's layout or of the key derivation shows here.
TEST(LanPair, FixedVector) {
  Binding b{"abcdefghijklmnop", "AAAAAAAAAAAAAAAAAAAAAA", "manager", "phone-key-der"};
  testing::PhoneSide phone("123456", b, std::string(16, '\x11'), std::string(64, '\x22'));
  // The internal entry point takes the scalar bytes that RouterExchange would draw, which makes
  // MsgB and the tags repeatable.
  auto r = internal::RouterExchangeWith("123456", phone.MsgA(), b, std::string(64, '\x33'));
  ASSERT_TRUE(r.ok());
  auto [routerTag, phoneTag] = phone.Finish(r->MsgB);
  // Agreement of the two sides is checked before the pinned bytes: if only the pinned values fail,
  // both sides changed together and phones already in use would no longer match.
  EXPECT_EQ(routerTag, r->RouterTag);
  EXPECT_EQ(phoneTag, r->PhoneTag);
  EXPECT_EQ(
      base::HexEncode(phone.MsgA()),
      "1111111111111111111111111111111112789868d68c02ec145e2790220f91a2e9ad6a6db17596f43d5efd36a976685e");
  EXPECT_EQ(base::HexEncode(r->MsgB), "12d008c09934e7b43aba28c78b4f9bc1dc7380865305c86a0d04f51be4aa0d33");
  EXPECT_EQ(base::HexEncode(r->RouterTag),
            "017985e79440ce255b9152de9589c4fec06a9595d9483f142cf47b921bc8ef85");
  EXPECT_EQ(base::HexEncode(r->PhoneTag), "59502d0259ead6547616d8080f12b7f5d9e73800fc70e04950dc54340d9f4529");
}

TEST(LanPair, CodesAreSixDigitsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = NewCode();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->size(), 6u);
    for (char ch : *c) ASSERT_TRUE(ch >= '0' && ch <= '9') << *c;
    seen.insert(*c);
  }
  // Among 200 draws from a million codes about 0.02 repeated pairs are expected, so allowing up to
  // nine repeats keeps this from failing by chance.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace qv::lanpair
