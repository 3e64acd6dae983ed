#pragma once
// The system's own link text: "qv://" and unpadded URL-safe Base64 of either a JSON envelope
// carrying one or more proxy links, a bare legacy link, or a fleet enrollment code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::qvlink {

inline constexpr std::string_view kPrefix = "qv://";
inline constexpr std::string_view kLegacyPrefix = "qvlink://";

// DecodeAll's answer to an enrollment code pasted where a server link was expected.
extern const base::Error ErrEnrollmentCode;
// DecodeEnrollment's answer to anything that is not an enrollment code.
extern const base::Error ErrNotEnrollmentCode;

struct EnrollCredential {
  std::string UUID;         // "uuid"
  std::string HY2Password;  // "hy2_password", omitted when empty

  friend bool operator==(const EnrollCredential&, const EnrollCredential&) = default;
};

// What a new device needs to join a fleet. The byte fields and credentials are fleet secrets.
struct Enrollment {
  std::string FleetID;                         // "fleet_id"
  std::string Admin;                           // "admin"
  std::string SignPub;                         // "sign_pub" (bytes, 32)
  std::string MemberKey;                       // "member_key" (bytes, 32)
  std::string Member;                          // "member"
  EnrollCredential Cred;                       // "cred"
  std::string Manifest;                        // "manifest" (bytes)
  std::string Device;                          // "device", omitted when empty
  std::optional<EnrollCredential> DeviceCred;  // "device_cred", omitted when absent

  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

// One link as a qv:// envelope (the link as passed, labelled with its kind).
std::string Encode(std::string_view link);
// Several links in one envelope; none gives "", one gives Encode of it.
std::string EncodeMulti(const std::vector<std::string>& links);
// The plain links a qv:// or qvlink:// text carries.
base::Result<std::vector<std::string>> DecodeAll(std::string_view text);
// The first link of DecodeAll.
base::Result<std::string> Decode(std::string_view text);

base::Result<std::string> EncodeEnrollment(const Enrollment& e);
base::Result<Enrollment> DecodeEnrollment(std::string_view text);

// The hysteria2 link a phone can use for UDP, or "".
std::string PhoneUDP(std::string_view link);
// A REALITY main link bundled with its hysteria2 UDP companion; otherwise main unchanged.
std::string PhoneBundle(std::string_view main, std::string_view udp);

namespace internal {
// Prefix and Base64 only.
base::Result<std::string> Payload(std::string_view text);
// The plain link of a text that may or may not be a qv:// link (surrounding blanks removed).
base::Result<std::string> Bare(std::string_view text);
}  // namespace internal

}  // namespace qv::qvlink
