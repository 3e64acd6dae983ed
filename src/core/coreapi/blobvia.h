#pragma once
// The wire records of /v0/blob-via, the relay through which a caller reaches the blob store
// of a server other than the one the running transport serves, shared by the Core and its
// client, with the one validation both sides run.
//
// A request names the target server by its link and carries one store operation: LIST by
// one or several id prefixes, or GET, PUT or DELETE of one blob or of a batch of items.
// Bytes travel as base64 text in JSON.
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::coreapi {

// "malformed /v0/blob-via request (a bug in the caller)": refused before any connection.
extern const base::Error ErrBlobViaMalformed;
// "this qv core cannot reach another server's store (it predates /v0/blob-via)".
extern const base::Error ErrBlobViaUnsupported;
// "that server's sync store predates listing; upgrade qv on the server".
extern const base::Error ErrBlobListUnsupported;
// "this qv core is busy with another tunnel change; try again shortly".
extern const base::Error ErrBlobViaBusy;

inline constexpr size_t kMaxBlobItems = 256;
inline constexpr size_t kMaxBlobPrefixes = 64;

struct BlobItem {
  std::string ID;    // id
  std::string Body;  // body: always written, null when empty
  bool operator==(const BlobItem&) const = default;
};

struct BlobViaRequest {
  std::string Link;                   // link, required
  std::string UDP;                    // udp, omitted when empty; only joins the bypass
  std::string Method;                 // method: LIST, GET, PUT or DELETE
  std::string ID;                     // id, omitted when empty
  std::string Body;                   // body, omitted when empty
  std::vector<BlobItem> Items;        // items, omitted when empty
  std::string Prefix;                 // prefix, omitted when empty
  std::vector<std::string> Prefixes;  // prefixes, omitted when empty
};

struct BlobItemResult {
  std::string ID;    // id
  int Status = 0;    // status: the store's; 0 when this or an earlier store request failed;
                     // -1 when the answer's byte budget was spent
  std::string Body;  // body, omitted when empty
  bool operator==(const BlobItemResult&) const = default;
};

struct BlobViaResponse {
  int Status = 0;                     // status: the store's, 207 for a batch
  std::string Body;                   // body, omitted when empty
  std::vector<BlobItemResult> Items;  // items, omitted when empty
  std::vector<std::string> IDs;       // ids, omitted when empty
};

// Exactly 32 lower-case hexadecimal digits.
bool ValidBlobID(const std::string& id);
// 8 to 32 lower-case hexadecimal digits.
bool ValidBlobPrefix(const std::string& prefix);

// The check both ends run: link set; LIST with either one prefix or 1 to 64 prefixes and
// nothing else; GET and DELETE without a body, either one id or up to 256 items without
// bodies; PUT with either one id (its body may be empty) or up to 256 items; nothing else.
// Repeated item ids are allowed; udp is not examined.
bool ValidBlobViaRequest(const BlobViaRequest& r);

// The prefixes a LIST covers: the single prefix when set, else prefixes.
std::vector<std::string> ListPrefixes(const BlobViaRequest& r);

// Whether id is a valid blob id that begins with prefix.
bool BlobIDHasPrefix(const std::string& id, const std::string& prefix);

std::string BlobViaRequestJSON(const BlobViaRequest& r);
std::string BlobViaResponseJSON(const BlobViaResponse& r);
base::Result<BlobViaRequest> DecodeBlobViaRequest(const std::string& json);
base::Result<BlobViaResponse> DecodeBlobViaResponse(const std::string& json);

// POST /v0/blob-via; 45 s. An invalid request gives ErrBlobViaMalformed without a
// connection. 200: the decoded answer whatever its status, except a LIST whose status is
// 404 (ErrBlobListUnsupported). 404 or 501, and a blob_via_bad_request answer to a form an
// older Core refuses: ErrBlobViaUnsupported. blob_via_busy and blob_via_change_pending
// wrap ErrBlobViaBusy. Errors: "the control plane /v0/blob-via did not answer: %w",
// "reading the /v0/blob-via answer: %w", "the control plane /v0/blob-via returned %d[: %s]".
base::Result<BlobViaResponse> BlobVia(const base::Context& ctx, const std::string& socketPath,
                                      const BlobViaRequest& req);

}  // namespace qv::coreapi
