/*
 * Converts bytes to base64, base32 and hex text and back. The public base64 and base32 functions
 * only pick an alphabet or a padding flag and pass the work to one shared encoder and decoder per
 * base. Encoders pack a group of bytes into an integer and cut it into 6-bit or 5-bit symbols;
 * decoders look each symbol up in a table and reassemble the integer. The first error found ends
 * decoding, and the caller then gets the error without the bytes decoded so far.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace qv::base {

namespace {

constexpr const char* kStd64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kURL64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* kStd32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Inverts an alphabet into a table indexed by byte value. 0xff marks bytes outside the alphabet
// and cannot clash with a symbol, whose value is at most 63.
std::array<uint8_t, 256> DecodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m;
  m.fill(0xff);
  for (int i = 0; alphabet[i]; ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

Error Corrupt64(size_t at) {
  return New("illegal base64 data at input byte " + std::to_string(at));
}
Error Corrupt32(size_t at) {
  return New("illegal base32 data at input byte " + std::to_string(at));
}

std::string Encode64(std::string_view src, const char* alphabet, bool pad) {
  std::string out;
  // Room for whole four-symbol groups, rounding up: one byte reserves 4 characters and four bytes
  // reserve 8.
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    // The uint8_t casts keep bytes of 0x80 and above from sign-extending over their neighbours.
    // "foo" packs to 0x666f6f, which splits into 25, 38, 61 and 47, or "Zm9v".
    uint32_t v = uint32_t(uint8_t(src[i])) << 16 | uint32_t(uint8_t(src[i + 1])) << 8 | uint8_t(src[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rem = src.size() - i;
  if (rem == 0) return out;
  // One leftover byte needs two symbols and two bytes need three; the unfilled low bits are zero.
  // "f" gives 25 and 32, so "Zg", and padding brings it to four characters.
  uint32_t v = uint32_t(uint8_t(src[i])) << 16;
  if (rem == 2) v |= uint32_t(uint8_t(src[i + 1])) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rem == 2) {
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Result<std::string> Decode64(std::string_view src, const char* alphabet, bool pad) {
  static thread_local std::array<uint8_t, 256> std_map = DecodeMap(kStd64), url_map = DecodeMap(kURL64);
  // The alphabet is recognised by its pointer, not its contents, so callers must pass one of the
  // constants above.
  const auto& map = alphabet == kStd64 ? std_map : url_map;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 2);
  size_t si = 0;
  auto newline = [&](size_t i) { return src[i] == '\n' || src[i] == '\r'; };
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out on a group boundary is the normal end, which also makes empty input decode
        // to an empty string.
        if (j == 0) return out;
        // A single symbol carries six bits, less than a byte, so it cannot end the text in either
        // mode. With padding any partial group is an error: "Zg" is reported at byte 0, where its
        // group starts.
        if (j == 1 || pad) return Corrupt64(si - static_cast<size_t>(j));
        dlen = j;
        end = true;
        break;
      }
      unsigned char in = static_cast<unsigned char>(src[si++]);
      uint8_t v = map[in];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's increment, so a line break inside a group takes up no symbol slot.
        --j;
        continue;
      }
      if (in != '=' || !pad) return Corrupt64(si - 1);
      // Padding: only after two or three symbols, and then only as "==" or "=".
      if (j < 2) return Corrupt64(si - 1);
      if (j == 2) {
        while (si < src.size() && newline(si)) ++si;
        // The second '=' never came: "Zg=" is reported at byte 3, the end of the text.
        if (si == src.size()) return Corrupt64(src.size());
        if (src[si] != '=') return Corrupt64(si - 1);
        ++si;
      }
      while (si < src.size() && newline(si)) ++si;
      // Only line breaks may follow the padding, so "Zg==Zg==" fails at byte 4.
      if (si < src.size()) return Corrupt64(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
    // Two, three or four symbols yield one, two or three bytes; slots left unfilled in dbuf are
    // zero.
    out += static_cast<char>(val >> 16);
    if (dlen >= 3) out += static_cast<char>(val >> 8 & 0xff);
    if (dlen == 4) out += static_cast<char>(val & 0xff);
    if (end) return out;
  }
}

std::string Encode32(std::string_view src, bool pad) {
  std::string out;
  out.reserve((src.size() + 4) / 5 * 8);
  for (size_t i = 0; i < src.size(); i += 5) {
    size_t n = std::min<size_t>(5, src.size() - i);
    uint64_t v = 0;
    // A short last group is filled with zero bytes up to 40 bits, so the shifts below are the same
    // for each group.
    for (size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? uint8_t(src[i + k]) : 0);
    // Symbols needed for n bytes, 8n / 5 rounded up: two bytes are 16 bits and take 4 symbols.
    static const int kChars[] = {0, 2, 4, 5, 7, 8};
    int chars = kChars[n];
    for (int k = 0; k < chars; ++k) out += kStd32[v >> (35 - 5 * k) & 31];
    if (pad)
      for (int k = chars; k < 8; ++k) out += '=';
  }
  return out;
}

Result<std::string> Decode32(std::string_view text, bool pad) {
  static thread_local std::array<uint8_t, 256> map = DecodeMap(kStd32);
  // Line breaks carry no data.
  std::string src;
  src.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r') src += c;
  std::string out;
  size_t olen = src.size(), pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {};
    int dlen = 8;
    for (int j = 0; j < 8;) {
      if (pos == olen) {
        // At least one symbol of the group has been read by now, because the outer loop starts a
        // group only while input is left.
        if (pad) return Corrupt32(olen - static_cast<size_t>(j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[pos++];
      size_t left = olen - pos;
      // An '=' that fails this test goes on to the table lookup and is rejected there as a foreign
      // symbol: "M=======" fails at byte 1.
      if (pad && in == '=' && j >= 2 && left < 8) {
        // After j symbols and this '=', 7 - j more must follow. "MY=====" has j = 2 and left = 4,
        // one short, and is reported at its end, byte 7.
        if (left + static_cast<size_t>(j) < 7) return Corrupt32(olen);
        for (int k = 0; k < 7 - j; ++k)
          if (left > static_cast<size_t>(k) && src[pos + static_cast<size_t>(k)] != '=')
            return Corrupt32(pos + static_cast<size_t>(k) - 1);
        dlen = j;
        end = true;
        pos = olen;
        break;
      }
      dbuf[j] = map[static_cast<unsigned char>(in)];
      if (dbuf[j] == 0xff) return Corrupt32(pos - 1);
      ++j;
    }
    // One, three or six symbols cannot end a group: they do not fill a whole byte.
    if (dlen == 1 || dlen == 3 || dlen == 6) return Corrupt32(olen - 1);
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 5 | dbuf[k];
    // Whole bytes held by dlen symbols, 5 * dlen / 8 rounded down: 4 symbols are 20 bits and give
    // 2 bytes. The entries for 1, 3 and 6 are placeholders, since those lengths were rejected
    // above.
    static const int kBytes[] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (int k = 0; k < kBytes[dlen]; ++k) out += static_cast<char>(v >> (32 - 8 * k) & 0xff);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view d) {
  return Encode64(d, kStd64, true);
}
Result<std::string> Base64Decode(std::string_view t) {
  return Decode64(t, kStd64, true);
}
std::string Base64URLEncode(std::string_view d) {
  return Encode64(d, kURL64, true);
}
Result<std::string> Base64URLDecode(std::string_view t) {
  return Decode64(t, kURL64, true);
}
std::string Base64RawStdEncode(std::string_view d) {
  return Encode64(d, kStd64, false);
}
Result<std::string> Base64RawStdDecode(std::string_view t) {
  return Decode64(t, kStd64, false);
}
std::string Base64RawURLEncode(std::string_view d) {
  return Encode64(d, kURL64, false);
}
Result<std::string> Base64RawURLDecode(std::string_view t) {
  return Decode64(t, kURL64, false);
}

std::string Base32Encode(std::string_view d) {
  return Encode32(d, true);
}
Result<std::string> Base32Decode(std::string_view t) {
  return Decode32(t, true);
}
std::string Base32RawEncode(std::string_view d) {
  return Encode32(d, false);
}
Result<std::string> Base32RawDecode(std::string_view t) {
  return Decode32(t, false);
}

std::string HexEncode(std::string_view data) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Reading the bytes as unsigned keeps both table indexes between 0 and 15.
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    std::string s = Sprintf("encoding/hex: invalid byte: U+%04X", unsigned(u));
    // Printable ASCII is shown as well as numbered, as in U+0047 'G'; a line feed appears only as
    // U+000A.
    if (u >= 0x20 && u < 0x7f) s += std::string(" '") + c + "'";
    return New(std::move(s));
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int a = val(text[i]), b = val(text[i + 1]);
    // Checked in text order, so the leftmost bad character of the pair is the one reported.
    if (a < 0) return invalid(text[i]);
    if (b < 0) return invalid(text[i + 1]);
    out += static_cast<char>(a << 4 | b);
  }
  // One character is left over. A bad character takes precedence over the odd length, so "ab\n"
  // complains about the line feed and "abc" about its length.
  if (i < text.size()) {
    if (val(text[i]) < 0) return invalid(text[i]);
    return New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace qv::base
