#pragma once
// The one-shot loopback page server of the interactive leak check: it serves the page,
// takes the browser half on /report, judges it with the machine half the command supplies,
// answers the judged report to the page and hands it to the waiting command. After the first
// report it shuts itself down; without one it gives up at its hard timeout.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakserve/deep.h"
#include "leakcheck/loopbackgate/loopbackgate.h"

namespace qv::leakserve {

// Whether the deep test can be run from the page, and why not.
struct DeepOffer {
  bool Available = false;
  std::string Reason;  // "unsupported_os", "no_vpn", "unknown_route", "untrusted_binary"
  std::string Why;     // the reason as a sentence

  // A copy with Why rendered again in lang (when a reason is set).
  DeepOffer Localized(const leakcheck::Lang& lang) const;
};
void to_json(base::Json& j, const DeepOffer& o);

// The four rules in order: another system than "darwin"; no tunnel; a tunnel (unless the
// executable's trust check failed); anything else.
DeepOffer OfferDeep(const std::string& os, leakcheck::TunnelOwner owner, const base::Error& trustErr);

using JudgeFunc = std::function<leakcheck::Report(const leakcheck::BrowserReport&)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr size_t kReportBodyLimit = 1 << 20;
inline constexpr std::chrono::seconds kDefaultHardTimeout{120};
inline constexpr std::chrono::seconds kShutdownGrace{5};

struct ListenOptions {
  JudgeFunc Judge;
  std::chrono::nanoseconds HardTimeout{0};  // 0 or less: 120 s
  DeepOffer Offer;
  std::shared_ptr<DeepSession> Deep;        // with Offer.Available: the deep test is offered
  Clock Now;                                // empty: the system clock
  std::chrono::nanoseconds LingerTick{0};   // 0 or less: 1 s
  leakcheck::EndpointDisclosure Endpoints;  // what the page contacts and discloses
};

class Server {
 public:
  // Listens on 127.0.0.1 with a port the system picks; does not serve yet.
  static base::Result<std::unique_ptr<Server>> Listen(ListenOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until closed; the caller runs it on a thread of its own.
  void Serve();
  std::string URL() const;
  const std::string& Token() const;
  const std::string& HostPort() const;
  // The first judged report; at the hard timeout or the context's end the server is closed
  // and the judgement of an empty browser half is returned.
  leakcheck::Report Wait(const base::Context& ctx);
  // Closes at once, dropping open connections; only the first call does anything.
  base::Error Close();
  // Keeps the server open while a deep test is in use: with none offered it returns at once.
  void Linger(const base::Context& ctx);
  // Waits until the shutdown that follows a report has finished (bounded by its grace).
  void WaitShutdown();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One request as the route table sees it (exposed for the fuzz target and the tests).
struct PageRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Host;
  std::optional<std::string> Origin;
  std::string Body;
  bool BodyTooLarge = false;
};
struct PageResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  bool NoStore = false;
  bool NoSniff = false;
};

// The page's HTML for the given values (the template executed with them).
std::string RenderPage(const std::string& token, const leakcheck::EndpointDisclosure& endpoints,
                       const std::string& lang);

}  // namespace qv::leakserve
