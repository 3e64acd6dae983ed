/*
 * Reads, writes, lists and deletes blobs in fleet servers' stores by two routes: plain HTTP
 * through the Core's tunnel, or batched requests to the Core's relay. The four direct calls share
 * one path: call runs the exchange coroutine to its end on a private io_context, and the caller
 * turns the resulting status into a value or an error. LiveBlobSource first resolves a server to a
 * configuration entry, then takes the tunnel if that entry is the running one and the relay if
 * not. Which entry is running is settled once, when NewLiveBlobSource builds the source.
 */
#include "guardian/fleetblob/fleet_blob.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <set>
#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "fleet/policysync/policysync.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/run_sync.h"
#include "outbound/socks5/socks5.h"

namespace qv::fleetblob {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Error;

const Error ErrNoManifest = base::New("no fleet manifest has been stored for this member on this server yet");
const Error ErrNotInConfig = base::New("fleet server is not in the config");
const Error ErrPartialBatch = base::New("the store left part of this batch for the next round");

namespace {

// Applies to one call, not to a whole operation: listing three prefixes through the tunnel makes
// three calls and may take up to 45 s.
constexpr auto kCallLimit = std::chrono::seconds(15);

// A status can be valid while the body is not, so a reader of body has to look at tooLong and
// bodyErr first; body stays empty in both cases.
struct answer {
  int status = 0;
  std::string statusText;  // "413 Request Entity Too Large"
  std::string body;
  bool tooLong = false;
  Error bodyErr;  // the body could not be read
};

// When noAnswer is set, a means nothing and its status may still be 0. A body that breaks off
// after a good header is not a noAnswer but a bodyErr inside a.
struct outcome {
  Error noAnswer;  // dial, write or header read failed
  answer a;
};

// One request on a fresh connection; the body of a 200 is read up to limit (one byte more
// marks it too long), other answers only to their header.
asio::awaitable<base::Result<outcome>> exchange(base::Context ctx, netconn::ContextDialer& dial,
                                                std::string addr, std::string method, std::string target,
                                                std::string body, size_t limit) {
  // Failures are returned inside the outcome, so the Result itself is always a value here; call
  // folds the errors of the surrounding run into the same field.
  outcome o;
  auto conn = co_await dial.DialContext(ctx, "tcp", addr);
  if (!conn.ok()) {
    o.noAnswer = conn.error();
    co_return o;
  }
  netconn::ConnPtr c = std::move(*conn);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nUser-Agent: qv\r\n";
  // Only PUT carries a body; the other methods are called with an empty one and need no length. An
  // empty PUT still announces "Content-Length: 0".
  if (method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  if (Error e = co_await netconn::WriteAll(*c, {reinterpret_cast<const uint8_t*>(req.data()), req.size()})) {
    (void)c->Close();
    o.noAnswer = e;
    co_return o;
  }
  http::response_parser<http::string_body> p;
  // A limit of 0, as PUT and DELETE pass, makes an error answer with a body stop the parser with
  // body_limit. The status line has been parsed by then, so the caller still gets its 405 or 413.
  p.body_limit(limit);
  // Lets a single put run on from the header into the body, so bytes that arrived together are
  // parsed together.
  p.eager(true);
  std::vector<uint8_t> buf(16384);
  std::string pending;
  bool headerDone = false, eof = false;
  while (!p.is_done()) {
    if (!eof) {
      auto n = co_await c->Read(buf);
      if (!n.ok()) {
        if (!base::Is(n.error(), netconn::ErrEOF)) {
          if (!headerDone)
            o.noAnswer = n.error();
          else
            o.a.bodyErr = n.error();
          break;
        }
        eof = true;
      } else {
        pending.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    boost::beast::error_code ec;
    if (eof && pending.empty()) {
      // A response with neither a length nor chunking ends where the connection ends, so the
      // parser has to be told of the close before it counts the message as done.
      p.put_eof(ec);
    } else {
      size_t used = p.put(asio::buffer(pending), ec);
      // need_more is no failure: the buffered bytes merely stop in the middle of an element. What
      // put did not consume stays in pending so that a later read can complete it.
      if (ec == http::error::need_more) ec = {};
      pending.erase(0, used);
    }
    // Tested before the general error branch, because an oversized body must reach the caller as
    // tooLong, with its status intact, and not as a read error.
    if (ec == http::error::body_limit) {
      o.a.tooLong = true;
      break;
    }
    if (ec) {
      if (!p.is_header_done())
        o.noAnswer = base::New("malformed HTTP response: " + ec.message());
      else
        o.a.bodyErr = base::New(ec.message());
      break;
    }
    if (p.is_header_done() && !headerDone) {
      headerDone = true;
      // Callers use nothing but the status of other answers, so their bodies are not waited for.
      if (p.get().result_int() != 200) break;
    }
    if (eof && !p.is_done() && pending.empty()) {
      if (!headerDone)
        o.noAnswer = netconn::ErrUnexpectedEOF;
      else
        o.a.bodyErr = netconn::ErrUnexpectedEOF;
      break;
    }
  }
  (void)c->Close();
  if (o.noAnswer) co_return o;
  const auto& h = p.get();
  o.a.status = static_cast<int>(h.result_int());
  std::string reason(h.reason());
  // The reason phrase may be empty in a status line; the standard text for the code then keeps the
  // error messages readable.
  if (reason.empty()) reason = std::string(http::obsolete_reason(h.result()));
  o.a.statusText = std::to_string(o.a.status) + " " + reason;
  // A partial or oversized body is never copied out, so a non-empty body is a complete one.
  if (o.a.status == 200 && !o.a.tooLong && !o.a.bodyErr) o.a.body = p.get().body();
  co_return o;
}

// Runs one exchange synchronously under its own time limit. An empty t.Addr selects the default
// store address.
base::Result<outcome> call(const base::Context& ctx, netconn::ContextDialer& dial, const Target& t,
                           const std::string& method, const std::string& target, const std::string& body,
                           size_t limit) {
  auto [cctx, cancel] = base::WithTimeout(ctx, kCallLimit);
  asio::io_context io;
  auto r =
      netconn::RunSync(io, netconn::WithContext<outcome>(
                               cctx, exchange(cctx, dial, t.Addr.empty() ? policysync::StoreAddr : t.Addr,
                                              method, target, body, limit)));
  // Cancelled only after RunSync has returned, since the exchange works under cctx until then.
  cancel({});
  // A failure of the run itself, such as the time limit, becomes a noAnswer. The Result returned
  // from here therefore always holds a value, which is why the callers use r-> without checking
  // ok().
  if (!r.ok()) {
    outcome o;
    o.noAnswer = r.error();
    return o;
  }
  return std::move(*r);
}

bool validID(const std::string& id) {
  return coreapi::ValidBlobID(id);
}

}  // namespace

// Success is exactly 204. The size of body is not checked here; a store that finds it too large
// says so with its status, which ends up in the error text.
Error PutBlob(const base::Context& ctx, netconn::ContextDialer& dial, const std::string& id,
              const std::string& body, const Target& t) {
  auto r = call(ctx, dial, t, "PUT", "/v1/blob/" + id, body, 0);
  if (r->noAnswer)
    return base::Errorf(
        "the server's sync store is not reachable through the tunnel (on the server: sudo qv server "
        "enable-sync): %w",
        r->noAnswer);
  if (r->a.status != 204) return base::Errorf("the server's sync store answered %s", r->a.statusText);
  return {};
}

base::Result<std::string> GetBlob(const base::Context& ctx, netconn::ContextDialer& dial,
                                  const std::string& id, const Target& t) {
  auto r = call(ctx, dial, t, "GET", "/v1/blob/" + id, "", kMaxBlobRead);
  if (r->noAnswer)
    return base::Errorf("the server's sync store is not reachable through the tunnel: %w", r->noAnswer);
  // On this path a 404 means that the blob does not exist, and callers recognise the case by
  // identity, as LiveBlobSource::Get does to skip an id.
  if (r->a.status == 404) return ErrNoManifest;
  if (r->a.status != 200) return base::Errorf("the server's sync store answered %s", r->a.statusText);
  // The limit itself is still accepted: 1048576 bytes are returned, 1048577 are refused.
  if (r->a.tooLong) return base::Errorf("the stored fleet manifest is larger than %d bytes", kMaxBlobRead);
  if (r->a.bodyErr) return r->a.bodyErr;
  return std::move(r->a.body);
}

base::Result<std::vector<std::string>> ListBlobs(const base::Context& ctx, netconn::ContextDialer& dial,
                                                 const std::string& prefix, const Target& t) {
  // Refused before anything is dialled, so a bad prefix costs no connection.
  if (!coreapi::ValidBlobPrefix(prefix)) return base::New("not a blob id prefix");
  auto r = call(ctx, dial, t, "GET", "/v1/list?prefix=" + prefix, "", kMaxListRead);
  if (r->noAnswer)
    return base::Errorf("the server's sync store is not reachable through the tunnel: %w", r->noAnswer);
  // Unlike in GetBlob, a 404 here says that the store has no listing endpoint; a prefix without
  // matches is an empty list.
  if (r->a.status == 404) return coreapi::ErrBlobListUnsupported;
  if (r->a.status != 200) return base::Errorf("the server's sync store answered %s", r->a.statusText);
  if (r->a.tooLong)
    return base::Errorf("the server's sync store answered an unreadable list: %w",
                        base::New("the answer is longer than its limit"));
  if (r->a.bodyErr)
    return base::Errorf("the server's sync store answered an unreadable list: %w", r->a.bodyErr);
  return ListAnswerIDs(r->a.body, prefix);
}

// One entry that is not text fails the whole list, while an id that does not fit the prefix is
// just left out.
base::Result<std::vector<std::string>> ListAnswerIDs(const std::string& body, const std::string& prefix) {
  auto unreadable = [](const Error& e) {
    return base::Errorf("the server's sync store answered an unreadable list: %w", e);
  };
  auto j = base::ParseJson(body);
  if (!j.ok()) return unreadable(j.error());
  if (!j->is_object()) return unreadable(base::New("the answer is not a JSON object"));
  std::vector<std::string> out;
  auto it = j->find("ids");
  // A missing or null "ids" counts as an empty list, not as an unreadable answer.
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return unreadable(base::New("ids is not a list"));
  for (const auto& e : *it) {
    if (!e.is_string()) return unreadable(base::New("ids holds something other than text"));
    std::string id = e.get<std::string>();
    // With prefix "aaaaaaaa", the entries "AAAA" and "aaaaaaaa" itself are dropped, the latter
    // because it is a bare prefix and not a whole id.
    if (coreapi::BlobIDHasPrefix(id, prefix)) out.push_back(std::move(id));
  }
  return out;
}

Error DeleteBlob(const base::Context& ctx, netconn::ContextDialer& dial, const std::string& id,
                 const Target& t) {
  if (!validID(id)) return base::New("not a blob id");
  auto r = call(ctx, dial, t, "DELETE", "/v1/blob/" + id, "", 0);
  if (r->noAnswer)
    return base::Errorf("the server's sync store is not reachable through the tunnel: %w", r->noAnswer);
  // Wrapped with %w so that base::Is still finds the shared error: a store that refuses DELETE is
  // reported as the same kind of old store as one that cannot list.
  if (r->a.status == 405) return base::Errorf("%w (it refused DELETE)", coreapi::ErrBlobListUnsupported);
  if (r->a.status != 204) return base::Errorf("the server's sync store answered %s", r->a.statusText);
  return {};
}

// ---- the tunnel ----

asio::awaitable<base::Result<netconn::ConnPtr>> TunnelDialer::DialContext(base::Context ctx,
                                                                          std::string network,
                                                                          std::string address) {
  // This call is not awaited, so it holds the thread until the Core replies. Under call that
  // delays only the one exchange, which has its io_context to itself.
  auto rt = coreapi::FetchRuntimeStateContext(ctx, socket_);
  if (!rt.ok()) co_return base::Errorf("Core is not answering: %w", rt.error());
  if (rt->SocksAddr.empty()) co_return base::New("Core reported no tunnel socks address");
  auto d = socks5::NewDialer(rt->SocksAddr);
  if (!d.ok()) co_return d.error();
  // d lives in this coroutine's frame, which keeps the dialer alive until the awaited dial has
  // finished.
  co_return co_await (*d)->DialContext(ctx, network, address);
}

std::shared_ptr<netconn::ContextDialer> DialThroughTunnel() {
  return std::make_shared<TunnelDialer>(coreapi::DefaultSocketPath());
}

// ---- which server the Core runs ----

bool MatchesPrimaryTransport(const std::string& link, const std::string& udp, const std::string& digest) {
  if (config::TransportDigest(link, udp) == digest) return true;
  // With a UDP link configured, the Core may be running on the main link alone. Without one, this
  // test would only repeat the first.
  return !udp.empty() && config::TransportDigest(link, "") == digest;
}

std::optional<size_t> RunningServerForTransport(const std::vector<config::Server>& servers,
                                                const std::string& udpMode, const coreapi::RuntimeState& rt) {
  std::optional<size_t> found;
  int matches = 0;
  for (size_t i = 0; i < servers.size(); ++i) {
    bool m = false;
    // The digest decides alone when the Core reports one. If it matches no server, there is no
    // second attempt by host.
    if (!rt.TransportDigest.empty()) {
      m = MatchesPrimaryTransport(servers[i].Link, udpMode == "proxy" ? servers[i].UDP : "",
                                  rt.TransportDigest);
    } else if (auto host = setup::FindLinkHost(servers[i].Link)) {
      std::string h(base::TrimSpace(*host));
      // Case and surrounding spaces are ignored, and an empty host matches nothing, not even an
      // empty ServerHost.
      m = !h.empty() && base::EqualFold(h, base::TrimSpace(rt.ServerHost));
    }
    if (m) {
      ++matches;
      found = i;
    }
  }
  // Two entries on the same host cannot be told apart by host. Guessing would send one server's
  // requests down the tunnel to another, whereas no answer merely leads to the relay.
  if (matches != 1) return std::nullopt;
  return found;
}

std::vector<config::Server> FleetFallbackServers(const std::string& configPath,
                                                 const fleetstate::MemberState& m) {
  std::vector<config::Server> out;
  auto cfg = fleetstate::ReadFleetConfig(configPath);
  if (!cfg.ok()) return out;
  std::string current = cfg->Current;
  // A configuration that names no current server is taken to be using its first one.
  if (current.empty() && !cfg->Servers.empty()) current = cfg->Servers[0].Name;
  for (const auto& s : cfg->Servers) {
    if (setup::SameServerName(s.Name, current)) continue;
    for (const auto& [id, name] : m.Names) {
      if (setup::SameServerName(s.Name, name)) {
        out.push_back(s);
        // Two fleet ids may carry the same name; stopping at the first keeps the server from being
        // added twice.
        break;
      }
    }
  }
  return out;
}

// ---- the blob source ----

base::Result<LiveBlobSource::Road> LiveBlobSource::route(const fleetstate::AdminServer& s) const {
  // The lookup yields an index, which is compared with Running below. Two entries with identical
  // links thus stay distinct, and only the running one gets the tunnel.
  auto i = fleetstate::AdminConfigServer(Cfg.Servers, s);
  if (!i) return ErrNotInConfig;
  Road r;
  r.Tunnel = Running && *Running == *i;
  r.Link = setup::DecodeLink(Cfg.Servers[*i].Link);
  r.UDP = Cfg.Servers[*i].UDP.empty() ? "" : setup::DecodeLink(Cfg.Servers[*i].UDP);
  return r;
}

// The roads differ on overlapping prefixes: the tunnel makes one call per prefix and can return an
// id twice, while the relay gets all prefixes in one request and each id it answers is added once.
// An error discards what was collected so far.
base::Result<std::vector<std::string>> LiveBlobSource::List(const base::Context& ctx,
                                                            const fleetstate::AdminServer& s,
                                                            const std::vector<std::string>& prefixes) {
  auto road = route(s);
  if (!road.ok()) return road.error();
  std::vector<std::string> out;
  if (road->Tunnel) {
    for (const auto& p : prefixes) {
      auto ids = ListBlobs(ctx, *Dial, p, Direct);
      if (!ids.ok()) return ids.error();
      out.insert(out.end(), ids->begin(), ids->end());
    }
    return out;
  }
  coreapi::BlobViaRequest req;
  req.Link = road->Link;
  req.UDP = road->UDP;
  req.Method = "LIST";
  req.Prefixes = prefixes;
  auto resp = BlobVia(ctx, req);
  if (!resp.ok()) return resp.error();
  for (const auto& id : resp->IDs) {
    // The relay's answer is filtered again here, so an id outside the requested prefixes does not
    // reach the caller.
    for (const auto& p : prefixes) {
      if (coreapi::BlobIDHasPrefix(id, p)) {
        out.push_back(id);
        break;
      }
    }
  }
  return out;
}

Error LiveBlobSource::relayBatches(const base::Context& ctx, const Road& road, const char* method,
                                   const std::vector<std::string>& ids,
                                   const std::function<void(const coreapi::BlobItemResult&)>& take) {
  // 600 ids go out as batches from 0, 256 and 512, holding 256, 256 and 88 ids. An empty list
  // sends no request and succeeds.
  for (size_t from = 0; from < ids.size(); from += kRelayBatch) {
    coreapi::BlobViaRequest req;
    req.Link = road.Link;
    req.UDP = road.UDP;
    req.Method = method;
    // Remembers the ids of this batch, so that items the relay adds unasked never reach take.
    std::set<std::string> asked;
    for (size_t i = from; i < std::min(ids.size(), from + kRelayBatch); ++i) {
      req.Items.push_back({ids[i], ""});
      asked.insert(ids[i]);
    }
    auto resp = BlobVia(ctx, req);
    // Stops at the first failed batch; the items of earlier batches have already been handed to
    // take and stay with the caller.
    if (!resp.ok()) return resp.error();
    for (const auto& it : resp->Items)
      if (asked.count(it.ID)) take(it);
  }
  return {};
}

Error LiveBlobSource::Get(const base::Context& ctx, const fleetstate::AdminServer& s,
                          const std::vector<std::string>& ids, std::map<std::string, std::string>* out) {
  auto road = route(s);
  if (!road.ok()) return road.error();
  if (road->Tunnel) {
    for (const auto& id : ids) {
      auto b = GetBlob(ctx, *Dial, id, Direct);
      if (!b.ok()) {
        // A missing blob is no error for the batch: its id is simply absent from the map.
        if (base::Is(b.error(), ErrNoManifest)) continue;
        return b.error();
      }
      (*out)[id] = std::move(*b);
    }
    return {};
  }
  bool incomplete = false;
  if (Error e = relayBatches(ctx, *road, "GET", ids, [&](const coreapi::BlobItemResult& it) {
        // Status -1 marks an item left for the next round. It does not stop the loop: later
        // batches are still fetched, and ErrPartialBatch is returned once at the end, next to a
        // map holding everything that was read.
        if (it.Status == 200)
          (*out)[it.ID] = it.Body;
        else if (it.Status == -1)
          incomplete = true;
      }))
    return e;
  return incomplete ? ErrPartialBatch : Error{};
}

Error LiveBlobSource::Delete(const base::Context& ctx, const fleetstate::AdminServer& s,
                             const std::vector<std::string>& ids, std::vector<std::string>* deleted) {
  auto road = route(s);
  if (!road.ok()) return road.error();
  if (road->Tunnel) {
    for (const auto& id : ids) {
      // Stops at the first failure; the ids before it are already in *deleted, so the caller knows
      // where the work ended.
      if (Error e = DeleteBlob(ctx, *Dial, id, Direct)) return e;
      deleted->push_back(id);
    }
    return {};
  }
  // A refusal is only noted here, and all batches are still sent. An id that was not deleted for
  // another reason shows only by its absence from *deleted.
  bool refused = false;
  if (Error e = relayBatches(ctx, *road, "DELETE", ids, [&](const coreapi::BlobItemResult& it) {
        if (it.Status == 204)
          deleted->push_back(it.ID);
        else if (it.Status == 405)
          refused = true;
      }))
    return e;
  if (refused) return base::Errorf("%w (it refused DELETE)", coreapi::ErrBlobListUnsupported);
  return {};
}

std::unique_ptr<LiveBlobSource> NewLiveBlobSource(const base::Context& ctx, const config::Config& cfg) {
  auto src = std::make_unique<LiveBlobSource>();
  // Running is an index into this copy, so the servers in Cfg must not be reordered or removed
  // once it is set.
  src->Cfg = cfg;
  const std::string sock = coreapi::DefaultSocketPath();
  // If the Core does not answer, Running stays empty and every server goes by the relay. The value
  // is a snapshot, while the dialer asks the Core anew for each dial, so a source should not
  // outlive a switch of servers.
  if (auto rt = coreapi::FetchRuntimeStateContext(ctx, sock); rt.ok())
    src->Running = RunningServerForTransport(cfg.Servers, cfg.UDP.Mode, *rt);
  src->Dial = std::make_shared<TunnelDialer>(sock);
  // Captures sock by value, because the function is called after this one has returned.
  src->BlobVia = [sock](const base::Context& c, const coreapi::BlobViaRequest& r) {
    return coreapi::BlobVia(c, sock, r);
  };
  return src;
}

}  // namespace qv::fleetblob
