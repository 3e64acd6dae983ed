#pragma once
// The control server's request handling, apart from its HTTP transport.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/control/control.h"

namespace qv::control::internal {

struct Request {
  std::string Method;
  std::string Path;
  std::string Query;
  std::string Body;
  bool BodyTooLarge = false;
  std::shared_ptr<const platform::ConnectedCaller> Peer;  // none when the socket does not tell
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::function<void()> AfterWrite;  // runs once the answer is on the socket
};

// Everything the routes share. Built once per server.
class Routes {
 public:
  Routes(Options opts, int pid);
  Response Handle(const Request& r);
  status::Report Report();
  Hooks MakeHooks();
  // The samplers' steps (one tick each).
  void SampleThroughput();
  void SampleDelivery(bool judge);
  const Options& Opts() const { return opts_; }

 private:
  Response Status(const Request& r);
  Response Runtime(const Request& r);
  Response Commit(const Request& r, bool rollback);
  Response SetTransport(const Request& r);
  Response SetServer(const Request& r);
  Response Rehijack(const Request& r);
  Response Reconnect(const Request& r);
  Response Reload(const Request& r);
  Response Shutdown(const Request& r);
  Response Explain(const Request& r);  // explain_routes.cpp
  Response Probe(const Request& r);
  Response PathRecovery(const Request& r);  // recovery_routes.cpp
  Response BlobVia(const Request& r);       // blobvia_routes.cpp
  std::optional<BlobViaFailure> bypassForBlobVia(const coreapi::BlobViaRequest& req, const std::string& host);
  Response Arm(const Change& change);
  Response Apps(const Request& r);  // apps_routes.cpp
  bool RequireRootPost(const Request& r, Response* out);
  bool RequireOwnerOrRoot(const Request& r, Response* out);
  bool RequireOwnerPeer(const Request& r, Response* out);

  Options opts_;
  const int pid_;
  std::shared_ptr<std::mutex> lock_;  // the control lock: held for every confirmed change and every repair
  std::once_flag shutdownOnce_;
  stats::RateMeter meter_;
  DeliveryMonitor delivery_;
};

Response JSONResponse(int status, const std::string& json);
Response Answer(int status, const std::string& st, const std::string& error, const std::string& state);

}  // namespace qv::control::internal
