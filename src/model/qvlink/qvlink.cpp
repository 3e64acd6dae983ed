#include "model/qvlink/qvlink.h"

#include <zlib.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "model/linkkind/linkkind.h"

namespace qv::qvlink {

// Both errors are returned as they are, not wrapped, so a caller can recognise them with base::Is.
const base::Error ErrEnrollmentCode = base::New("这是 qv 舰队接入码,请用 qv fleet join");
const base::Error ErrNotEnrollmentCode = base::New("不是 qv 舰队接入码");

namespace {

// Markers sit in the first payload byte. Being control characters, they cannot be confused with
// the '{' of an envelope or the first letter of a link scheme.
constexpr unsigned char kMultiServerByte = 0x02;
constexpr unsigned char kEnrollmentByte = 0x03;
// An enrollment code never needs more; anything larger is refused before it is parsed.
constexpr size_t kMaxEnrollmentJSON = 256 * 1024;

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's text, which must outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Writes only the current prefix; the legacy one is accepted on reading but not produced.
std::string EncodePayload(std::string_view payload) {
  return std::string(kPrefix) + base::Base64RawURLEncode(payload);
}

// Reads an optional text member: absent or null give "".
bool ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Leaves out untouched, so the value the caller started with stands.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Reads a bytes member written as standard, padded Base64.
bool ReadBytes(const nlohmann::json& obj, const char* key, std::string& out) {
  // An absent or null member decodes as empty text and so gives empty bytes.
  std::string text;
  if (!ReadText(obj, key, text)) return false;
  auto decoded = base::Base64Decode(text);
  if (!decoded.ok()) return false;
  out = std::move(decoded.value());
  return true;
}

// Null counts as "not given" and succeeds with out unchanged; any other value that is not an
// object is refused.
bool ReadCredential(const nlohmann::json& v, EnrollCredential& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return ReadText(v, "uuid", out.UUID) && ReadText(v, "hy2_password", out.HY2Password);
}

base::Json CredentialJSON(const EnrollCredential& c) {
  base::Json j = base::Json::object();
  // The uuid is written even when empty, unlike the password.
  j["uuid"] = c.UUID;
  if (!c.HY2Password.empty()) j["hy2_password"] = c.HY2Password;
  return j;
}

}  // namespace

namespace internal {

// Looks for the prefix at the very first byte and case-sensitively, so callers that tolerate
// surrounding blanks must trim first, as Bare and DecodeEnrollment do.
base::Result<std::string> Payload(std::string_view text) {
  std::string_view rest;
  if (HasPrefix(text, kLegacyPrefix)) {
    rest = text.substr(kLegacyPrefix.size());
  } else if (HasPrefix(text, kPrefix)) {
    rest = text.substr(kPrefix.size());
  } else {
    return base::Errorf("不是 qv 链接(应以 %s 开头)", kPrefix);
  }
  auto raw = base::Base64RawURLDecode(rest);
  if (!raw.ok()) return base::Errorf("qv 链接解码失败: %w", raw.error());
  return std::move(raw.value());
}

base::Result<std::string> Bare(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  // Text without a qv prefix comes back trimmed but unchecked; only wrapped text goes through the
  // checks of Decode.
  if (!HasPrefix(t, kPrefix) && !HasPrefix(t, kLegacyPrefix)) return std::string(t);
  return Decode(t);
}

}  // namespace internal

std::string Encode(std::string_view link) {
  std::string kind = linkkind::Kind(link);
  // Members are inserted in the order they should appear, since the tests compare the payload text
  // exactly.
  base::Json j = base::Json::object();
  j["v"] = 1;
  if (!kind.empty()) j["transport"] = kind;
  if (!link.empty()) j["link"] = std::string(link);
  return EncodePayload(base::DumpHTMLSafe(j));
}

std::string EncodeMulti(const std::vector<std::string>& links) {
  if (links.empty()) return "";
  // A single link takes the "link" form with its transport label; two or more use "links" and
  // carry no label.
  if (links.size() == 1) return Encode(links[0]);
  base::Json j = base::Json::object();
  j["v"] = 1;
  j["links"] = links;
  return EncodePayload(base::DumpHTMLSafe(j));
}

base::Result<std::vector<std::string>> DecodeAll(std::string_view text) {
  auto payload = internal::Payload(text);
  if (!payload.ok()) return payload.error();
  const std::string& p = payload.value();
  // Marker bytes are examined before any trimming or JSON test, so the other code types get a
  // message of their own instead of a parse error.
  if (!p.empty() && static_cast<unsigned char>(p[0]) == kMultiServerByte)
    return base::New("这是多台服务器的码,要用 DecodeServers 读");
  if (!p.empty() && static_cast<unsigned char>(p[0]) == kEnrollmentByte) return ErrEnrollmentCode;

  std::vector<std::string> links;
  std::string_view trimmed = TrimBlanks(p);
  if (!trimmed.empty() && trimmed.front() == '{') {
    nlohmann::json env;
    std::string transport, link;
    int64_t version = 0;
    // Parser errors and the type checks below all leave by exception, so they end up in one
    // wrapped message.
    try {
      if (auto err = base::CheckJSONDepth(p)) throw std::runtime_error(err.Message());
      env = nlohmann::json::parse(p);
      if (!env.is_object()) throw std::runtime_error("envelope is not a JSON object");
      if (auto it = env.find("v"); it != env.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw std::runtime_error("\"v\" is not an integer");
        // Values above INT64_MAX become -1 here and then fail the version test, instead of relying
        // on what an out-of-range cast gives.
        version = it->is_number_unsigned()
                      ? static_cast<int64_t>(it->get<uint64_t>() > INT64_MAX ? -1 : it->get<uint64_t>())
                      : it->get<int64_t>();
      }
      if (!ReadText(env, "transport", transport)) throw std::runtime_error("\"transport\" is not a string");
      if (!ReadText(env, "link", link)) throw std::runtime_error("\"link\" is not a string");
      if (auto it = env.find("links"); it != env.end() && !it->is_null()) {
        if (!it->is_array()) throw std::runtime_error("\"links\" is not a list");
        for (const auto& l : *it) {
          // A null entry becomes an empty link. It keeps its place in the list, so the index
          // reported by the final check is right.
          if (l.is_null()) {
            links.emplace_back();
          } else if (l.is_string()) {
            links.push_back(l.get<std::string>());
          } else {
            throw std::runtime_error("\"links\" holds a value that is not a string");
          }
        }
      }
    } catch (const std::exception& e) {
      return base::Errorf("qv 链接解析失败: %w", base::New(e.what()));
    }
    // An envelope without "v" still has version 0 at this point and is refused too.
    if (version != 1) return base::Errorf("不支持的 qv 链接版本: %d", version);
    // "transport" and "link" count only when "links" is absent, null or empty.
    if (links.empty()) {
      if (!transport.empty()) {
        // The label must be a known kind if present, but it is not compared with the link itself.
        bool known = false;
        for (auto k : {linkkind::kBrook, linkkind::kReality, linkkind::kHysteria2, linkkind::kTrojan,
                       linkkind::kShadowsocks, linkkind::kVmess})
          known = known || transport == k;
        if (!known) return base::Errorf("不支持的 qv transport: %s", transport);
      }
      // Pushed even when empty, so the list has at least one entry from here on; the check below
      // then refuses the empty link.
      links.push_back(link);
    }
  } else {
    links.push_back(p);
  }
  // One unsupported link refuses the whole list, and the index in the message counts from 0.
  for (size_t i = 0; i < links.size(); ++i)
    if (!linkkind::IsClientLink(links[i])) return base::Errorf("qv 链接内容不受支持(第 %d 条)", i);
  return links;
}

base::Result<std::string> Decode(std::string_view text) {
  auto all = DecodeAll(text);
  if (!all.ok()) return all.error();
  // front() needs no empty check, because a successful DecodeAll holds at least one link. The
  // later links were validated as well, so a bad second link makes this call fail.
  return std::move(all.value().front());
}

std::string PhoneUDP(std::string_view link) {
  auto plain = internal::Bare(link);
  // Decoding errors and other link kinds both end as "", so the caller cannot tell them apart.
  if (!plain.ok() || linkkind::Kind(plain.value()) != linkkind::kHysteria2) return "";
  return plain.value();
}

// Compares the unwrapped forms but hands back main exactly as passed, blanks and wrapping
// included, when no bundle is made. If main wraps several links, only the first one goes into the
// bundle.
std::string PhoneBundle(std::string_view main, std::string_view udp) {
  auto plain = internal::Bare(main);
  if (!plain.ok()) return std::string(main);
  std::string u = PhoneUDP(udp);
  if (linkkind::Kind(plain.value()) == linkkind::kReality && !u.empty())
    return EncodeMulti({plain.value(), u});
  return std::string(main);
}

base::Result<std::string> EncodeEnrollment(const Enrollment& e) {
  base::Json j = base::Json::object();
  j["fleet_id"] = e.FleetID;
  j["admin"] = e.Admin;
  // Byte fields go through Base64 because JSON strings must be valid UTF-8 and key bytes need not
  // be.
  j["sign_pub"] = base::Base64Encode(e.SignPub);
  j["member_key"] = base::Base64Encode(e.MemberKey);
  j["member"] = e.Member;
  j["cred"] = CredentialJSON(e.Cred);
  j["manifest"] = base::Base64Encode(e.Manifest);
  if (!e.Device.empty()) j["device"] = e.Device;
  if (e.DeviceCred) j["device_cred"] = CredentialJSON(*e.DeviceCred);
  std::string json = base::DumpHTMLSafe(j);

  z_stream zs{};
  // Window bits of -15 select raw DEFLATE without the zlib header and checksum; DecodeEnrollment
  // must pass the same value.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Errorf("flate: %s", zs.msg ? zs.msg : "cannot start the compressor");
  std::string out(1, static_cast<char>(kEnrollmentByte));
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream. The extra 1 is the marker, which stays uncompressed so that decoders can
  // read it first.
  out.resize(1 + deflateBound(&zs, json.size()));
  zs.next_in = reinterpret_cast<Bytef*>(json.data());
  zs.avail_in = static_cast<uInt>(json.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + 1);
  zs.avail_out = static_cast<uInt>(out.size() - 1);
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Errorf("flate: compression failed (%d)", rc);
  // Drops the unused part of the worst-case buffer but keeps the marker byte.
  out.resize(1 + produced);
  return EncodePayload(out);
}

base::Result<Enrollment> DecodeEnrollment(std::string_view text) {
  auto payload = internal::Payload(TrimBlanks(text));
  // A wrong prefix, bad Base64, an empty payload and another marker all give the same answer. The
  // empty test must come before the first byte is read.
  if (!payload.ok() || payload.value().empty() ||
      static_cast<unsigned char>(payload.value()[0]) != kEnrollmentByte)
    return ErrNotEnrollmentCode;
  const std::string& p = payload.value();

  // Inflate at most one byte past the limit: enough to tell "too large" without inflating a bomb.
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK)
    return base::Errorf("接入码解码失败: %w", base::New("flate: cannot start"));
  std::string json(kMaxEnrollmentJSON + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data() + 1));
  zs.avail_in = static_cast<uInt>(p.size() - 1);
  zs.next_out = reinterpret_cast<Bytef*>(json.data());
  zs.avail_out = static_cast<uInt>(json.size());
  int rc = Z_OK;
  // Ends in one of three ways: the stream finishes, inflate cannot go on, or the buffer is full.
  // The buffer holds 262145 bytes, one more than the limit.
  while (zs.avail_out > 0) {
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the stream ended early
    if (rc != Z_OK) break;
  }
  size_t produced = zs.total_out;
  std::string zmsg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  // A full buffer skips this branch whatever rc says, so oversized input reaches the size check
  // below instead of being reported as cut short.
  if (rc != Z_STREAM_END && zs.avail_out > 0) {
    if (rc == Z_OK || rc == Z_BUF_ERROR)
      return base::Errorf("接入码解码失败: %w", base::New("unexpected EOF"));
    return base::Errorf("接入码解码失败: %w", base::New("flate: " + (zmsg.empty() ? "corrupt input" : zmsg)));
  }
  if (produced > kMaxEnrollmentJSON) return base::New("接入码过大");
  // Cuts off the unused zero bytes, which the JSON parser would otherwise meet as trailing text.
  json.resize(produced);

  Enrollment e;
  bool ok = false;
  try {
    if (base::CheckJSONDepth(json)) throw std::runtime_error("nested too deep");
    auto j = nlohmann::json::parse(json);
    // Reading stops at the first member of the wrong type. Absent members keep their defaults, so
    // an object holding only "member" is accepted.
    ok = j.is_object() && ReadText(j, "fleet_id", e.FleetID) && ReadText(j, "admin", e.Admin) &&
         ReadBytes(j, "sign_pub", e.SignPub) && ReadBytes(j, "member_key", e.MemberKey) &&
         ReadText(j, "member", e.Member) && ReadBytes(j, "manifest", e.Manifest) &&
         ReadText(j, "device", e.Device);
    if (ok) {
      if (auto it = j.find("cred"); it != j.end()) ok = ReadCredential(*it, e.Cred);
    }
    if (ok) {
      // Null and absent both leave DeviceCred unset, whereas an empty object sets it with empty
      // fields.
      if (auto it = j.find("device_cred"); it != j.end() && !it->is_null()) {
        EnrollCredential dc;
        ok = ReadCredential(*it, dc);
        // Assigned even if the read failed, which has no effect because e is dropped when ok is
        // false.
        e.DeviceCred = dc;
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return base::New("接入码解析失败");
  return e;
}

}  // namespace qv::qvlink
