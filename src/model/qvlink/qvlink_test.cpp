/*
 * Exercises the link and enrollment codecs through round trips, exact payload text and lists of
 * refused input. PayloadOf strips the outer layer so that tests can compare the inner bytes, while
 * Wrap and RawDeflate build payloads by hand, including ones the encoders would not write. Many
 * expectations match full message text, so rewording an error in the codec breaks them. The
 * enrollment tests also pin the size limit to the exact byte.
 */
#include "model/qvlink/qvlink.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace qv::qvlink {
namespace {

// Reports a decoding failure and returns "", so the calling test goes on and fails at its own
// comparison too.
std::string PayloadOf(const std::string& link) {
  auto p = internal::Payload(link);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? p.value() : "";
}

// Adds prefix and Base64 only, with no check of the content, which lets tests feed in wrong
// versions, unknown labels and broken JSON.
std::string Wrap(std::string_view payload) {
  return "qv://" + base::Base64RawURLEncode(payload);
}

// Uses the same compressor settings as EncodeEnrollment but leaves out the marker byte; callers
// put "\x03" in front themselves.
std::string RawDeflate(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Covers both hysteria2 spellings, a bracketed IPv6 host and percent-escapes. The multi-link test
// compares the whole list, so order counts as well.
const std::vector<std::string> kEveryKind = {
    "vless://"
    "11111111-2222-3333-4444-555555555555@1.2.3.4:443?security=reality&pbk=abc&sid=01&sni=a.example#hk",
    "hysteria2://pass@h.example:443?sni=h.example",
    "hy2://pass@[2001:db8::1]:8443",
    "trojan://pw@t.example:443?sni=t.example&type=ws",
    "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#name",
    "vmess://eyJ2IjoiMiIsImFkZCI6InYuZXhhbXBsZSJ9",
    "brook://server?server=1.2.3.4%3A9999&password=x",
};

TEST(QvLink, EncodeWritesTheEnvelopeInKeyOrder) {
  EXPECT_EQ(PayloadOf(Encode("vless://u@h:443")),
            R"({"v":1,"transport":"reality","link":"vless://u@h:443"})");
  // The empty link shows that the label and the link are left out independently: linkkind::Kind
  // reports brook for "", so "transport" stays while "link" goes.
  EXPECT_EQ(PayloadOf(Encode("")), R"({"v":1,"transport":"brook"})");
  EXPECT_EQ(PayloadOf(Encode("trojan://p@h:1?a=1&b=<2>")),
            R"({"v":1,"transport":"trojan","link":"trojan://p@h:1?a=1\u0026b=\u003c2\u003e"})");
  EXPECT_EQ(PayloadOf(EncodeMulti({"vless://a", "hy2://b"})), R"({"v":1,"links":["vless://a","hy2://b"]})");
  std::string link = Encode("ss://x");
  EXPECT_EQ(link.rfind("qv://", 0), 0u);
  EXPECT_EQ(link.find_first_of("=+/", 5), std::string::npos);
}

TEST(QvLink, RoundTripEveryKind) {
  for (const auto& l : kEveryKind) {
    auto all = DecodeAll(Encode(l));
    ASSERT_TRUE(all.ok()) << l << ": " << all.error().Message();
    EXPECT_EQ(all.value(), std::vector<std::string>{l});
    auto one = Decode(Encode(l));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value(), l);
  }
  // Mixes kinds in one envelope, which has no transport label to restrict them.
  auto multi = DecodeAll(EncodeMulti(kEveryKind));
  ASSERT_TRUE(multi.ok()) << multi.error().Message();
  EXPECT_EQ(multi.value(), kEveryKind);
  EXPECT_EQ(Decode(EncodeMulti(kEveryKind)).value(), kEveryKind.front());
}

TEST(QvLink, EncodeMultiSmallLists) {
  EXPECT_EQ(EncodeMulti({}), "");
  // Pins that a list of one is not written in the "links" form.
  EXPECT_EQ(EncodeMulti({"hy2://x"}), Encode("hy2://x"));
}

TEST(QvLink, DecodeRefusals) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"vless://u@h:1", "不是 qv 链接(应以 qv:// 开头)"},
      {"QVLINK://" + base::Base64RawURLEncode("vless://a"), "不是 qv 链接(应以 qv:// 开头)"},
      {" " + Encode("vless://a"), "不是 qv 链接(应以 qv:// 开头)"},
      {Wrap(R"({"v":2,"link":"vless://a"})"), "不支持的 qv 链接版本: 2"},
      {Wrap(R"({"link":"vless://a"})"), "不支持的 qv 链接版本: 0"},
      {Wrap(R"({"v":1,"transport":"wireguard","link":"vless://a"})"), "不支持的 qv transport: wireguard"},
      {Encode("http://example.com"), "qv 链接内容不受支持(第 0 条)"},
      {Encode(""), "qv 链接内容不受支持(第 0 条)"},
      {Wrap(" vless://a"), "qv 链接内容不受支持(第 0 条)"},
      {Wrap(R"({"v":1,"links":["vless://a","qv://b"]})"), "qv 链接内容不受支持(第 1 条)"},
      {Wrap("\x02rest"), "这是多台服务器的码,要用 DecodeServers 读"},
      {Wrap("\x03rest"), "这是 qv 舰队接入码,请用 qv fleet join"},
  };
  // The cases cover, in turn, the prefix, version, label, link content and marker checks. An
  // upper-case prefix and a leading blank are both refused because DecodeAll matches the raw start
  // of the text.
  for (const auto& c : cases) {
    auto r = DecodeAll(c.text);
    // Must be an ASSERT, since the next line reads the error, which exists only after a failure.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
  // The marker byte alone is enough to be recognised, and the error keeps its identity as well as
  // its text.
  EXPECT_TRUE(base::Is(DecodeAll(Wrap("\x03")).error(), ErrEnrollmentCode));
}

TEST(QvLink, DecodeRefusesOtherBase64AndBadJSON) {
  std::string padded = "qv://" + base::Base64URLEncode("vless://ab");
  ASSERT_NE(padded.find('='), std::string::npos);
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62, which the standard alphabet
  // writes as "+//+". The 'v' that follows is not a hex digit, so the last escape ends where
  // intended.
  std::string stdAlphabet = "qv://" + base::Base64RawStdEncode("\xfb\xff\xfevless");
  ASSERT_NE(stdAlphabet.find_first_of("+/"), std::string::npos);
  for (const auto& bad : {padded, stdAlphabet}) {
    auto r = DecodeAll(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("qv 链接解码失败: ", 0), 0u) << r.error().Message();
    // The decoder's own error must stay attached as a cause, not just be pasted into the text.
    EXPECT_FALSE(r.error().Causes().empty());
  }
  // In order: a cut-off object, a version given as text, a list that is not a list, and extra text
  // after a complete object.
  for (const char* json : {R"({"v":1,)", R"({"v":"1"})", R"({"v":1,"links":"vless://a"})", R"({"v":1} x)"}) {
    auto r = DecodeAll(Wrap(json));
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.error().Message().rfind("qv 链接解析失败: ", 0), 0u) << r.error().Message();
  }
}

TEST(QvLink, DecodeAcceptances) {
  std::string payload = base::Base64RawURLEncode(R"({"v":1,"transport":"reality","link":"vless://a"})");
  EXPECT_EQ(Decode("qvlink://" + payload).value(), Decode("qv://" + payload).value());
  // "links" wins over an unknown transport; escaped and unescaped forms read alike.
  EXPECT_EQ(
      DecodeAll(Wrap(R"({"v":1,"transport":"nope","links":["trojan://a\u0026b","ss://c"],"x":5})")).value(),
      (std::vector<std::string>{"trojan://a&b", "ss://c"}));
  // The transport label is not compared with the link's own kind.
  EXPECT_EQ(Decode(Wrap(R"(  {"v":1,"transport":"vmess","link":"hy2://z"})")).value(), "hy2://z");
  EXPECT_EQ(Decode(Wrap("vless://legacy@h:1")).value(), "vless://legacy@h:1");
  // The newline survives because a bare payload is returned untrimmed.
  EXPECT_EQ(Decode(Wrap("brook://server?server=x\n")).value(), "brook://server?server=x\n");
}

TEST(QvLink, BareAndPhoneLinks) {
  EXPECT_EQ(internal::Bare("  vless://a ").value(), "vless://a");
  EXPECT_EQ(internal::Bare(" " + Encode("hy2://b") + "\n").value(), "hy2://b");
  // '!' is not in the Base64 alphabet, so this has a valid prefix but no readable payload.
  EXPECT_FALSE(internal::Bare("qv://!!").ok());

  std::string hy2 = "hysteria2://p@h:443";
  EXPECT_EQ(PhoneUDP(Encode(hy2)), hy2);
  EXPECT_EQ(PhoneUDP(hy2), hy2);
  EXPECT_EQ(PhoneUDP("vless://a@b:1"), "");
  EXPECT_EQ(PhoneUDP("qv://!!"), "");

  std::string reality = "vless://u@r:443?security=reality";
  // Either argument may be wrapped or plain; the bundle is built from the plain forms, so both
  // calls give the same text.
  EXPECT_EQ(PhoneBundle(Encode(reality), hy2), EncodeMulti({reality, hy2}));
  EXPECT_EQ(PhoneBundle(reality, Encode(hy2)), EncodeMulti({reality, hy2}));
  EXPECT_EQ(PhoneBundle("brook://server?server=x", hy2), "brook://server?server=x");
  // The leading blank must still be there: without a hysteria2 companion, main is handed back
  // untouched.
  EXPECT_EQ(PhoneBundle(" " + reality, "trojan://p@t:1"), " " + reality);
  EXPECT_EQ(PhoneBundle("qv://!!", hy2), "qv://!!");
}

Enrollment SampleEnrollment() {
  Enrollment e;
  e.FleetID = "fleet-1";
  e.Admin = "alice";
  e.SignPub = std::string(32, '\x01');
  // Bytes of 0xfe can never occur in UTF-8, so this field would not survive as a plain JSON
  // string.
  e.MemberKey = std::string(32, '\xfe');
  e.Member = "bob";
  e.Cred = {"uuid-1", "hy2pw"};
  e.Manifest = "sealed\0manifest<&>";
  return e;
}

TEST(QvLink, EnrollmentRoundTripAndLayout) {
  Enrollment e = SampleEnrollment();
  auto code = EncodeEnrollment(e);
  ASSERT_TRUE(code.ok());
  // The added blanks and newline stand for what pasting tends to bring along.
  auto back = DecodeEnrollment("  " + code.value() + "\n");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back.value(), e);

  e.Device = "dev-9";
  // The empty password is left out of the JSON and must read back as empty, so the two structs
  // still compare equal.
  e.DeviceCred = EnrollCredential{"uuid-2", ""};
  code = EncodeEnrollment(e);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(DecodeEnrollment(code.value()).value(), e);

  // The payload is 0x03 then raw DEFLATE of the JSON with its keys in order.
  std::string p = PayloadOf(code.value());
  ASSERT_EQ(p[0], '\x03');
  z_stream zs{};
  inflateInit2(&zs, -15);
  // A single inflate call with Z_FINISH must fit the whole text, so the buffer is far larger than
  // the sample JSON.
  std::string json(4096, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(p.data() + 1);
  zs.avail_in = static_cast<uInt>(p.size() - 1);
  zs.next_out = reinterpret_cast<Bytef*>(json.data());
  zs.avail_out = static_cast<uInt>(json.size());
  ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  json.resize(zs.total_out);
  inflateEnd(&zs);
  // Compares the full text, so a renamed, reordered or newly added member fails here even if the
  // round trip still works.
  EXPECT_EQ(json,
            std::string(R"({"fleet_id":"fleet-1","admin":"alice","sign_pub":")") +
                base::Base64Encode(e.SignPub) + R"(","member_key":")" + base::Base64Encode(e.MemberKey) +
                R"(","member":"bob","cred":{"uuid":"uuid-1","hy2_password":"hy2pw"},"manifest":")" +
                base::Base64Encode(e.Manifest) + R"(","device":"dev-9","device_cred":{"uuid":"uuid-2"}})");
  // An enrollment code pasted where a server link goes gets the fleet-join hint.
  EXPECT_TRUE(base::Is(DecodeAll(code.value()).error(), ErrEnrollmentCode));
}

TEST(QvLink, EnrollmentSizeLimit) {
  // {"fleet_id":"xxx..."} padded to an exact size.
  auto sized = [](size_t total) {
    // Head and tail take 13 and 2 characters, so the id is filled with total - 15.
    std::string head = R"({"fleet_id":")", tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  // 262144 is 256 * 1024, the largest JSON accepted; the id inside is then 262129 characters long.
  std::string exact = sized(262144);
  auto ok = DecodeEnrollment(Wrap("\x03" + RawDeflate(exact)));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok.value().FleetID.size(), 262144u - 15);
  // One byte more must be refused, which shows that the limit is inclusive.
  auto big = DecodeEnrollment(Wrap("\x03" + RawDeflate(sized(262145))));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "接入码过大");
  // A bomb far beyond the limit stops at the limit.
  EXPECT_EQ(DecodeEnrollment(Wrap("\x03" + RawDeflate(sized(8 << 20)))).error().Message(), "接入码过大");
}

TEST(QvLink, EnrollmentRefusals) {
  EXPECT_TRUE(base::Is(DecodeEnrollment(Encode("vless://a")).error(), ErrNotEnrollmentCode));
  EXPECT_EQ(DecodeEnrollment(Encode("vless://a")).error().Message(), "不是 qv 舰队接入码");
  EXPECT_EQ(DecodeEnrollment("qv://").error().Message(), "不是 qv 舰队接入码");
  EXPECT_EQ(DecodeEnrollment("nope").error().Message(), "不是 qv 舰队接入码");
  // The '=' makes the Base64 unreadable, yet the answer is the same as for text that is no qv link
  // at all.
  EXPECT_EQ(DecodeEnrollment("qv://a=").error().Message(), "不是 qv 舰队接入码");

  std::string full = RawDeflate(R"({"fleet_id":"f"})");
  // Half a stream makes inflate run out of input before its end mark, which must be reported as a
  // decoding error.
  auto truncated = DecodeEnrollment(Wrap("\x03" + full.substr(0, full.size() / 2)));
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().Message().rfind("接入码解码失败: ", 0), 0u) << truncated.error().Message();
  // The first byte after the marker, 0xff, announces a block of type 3, which DEFLATE does not
  // define, so inflate fails at once.
  auto corrupt = DecodeEnrollment(Wrap(std::string("\x03\xff\xff\xff\xff", 5)));
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().Message().rfind("接入码解码失败: ", 0), 0u) << corrupt.error().Message();

  // These inflate without trouble and fail only in the JSON stage: no JSON, not an object, bad
  // Base64, and a credential that is not an object.
  for (const char* json : {"not json", R"(["list"])", R"({"sign_pub":"***"})", R"({"cred":"x"})"}) {
    auto r = DecodeEnrollment(Wrap("\x03" + RawDeflate(json)));
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.error().Message(), "接入码解析失败") << json;
  }
  // Unknown keys are ignored.
  EXPECT_EQ(DecodeEnrollment(Wrap("\x03" + RawDeflate(R"({"member":"m","extra":[1]})"))).value().Member, "m");
}

}  // namespace
}  // namespace qv::qvlink
