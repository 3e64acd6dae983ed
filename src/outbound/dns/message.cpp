#include "outbound/dns/message.h"

#include <ldns/ldns.h>

#include <array>
#include <cstring>

#include "base/format.h"

namespace qv::dns::msg {
namespace {

uint16_t Get16(std::span<const uint8_t> w, size_t at) { return static_cast<uint16_t>(w[at] << 8 | w[at + 1]); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
base::Error LdnsErr(ldns_status st) { return base::New(ldns_get_errorstr_by_id(st)); }

bool PlainNameByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The question of nearly every query: an uncompressed name of letters, digits, hyphens and
// underscores, well inside the length limit, with its type and class. It reads as ldns
// would read it, without ldns's allocations and per-character formatting; anything else
// (compression, bytes that need escaping, the root, a cut message) is left to ldns, which
// knows every rule and error text. False when it is left.
bool ParsePlainQuestion(std::span<const uint8_t> wire, Query& q) {
  size_t pos = LDNS_HEADER_SIZE;
  std::string name;
  for (;;) {
    if (pos >= wire.size()) return false;
    uint8_t len = wire[pos];
    if (len == 0) break;
    if (len > 63 || pos + 1 + len > wire.size()) return false;
    for (size_t i = pos + 1; i <= pos + len; ++i)
      if (!PlainNameByte(wire[i])) return false;
    name.append(reinterpret_cast<const char*>(wire.data() + pos + 1), len);
    name.push_back('.');
    pos += 1 + len;
    if (pos - LDNS_HEADER_SIZE > 200) return false;
  }
  if (name.empty() || pos + 5 > wire.size()) return false;
  q.QuestionWire.assign(wire.begin() + LDNS_HEADER_SIZE, wire.begin() + pos + 5);
  q.QType = Get16(wire, pos + 1);
  q.QClass = Get16(wire, pos + 3);
  q.Name = std::move(name);
  return true;
}

}  // namespace

base::Result<Query> ParseQuery(std::span<const uint8_t> wire) {
  if (wire.size() < LDNS_HEADER_SIZE)
    return base::Errorf("解析 DNS 查询: %w", base::New("insufficient data for the message header"));
  Query q;
  q.ID = Get16(wire, 0);
  q.Flags = Get16(wire, 2);
  if (Get16(wire, 4) == 0) return base::Errorf("DNS 查询无 question: %w", base::New("no question in the message"));
  if (ParsePlainQuestion(wire, q)) return q;
  size_t pos = LDNS_HEADER_SIZE;
  ldns_rdf* dname = nullptr;
  ldns_status st = ldns_wire2dname(&dname, wire.data(), wire.size(), &pos);
  if (st != LDNS_STATUS_OK) return base::Errorf("DNS 查询无 question: %w", LdnsErr(st));
  if (pos + 4 > wire.size()) {
    ldns_rdf_deep_free(dname);
    return base::Errorf("DNS 查询无 question: %w", base::New("insufficient data for the question"));
  }
  const uint8_t* d = ldns_rdf_data(dname);
  q.QuestionWire.assign(d, d + ldns_rdf_size(dname));
  q.QType = Get16(wire, pos);
  q.QClass = Get16(wire, pos + 2);
  q.QuestionWire.insert(q.QuestionWire.end(), wire.begin() + pos, wire.begin() + pos + 4);
  if (char* s = ldns_rdf2str(dname)) {
    q.Name = s;
    free(s);
  }
  ldns_rdf_deep_free(dname);
  return q;
}

std::vector<uint8_t> BuildAnswer(const Query& q, int rcode, const std::vector<base::IPAddr>& a, uint32_t ttl) {
  std::vector<uint8_t> out;
  size_t nameLen = q.QuestionWire.size() - 4;
  out.reserve(12 + q.QuestionWire.size() + a.size() * (nameLen + 14));
  uint16_t flags = 0x8000;               // QR
  flags |= q.Flags & 0x7800;             // opcode
  flags |= q.Flags & 0x0100;             // RD
  flags |= 0x0080;                       // RA
  flags |= static_cast<uint16_t>(rcode & 0xf);
  std::vector<base::IPAddr> v4;
  for (const auto& ip : a) {
    auto u = ip.Unmap();
    if (u.Is4()) v4.push_back(u);
  }
  Put16(out, q.ID);
  Put16(out, flags);
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(v4.size()));
  Put16(out, 0);
  Put16(out, 0);
  out.insert(out.end(), q.QuestionWire.begin(), q.QuestionWire.end());
  for (const auto& ip : v4) {
    out.insert(out.end(), q.QuestionWire.begin(), q.QuestionWire.begin() + nameLen);
    Put16(out, kTypeA);
    Put16(out, kClassIN);
    Put32(out, ttl);
    Put16(out, 4);
    auto b = ip.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<base::IPAddr> AnswerARecords(std::span<const uint8_t> wire) {
  std::vector<base::IPAddr> out;
  if (wire.size() < LDNS_HEADER_SIZE) return out;
  uint16_t qd = Get16(wire, 4), an = Get16(wire, 6);
  size_t pos = LDNS_HEADER_SIZE;
  for (int i = 0; i < qd + an; ++i) {
    ldns_rr* rr = nullptr;
    bool question = i < qd;
    if (ldns_wire2rr(&rr, wire.data(), wire.size(), &pos, question ? LDNS_SECTION_QUESTION : LDNS_SECTION_ANSWER) !=
        LDNS_STATUS_OK)
      break;
    if (!question && ldns_rr_get_type(rr) == LDNS_RR_TYPE_A && ldns_rr_rd_count(rr) == 1) {
      ldns_rdf* f = ldns_rr_rdf(rr, 0);
      if (ldns_rdf_size(f) == 4) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), ldns_rdf_data(f), 4);
        out.push_back(base::IPAddr::FromV4(b));
      }
    }
    ldns_rr_free(rr);
  }
  return out;
}

}  // namespace qv::dns::msg
