// Page messages are outside input: whatever a page posts, the bridge answers exactly one JSON
// object with "ok" and "result", echoes the id it read, and sends nothing for a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tray/uibridge/uibridge.h"

namespace {
struct Guardian : qv::uibridge::GuardianClient {
  qv::base::Result<std::string> Raw(const qv::base::Context&, const std::string&, const std::string& path,
                                    std::string_view body) override {
    // every request the bridge sends goes under /v1/ with a JSON body or none
    if (path.rfind("/v1/", 0) != 0) std::abort();
    if (!body.empty() && !nlohmann::json::accept(body)) std::abort();
    return std::string(" {\"n\": 1.0} ");
  }
};
struct Hooks : qv::uibridge::NativeHooks {
  qv::base::Result<qv::base::Json> Native(const qv::base::Context&,
                                          const qv::uibridge::NativeCall& c) override {
    if (c.Method.rfind("native.", 0) != 0) std::abort();
    return qv::base::Json(c.Text);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Guardian g;
  static Hooks n;
  static const qv::uibridge::Bridge bridge{&g, &n, [] {}};
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto reply =
      nlohmann::json::parse(bridge.HandleMessage(qv::base::Context::Background(), in), nullptr, false);
  if (!reply.is_object() || !reply["ok"].is_boolean() || !reply.contains("result")) std::abort();
  if (!reply["ok"].get<bool>() && (!reply["code"].is_string() || !reply["result"].is_null())) std::abort();
  auto request = nlohmann::json::parse(in, nullptr, false);
  if (request.is_object() && request.contains("id") && reply["id"] != request["id"]) std::abort();
  if (!request.is_object() && reply.contains("id")) std::abort();
  return 0;
}
