#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi_internal.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "core/coreapi/unix_http.h"
#include "core/status/status.h"

namespace qv::coreapi {

using namespace std::chrono_literals;

const base::Error ErrBlobViaMalformed = base::New("malformed /v0/blob-via request (a bug in the caller)");
const base::Error ErrBlobViaUnsupported =
    base::New("this qv core cannot reach another server's store (it predates /v0/blob-via)");
const base::Error ErrBlobListUnsupported =
    base::New("that server's sync store predates listing; upgrade qv on the server");
const base::Error ErrBlobViaBusy =
    base::New("this qv core is busy with another tunnel change; try again shortly");

namespace {

// 8 MiB of blobs in base64 (8 MiB / 3 * 4 in whole numbers) and 1 MiB for the rest.
constexpr size_t kMaxAnswerBytes = (size_t{8} << 20) / 3 * 4 + (size_t{1} << 20);

bool lowerHex(const std::string& s, size_t minLen, size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool validBlobItems(const std::vector<BlobItem>& items, bool bodiesAllowed) {
  if (items.size() > kMaxBlobItems) return false;
  for (const auto& it : items) {
    if (!ValidBlobID(it.ID)) return false;
    if (!bodiesAllowed && !it.Body.empty()) return false;
  }
  return true;
}

// Bytes as JSON: base64 text.
base::Json bytesJSON(const std::string& b) {
  return base::Base64Encode(b);
}

base::Error bytesFrom(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: %s is not base64 text", key);
  auto d = base::Base64Decode(it->get<std::string>());
  if (!d.ok()) return base::Errorf("json: %s: %w", key, d.error());
  *out = std::move(*d);
  return {};
}

base::Error textFrom(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: %s is not text", key);
  *out = it->get<std::string>();
  return {};
}

base::Error intFrom(const base::Json& j, const char* key, int* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return base::Errorf("json: %s is not a whole number", key);
  *out = it->get<int>();
  return {};
}

// A list under key, each element through fn; a missing or null list is empty.
template <class F>
base::Error listFrom(const base::Json& j, const char* key, F fn) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Errorf("json: %s is not a list", key);
  for (const auto& e : *it)
    if (auto err = fn(e)) return err;
  return {};
}

}  // namespace

bool ValidBlobID(const std::string& id) {
  return lowerHex(id, 32, 32);
}

bool ValidBlobPrefix(const std::string& prefix) {
  return lowerHex(prefix, 8, 32);
}

bool ValidBlobViaRequest(const BlobViaRequest& r) {
  if (r.Link.empty()) return false;
  if (r.Method == "LIST") {
    if (!r.ID.empty() || !r.Body.empty() || !r.Items.empty()) return false;
    if (!r.Prefix.empty()) return r.Prefixes.empty() && ValidBlobPrefix(r.Prefix);
    if (r.Prefixes.empty() || r.Prefixes.size() > kMaxBlobPrefixes) return false;
    for (const auto& p : r.Prefixes)
      if (!ValidBlobPrefix(p)) return false;
    return true;
  }
  if (!r.Prefix.empty() || !r.Prefixes.empty()) return false;
  if (r.Method == "GET" || r.Method == "DELETE") {
    if (!r.Body.empty()) return false;
    if (!r.Items.empty()) return r.ID.empty() && validBlobItems(r.Items, false);
    return ValidBlobID(r.ID);
  }
  if (r.Method == "PUT") {
    if (!r.Items.empty()) return r.ID.empty() && r.Body.empty() && validBlobItems(r.Items, true);
    return ValidBlobID(r.ID);
  }
  return false;
}

std::vector<std::string> ListPrefixes(const BlobViaRequest& r) {
  if (!r.Prefix.empty()) return {r.Prefix};
  return r.Prefixes;
}

bool BlobIDHasPrefix(const std::string& id, const std::string& prefix) {
  return ValidBlobID(id) && id.compare(0, prefix.size(), prefix) == 0;
}

bool needsNewCore(const BlobViaRequest& r) {
  return (r.Method == "GET" && !r.Items.empty()) || r.Method == "DELETE" || r.Method == "LIST";
}

std::string BlobViaRequestJSON(const BlobViaRequest& r) {
  base::Json j = base::Json::object();
  j["link"] = r.Link;
  if (!r.UDP.empty()) j["udp"] = r.UDP;
  j["method"] = r.Method;
  if (!r.ID.empty()) j["id"] = r.ID;
  if (!r.Body.empty()) j["body"] = bytesJSON(r.Body);
  if (!r.Items.empty()) {
    base::Json items = base::Json::array();
    for (const auto& it : r.Items) {
      base::Json e = base::Json::object();
      e["id"] = it.ID;
      e["body"] = it.Body.empty() ? base::Json(nullptr) : bytesJSON(it.Body);
      items.push_back(std::move(e));
    }
    j["items"] = std::move(items);
  }
  if (!r.Prefix.empty()) j["prefix"] = r.Prefix;
  if (!r.Prefixes.empty()) j["prefixes"] = r.Prefixes;
  return base::DumpHTMLSafe(j);
}

std::string BlobViaResponseJSON(const BlobViaResponse& r) {
  base::Json j = base::Json::object();
  j["status"] = r.Status;
  if (!r.Body.empty()) j["body"] = bytesJSON(r.Body);
  if (!r.Items.empty()) {
    base::Json items = base::Json::array();
    for (const auto& it : r.Items) {
      base::Json e = base::Json::object();
      e["id"] = it.ID;
      e["status"] = it.Status;
      if (!it.Body.empty()) e["body"] = bytesJSON(it.Body);
      items.push_back(std::move(e));
    }
    j["items"] = std::move(items);
  }
  if (!r.IDs.empty()) j["ids"] = r.IDs;
  return base::DumpHTMLSafe(j);
}

base::Result<BlobViaRequest> DecodeBlobViaRequest(const std::string& json) {
  auto j = base::ParseJson(json);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("json: the blob-via request is not a JSON object");
  BlobViaRequest r;
  base::Error err;
  if (!err) err = textFrom(*j, "link", &r.Link);
  if (!err) err = textFrom(*j, "udp", &r.UDP);
  if (!err) err = textFrom(*j, "method", &r.Method);
  if (!err) err = textFrom(*j, "id", &r.ID);
  if (!err) err = bytesFrom(*j, "body", &r.Body);
  if (!err)
    err = listFrom(*j, "items", [&](const base::Json& e) -> base::Error {
      if (!e.is_object()) return base::New("json: an item is not a JSON object");
      BlobItem it;
      if (auto ie = textFrom(e, "id", &it.ID)) return ie;
      if (auto ie = bytesFrom(e, "body", &it.Body)) return ie;
      r.Items.push_back(std::move(it));
      return {};
    });
  if (!err) err = textFrom(*j, "prefix", &r.Prefix);
  if (!err)
    err = listFrom(*j, "prefixes", [&](const base::Json& e) -> base::Error {
      if (!e.is_string()) return base::New("json: a prefix is not text");
      r.Prefixes.push_back(e.get<std::string>());
      return {};
    });
  if (err) return err;
  return r;
}

base::Result<BlobViaResponse> DecodeBlobViaResponse(const std::string& json) {
  auto j = base::ParseJson(json);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("json: the blob-via answer is not a JSON object");
  BlobViaResponse r;
  base::Error err = intFrom(*j, "status", &r.Status);
  if (!err) err = bytesFrom(*j, "body", &r.Body);
  if (!err)
    err = listFrom(*j, "items", [&](const base::Json& e) -> base::Error {
      if (!e.is_object()) return base::New("json: an item result is not a JSON object");
      BlobItemResult it;
      if (auto ie = textFrom(e, "id", &it.ID)) return ie;
      if (auto ie = intFrom(e, "status", &it.Status)) return ie;
      if (auto ie = bytesFrom(e, "body", &it.Body)) return ie;
      r.Items.push_back(std::move(it));
      return {};
    });
  if (!err)
    err = listFrom(*j, "ids", [&](const base::Json& e) -> base::Error {
      if (!e.is_string()) return base::New("json: an id is not text");
      r.IDs.push_back(e.get<std::string>());
      return {};
    });
  if (err) return err;
  return r;
}

base::Result<BlobViaResponse> BlobVia(const base::Context& ctx, const std::string& socketPath,
                                      const BlobViaRequest& req) {
  if (!ValidBlobViaRequest(req)) return ErrBlobViaMalformed;
  auto resp = internal::UnixHttp(ctx, socketPath, "POST", "/v0/blob-via", "application/json",
                                 BlobViaRequestJSON(req), 1s, 45s);
  if (!resp.ok()) return base::Errorf("the control plane /v0/blob-via did not answer: %w", resp.error());
  const int code = resp->Status;
  if (code == 200) {
    if (resp->Body.size() > kMaxAnswerBytes)
      return base::Errorf("reading the /v0/blob-via answer: %w",
                          base::New("the answer is larger than the relay ever sends"));
    auto out = DecodeBlobViaResponse(resp->Body);
    if (!out.ok()) return base::Errorf("reading the /v0/blob-via answer: %w", out.error());
    if (req.Method == "LIST" && out->Status == 404) return ErrBlobListUnsupported;
    return out;
  }
  if (code == 404 || code == 501) return ErrBlobViaUnsupported;
  std::string error;
  if (auto c = status::DecodeControlResponse(resp->Body); c.ok()) error = c->Error;
  if (error == "blob_via_bad_request" && needsNewCore(req)) return ErrBlobViaUnsupported;
  if (error == "blob_via_busy" || error == "blob_via_change_pending")
    return base::Errorf("the control plane /v0/blob-via returned %d: %s: %w", code, error, ErrBlobViaBusy);
  if (!error.empty()) return base::Errorf("the control plane /v0/blob-via returned %d: %s", code, error);
  return base::Errorf("the control plane /v0/blob-via returned %d", code);
}

}  // namespace qv::coreapi
