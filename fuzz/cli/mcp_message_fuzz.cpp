// One line from an agent: the server answers it with one JSON-RPC message (or nothing, for a
// notification) and never lets a tool run on arguments its schema refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/mcp/mcp.h"

namespace mcp = qv::mcp;

namespace {

// Every operation refuses: a tool that runs at all shows up as this error's text.
class refusingOps : public mcp::Ops {
 public:
  qv::base::Error no() const { return qv::base::New("ran"); }
  qv::base::Result<qv::base::Json> ApplyPolicy(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Result<qv::base::Json> Apps(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Result<qv::base::Json> Capabilities(const qv::base::Context&) override { return no(); }
  qv::base::Result<qv::base::Json> Check(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Error Commit(const qv::base::Context&) override { return no(); }
  qv::base::Result<qv::base::Json> Diagnose(const qv::base::Context&) override { return no(); }
  qv::base::Result<qv::base::Json> Explain(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Result<qv::base::Json> Inspect(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Result<qv::base::Json> LeakCheck(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Result<qv::base::Json> Logs(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Result<qv::base::Json> Observe(const qv::base::Context&, const qv::base::Json& in) override { return check(in); }
  qv::base::Result<qv::base::Json> Protection(const qv::base::Context&) override { return no(); }
  qv::base::Result<qv::base::Json> Reconnect(const qv::base::Context&) override { return no(); }
  qv::base::Error Rehijack(const qv::base::Context&) override { return no(); }
  qv::base::Error Rollback(const qv::base::Context&) override { return no(); }
  qv::base::Error SetTransport(const qv::base::Context&, const qv::base::Json& in) override { return check(in).error(); }
  qv::base::Result<qv::base::Json> Status(const qv::base::Context&) override { return no(); }

 private:
  // An operation only ever sees an object of the fields its tool declares.
  qv::base::Result<qv::base::Json> check(const qv::base::Json& in) {
    if (!in.is_object()) std::abort();
    return no();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mcp::Server server(std::make_shared<refusingOps>());
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string answer = server.Handle({}, line);
  if (answer.empty()) return 0;
  auto j = qv::base::Json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("jsonrpc", "") != "2.0") std::abort();
  if (!j.contains("result") && !j.contains("error")) std::abort();
  return 0;
}
