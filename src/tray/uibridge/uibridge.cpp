/*
 * Turns a page's JSON message into one Guardian request or one native call, and the outcome into a
 * JSON reply. HandleMessage splits the message and passes method and parameters to Dispatch, which
 * finds the route by name and runs its converter. The converter reads typed values through Params,
 * checks them and returns a Converted that says which side gets the call, so nothing is sent
 * before the checks have passed. The route table is built once and then only read, and each
 * request keeps its own Params and Reply.
 */
#include "tray/uibridge/uibridge.h"

#include <charconv>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/codec.h"
#include "tray/uibridge/rawjson.h"

namespace qv::uibridge {

const base::Error ErrNotAvailable = base::New("not available in this shell");

namespace {

using namespace std::chrono_literals;

// Keeps code and message apart so that Dispatch can get them back with base::As and copy them into
// the reply. For bad_params the message is the name of the parameter at fault.
struct BridgeError : base::ErrorRep {
  std::string ReplyCode, ReplyMessage;
  BridgeError(std::string code, std::string message)
      : base::ErrorRep(code + ": " + message), ReplyCode(std::move(code)), ReplyMessage(std::move(message)) {}
};
base::Error badParams(std::string name) {
  return base::MakeError<BridgeError>("bad_params", std::move(name));
}

// A zero Timeout stands for the 5 seconds Dispatch fills in. ChangesSettings takes effect only
// when the request succeeds.
struct GuardianCall {
  std::string Method, Path, Body;
  base::Duration Timeout{};
  bool ChangesSettings = false;
};

// IsNative decides which of the two calls Dispatch reads; the other one stays at its defaults.
struct Converted {
  bool IsNative = false;
  GuardianCall G;
  NativeCall N;
};

// One call's parameters: raw values by name, and the first name that failed to read.
class Params {
 public:
  // The views point into the request text, so that text has to outlive the conversion.
  std::map<std::string, std::string_view> values;
  std::string bad;

  // A missing parameter and an explicit null give the same answer, so a page may send null for an
  // optional value it does not have.
  std::optional<std::string_view> present(const std::string& name) {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    auto v = TrimJSONSpace(it->second);
    if (v == "null") return std::nullopt;
    return v;
  }
  // A wrong or missing value is recorded and an empty string returned, so converters can read
  // several parameters in a row. They must ask firstBad() before they use what they read.
  std::string str(const std::string& name) {
    auto v = present(name);
    if (v && !v->empty() && v->front() == '"') {
      auto j = base::ParsePlainJson(*v);
      if (j.ok() && j->is_string()) return j->get<std::string>();
    }
    fail(name);
    return {};
  }
  // The second value tells an empty string that was sent from no string at all. A value of another
  // type counts as given, but also records a failure through str.
  std::pair<std::string, bool> optStrGiven(const std::string& name) {
    if (!present(name)) return {"", false};
    return {str(name), true};
  }
  bool boolean(const std::string& name) {
    auto v = present(name);
    if (v && (*v == "true" || *v == "false")) return *v == "true";
    fail(name);
    return false;
  }
  bool optBool(const std::string& name) { return present(name) ? boolean(name) : false; }
  // Takes an optional sign and digits up to the range of int64_t; 1.5, 1e3 and "5" in quotes all
  // fail. The default is returned after a failure too, so only firstBad() tells the two cases
  // apart.
  int64_t optInt(const std::string& name, int64_t def) {
    auto v = present(name);
    if (!v) return def;
    std::string_view t = *v;
    size_t start = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    bool digits = t.size() > start;
    for (size_t i = start; i < t.size(); ++i) digits = digits && t[i] >= '0' && t[i] <= '9';
    int64_t n = 0;
    if (digits) {
      if (t[0] == '+') t.remove_prefix(1);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec == std::errc() && p == t.data() + t.size()) return n;
    }
    fail(name);
    return def;
  }
  // (members, given)
  std::pair<std::vector<std::pair<std::string, std::string_view>>, bool> optObject(const std::string& name) {
    // An absent object is not given, {} is given with no members, and a value of another type is
    // given with a failure recorded.
    auto v = present(name);
    if (!v) return {{}, false};
    auto m = ObjectMembers(*v);
    if (!m) {
      fail(name);
      return {{}, true};
    }
    return {std::move(*m), true};
  }
  base::Error firstBad() const { return bad.empty() ? base::Error{} : badParams(bad); }

 private:
  void fail(const std::string& name) {
    // Later failures do not replace the first, so the page hears of the first bad parameter in the
    // order the converter reads them.
    if (bad.empty()) bad = name;
  }
};

using Converter = std::function<base::Result<Converted>(Params&)>;

// Dispatch uses only the name from decl and leaves the checks to convert. The declared parameter
// types are not enforced by themselves, so a changed parameter needs both parts edited.
struct Route {
  MethodDecl decl;
  Converter convert;
};

std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

Converted guardianOf(GuardianCall c) {
  Converted out;
  out.G = std::move(c);
  return out;
}
Converter get(std::string path) {
  // The empty duration selects the default timeout in Dispatch.
  return [path](Params&) -> base::Result<Converted> { return guardianOf({"GET", path, "", {}, false}); };
}
Converted post(std::string path, const base::Json& body, base::Duration timeout, bool changes) {
  return guardianOf({"POST", std::move(path), base::DumpHTMLSafe(body), timeout, changes});
}

bool isControl(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}
bool isUnicodeSpace(char32_t c) {
  // These are the characters Unicode classes as white space, not just the ASCII ones, so a
  // no-break space (0xA0) or an ideographic space (0x3000) in an SSH target is caught too.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

const std::set<std::string> kPanelActions = {"install",     "setup", "installGuide", "uninstall",
                                             "sendToAdmin", "phone", "wifiSignIn",   "checkLeaks"};
const std::set<std::string> kFleetActions = {"status",        "members",       "reports", "report_get",
                                             "report_delete", "device_rename", "self",    "report_send"};
const std::set<std::string> kUILanguages = {"system", "en", "zh-Hans"};
const std::set<std::string> kMenuBarItems = {"speed", "ping", "flag"};
const std::set<std::string> kWindows = {"apps", "rules", "devices", "servers"};

// A report draft in the shape the fleet route reads, each row on one of the three paths.
bool reportDraftOK(std::string_view raw) {
  // RecordJSON is JSON text held in a string, so the draft is checked in two stages: first its own
  // shape, then the rows parsed out of that text. An empty RecordJSON or a null in it means no
  // rows and passes.
  auto draft = guardianapi::UnmarshalValue<guardianapi::FleetReportDraft>(raw);
  if (!draft.ok()) return false;
  if (draft->RecordJSON.empty()) return true;
  auto parsed = base::ParsePlainJson(draft->RecordJSON);
  if (!parsed.ok()) return false;
  const nlohmann::json& rows = *parsed;
  if (rows.is_null()) return true;
  if (!rows.is_array()) return false;
  auto strings = [](const nlohmann::json& v) {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (auto& e : v)
      if (!e.is_string()) return false;
    return true;
  };
  // A count written as 3.0 is parsed as a floating-point number and fails here; a missing count
  // reads as null and passes.
  auto whole = [](const nlohmann::json& v) {
    return v.is_null() || v.is_number_integer() || v.is_number_unsigned();
  };
  for (auto& row : rows) {
    if (!row.is_object()) return false;
    // A missing key becomes null, which the optional fields accept and path does not. The contains
    // test is needed because the row is const, and operator[] on a const object must not be given
    // an absent key.
    auto field = [&](const char* k) { return row.contains(k) ? row[k] : nlohmann::json(); };
    if (!(field("app").is_null() || field("app").is_string())) return false;
    if (!strings(field("dests")) || !strings(field("rules"))) return false;
    if (!whole(field("dests_more")) || !whole(field("bytes_up")) || !whole(field("bytes_down"))) return false;
    auto path = field("path");
    if (!path.is_string()) return false;
    auto p = path.get<std::string>();
    if (p != "direct" && p != "tunnel" && p != "blocked") return false;
  }
  return true;
}

base::Result<Converted> serversAction(Params& p) {
  // The action is checked before anything else because it decides which other parameters are
  // required. Parameters that belong to another action are not read.
  std::string action = p.str("action");
  if (auto e = p.firstBad()) return e;
  base::Json body = base::Json::object();
  base::Duration timeout = 5s;
  // The settings callback is wanted unless a branch says otherwise; only probe turns it off.
  bool push = true;
  // Leaves an empty value out of the body, so an udp of "" and no udp at all produce the same
  // request.
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) body[k] = v;
  };
  if (action == "add") {
    auto name = p.optStrGiven("name").first;
    auto link = p.str("link");
    auto udp = p.optStrGiven("udp").first;
    if (auto e = p.firstBad()) return e;
    body["action"] = "add";
    body["name"] = name;
    put("link", link);
    put("udp", udp);
  } else if (action == "probe") {
    body["action"] = "probe";
    body["name"] = "";
    // Probing gets a minute instead of 5 seconds.
    timeout = 60s;
    push = false;
  } else if (action == "remove") {
    auto name = p.str("name");
    if (auto e = p.firstBad()) return e;
    body["action"] = "remove";
    body["name"] = name;
  } else if (action == "rename") {
    auto name = p.str("name");
    auto newName = p.str("new_name");
    if (auto e = p.firstBad()) return e;
    body["action"] = "rename";
    body["name"] = name;
    put("new_name", newName);
  } else if (action == "switch") {
    auto name = p.str("name");
    if (auto e = p.firstBad()) return e;
    // For a switch the body holds the name alone, with no action member, unlike the other
    // branches.
    body["name"] = name;
    timeout = 100s;
  } else if (action == "replace") {
    auto name = p.str("name");
    auto link = p.str("link");
    auto udp = p.optStrGiven("udp").first;
    bool clear = p.optBool("clear_udp");
    if (auto e = p.firstBad()) return e;
    body["action"] = "replace";
    body["name"] = name;
    put("link", link);
    put("udp", udp);
    if (clear) body["clear_udp"] = true;
  } else if (action == "auto_switch") {
    bool enabled = p.boolean("enabled");
    if (auto e = p.firstBad()) return e;
    body["action"] = "auto_switch";
    body["name"] = "";
    body["enabled"] = enabled;
  } else {
    return badParams("action");
  }
  return post("/v1/servers", body, timeout, push);
}

base::Result<Converted> fleet(Params& p) {
  guardianapi::FleetRequest r;
  r.Action = p.str("action");
  r.Name = p.optStrGiven("name").first;
  r.Refresh = p.optBool("refresh");
  r.Device = p.optStrGiven("device").first;
  r.DeviceName = p.optStrGiven("device_name").first;
  // The raw text is kept because the draft is parsed from it later; optObject only settles whether
  // a report was given and is an object.
  auto report = p.present("report");
  auto [members, given] = p.optObject("report");
  (void)members;
  if (auto e = p.firstBad()) return e;
  if (!kFleetActions.count(r.Action)) return badParams("action");
  // A report must come with report_send and with no other action: status with a report fails, and
  // so does report_send without one.
  if (given != (r.Action == "report_send")) return badParams("report");
  if (given) {
    if (!reportDraftOK(*report)) return badParams("report");
    // reportDraftOK has already parsed this same text with success, which is what permits reading
    // the result without another test.
    auto draft = guardianapi::UnmarshalValue<guardianapi::FleetReportDraft>(*report);
    r.Report = std::move(*draft);
  }
  Converted out;
  // Fleet calls may run for four minutes, and none of them triggers the settings callback.
  out.G = {"POST", "/v1/fleet", guardianapi::Marshal(r), 240s, false};
  return out;
}

base::Result<Converted> nativeOf(NativeCall c) {
  Converted out;
  out.IsNative = true;
  out.N = std::move(c);
  return out;
}
// Parameters sent to such a method are ignored rather than refused. Method stays empty here
// because Dispatch fills it in.
base::Result<Converted> nativeNoParams(Params&) {
  return nativeOf({});
}

// A native method whose only parameter is one checked string.
Converter nativeString(std::string name, std::string NativeCall::*field,
                       std::function<bool(const std::string&)> check = {}) {
  // Name, field and check are captured by value, since the converter lives in the static table
  // long after this function returns. The type is tested before check runs, so check sees only
  // real strings.
  return [name, field, check](Params& p) -> base::Result<Converted> {
    NativeCall c;
    c.*field = p.str(name);
    if (auto e = p.firstBad()) return e;
    if (check && !check(c.*field)) return badParams(name);
    return nativeOf(std::move(c));
  };
}

const std::vector<Route>& routes() {
  // Built on the first call, with the language guaranteeing a single initialization even when
  // threads race. Nothing alters it afterwards, so pointers into it stay valid, and its order is
  // the order Methods() reports.
  static const std::vector<Route> table = [] {
    using P = std::vector<std::pair<std::string, std::string>>;
    std::vector<Route> t;
    auto g = [&](std::string name, P params, Converter c) {
      t.push_back({{std::move(name), std::move(params), false}, std::move(c)});
    };
    auto n = [&](std::string name, P params, Converter c) {
      t.push_back({{std::move(name), std::move(params), true}, std::move(c)});
    };

    g("guardian.rules", {}, get("/v1/rules"));
    g("guardian.status", {}, get("/v1/status"));
    g("guardian.changeRule",
      {{"action", "string"},
       {"kind", "string"},
       {"pattern", "string"},
       {"force", "bool"},
       {"app", "string?"}},
      [](Params& p) -> base::Result<Converted> {
        auto action = p.str("action");
        auto kind = p.str("kind");
        auto pattern = p.str("pattern");
        bool force = p.boolean("force");
        auto app = p.optStrGiven("app").first;
        // One test after all the reads is enough, because Params remembers the first failure.
        if (auto e = p.firstBad()) return e;
        base::Json b = {{"action", action}, {"kind", kind}, {"pattern", pattern}};
        // force and app go into the body only when they say something, so false and "" look the
        // same to the Guardian as leaving them out.
        if (force) b["force"] = true;
        if (!app.empty()) b["app"] = app;
        return post("/v1/rules", b, 5s, true);
      });
    g("guardian.changeRuleGroup", {{"action", "string"}, {"group", "string"}},
      [](Params& p) -> base::Result<Converted> {
        auto action = p.str("action");
        auto group = p.str("group");
        if (auto e = p.firstBad()) return e;
        return post("/v1/rules", base::Json{{"action", action}, {"group", group}}, 5s, true);
      });
    g("guardian.explain", {{"target", "string"}}, [](Params& p) -> base::Result<Converted> {
      auto target = p.str("target");
      if (auto e = p.firstBad()) return e;
      // Escaping keeps the target inside its query value: a&b is sent as a%26b and cannot start a
      // second parameter.
      return guardianOf({"GET", "/v1/explain?target=" + EscapeExplainTarget(target), "", {}, false});
    });
    g("guardian.servers", {}, get("/v1/servers"));
    g("guardian.serversAction",
      {{"action", "string"},
       {"name", "string?"},
       {"link", "string?"},
       {"udp", "string?"},
       {"new_name", "string?"},
       {"clear_udp", "bool?"},
       {"enabled", "bool?"}},
      serversAction);
    g("guardian.apps", {{"window", "string?"}}, [](Params& p) -> base::Result<Converted> {
      auto [window, given] = p.optStrGiven("window");
      if (auto e = p.firstBad()) return e;
      // The only window a page may name is "long"; leaving it out selects the plain path. Even an
      // empty string counts as given and is refused.
      if (given && window != "long") return badParams("window");
      return guardianOf({"GET", given ? "/v1/apps?window=long" : "/v1/apps", "", {}, false});
    });
    g("guardian.appSockets", {}, get("/v1/apps/sockets"));
    g("guardian.doctor", {}, [](Params&) -> base::Result<Converted> {
      return guardianOf({"GET", "/v1/doctor", "", 20s, false});
    });
    g("guardian.logs", {{"lines", "int?"}}, [](Params& p) -> base::Result<Converted> {
      int64_t lines = p.optInt("lines", 200);
      if (auto e = p.firstBad()) return e;
      // The range test comes after firstBad() because a failed read returns the default 200, which
      // would pass it.
      if (lines < 1 || lines > 2000) return badParams("lines");
      return guardianOf({"GET", base::Sprintf("/v1/logs?lines=%d", lines), "", {}, false});
    });
    g("guardian.fleet",
      {{"action", "string"},
       {"name", "string?"},
       {"refresh", "bool?"},
       {"device", "string?"},
       {"device_name", "string?"},
       {"report", "object?"}},
      fleet);

    n("native.closeWindow", {}, nativeNoParams);
    n("native.reconnect", {}, nativeNoParams);
    n("native.appIcon", {{"path", "string"}}, nativeString("path", &NativeCall::Path));
    n("native.openDeploy", {}, nativeNoParams);
    n("native.clipboardLink", {}, nativeNoParams);
    n("native.openDiagnostics", {{"page", "string"}, {"highlight", "string?"}},
      [](Params& p) -> base::Result<Converted> {
        NativeCall c;
        c.Page = p.str("page");
        c.Highlight = p.optStrGiven("highlight").first;
        if (auto e = p.firstBad()) return e;
        if (c.Page != "checks" && c.Page != "logs") return badParams("page");
        return nativeOf(std::move(c));
      });
    n("native.exportDiagnostics", {}, nativeNoParams);
    n("native.deviceAdd", {{"for", "string?"}, {"name", "string?"}, {"ssh", "object?"}},
      [](Params& p) -> base::Result<Converted> {
        NativeCall c;
        c.For = p.optStrGiven("for").first;
        c.Name = p.optStrGiven("name").first;
        auto [members, given] = p.optObject("ssh");
        if (auto e = p.firstBad()) return e;
        // An empty value here means the parameter was not given or was blank, so it skips the
        // check instead of failing ArgumentOK.
        if (!c.For.empty() && !ArgumentOK(c.For)) return badParams("for");
        if (!c.Name.empty() && c.Name.front() == '-') return badParams("name");
        if (given) {
          // Set even for an empty object, so the host can tell "ssh": {} from no ssh parameter,
          // which the map alone would not show.
          c.HasSSH = true;
          for (auto& [key, raw] : members) {
            auto v = TrimJSONSpace(raw);
            // A value that is not a string, or does not parse, ends up as null and fails the
            // is_string test below, so one bad entry refuses the whole call.
            auto parsed = !v.empty() && v.front() == '"' ? base::ParsePlainJson(v)
                                                         : base::Result<nlohmann::json>(nlohmann::json());
            const nlohmann::json j = parsed.ok() ? *parsed : nlohmann::json();
            if (!j.is_string() || !SSHTargetOK(j.get<std::string>()) || !ArgumentOK(key) ||
                key.find('=') != std::string::npos)
              return badParams("ssh");
            c.SSH[key] = j.get<std::string>();
          }
        }
        return nativeOf(std::move(c));
      });
    n("native.deviceRemove", {{"person", "string"}, {"device", "string"}},
      [](Params& p) -> base::Result<Converted> {
        NativeCall c;
        c.Person = p.str("person");
        c.Device = p.str("device");
        if (auto e = p.firstBad()) return e;
        // The two are tested together, so the reply names both and does not say which one failed.
        if (!ArgumentOK(c.Person) || !ArgumentOK(c.Device)) return badParams("person/device");
        return nativeOf(std::move(c));
      });
    n("native.qr", {{"text", "string"}}, nativeString("text", &NativeCall::Text));
    n("native.personRemove", {{"person", "string"}},
      nativeString("person", &NativeCall::Person, [](const std::string& s) { return ArgumentOK(s); }));
    n("native.serversRepair", {}, nativeNoParams);
    n("native.openReports", {}, nativeNoParams);
    n("native.networkRate", {}, nativeNoParams);
    n("native.openWindow", {{"window", "string"}},
      nativeString("window", &NativeCall::Window,
                   [](const std::string& s) { return kWindows.count(s) > 0; }));
    n("native.setProtection", {{"on", "bool"}}, [](Params& p) -> base::Result<Converted> {
      NativeCall c;
      c.On = p.boolean("on");
      if (auto e = p.firstBad()) return e;
      return nativeOf(std::move(c));
    });
    n("native.panelState", {}, nativeNoParams);
    n("native.quit", {}, nativeNoParams);
    n("native.setLanguage", {{"language", "string"}},
      nativeString("language", &NativeCall::Language,
                   [](const std::string& s) { return kUILanguages.count(s) > 0; }));
    n("native.panelAction", {{"action", "string"}},
      nativeString("action", &NativeCall::Action,
                   [](const std::string& s) { return kPanelActions.count(s) > 0; }));
    n("native.setMenuBarItem", {{"item", "string"}, {"on", "bool"}},
      [](Params& p) -> base::Result<Converted> {
        NativeCall c;
        c.Item = p.str("item");
        c.On = p.boolean("on");
        if (auto e = p.firstBad()) return e;
        if (!kMenuBarItems.count(c.Item)) return badParams("item");
        return nativeOf(std::move(c));
      });
    n("native.restartApp", {{"bundle", "string"}},
      nativeString("bundle", &NativeCall::Bundle, [](const std::string& s) { return BundlePathOK(s); }));
    return t;
  }();
  return table;
}

// Compares names exactly, case included. The pointer leads into the static table and needs no
// release; null means the method is unknown.
const Route* findRoute(const std::string& method) {
  for (auto& r : routes())
    if (r.decl.Name == method) return &r;
  return nullptr;
}

// OK and Result keep their defaults, so a failure is sent with false and null. Status 0 is left
// out of the encoded reply.
Reply failure(std::string code, std::string message, int status = 0) {
  Reply r;
  r.Code = std::move(code);
  r.Message = std::move(message);
  r.Status = status;
  return r;
}

// An answer with an HTTP error keeps the Guardian's own code and status, with guardian_failed
// standing in for an empty code. Not reaching the Guardian gets its own code, so a page can tell
// the two apart.
Reply guardianFailure(const base::Error& err) {
  if (auto* h = base::As<guardianapi::HTTPError>(err))
    return failure(h->Code.empty() ? "guardian_failed" : h->Code, h->Message, h->Status);
  if (base::As<guardianapi::UnavailableError>(err)) return failure("guardian_unavailable", err.Message());
  return failure("guardian_failed", err.Message());
}

}  // namespace

bool ArgumentOK(std::string_view text) {
  // Command-line programs commonly read a leading '-' as the start of an option, so such text is
  // refused as an argument.
  if (text.empty() || text.front() == '-') return false;
  for (char32_t c : CodePoints(text))
    if (isControl(c)) return false;
  return true;
}

bool SSHTargetOK(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  auto cps = CodePoints(text);
  // The limit counts code points, not bytes, so a two-byte letter such as é uses up one of the
  // 255.
  if (cps.size() > 255) return false;
  for (char32_t c : cps)
    if (isControl(c) || isUnicodeSpace(c)) return false;
  return true;
}

bool BundlePathOK(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.size() > 4096) return false;
  for (char32_t c : CodePoints(text))
    if (isControl(c)) return false;
  std::string_view t = text;
  // One trailing slash is dropped from the view before the suffix test, so /Applications/X.app/
  // passes just as /Applications/X.app does. The caller's text is unchanged.
  if (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  return t.size() >= 4 && t.substr(t.size() - 4) == ".app";
}

std::string EscapeExplainTarget(std::string_view target) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so é (C3 A9) becomes %C3%A9. The unsigned type matters: as a negative
  // char, such a byte would give a negative index into hex.
  for (unsigned char c : target) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<MethodDecl> Methods() {
  std::vector<MethodDecl> out;
  for (auto& r : routes()) out.push_back(r.decl);
  return out;
}

std::string EncodeReply(const Reply& r) {
  // ID and Result are inserted as they stand and must already be valid JSON, while Code and
  // Message are plain text and get quoted. A bad parameter called name gives
  // {"ok":false,"result":null,"code":"bad_params","message":"name"}.
  std::string out = "{";
  if (!r.ID.empty()) out += "\"id\":" + r.ID + ",";
  out += r.OK ? "\"ok\":true" : "\"ok\":false";
  out += ",\"result\":" + (r.Result.empty() ? std::string("null") : r.Result);
  if (!r.Code.empty()) out += ",\"code\":" + jsonString(r.Code);
  if (!r.Message.empty()) out += ",\"message\":" + jsonString(r.Message);
  if (r.Status != 0) out += ",\"status\":" + std::to_string(r.Status);
  out += "}";
  return out;
}

Reply Bridge::Dispatch(const base::Context& ctx, const std::string& method,
                       std::string_view rawParams) const {
  const Route* route = findRoute(method);
  if (!route) return failure("unknown_method", method);
  Params p;
  auto trimmed = TrimJSONSpace(rawParams);
  // No parameters and null both leave Params empty, which suits methods that need none; a method
  // with required ones then fails in its converter.
  if (!trimmed.empty() && trimmed != "null") {
    auto members = ObjectMembers(trimmed);
    if (!members) return failure("bad_params", "params");
    // When a name occurs twice, the later value wins.
    for (auto& [k, v] : *members) p.values[k] = v;
  }
  auto conv = route->convert(p);
  if (!conv.ok()) {
    if (auto* b = base::As<BridgeError>(conv.error())) return failure(b->ReplyCode, b->ReplyMessage);
    return failure("bad_params", conv.error().Message());
  }
  if (conv->IsNative) {
    NativeCall call = std::move(conv->N);
    call.Method = method;
    // Tested after the conversion, so bad parameters are reported as such even by a window without
    // native hooks.
    if (!Native) return failure("unsupported", method);
    auto v = Native->Native(ctx, call);
    if (!v.ok()) {
      // A host that declines a method looks the same to the page as a window with no host at all.
      if (base::Is(v.error(), ErrNotAvailable)) return failure("unsupported", method);
      return failure("native_failed", v.error().Message());
    }
    Reply r;
    // Encoding failures must be caught here, because the try block in HandleMessage covers only
    // EncodeReply.
    try {
      r.Result = v->dump();
    } catch (const std::exception& e) {
      return failure("native_failed", e.what());
    }
    r.OK = true;
    return r;
  }
  const GuardianCall& call = conv->G;
  if (!Guardian) return failure("guardian_unavailable", "no guardian client");
  auto [cctx, cancel] = base::WithTimeout(ctx, call.Timeout.count() == 0 ? base::Duration(5s) : call.Timeout);
  auto answer = Guardian->Raw(cctx, call.Method, call.Path, call.Body);
  cancel({});
  if (!answer.ok()) return guardianFailure(answer.error());
  // Runs on the calling thread before the reply is returned, and only after the Guardian has
  // accepted the change. The callback may be left unset.
  if (call.ChangesSettings && SettingsChanged) SettingsChanged();
  Reply r;
  r.OK = true;
  std::string result = CompactJSON(*answer);
  r.Result = result.empty() ? "null" : result;
  return r;
}

std::string Bridge::HandleMessage(const base::Context& ctx, std::string_view message) const {
  Reply r;
  std::string id;
  auto members = ObjectMembers(message);
  if (!members) {
    r = failure("bad_params", "message");
  } else {
    std::optional<std::string_view> method, params;
    bool haveID = false;
    // Repeated members overwrite earlier ones, and names other than these three are ignored.
    // method and params stay raw until their turn.
    for (auto& [k, v] : *members) {
      if (k == "id") {
        // An id of null is kept as the text null and echoed, whereas a missing id leaves the reply
        // without that member.
        id = CompactJSON(v);
        haveID = true;
      } else if (k == "method") {
        method = v;
      } else if (k == "params") {
        params = v;
      }
    }
    if (!haveID) id.clear();
    // A missing method takes the same way as a malformed one: both become null, fail the string
    // test and are answered with bad_params.
    auto parsedMethod = method ? base::ParsePlainJson(*method) : base::Result<nlohmann::json>(nlohmann::json());
    nlohmann::json m = parsedMethod.ok() ? std::move(*parsedMethod) : nlohmann::json();
    if (!m.is_string()) {
      r = failure("bad_params", "message");
    } else {
      r = Dispatch(ctx, m.get<std::string>(), params.value_or(""));
    }
  }
  // Set for failures as well, so the page can match the answer to its request. A message that is
  // not an object has no id to return.
  r.ID = id;
  try {
    return EncodeReply(r);
  } catch (...) {
    // The second attempt carries only the id and a fixed code, leaving out the result and message
    // that the first one had to encode.
    Reply f;
    f.ID = id;
    f.Code = "bridge_failed";
    return EncodeReply(f);
  }
}

}  // namespace qv::uibridge
