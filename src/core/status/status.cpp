/*
 * Converts the control socket's records to JSON text and back, and words a few of their notes and
 * warnings. Encoding builds a Json object key by key and dumps it. Decoding first makes sure the
 * text holds an object, then lets a Reader copy known keys into a default-constructed record, so
 * missing keys keep their defaults. The Reader holds back its first error until Err is called,
 * which is why each chain of reads is followed by that check. Nested lists have their own
 * functions that start a fresh Reader per entry.
 */
#include "core/status/status.h"
#include "core/status/status_internal.h"

#include <type_traits>

#include "base/json.h"
#include "base/strings.h"

namespace qv::status {

using base::Json;

namespace {

// Shared by the live counters and the rule history. The history passes false for withKinds, since
// its rules carry no failure kinds.
Json RuleJSON(const stats::RuleOutcome& r, bool withKinds) {
  Json o = Json::object();
  o["source"] = r.Source;
  if (!r.Rule.empty()) o["rule"] = r.Rule;
  o["attempts"] = r.Attempts;
  o["failures"] = r.Failures;
  if (withKinds && !r.FailureKinds.empty()) {
    Json k = Json::object();
    for (const auto& [name, n] : r.FailureKinds) k[name] = n;
    o["failure_kinds"] = k;
  }
  return o;
}

// Optional keys are written only when they hold something, so a plain warning has just name,
// severity and detail.
Json WarningJSON(const Warning& w) {
  Json o = Json::object();
  o["name"] = w.Name;
  o["severity"] = w.Severity;
  o["detail"] = w.Detail;
  if (!w.Hint.empty()) o["hint"] = w.Hint;
  if (!w.Apps.empty()) o["apps"] = w.Apps;
  if (w.Count != 0) o["count"] = w.Count;
  if (!w.AppDetails.empty()) {
    Json list = Json::array();
    for (const auto& a : w.AppDetails) {
      Json x = Json::object();
      x["name"] = a.Name;
      if (!a.Bundle.empty()) x["bundle"] = a.Bundle;
      x["connections"] = a.Connections;
      if (a.OutsideSince != 0) x["outside_since"] = a.OutsideSince;
      // Tests whether a UID is present, not its value, so uid 0 is still written.
      if (a.UID) x["uid"] = *a.UID;
      list.push_back(std::move(x));
    }
    o["app_details"] = std::move(list);
  }
  if (!w.Workers.empty()) o["workers"] = w.Workers;
  return o;
}

// Builds the whole report document. The assignments follow the key order documented in status.h,
// with the counters at the top level rather than in an object of their own; a new field belongs at
// its documented place.
Json ReportDoc(const Report& r) {
  const auto& c = r.Counters;
  Json j = Json::object();
  j["active"] = c.Active;
  j["proxy"] = c.Proxy;
  j["direct"] = c.Direct;
  j["blocked"] = c.Blocked;
  j["udp_blocked"] = c.UDPBlocked;
  j["direct_failed"] = c.DirectFailed;
  j["proxy_failed"] = c.ProxyFailed;
  if (!c.Rules.empty()) {
    Json rules = Json::array();
    for (const auto& x : c.Rules) rules.push_back(RuleJSON(x, true));
    j["rules"] = std::move(rules);
  }
  j["bytes_up"] = c.BytesUp;
  j["bytes_down"] = c.BytesDown;
  // Presence decides here: a history that exists but has no rules is still written, just without
  // its "rules" key.
  if (r.RuleHistory) {
    const auto& h = *r.RuleHistory;
    Json o = Json::object();
    if (!h.Rules.empty()) {
      Json rules = Json::array();
      for (const auto& x : h.Rules) rules.push_back(RuleJSON(x, false));
      o["rules"] = std::move(rules);
    }
    o["uptime_seconds"] = h.UptimeSeconds;
    o["decisions"] = h.Decisions;
    if (!h.Versions.empty()) o["versions"] = h.Versions;
    o["overflowed"] = h.Overflowed;
    o["updated_at"] = base::FormatRFC3339Nano(h.UpdatedAt);
    if (!h.SkipReason.empty()) o["skip_reason"] = h.SkipReason;
    j["rule_history"] = std::move(o);
  }
  j["server"] = r.Server;
  if (!r.TransportDigest.empty()) j["transport_digest"] = r.TransportDigest;
  j["socks_addr"] = r.SocksAddr;
  j["tunnel_healthy"] = r.TunnelHealthy;
  j["latency_ms"] = r.LatencyMS;
  if (!r.LatencyRecentMS.empty()) j["latency_recent_ms"] = r.LatencyRecentMS;
  if (r.LatencyRecentSpanS != 0) j["latency_recent_span_s"] = r.LatencyRecentSpanS;
  if (r.PeakBPS != 0) j["peak_bps"] = r.PeakBPS;
  // Written even when no peak is known; the zero time then stands in the text, and readers can
  // tell it by its year 0001.
  j["peak_at"] = base::FormatRFC3339Nano(r.PeakAt);
  j["restarts"] = r.Restarts;
  if (!r.Mode.empty()) j["mode"] = r.Mode;
  // Written even when empty, unlike most text fields near it.
  j["udp_mode"] = r.UDPMode;
  if (!r.UDPNote.empty()) j["udp_note"] = r.UDPNote;
  if (!r.MutationState.empty()) j["mutation_state"] = r.MutationState;
  if (!r.Transport.empty()) j["transport"] = r.Transport;
  if (!r.Transports.empty()) j["transports"] = r.Transports;
  if (!r.UDPTransport.empty()) j["udp_transport"] = r.UDPTransport;
  if (!r.Warnings.empty()) {
    Json list = Json::array();
    for (const auto& w : r.Warnings) list.push_back(WarningJSON(w));
    j["warnings"] = std::move(list);
  }
  if (!r.ConfigPath.empty()) j["config_path"] = r.ConfigPath;
  return j;
}

// A reader that leaves fields as they are for missing or null keys and remembers the
// first key whose value has the wrong type.
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}
  // Reads one key into *out and returns the Reader, so calls can be chained. Once an error is
  // recorded, later calls do nothing, which leaves the first bad key in the message.
  template <class T>
  Reader& operator()(const char* key, T* out) {
    if (!err_.empty()) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return *this;
    // Checked before get, so that true or 1.5 in an integer field is reported as an error instead
    // of being converted.
    if (!typeFits<T>(*it)) {
      err_ = key;
      return *this;
    }
    // Lists and maps pass typeFits unchecked; a wrong element type shows up as an exception here.
    // The assignment happens only after get succeeds, so *out keeps its old value on failure.
    try {
      *out = it->get<T>();
    } catch (const std::exception&) {
      err_ = key;
    }
    return *this;
  }
  // Reads the key as text first, so a missing key, null or an empty string leaves *out alone. Text
  // that does not parse as a time is recorded under the same key as a type error would be.
  Reader& Time(const char* key, base::Time* out) {
    std::string text;
    (*this)(key, &text);
    if (err_.empty() && !text.empty()) {
      auto t = base::ParseRFC3339(text);
      if (!t.ok()) {
        err_ = key;
      } else {
        *out = *t;
      }
    }
    return *this;
  }
  // Gives a pointer into the document, or null when the key is missing or null. It neither checks
  // the type nor records an error, so callers test is_array or is_object themselves.
  const Json* Sub(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key) {
    if (err_.empty()) err_ = key;
  }
  // Gives an empty error when every read went well, so callers can write "if (auto e =
  // rd.Err(...)) return e;".
  base::Error Err(std::string_view what) const {
    if (err_.empty()) return {};
    return base::New("json: cannot read the field " + err_ + " of " + std::string(what));
  }

 private:
  template <class T>
  static bool typeFits(const Json& v) {
    // bool has to be tested first, because it also counts as an integral type and would otherwise
    // be required to be a JSON number.
    if constexpr (std::is_same_v<T, bool>)
      return v.is_boolean();
    else if constexpr (std::is_integral_v<T>)
      return v.is_number_integer();
    else if constexpr (std::is_same_v<T, std::string>)
      return v.is_string();
    else
      return true;
  }
  // Only a reference: the document must outlive the Reader and the pointers that Sub returns.
  const Json& j_;
  std::string err_;
};

// Appends the entries of a rule list to *out. A missing or null list is no error and adds nothing.
// The first bad entry stops the reading with the earlier ones already appended, so on an error the
// caller has to drop the whole record, as DecodeReport does.
base::Error ReadRules(Reader& rd, const char* key, std::vector<stats::RuleOutcome>* out) {
  const Json* list = rd.Sub(key);
  if (!list) return {};
  if (!list->is_array()) return base::New(std::string("json: the field ") + key + " is not a list");
  for (const auto& item : *list) {
    if (!item.is_object()) return base::New(std::string("json: an entry of ") + key + " is not an object");
    stats::RuleOutcome o;
    Reader r(item);
    r("source", &o.Source)("rule", &o.Rule)("attempts", &o.Attempts)("failures", &o.Failures)(
        "failure_kinds", &o.FailureKinds);
    if (auto e = r.Err("a rule")) return e;
    out->push_back(std::move(o));
  }
  return {};
}

// Reads the warnings the way ReadRules reads rules, plus the nested app details. A warning is
// added only once all of its parts have been read.
base::Error ReadWarnings(Reader& rd, std::vector<Warning>* out) {
  const Json* list = rd.Sub("warnings");
  if (!list) return {};
  if (!list->is_array()) return base::New("json: the field warnings is not a list");
  for (const auto& item : *list) {
    if (!item.is_object()) return base::New("json: a warning is not an object");
    Warning w;
    Reader r(item);
    r("name", &w.Name)("severity", &w.Severity)("detail", &w.Detail)("hint", &w.Hint)("apps", &w.Apps)(
        "count", &w.Count)("workers", &w.Workers);
    // Sub reports no errors, so the plain fields are checked before the nested list is looked at.
    if (auto e = r.Err("a warning")) return e;
    if (const Json* apps = r.Sub("app_details")) {
      if (!apps->is_array()) return base::New("json: the field app_details is not a list");
      for (const auto& a : *apps) {
        if (!a.is_object()) return base::New("json: an app detail is not an object");
        BypassingApp b;
        Reader ar(a);
        int64_t uid = 0;
        // The Reader fills a plain integer, where a missing uid and uid 0 would look alike, so
        // presence is noted separately. The contains test has to come first, as indexing a const
        // object needs an existing key.
        bool hasUID = a.contains("uid") && !a["uid"].is_null();
        ar("name", &b.Name)("bundle", &b.Bundle)("connections", &b.Connections)("outside_since",
                                                                                &b.OutsideSince)("uid", &uid);
        if (auto e = ar.Err("an app detail")) return e;
        if (hasUID) b.UID = uid;
        w.AppDetails.push_back(std::move(b));
      }
    }
    out->push_back(std::move(w));
  }
  return {};
}

// Parses the text and insists on an object at the top, which the Reader's key lookups rely on. The
// second argument only names the record in the error message.
base::Result<Json> ParseObject(std::string_view text, std::string_view what) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("json: " + std::string(what) + " is not a JSON object");
  return j;
}

}  // namespace

std::string ReportJSON(const Report& r) {
  return base::DumpHTMLSafe(ReportDoc(r));
}

std::string RuntimeStateJSON(const RuntimeState& s) {
  Json j = Json::object();
  j["version"] = s.Version;
  j["pid"] = s.PID;
  j["tun_name"] = s.TunName;
  j["socks_addr"] = s.SocksAddr;
  if (!s.ServerHost.empty()) j["server_host"] = s.ServerHost;
  if (!s.TransportDigest.empty()) j["transport_digest"] = s.TransportDigest;
  if (!s.ConfigPath.empty()) j["config_path"] = s.ConfigPath;
  // An empty list becomes null rather than []. The Reader skips null, so decoding gives an empty
  // list again.
  j["server_bypass"] = s.ServerBypass.empty() ? Json(nullptr) : Json(s.ServerBypass);
  j["tunnel_healthy"] = s.TunnelHealthy;
  j["dns_listening"] = s.DNSListening;
  j["routes_installed"] = s.RoutesInstalled;
  j["udp_required"] = s.UDPRequired;
  j["udp_ready"] = s.UDPReady;
  if (!s.FakeipCIDR.empty()) j["fakeip_cidr"] = s.FakeipCIDR;
  if (!s.DNSUpstream.empty()) j["dns_upstream"] = s.DNSUpstream;
  return base::DumpHTMLSafe(j);
}

std::string ControlResponseJSON(const ControlResponse& c) {
  Json j = Json::object();
  j["status"] = c.Status;
  if (!c.Error.empty()) j["error"] = c.Error;
  if (!c.State.empty()) j["state"] = c.State;
  return base::DumpHTMLSafe(j);
}

// Reads the flat fields first, then the nested parts, and returns at the first error, so a caller
// gets either a full Report or an error. Keys it does not ask for are ignored.
base::Result<Report> DecodeReport(std::string_view text) {
  auto j = ParseObject(text, "the status report");
  if (!j.ok()) return j.error();
  Report r;
  auto& c = r.Counters;
  Reader rd(*j);
  rd("active", &c.Active)("proxy", &c.Proxy)("direct", &c.Direct)("blocked", &c.Blocked)(
      "udp_blocked", &c.UDPBlocked)("direct_failed", &c.DirectFailed)("proxy_failed", &c.ProxyFailed)(
      "bytes_up", &c.BytesUp)("bytes_down", &c.BytesDown)("server", &r.Server)(
      "transport_digest", &r.TransportDigest)("socks_addr", &r.SocksAddr)("tunnel_healthy", &r.TunnelHealthy)(
      "latency_ms", &r.LatencyMS)("latency_recent_ms", &r.LatencyRecentMS)(
      "latency_recent_span_s", &r.LatencyRecentSpanS)("peak_bps", &r.PeakBPS)("restarts", &r.Restarts)(
      "mode", &r.Mode)("udp_mode", &r.UDPMode)("udp_note", &r.UDPNote)("mutation_state", &r.MutationState)(
      "transport", &r.Transport)("transports", &r.Transports)("udp_transport", &r.UDPTransport)("config_path",
                                                                                                &r.ConfigPath)
      .Time("peak_at", &r.PeakAt);
  // Has to come before the nested reads: they go through Sub, which works on even after an earlier
  // field has failed.
  if (auto e = rd.Err("the status report")) return e;
  if (auto e = ReadRules(rd, "rules", &c.Rules)) return e;
  // Without this key RuleHistory stays unset, which keeps "no history" apart from an empty one.
  if (const Json* h = rd.Sub("rule_history")) {
    if (!h->is_object()) return base::New("json: the field rule_history is not an object");
    RuleHistorySnapshot s;
    Reader hr(*h);
    hr("uptime_seconds", &s.UptimeSeconds)("decisions", &s.Decisions)("versions", &s.Versions)(
        "overflowed", &s.Overflowed)("skip_reason", &s.SkipReason)
        .Time("updated_at", &s.UpdatedAt);
    if (auto e = hr.Err("the rule history")) return e;
    if (auto e = ReadRules(hr, "rules", &s.Rules)) return e;
    // Set only after both the plain fields and the rules have been read.
    r.RuleHistory = std::move(s);
  }
  if (auto e = ReadWarnings(rd, &r.Warnings)) return e;
  return r;
}

// All keys sit at the top level, so one chain and one check are enough. Missing keys leave the
// defaults, such as PID 0 and false for the flags.
base::Result<RuntimeState> DecodeRuntimeState(std::string_view text) {
  auto j = ParseObject(text, "the runtime state");
  if (!j.ok()) return j.error();
  RuntimeState s;
  Reader rd(*j);
  rd("version", &s.Version)("pid", &s.PID)("tun_name", &s.TunName)("socks_addr", &s.SocksAddr)(
      "server_host", &s.ServerHost)("transport_digest", &s.TransportDigest)("config_path", &s.ConfigPath)(
      "server_bypass", &s.ServerBypass)("tunnel_healthy", &s.TunnelHealthy)("dns_listening", &s.DNSListening)(
      "routes_installed", &s.RoutesInstalled)("udp_required", &s.UDPRequired)("udp_ready", &s.UDPReady)(
      "fakeip_cidr", &s.FakeipCIDR)("dns_upstream", &s.DNSUpstream);
  if (auto e = rd.Err("the runtime state")) return e;
  return s;
}

// A missing status is not an error here; it decodes as an empty string, which callers have to
// expect.
base::Result<ControlResponse> DecodeControlResponse(std::string_view text) {
  auto j = ParseObject(text, "the control answer");
  if (!j.ok()) return j.error();
  ControlResponse c;
  Reader rd(*j);
  rd("status", &c.Status)("error", &c.Error)("state", &c.State);
  if (auto e = rd.Err("the control answer")) return e;
  return c;
}

// Any mode other than the two named ones, the empty one included, is described as blocked.
std::string UDPNote(std::string_view udpMode) {
  if (udpMode == "proxy") return "non-DNS UDP relayed through qv tunnel";
  if (udpMode == "direct-realtime") return "non-DNS UDP direct; may expose real network path";
  return "non-DNS UDP blocked; WebRTC/Google Meet may stutter";
}

// Words a verdict that has already been reached; the two counts only go into the text and are not
// judged. Attempts of 10 and failures of 8 give "8 of the last 10". Count stays 0, so the JSON has
// no "count" key.
std::optional<Warning> DeliveryWarning(DeliveryVerdict v, int64_t attempts, int64_t failures) {
  if (v != DeliveryVerdict::kNotDelivering) return std::nullopt;
  Warning w;
  w.Name = "tunnel_not_delivering";
  w.Severity = "warn";
  w.Detail = "the tunnel's own health check passes, but " + std::to_string(failures) + " of the last " +
             std::to_string(attempts) +
             " connections through it failed — the tunnel most likely cannot carry data";
  w.Hint =
      "the health check only proves a connection can be opened, not that data flows; start with qv explain "
      "<a domain you cannot open> to see the verdict, then look at the server or switch to another line";
  return w;
}

// A detail of nothing but white space counts as empty and gives way to the name. A blank detail
// with name "x" and hint "y" reads "x (y)".
std::string WarningText(const Warning& w) {
  std::string text(base::TrimSpace(w.Detail));
  if (text.empty()) text = w.Name;
  if (!w.Hint.empty()) text += " (" + w.Hint + ")";
  return text;
}

std::string transportWithoutRedundantHost(std::string_view label, std::string_view server) {
  auto at = label.find('@');
  if (!server.empty() && at != std::string_view::npos && label.substr(at + 1) == server)
    return std::string(label.substr(0, at));
  return std::string(label);
}

}  // namespace qv::status
