#pragma once
// Our own model of the Windows Filtering Platform's user-mode management calls.
//
// One engine is shared by every process of the machine: its objects live in a file
// under the platform root, replaced atomically, and every change is made under a
// cross-process lock (the engine's transaction lock). Objects added through an
// ordinary session stay after the session and its process end; objects added
// through a dynamic session vanish when the session is closed or its process dies
// (the owner is recorded by pid and start time, so a reused pid keeps nothing alive).
//
// The procedures keep the platform's names and return its error codes (0 is
// success). Evaluate answers the question the platform answers for every
// connection attempt: which filter decides, and is the connection permitted.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform::wfp {

// ---- GUIDs (Windows layout: a 32-bit, two 16-bit and an 8-byte group) ----

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  constexpr bool IsZero() const {
    if (Data1 || Data2 || Data3) return false;
    for (auto b : Data4)
      if (b) return false;
    return true;
  }
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
  friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};

namespace detail {
constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
}  // namespace detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, any case).
constexpr std::optional<GUID> ParseGuid(std::string_view s) {
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  uint8_t b[16] = {};
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    int h = detail::HexDigit(s[i]), l = detail::HexDigit(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    b[n++] = static_cast<uint8_t>(h * 16 + l);
    ++i;
  }
  GUID g;
  g.Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

// A GUID constant from its text; a malformed text does not compile when used in a constant.
consteval GUID Guid(std::string_view s) {
  auto g = ParseGuid(s);
  if (!g) throw "malformed GUID";
  return *g;
}

// "{6278A1C3-5B0E-4D2F-9A41-B80C2F7E0000}": upper case, with braces.
std::string GuidString(const GUID& g);

// The system's GUID generator (a random, version-4 GUID). Returns 0 on success.
uint32_t UuidCreate(GUID* out);

// ---- Error codes and system errors ----

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t FWP_E_CONDITION_NOT_FOUND = 0x80320002;
inline constexpr uint32_t FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr uint32_t FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr uint32_t FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr uint32_t FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr uint32_t FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr uint32_t FWP_E_IN_USE = 0x8032000A;
inline constexpr uint32_t FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr uint32_t FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr uint32_t FWP_E_TIMEOUT = 0x80320012;

// The system's message for a code ("The filter does not exist.").
std::string SystemMessage(uint32_t code);

// A raw system error: the code a procedure returned, with the system's message as its text.
struct SystemError : base::ErrorRep {
  uint32_t code;
  explicit SystemError(uint32_t c) : base::ErrorRep(SystemMessage(c)), code(c) {}
};

// The error for a code (empty for 0).
base::Error CodeError(uint32_t code);
// The code of the first SystemError in err's chain.
std::optional<uint32_t> ErrorCode(const base::Error& err);
// True when err's chain carries this code.
bool IsCode(const base::Error& err, uint32_t code);

// ---- Text ----

// UTF-8 to UTF-16. A text holding a NUL character cannot be handed to the platform:
// that is ERROR_INVALID_PARAMETER, as a SystemError. Invalid UTF-8 becomes U+FFFD.
base::Result<std::u16string> UTF16FromString(std::string_view s);
std::string StringFromUTF16(std::u16string_view s);

// ---- Published identifiers ----

inline constexpr uint32_t RPC_C_AUTHN_WINNT = 10;
inline constexpr uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

inline constexpr uint32_t FWPM_SESSION_FLAG_DYNAMIC = 0x1;
inline constexpr uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x1;
inline constexpr uint32_t FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x8;

enum MatchType : uint32_t {
  FWP_MATCH_EQUAL = 0,
  FWP_MATCH_FLAGS_ALL_SET = 6,
  FWP_MATCH_FLAGS_ANY_SET = 7,
  FWP_MATCH_FLAGS_NONE_SET = 8,
};

enum DataType : uint32_t {
  FWP_EMPTY = 0,
  FWP_UINT8 = 1,
  FWP_UINT16 = 2,
  FWP_UINT32 = 3,
  FWP_UINT64 = 4,
  FWP_BYTE_ARRAY16_TYPE = 11,
  FWP_BYTE_BLOB_TYPE = 12,
  FWP_V4_ADDR_MASK = 256,
  FWP_V6_ADDR_MASK = 257,
};

inline constexpr uint32_t FWP_ACTION_BLOCK = 0x1001;
inline constexpr uint32_t FWP_ACTION_PERMIT = 0x1002;

inline constexpr uint32_t FWP_CONDITION_FLAG_IS_LOOPBACK = 0x1;

inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = Guid("c38d57d1-05a7-4c33-904f-7fbceee60e82");
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = Guid("4a72393b-319f-44bc-84c3-ba54dcb3b6b4");
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = Guid("e1cd9fe7-f4b5-4273-96c0-592e487b8650");
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = Guid("a3b42c97-9f04-4672-b87e-cee9c483257f");

// The sublayer a filter lands in when it names none.
inline constexpr GUID FWPM_SUBLAYER_UNIVERSAL = Guid("eebecc03-ced4-4380-819a-2734397b2b74");

inline constexpr GUID FWPM_CONDITION_FLAGS = Guid("632ce23b-5167-435c-86d7-e903684aa80c");
inline constexpr GUID FWPM_CONDITION_ALE_APP_ID = Guid("d78e1e87-8644-4ea5-9437-d809ecefc971");
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_ADDRESS = Guid("d9ee00de-c1ef-4617-bfe3-ffd8f5a08957");
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_ADDRESS = Guid("b235ae9a-1d64-49b8-a44c-5ff3d9095045");
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_PORT = Guid("0c1ba1af-5765-453f-af22-a8f791ac775b");
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_PORT = Guid("c35a604d-d22b-4e1a-91b4-68f674ee674b");
inline constexpr GUID FWPM_CONDITION_IP_PROTOCOL = Guid("3971ef2b-623e-4f9a-8cb1-6e79b806b9a7");
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_INTERFACE = Guid("4cd62a49-59c3-4969-b7f3-bda5d32890a4");

// ---- Records ----

// The fields keep the names of the Windows structures they stand in for (FWPM_FILTER0 and
// kin), so that the firewall code reads as it would against the platform's own API.
struct DisplayData {
  std::u16string name;
  std::u16string description;
};

struct Session {
  GUID sessionKey;  // zero: the platform chooses one
  DisplayData displayData;
  uint32_t flags = 0;
  uint32_t txnWaitTimeoutInMSec = 0;  // INFINITE waits for as long as the engine allows
};

struct Provider {
  GUID providerKey;
  DisplayData displayData;
  uint32_t flags = 0;
  std::vector<uint8_t> providerData;
  std::u16string serviceName;
};

struct SubLayer {
  GUID subLayerKey;
  DisplayData displayData;
  uint32_t flags = 0;
  std::optional<GUID> providerKey;
  std::vector<uint8_t> providerData;
  uint16_t weight = 0;
};

struct V4AddrAndMask {
  uint32_t addr = 0;  // the first byte of the address is the most significant
  uint32_t mask = 0;
  friend bool operator==(const V4AddrAndMask&, const V4AddrAndMask&) = default;
};

struct V6AddrAndMask {
  std::array<uint8_t, 16> addr{};  // network order
  uint8_t prefixLength = 0;
  friend bool operator==(const V6AddrAndMask&, const V6AddrAndMask&) = default;
};

// FWP_VALUE0 / FWP_CONDITION_VALUE0: the field that the type names holds the value.
struct Value {
  uint32_t type = FWP_EMPTY;
  uint64_t uint = 0;                  // FWP_UINT8 .. FWP_UINT64
  std::vector<uint8_t> blob;          // FWP_BYTE_BLOB_TYPE
  std::array<uint8_t, 16> array16{};  // FWP_BYTE_ARRAY16_TYPE
  V4AddrAndMask v4;                   // FWP_V4_ADDR_MASK
  V6AddrAndMask v6;                   // FWP_V6_ADDR_MASK

  static Value Of(uint32_t type, uint64_t v = 0) {
    Value x;
    x.type = type;
    x.uint = v;
    return x;
  }
  static Value Uint8(uint8_t v) { return Of(FWP_UINT8, v); }
  static Value Uint16(uint16_t v) { return Of(FWP_UINT16, v); }
  static Value Uint32(uint32_t v) { return Of(FWP_UINT32, v); }
  static Value Uint64(uint64_t v) { return Of(FWP_UINT64, v); }
  static Value Blob(std::vector<uint8_t> b) {
    Value x = Of(FWP_BYTE_BLOB_TYPE);
    x.blob = std::move(b);
    return x;
  }
  static Value ByteArray16(const std::array<uint8_t, 16>& a) {
    Value x = Of(FWP_BYTE_ARRAY16_TYPE);
    x.array16 = a;
    return x;
  }
  static Value V4Mask(uint32_t addr, uint32_t mask) {
    Value x = Of(FWP_V4_ADDR_MASK);
    x.v4 = {addr, mask};
    return x;
  }
  static Value V6Mask(const std::array<uint8_t, 16>& addr, uint8_t len) {
    Value x = Of(FWP_V6_ADDR_MASK);
    x.v6 = {addr, len};
    return x;
  }
  friend bool operator==(const Value&, const Value&) = default;
};

struct FilterCondition {
  GUID fieldKey;
  uint32_t matchType = FWP_MATCH_EQUAL;
  Value conditionValue;
  friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

struct Filter {
  GUID filterKey;  // zero: the platform assigns one
  DisplayData displayData;
  uint32_t flags = 0;
  std::optional<GUID> providerKey;
  std::vector<uint8_t> providerData;
  GUID layerKey;
  GUID subLayerKey;  // zero: FWPM_SUBLAYER_UNIVERSAL
  Value weight;      // FWP_EMPTY, FWP_UINT8 (0..15, the weight's top four bits) or FWP_UINT64
  std::vector<FilterCondition> filterCondition;
  uint32_t action = FWP_ACTION_BLOCK;
  // Filled in by the engine.
  uint64_t filterId = 0;
  uint64_t effectiveWeight = 0;
};

// The identity blob FwpmGetAppIdFromFileName0 allocates; released by FwpmFreeMemory0.
struct ByteBlob {
  std::vector<uint8_t> data;
};

using HANDLE = uint64_t;

// ---- Procedures ----

// serverName and authIdentity must be null (this engine is local only). Fails with
// ERROR_ACCESS_DENIED unless the caller is elevated (root).
uint32_t FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, const void* authIdentity,
                         const Session* session, HANDLE* engineHandle);
// Aborts the session's open transaction; a dynamic session's objects are deleted.
uint32_t FwpmEngineClose0(HANDLE engineHandle);
// Takes the engine's transaction lock, waiting as long as the session's txnWaitTimeoutInMSec
// allows (INFINITE is bounded by MaxTransactionWait): FWP_E_TIMEOUT afterwards.
uint32_t FwpmTransactionBegin0(HANDLE engineHandle, uint32_t flags);
uint32_t FwpmTransactionCommit0(HANDLE engineHandle);
uint32_t FwpmTransactionAbort0(HANDLE engineHandle);
uint32_t FwpmProviderAdd0(HANDLE engineHandle, const Provider* provider, const void* sd);
uint32_t FwpmSubLayerAdd0(HANDLE engineHandle, const SubLayer* subLayer, const void* sd);
uint32_t FwpmFilterAdd0(HANDLE engineHandle, const Filter* filter, const void* sd, uint64_t* id);
uint32_t FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key);
uint32_t FwpmFilterDeleteById0(HANDLE engineHandle, uint64_t id);
uint32_t FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key);
uint32_t FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key);
// The identity of an executable: its canonical path (symbolic links resolved), as the
// NUL-terminated UTF-16 text that FWPM_CONDITION_ALE_APP_ID conditions compare.
uint32_t FwpmGetAppIdFromFileName0(const char16_t* fileName, ByteBlob** appId);
void FwpmFreeMemory0(ByteBlob** p);

// The longest time a transaction waits for another session's transaction, INFINITE included.
inline constexpr uint32_t MaxTransactionWaitMSec = 30000;

// ---- Inspection (tests and diagnostics) ----

// The application identity of an executable path (what FwpmGetAppIdFromFileName0 gives).
base::Result<std::vector<uint8_t>> AppIdFromPath(std::string_view path);

struct Address {
  bool v6 = false;
  uint32_t v4 = 0;                  // most significant byte first
  std::array<uint8_t, 16> bytes{};  // network order
  static Address V4(uint32_t a) {
    Address x;
    x.v4 = a;
    return x;
  }
  static Address V6(const std::array<uint8_t, 16>& b) {
    Address x;
    x.v6 = true;
    x.bytes = b;
    return x;
  }
  // "192.0.2.1" or "2001:db8::1".
  static std::optional<Address> Parse(std::string_view text);
};

struct Connection {
  std::vector<uint8_t> appId;  // empty: no application
  Address localAddress;
  Address remoteAddress;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint8_t protocol = 6;
  uint64_t interfaceLuid = 0;
  bool loopback = false;
};

struct Verdict {
  bool permitted = true;
  std::optional<Filter> filter;  // the filter that decided; none when no filter matched
};

// What the engine decides for a connection at a layer, as other sessions see the
// engine now (committed state, live owners only). Within each sublayer the matching
// filter of highest weight decides; a block in any sublayer wins; conditions on one
// field are ORed, on different fields ANDed; no match permits.
base::Result<Verdict> Evaluate(const GUID& layer, const Connection& conn);

struct EngineView {
  std::vector<Provider> providers;
  std::vector<SubLayer> sublayers;
  std::vector<Filter> filters;  // in filter id order
};

// The committed objects whose owners are alive.
base::Result<EngineView> Snapshot();

}  // namespace qv::platform::wfp
