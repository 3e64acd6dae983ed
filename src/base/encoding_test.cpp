/*
 * Checks the text encodings in three ways: against fixed vectors, against malformed inputs with
 * their exact error messages, and by round trips over generated bytes. The vectors tie the output
 * to known text, which round trips alone could not do, since an encoder and decoder sharing a
 * mistake would still agree.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace qv::base {
namespace {

// The prefixes of "foobar" run through each length of a last group, for base64 and base32 alike.
// Unpadded forms are derived from the padded column instead of being listed.
TEST(Encoding, KnownVectors) {
  struct Case {
    const char* in;
    const char* b64;
    const char* b32;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "MY======"},
               {"fo", "Zm8=", "MZXQ===="},
               {"foo", "Zm9v", "MZXW6==="},
               {"foob", "Zm9vYg==", "MZXW6YQ="},
               {"fooba", "Zm9vYmE=", "MZXW6YTB"},
               {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"}};
  // Without an '=' find returns npos, and substr then keeps the whole string.
  auto strip = [](std::string s) { return s.substr(0, s.find('=')); };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    EXPECT_EQ(*Base64Decode(c.b64), c.in);
    EXPECT_EQ(Base64RawStdEncode(c.in), strip(c.b64));
    EXPECT_EQ(*Base64RawStdDecode(strip(c.b64)), c.in);
    EXPECT_EQ(Base32Encode(c.in), c.b32);
    EXPECT_EQ(*Base32Decode(c.b32), c.in);
    EXPECT_EQ(Base32RawEncode(c.in), strip(c.b32));
    EXPECT_EQ(*Base32RawDecode(strip(c.b32)), c.in);
  }
  // These two bytes split into the values 62, 63 and 60, so they hit both symbols on which the two
  // base64 alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(Base64RawURLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64URLDecode("-_8="), "\xfb\xff");
  EXPECT_EQ(*Base64RawURLDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(*Base32Decode("MZXW6\nYTBOI======"), "foobar");
  // The length is passed explicitly because the literal starts with a zero byte, which would
  // otherwise end the string.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FFab"), std::string("\x00\xff\xab", 3));
}

// The decoders run while the table is being built, and the loop only inspects the results.
// Positions count from zero; a truncated text may be reported at the start of its last group or at
// its end, depending on how it breaks off.
TEST(Encoding, DecodersNameTheBadByte) {
  struct Case {
    Result<std::string> got;
    const char* want;
  } cases[] = {
      {Base64Decode("Zg"), "illegal base64 data at input byte 0"},
      {Base64Decode("Z"), "illegal base64 data at input byte 0"},
      {Base64Decode("Zg="), "illegal base64 data at input byte 3"},
      {Base64Decode("Zm9v!"), "illegal base64 data at input byte 4"},
      {Base64Decode("Zg==Zg=="), "illegal base64 data at input byte 4"},
      {Base64Decode("=Zg="), "illegal base64 data at input byte 0"},
      {Base64Decode("-_8="), "illegal base64 data at input byte 0"},
      {Base64URLDecode("+/8="), "illegal base64 data at input byte 0"},
      {Base64RawStdDecode("Zg=="), "illegal base64 data at input byte 2"},
      {Base64RawStdDecode("Zm9vY"), "illegal base64 data at input byte 4"},
      {Base32Decode("MY"), "illegal base32 data at input byte 0"},
      {Base32Decode("MY====="), "illegal base32 data at input byte 7"},
      {Base32Decode("my======"), "illegal base32 data at input byte 0"},
      {Base32Decode("MZXW6YT1"), "illegal base32 data at input byte 7"},
      {Base32Decode("M======="), "illegal base32 data at input byte 1"},
      {Base32RawDecode("M"), "illegal base32 data at input byte 0"},
      {HexDecode("0G"), "encoding/hex: invalid byte: U+0047 'G'"},
      {HexDecode("abc"), "encoding/hex: odd length hex string"},
      {HexDecode("ab\n"), "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST(Encoding, RandomDataRoundTrips) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. Lengths 0 to 39
  // cover each remainder modulo 3 and 5.
  std::mt19937 rng(7);
  for (int n = 0; n < 40; ++n) {
    std::string data(static_cast<size_t>(n), '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    EXPECT_EQ(*Base64Decode(Base64Encode(data)), data);
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(data)), data);
    EXPECT_EQ(*Base64RawStdDecode(Base64RawStdEncode(data)), data);
    EXPECT_EQ(*Base64RawURLDecode(Base64RawURLEncode(data)), data);
    EXPECT_EQ(*Base32Decode(Base32Encode(data)), data);
    EXPECT_EQ(*Base32RawDecode(Base32RawEncode(data)), data);
    EXPECT_EQ(*HexDecode(HexEncode(data)), data);
  }
}

}  // namespace
}  // namespace qv::base
