/*
 * Relays blob requests to a fleet server's store: Do builds a temporary transport, starts it,
 * waits until it is healthy, sends HTTP through its SOCKS port and has it stopped on every way
 * out. Single requests, batches and lists share one StoreClient, whose perform makes each HTTP
 * exchange. The transport in flight and the closed flag live under one lock, so Close on another
 * thread and the end of Do agree on which of them stops the transport. Do does not take the busy
 * lock itself; its caller has to hold it, since there is room for one transport only.
 */
#include "core/blobvia/blobvia.h"

#include <curl/curl.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "outbound/tunnel/kinds.h"

namespace qv::blobvia {

using namespace std::chrono_literals;
using control::BlobViaFailure;
using coreapi::BlobViaRequest;
using coreapi::BlobViaResponse;

namespace {

constexpr base::Duration kDefaultHealthTimeout = 20s;
constexpr int64_t kDefaultBatchBytes = int64_t{8} << 20;
constexpr long kStoreRequestMS = 15000;
constexpr long kSocksConnectMS = 10000;

const BlobViaFailure kStoreUnreachable{502, "blob_via_store_unreachable"};

// An empty error means healthy. Health is tested before the deadline, so a transport that is
// already up passes whatever the timeout; otherwise the wait can overrun by about one 100 ms step.
base::Error PollHealthy(const base::Context& ctx, tunnel::Tunnel& t, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!t.Healthy()) {
    if (auto err = ctx.Err()) return err;
    if (std::chrono::steady_clock::now() >= deadline)
      return base::New("the transport did not become healthy");
    if (!ctx.WaitFor(100ms)) return ctx.Err();
  }
  return {};
}

}  // namespace

std::string StoreAddr() {
  return policysync::StoreAddr;
}

// Plain HTTP to the store through the transport's SOCKS5 port. One handle per relay, so
// its requests share a connection; its connections close with it.
struct BlobViaRunner::StoreClient {
  struct answer {
    int status = 0;
    std::string body;
    bool cut = false;  // a list answer longer than its limit
  };

  StoreClient(const base::Context& ctx, std::string socksAddr, std::string storeAddr)
      : ctx_(ctx), proxy_("socks5://" + socksAddr), store_(std::move(storeAddr)) {
    // The static flag is shared by all clients of the process: libcurl's global setup has to
    // finish once before the first handle is made, and call_once makes concurrent callers wait for
    // it.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // May come back null; perform checks for that before each request.
    h_ = curl_easy_init();
  }
  ~StoreClient() {
    if (h_) curl_easy_cleanup(h_);
  }
  // A copy would clean up the same handle twice.
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // method on /v1/blob/<id>; a PUT sends body. A GET answered 200 carries at most
  // kMaxBlobRead bytes; a longer one fails.
  base::Result<answer> blob(const std::string& method, const std::string& id, const std::string& body) {
    // The id is joined to the path unescaped, so it must need no escaping. An empty PUT still
    // passes a non-null pointer and so goes out as a request with a zero-length body.
    return perform(method, "/v1/blob/" + id, method == "PUT" ? &body : nullptr,
                   method == "GET" ? kMaxBlobRead : 0, true);
  }
  // GET /v1/list?prefix=<prefix>; a 200 answer carries at most kMaxListRead bytes, and a
  // longer one is marked cut.
  base::Result<answer> list(const std::string& prefix) {
    return perform("GET", "/v1/list?prefix=" + prefix, nullptr, kMaxListRead, false);
  }

 private:
  struct transfer {
    CURL* h = nullptr;
    const base::Context* ctx = nullptr;
    size_t keep = 0;  // bytes of a 200 answer to keep; 0 keeps none
    bool tooLong = false;
    std::string body;
  };

  // Runs once for each piece of the body. Bytes that are not wanted are reported as consumed, so
  // the transfer ends normally and the connection stays usable. With a limit of 524288, a body of
  // exactly that size is kept and one more byte trips the test.
  static size_t onData(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<transfer*>(ud);
    const size_t len = size * n;
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200 || t->keep == 0) return len;
    if (t->body.size() + len > t->keep) {
      t->tooLong = true;
      return 0;  // ends the transfer
    }
    t->body.append(p, len);
    return len;
  }
  // Lets a cancelled context end a transfer that is still waiting for data: a nonzero return makes
  // curl_easy_perform give CURLE_ABORTED_BY_CALLBACK.
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<transfer*>(ud)->ctx->Done() ? 1 : 0;
  }

  base::Result<answer> perform(const std::string& method, const std::string& path, const std::string* body,
                               size_t keep, bool longFails) {
    if (!h_) return base::New("the HTTP client could not be made");
    if (auto err = ctx_.Err()) return err;
    // Without the reset, a DELETE verb or a PUT body would carry over to the next request, and the
    // handle would keep pointers into the previous call's stack frame.
    curl_easy_reset(h_);  // options only; the connection stays for the next request
    const std::string url = "http://" + store_ + path;
    transfer t;
    t.h = h_;
    t.ctx = &ctx_;
    t.keep = keep;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    // No content type and no 100-continue round trip: the store takes the body as it is.
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXY, proxy_.c_str());
    // An empty list overrides a no_proxy variable in the environment. If that one named loopback,
    // the request would skip the transport and go to this machine's own loopback instead of the
    // server's.
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, kSocksConnectMS);
    // Covers one whole request, connecting included; a batch gets this much for each item.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, kStoreRequestMS);
    // Timeouts must not use signals, as the process has several threads.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf);
    if (body) {
      // The explicit size lets a body hold zero bytes. libcurl does not copy POSTFIELDS, so the
      // caller's string has to live until perform returns.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
    }
    // Setting POSTFIELDS makes the request a POST; this only replaces the verb, for PUT as well as
    // for DELETE, which has no body.
    if (method != "GET" && method != "POST") curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    const CURLcode rc = curl_easy_perform(h_);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    // Detached before the list is freed, so the handle is not left pointing at freed memory.
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Tested before rc, because stopping in onData also shows up there as a write error. A list
    // answer over its limit is returned empty and marked cut.
    if (t.tooLong) {
      if (longFails) return base::Errorf("%s %s: the answer is longer than %d bytes", method, path, keep);
      answer a;
      a.status = 200;
      a.cut = true;
      return a;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx_.Err()) return ctx_.Err();
    if (rc != CURLE_OK)
      return base::Errorf("%s %s: %s", method, path, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    answer a;
    a.status = static_cast<int>(status);
    if (a.status == 200) a.body = std::move(t.body);
    return a;
  }

  // A reference: the client must not outlive the context given to Do.
  const base::Context& ctx_;
  const std::string proxy_;
  const std::string store_;
  CURL* h_ = nullptr;
};

// Defaults are settled once, so later code reads these fields unchecked. Build and CurrentLinks
// may stay empty and are tested where they are used.
BlobViaRunner::BlobViaRunner(Deps d) : d_(std::move(d)) {
  if (d_.HealthTimeout <= base::Duration::zero()) d_.HealthTimeout = kDefaultHealthTimeout;
  if (d_.MaxBatchBytes <= 0) d_.MaxBatchBytes = kDefaultBatchBytes;
  if (d_.StoreAddr.empty()) d_.StoreAddr = StoreAddr();
  if (!d_.WaitHealthy) d_.WaitHealthy = PollHealthy;
}

BlobViaRunner::~BlobViaRunner() {
  Close();
}

// A std::mutex has to be unlocked by the thread that locked it, so ReleaseBusy belongs on the
// thread whose TryBusy returned true.
bool BlobViaRunner::TryBusy() {
  return busy_.try_lock();
}

void BlobViaRunner::ReleaseBusy() {
  busy_.unlock();
}

std::vector<std::string> BlobViaRunner::CurrentLinks() const {
  if (!d_.CurrentLinks) return {};
  auto [main, udp] = d_.CurrentLinks();
  std::vector<std::string> out;
  if (!main.empty()) out.push_back(main);
  if (!udp.empty()) out.push_back(udp);
  return out;
}

// The closed check, the start and the store to inflight_ happen under one lock. Close therefore
// comes either before, and the transport is discarded, or after, and finds it to stop; in between
// it could miss a running transport.
base::Result<std::shared_ptr<tunnel::Tunnel>> BlobViaRunner::launch(std::shared_ptr<tunnel::Tunnel> t) {
  std::lock_guard lk(mu_);
  if (closed_) {
    t->Discard();
    return base::New("closed");
  }
  t->Start();
  inflight_ = t;
  return t;
}

// Whoever moves the pointer out under the lock does the stopping, so it happens once. Stop itself
// runs outside the lock, since it may take up to the grace period.
void BlobViaRunner::release(const std::shared_ptr<tunnel::Tunnel>& t) {
  std::shared_ptr<tunnel::Tunnel> stop;
  {
    std::lock_guard lk(mu_);
    if (inflight_ != t) return;  // the teardown took it already
    stop = std::move(inflight_);
  }
  if (auto err = stop->Stop(std::chrono::steady_clock::now() + tunnel::Tunnel::kStopGrace))
    base::Logf("%v", err);
}

void BlobViaRunner::Close() {
  std::shared_ptr<tunnel::Tunnel> stop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Moving leaves inflight_ null, so release then returns early and a second Close has nothing
    // to stop.
    stop = std::move(inflight_);
  }
  if (stop)
    if (auto err = stop->Stop(std::chrono::steady_clock::now() + tunnel::Tunnel::kStopGrace))
      base::Logf("%v", err);
}

BlobViaRunner::Outcome BlobViaRunner::Do(const base::Context& ctx, const BlobViaRequest& req) {
  auto parsedHost = tunnel::ServerHost(req.Link);
  // The host is used for log lines only; a link that does not parse gives an empty host and still
  // goes on to Build.
  const std::string host = parsedHost.ok() ? *parsedHost : "";
  {
    std::lock_guard lk(mu_);
    // Spares building a transport in vain. launch checks again, because Close may come during the
    // build.
    if (closed_) return BlobViaFailure{503, "blob_via_unavailable"};
  }
  const std::string name = base::Sprintf("blobvia-%d", ++seq_);
  auto built = d_.Build ? d_.Build(req.Link, name, false)
                        : base::Result<std::shared_ptr<tunnel::Tunnel>>(base::New("no transport builder"));
  if (!built.ok() || !*built) {
    base::Logf("blob_via_failed step=build host=%s", host);
    return BlobViaFailure{502, "blob_via_tunnel_failed"};
  }
  auto launched = launch(*built);
  if (!launched.ok()) return BlobViaFailure{503, "blob_via_unavailable"};
  const std::shared_ptr<tunnel::Tunnel> t = *launched;
  // Declared before the client, so destroyed after it: the client's connections close first, then
  // the transport stops. Its own shared_ptr keeps the transport alive even when Close has taken
  // inflight_.
  struct releaseOnReturn {
    BlobViaRunner* r;
    std::shared_ptr<tunnel::Tunnel> t;
    ~releaseOnReturn() { r->release(t); }
  } releaser{this, t};

  if (d_.WaitHealthy(ctx, *t, d_.HealthTimeout)) {
    base::Logf("blob_via_failed step=health host=%s", host);
    return BlobViaFailure{502, "blob_via_tunnel_unhealthy"};
  }

  StoreClient client(ctx, t->SocksAddr(), d_.StoreAddr);
  if (req.Method == "LIST") return list(client, coreapi::ListPrefixes(req), host);
  if (!req.Items.empty()) return batch(client, req, host);
  auto a = client.blob(req.Method, req.ID, req.Body);
  if (!a.ok()) {
    base::Logf("blob_via_failed step=store host=%s err=%v", host, a.error());
    return kStoreUnreachable;
  }
  base::Logf("blob_via_done method=%s host=%s status=%d", req.Method, host, a->status);
  BlobViaResponse resp;
  resp.Status = a->status;
  if (req.Method == "GET" && a->status == 200) resp.Body = std::move(a->body);
  return resp;
}

// Results stay index for index with the request: a store status, 0 for an item not carried out, -1
// for one past the budget. Only GET bodies count towards the budget, as other answers keep no
// body.
BlobViaRunner::Outcome BlobViaRunner::batch(StoreClient& c, const BlobViaRequest& req,
                                            const std::string& host) {
  BlobViaResponse resp;
  resp.Status = 207;
  for (const auto& it : req.Items) resp.Items.push_back({it.ID, 0, ""});
  const int success = req.Method == "GET" ? 200 : 204;
  const int64_t budget = d_.MaxBatchBytes;
  const size_t n = req.Items.size();
  int64_t total = 0;
  auto spent = [&](size_t from) {
    for (size_t j = from; j < n; ++j) resp.Items[j] = {req.Items[j].ID, -1, ""};
  };
  for (size_t i = 0; i < n; ++i) {
    // With a budget of 10 and two blobs of 5 bytes, the total is 10 here and the third item is
    // marked without being requested.
    if (total >= budget) {
      spent(i);
      break;
    }
    const auto& item = req.Items[i];
    auto a = c.blob(req.Method, item.ID, item.Body);
    if (!a.ok()) {
      base::Logf("blob_via_failed step=store method=%s host=%s item=%d/%d err=%v", req.Method, host, i + 1, n,
                 a.error());
      if (i == 0) return kStoreUnreachable;
      break;  // this item and the later ones keep status 0
    }
    total += static_cast<int64_t>(a->body.size());
    // This item was read but its body is dropped, so the bodies returned never add up to more than
    // the budget.
    if (total > budget) {
      spent(i);
      break;
    }
    resp.Items[i].Status = a->status;
    resp.Items[i].Body = std::move(a->body);
  }
  size_t ok = 0;
  for (const auto& r : resp.Items) ok += r.Status == success ? 1 : 0;
  base::Logf("blob_via_done method=%s host=%s items=%d ok=%d", req.Method, host, n, ok);
  return resp;
}

// All or nothing: a failed, unreadable or non-200 answer for one prefix discards the ids gathered
// for the earlier ones.
BlobViaRunner::Outcome BlobViaRunner::list(StoreClient& c, const std::vector<std::string>& prefixes,
                                           const std::string& host) {
  BlobViaResponse resp;
  for (const auto& prefix : prefixes) {
    auto a = c.list(prefix);
    if (!a.ok()) {
      base::Logf("blob_via_failed step=store method=LIST host=%s err=%v", host, a.error());
      return kStoreUnreachable;
    }
    if (a->status != 200) {
      base::Logf("blob_via_done method=LIST host=%s status=%d", host, a->status);
      BlobViaResponse other;
      other.Status = a->status;
      return other;
    }
    std::vector<std::string> ids;
    bool readable = false;
    // An object with ids missing or null counts as an empty list. A cut answer never counts as
    // readable, and a single element that is not a string spoils the whole list.
    if (auto j = base::ParseJson(a->body); !a->cut && j.ok() && j->is_object()) {
      auto it = j->find("ids");
      readable = it == j->end() || it->is_null() || it->is_array();
      if (readable && it != j->end() && it->is_array()) {
        for (const auto& e : *it) {
          if (!e.is_string()) {
            readable = false;
            break;
          }
          ids.push_back(e.get<std::string>());
        }
      }
    }
    if (!readable) {
      base::Logf("blob_via_failed step=store method=LIST host=%s err=unreadable list", host);
      return kStoreUnreachable;
    }
    size_t kept = 0;
    for (auto& id : ids) {
      // Ids outside the prefix are dropped whatever the store sent. An id matching two requested
      // prefixes is kept once for each.
      if (!coreapi::BlobIDHasPrefix(id, prefix)) continue;
      resp.IDs.push_back(std::move(id));
      ++kept;
    }
    base::Logf("blob_via_done method=LIST host=%s ids=%d", host, kept);
  }
  resp.Status = 200;
  return resp;
}

}  // namespace qv::blobvia
