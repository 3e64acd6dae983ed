#include <net/if.h>

#include "base/format.h"
#include "base/strings.h"
#include "leakcheck/leakhelper/leakhelper.h"

namespace qv::leakhelper {

void to_json(base::Json& j, const Request& r) {
  j = base::Json::object();
  j["id"] = r.ID;
  j["op"] = r.Op;
  if (!r.Iface.empty()) j["iface"] = r.Iface;
  if (!r.IP.empty()) j["ip"] = r.IP;
  if (r.Seconds != 0) j["seconds"] = r.Seconds;
  if (!r.Device.empty()) j["device"] = r.Device;
}

void to_json(base::Json& j, const RestoreReport& r) {
  j = base::Json::object();
  j["ok"] = r.OK;
  if (!r.Commands.empty()) j["commands"] = r.Commands;
}

void to_json(base::Json& j, const Response& r) {
  j = base::Json::object();
  j["id"] = r.ID;
  j["ok"] = r.OK;
  if (!r.Err.empty()) j["err"] = r.Err;
  if (!r.Packets.empty()) {
    base::Json a = base::Json::array();
    for (const auto& p : r.Packets) {
      base::Json e;
      to_json(e, p);
      a.push_back(std::move(e));
    }
    j["packets"] = std::move(a);
  }
  if (r.Complete) j["complete"] = true;
  if (r.Restore) {
    base::Json e;
    to_json(e, *r.Restore);
    j["restore"] = std::move(e);
  }
}

namespace {

// A key that is there must hold the type it is read as; an absent or null one keeps the zero value.
base::Error readInt(const base::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return base::Errorf("%s: want an integer", key);
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return base::Errorf("%s: out of range", key);
  out = it->get<int64_t>();
  return {};
}

base::Error readText(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("%s: want a text", key);
  out = it->get<std::string>();
  return {};
}

base::Error readBool(const base::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Errorf("%s: want true or false", key);
  out = it->get<bool>();
  return {};
}

bool isPublic(const base::IPAddr& raw) {
  const base::IPAddr a = raw.Unmap();
  static const base::IPPrefix shared = *base::IPPrefix::Parse("100.64.0.0/10");
  return a.IsGlobalUnicast() && !a.IsPrivate() && !shared.Contains(a);
}

}  // namespace

base::Result<Request> DecodeRequest(std::string_view line) {
  auto doc = base::ParseJson(line);
  if (!doc.ok()) return doc.error();
  const base::Json& j = *doc;
  if (!j.is_object()) return base::New("a request is one JSON object");
  Request r;
  for (base::Error e : {readInt(j, "id", r.ID), readText(j, "op", r.Op), readText(j, "iface", r.Iface),
                        readText(j, "ip", r.IP), readInt(j, "seconds", r.Seconds),
                        readText(j, "device", r.Device)})
    if (e) return e;
  return r;
}

base::Result<Response> ResponseFromJSON(const base::Json& j) {
  if (!j.is_object()) return base::New("a reply is one JSON object");
  Response r;
  for (base::Error e : {readInt(j, "id", r.ID), readBool(j, "ok", r.OK), readText(j, "err", r.Err),
                        readBool(j, "complete", r.Complete)})
    if (e) return e;
  if (auto it = j.find("packets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::New("packets: want an array");
    for (const auto& e : *it) {
      auto p = leakcheck::OutPacketFromJSON(e);
      if (!p.ok()) return p.error();
      r.Packets.push_back(std::move(*p));
    }
  }
  if (auto it = j.find("restore"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::New("restore: want an object");
    RestoreReport rep;
    if (auto e = readBool(*it, "ok", rep.OK)) return e;
    if (auto c = it->find("commands"); c != it->end() && !c->is_null()) {
      if (!c->is_array()) return base::New("restore: commands: want an array");
      for (const auto& s : *c) {
        if (!s.is_string()) return base::New("restore: commands: want texts");
        rep.Commands.push_back(s.get<std::string>());
      }
    }
    r.Restore = std::move(rep);
  }
  return r;
}

bool TokenMatches(std::string_view line, const std::string& expected) {
  if (expected.empty()) return false;
  return base::TrimSpace(line) == expected;
}

base::Error Validate(const Request& r, const InterfaceCheck& ifaceExists, const WifiCheck& isWifi) {
  if (r.Op == "quit" || r.Op == "capture_stop") return {};
  if (r.Op == "block") {
    auto ip = base::IPAddr::Parse(r.IP);
    if (!ip || !ip->Zone().empty()) return base::Errorf("%w: not an address", ErrRefused);
    if (!isPublic(*ip)) return base::Errorf("%w: only a public address can be blocked", ErrRefused);
    if (r.Seconds < 1 || r.Seconds > kMaxBlockSeconds)
      return base::Errorf("%w: block lasts 1-%d seconds", ErrRefused, kMaxBlockSeconds);
    return {};
  }
  if (r.Op == "wifi_cycle") {
    if (r.Device.empty() || !isWifi || !isWifi(r.Device))
      return base::Errorf("%w: %q is not the Wi-Fi device", ErrRefused, r.Device);
    if (r.Seconds < 1 || r.Seconds > kMaxWifiSeconds)
      return base::Errorf("%w: Wi-Fi stays off 1-%d seconds", ErrRefused, kMaxWifiSeconds);
    return {};
  }
  if (r.Op == "capture_start") {
    if (r.Iface.empty() || !ifaceExists || !ifaceExists(r.Iface))
      return base::Errorf("%w: unknown interface %q", ErrRefused, r.Iface);
    return {};
  }
  return base::Errorf("%w: unknown op %q", ErrRefused, r.Op);
}

namespace {

class unsupportedOps final : public Ops {
 public:
  base::Error Block(const base::Context&, const base::IPAddr&, std::chrono::nanoseconds) override {
    return ErrUnsupported;
  }
  base::Error CaptureStart(const base::Context&, const std::string&) override { return ErrUnsupported; }
  std::pair<std::vector<leakcheck::OutPacket>, bool> CaptureStop() override { return {{}, false}; }
  RestoreReport Restore(const base::Context&) override { return RestoreReport{true, {}}; }
  base::Error WifiCycle(const base::Context&, const std::string&, std::chrono::nanoseconds) override {
    return ErrUnsupported;
  }
};

}  // namespace

std::shared_ptr<Ops> UnsupportedOps() {
  return std::make_shared<unsupportedOps>();
}

std::string SystemWifiDevice(const base::Context&) {
  return "";
}

}  // namespace qv::leakhelper
