/*
 * Serves tools to an agent as JSON-RPC, one message a line, over two file descriptors. ServeOn
 * reads lines and pushes them into a queue whose workers call Server::Handle, so answers may leave
 * in another order than the requests came, and the id pairs them. Handle checks the envelope and
 * picks the method; a tool call has its arguments checked against one record, runs, and has its
 * result checked against another. When the input or the context ends, running calls are cancelled
 * and the queue is drained and joined before ServeOn returns.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/bounded_thread.h"
#include "base/format.h"
#include "cli/mcp/mcp.h"

namespace qv::mcp {

namespace {

using T = Field::Type;

// The records, in field order.
const Record kEmpty{};
// The initialisers give key, type, description, optional and nested record, in that order. A field
// is required unless the fourth is true. The field order here is also the order of the members in
// a result.
const Record kPingOut{{{"ok", T::kBool, "always true if the server is alive"}}};
const Record kCapabilitiesOut{{{"platform", T::kString, "linux or darwin"},
                               {"transports", T::kStrings, "supported transport schemes, e.g. brook,reality"},
                               {"installed", T::kBool, "whether qv is installed on this host"}}};
// All but mutation_state must be present in a result, or the call is answered with an error
// instead of a partial status.
const Record kStatusOut{{{"tunnel_healthy", T::kBool},
                         {"latency_ms", T::kInt},
                         {"restarts", T::kInt},
                         {"mode", T::kString, "host or router"},
                         {"udp_mode", T::kString},
                         {"mutation_state", T::kString, "idle, armed, committed, or reverted", true}}};
const Record kFinding{{{"severity", T::kString, "info|warn|error"},
                       {"title", T::kString},
                       {"remediation", T::kString, "", true}}};
const Record kDiagnoseOut{{{"findings", T::kRecords, "", false, &kFinding}}};
const Record kInspectIn{{{"probe", T::kBool, "allow outbound link probe; default false", true},
                         {"skip_probe", T::kBool, "avoid outbound link probe", true},
                         {"target", T::kString, "optional probe target host:port", true},
                         {"timeout", T::kString, "optional probe timeout, e.g. 8s", true}}};
// Shared by several tools and nested in kCheckOut, so a change here changes all their schemas. The
// json member is a map: it has to be an object, but what is inside is neither checked nor
// reordered.
const Record kCommandOut{{{"ok", T::kBool},
                          {"command", T::kStrings},
                          {"json", T::kMap, "", true},
                          {"error", T::kString, "", true},
                          {"hint", T::kString, "", true},
                          {"test_steps", T::kStrings, "", true},
                          {"recommendations", T::kStrings, "", true}}};
const Record kLeakCheckIn{{{"network", T::kBool, "send outbound IPv4/IPv6/DNS probes", true},
                           {"expected_ips", T::kStrings, "acceptable proxy/VPS public IPs", true},
                           {"network_timeout", T::kString, "optional network probe timeout, e.g. 8s", true}}};
// The window is required here, while the similar duration of kObserveIn may be left out.
const Record kAppsIn{
    {{"for", T::kString, "sampling window, e.g. 8s; the report cannot answer about traffic outside it", true}}};
const Record kExplainIn{{{"target", T::kString,
                          std::string("domain, IP, or host:port to ask about, e.g. ") + kExampleDomain +
                              " or 198.18.0.7"}}};
const Record kObserveIn{{{"duration", T::kString, "observation window, e.g. 30s", true},
                         {"interval", T::kString, "status sampling interval, e.g. 2s", true},
                         {"scenario", T::kString, "general, video, or realtime", true}}};
const Record kCheckIn{
    {{"network", T::kBool, "perform opt-in outbound egress and DNS probes", true},
     {"expected_ips", T::kStrings, "acceptable proxy/VPS public IPs for optional network checks", true},
     {"duration", T::kString, "local observation window, default 15s", true},
     {"interval", T::kString, "local observation sample interval", true},
     {"scenario", T::kString, "general, video, or realtime", true}}};
// Both inspect and observe must be there and fit kCommandOut in full. A missing leak is accepted,
// but a null one is not.
const Record kCheckOut{{{"ok", T::kBool},
                        {"risk", T::kString, "low, medium, or high"},
                        {"inspect", T::kRecord, "", false, &kCommandOut},
                        {"observe", T::kRecord, "", false, &kCommandOut},
                        {"leak", T::kRecord, "", true, &kCommandOut},
                        {"next_actions", T::kStrings, "", true}}};
const Record kLogsIn{{{"lines", T::kInt, "how many trailing lines (default 100)", true},
                      {"since", T::kString, "optional time filter, e.g. 10m", true}}};
const Record kLogsOut{{{"ok", T::kBool},
                       {"text", T::kString},
                       {"error", T::kString, "", true},
                       {"hint", T::kString, "", true}}};
const Record kPolicyApplyIn{{{"mode", T::kString, "direct or proxy"},
                             {"add", T::kStrings, "domains to add to the selected mode", true},
                             {"remove", T::kStrings, "domains to remove from the selected mode", true},
                             {"allow_risk", T::kBool, "explicitly permit a risky direct domain", true}}};
const Record kPolicyApplyOut{{{"changed", T::kBool},
                              {"state", T::kString, "unchanged, reloaded, or pending_start"},
                              {"warnings", T::kStrings, "", true}}};
const Record kSetTransportIn{{{"link", T::kString, "new server link to switch transport to"}}};
// The answer of the tools that only arm a change. It says that the change was started, not that it
// is confirmed.
const Record kArmedOut{{{"status", T::kString, "armed"}, {"note", T::kString}}};
const Record kReconnectOut{{{"recovery_id", T::kString},
                            {"state", T::kString, "accepted, running, succeeded, failed, or ignored"},
                            {"stage", T::kString},
                            {"last_error_code", T::kString, "", true},
                            {"still_running", T::kBool},
                            {"note", T::kString}}};
const Record kCtlOut{{{"state", T::kString}}};

// Tells the agent that the change is armed for 240 s and rolls back by itself unless qv_commit
// follows a check with qv_inspect or qv_leak_check. The tool names and the time are plain text
// here, so renaming a tool means editing this string too.
const char* const kArmedNote =
    "改动已由 qv 守护进程武装 240s 死手;请用 qv_inspect 或 qv_leak_check 验证后调 qv_commit,否则将自动回滚";

enum class Hint { kReadOnly, kDestructive, kNone };

// Null stands for no hint; ToolList then leaves the annotations member out altogether.
base::Json annotations(Hint h) {
  if (h == Hint::kReadOnly) return {{"readOnlyHint", true}};
  if (h == Hint::kDestructive) return {{"destructiveHint", true}};
  return nullptr;
}

// For faults of the protocol itself. The id is null when the request's own id could not be read or
// cannot be echoed.
base::Json rpcError(const base::Json& id, int code, const std::string& message) {
  base::Json j = base::Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j["error"] = {{"code", code}, {"message", message}};
  return j;
}

base::Json rpcResult(const base::Json& id, base::Json result) {
  base::Json j = base::Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j["result"] = std::move(result);
  return j;
}

// A tool that fails still gives a JSON-RPC result, marked with isError, so the agent gets the text
// as the outcome of its call. There is no structuredContent, since the text need not fit the
// output record.
base::Json errorResult(const std::string& text) {
  base::Json r = base::Json::object();
  r["content"] = base::Json::array({{{"type", "text"}, {"text", text}}});
  r["isError"] = true;
  return r;
}

// The protocol versions this server speaks, newest first.
const char* const kVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

}  // namespace

// In and Out are borrowed pointers, so the records must outlive the server; those used here live
// as long as the process. Run returns an error or a value that has to fit Out.
struct Server::Tool {
  std::string Name, Description;
  Hint Annotations;
  const Record* In;
  const Record* Out;
  std::function<base::Result<base::Json>(const base::Context&, const base::Json&)> Run;
};

// Fills the tool table once. The order of the add calls is the order in which the tools are
// listed, and a lambda's result must have the shape of the output record passed beside it.
Server::Server(std::shared_ptr<Ops> ops) : ops_(std::move(ops)) {
  auto add = [this](std::string name, std::string desc, Hint h, const Record& in, const Record& out,
                    std::function<base::Result<base::Json>(const base::Context&, const base::Json&)> run) {
    tools_.push_back(std::make_shared<Tool>(Tool{std::move(name), std::move(desc), h, &in, &out, std::move(run)}));
  };
  add("qv_ping", "liveness probe; returns ok=true", Hint::kReadOnly, kEmpty, kPingOut,
      [](const base::Context&, const base::Json&) -> base::Result<base::Json> { return base::Json{{"ok", true}}; });
  // Without an Ops object the server still works, with qv_ping as its single tool.
  if (!ops_) return;
  // The lambdas keep this raw pointer; it stays valid because the server holds ops_ next to the
  // tools.
  Ops* o = ops_.get();
  // The read-only tools.
  add("qv_capabilities", "host platform, supported transports, installed?", Hint::kReadOnly, kEmpty,
      kCapabilitiesOut, [o](const base::Context& c, const base::Json&) { return o->Capabilities(c); });
  add("qv_status", "tunnel health, latency, mode", Hint::kReadOnly, kEmpty, kStatusOut,
      [o](const base::Context& c, const base::Json&) { return o->Status(c); });
  add("qv_diagnose", "structured findings with remediation", Hint::kReadOnly, kEmpty, kDiagnoseOut,
      [o](const base::Context& c, const base::Json&) { return o->Diagnose(c); });
  add("qv_inspect", "agent-readable qv inspection bundle from the CLI JSON surface", Hint::kReadOnly, kInspectIn,
      kCommandOut, [o](const base::Context& c, const base::Json& in) { return o->Inspect(c, in); });
  add("qv_leak_check",
      "network-path leak check from the CLI JSON surface; outbound probes only when network=true. Browser-side "
      "checks are deliberately absent here: they need a person in front of the screen, and live in `qv "
      "leakcheck` instead",
      Hint::kReadOnly, kLeakCheckIn, kCommandOut,
      [o](const base::Context& c, const base::Json& in) { return o->LeakCheck(c, in); });
  add("qv_protection",
      "what qv intends versus what the machine actually is: desired state, observed facts, their divergence, "
      "the reconcile loop's latest round, recovery and DNS state. Read-only, no root, no outbound probes. Use "
      "this when protection looks wrong but the tunnel looks fine",
      Hint::kReadOnly, kEmpty, kCommandOut, [o](const base::Context& c, const base::Json&) { return o->Protection(c); });
  add("qv_apps",
      "which apps go through the tunnel, which go direct, and which are blocked, with the rule that decided it. "
      "Samples a short window (collection only runs while someone is looking). Read-only, no root. Executable "
      "paths are deliberately not included",
      Hint::kReadOnly, kAppsIn, kCommandOut, [o](const base::Context& c, const base::Json& in) { return o->Apps(c, in); });
  add("qv_explain",
      "why a specific destination goes where it goes: the effective outcome (tunnel/direct/blocked), the routing "
      "decision behind it, the verbatim config rule that decided it, and that rule's success rate this run and "
      "across restarts. TCP and UDP answered separately. Read-only, no root, no outbound probes, no DNS. Use "
      "this when a request failed and you need to know whether qv is the reason",
      Hint::kReadOnly, kExplainIn, kCommandOut,
      [o](const base::Context& c, const base::Json& in) { return o->Explain(c, in); });
  add("qv_observe", "sample local qv runtime counters over a short window; no outbound probes or network changes",
      Hint::kReadOnly, kObserveIn, kCommandOut,
      [o](const base::Context& c, const base::Json& in) { return o->Observe(c, in); });
  add("qv_check",
      "run the safe qv verification bundle: read-only inspection plus a short sample of local runtime counters. "
      "Outbound egress/DNS probes are opt-in via network=true. There is no browser option: browser-side checks "
      "need a person in front of the screen, and live in `qv leakcheck` instead",
      Hint::kReadOnly, kCheckIn, kCheckOut, [o](const base::Context& c, const base::Json& in) { return o->Check(c, in); });
  add("qv_logs", "tail client logs for self-diagnosis", Hint::kReadOnly, kLogsIn, kLogsOut,
      [o](const base::Context& c, const base::Json& in) { return o->Logs(c, in); });
  // The mutating tools.
  add("qv_policy_apply",
      "apply a bounded direct/proxy domain policy and reload it without restarting protection; patterns must be "
      "a domain, *.domain, IP or CIDR, and a direct rule already covered by a broader proxy rule is refused "
      "because it could never fire",
      Hint::kDestructive, kPolicyApplyIn, kPolicyApplyOut,
      [o](const base::Context& c, const base::Json& in) { return o->ApplyPolicy(c, in); });
  // Captured by value in the lambdas below, since they run long after this constructor has
  // returned.
  auto armed = [] { return base::Json{{"status", "armed"}, {"note", kArmedNote}}; };
  add("qv_set_transport", "switch transport to a new link; armed under commit-confirmed", Hint::kDestructive,
      kSetTransportIn, kArmedOut, [o, armed](const base::Context& c, const base::Json& in) -> base::Result<base::Json> {
        // The schema check only proves that link is a string, so an empty one gets this far and is
        // refused before SetTransport is called.
        if (in.value("link", std::string()).empty()) return NewToolError("LINK_INVALID", "link 不能为空");
        if (auto err = o->SetTransport(c, in)) return err;
        return armed();
      });
  add("qv_reconnect", "safely reconnect the current transport without releasing TUN, routes, or DNS",
      Hint::kDestructive, kEmpty, kReconnectOut,
      [o](const base::Context& c, const base::Json&) { return o->Reconnect(c); });
  add("qv_rehijack", "reinstall route hijack; armed under commit-confirmed", Hint::kDestructive, kEmpty, kArmedOut,
      [o, armed](const base::Context& c, const base::Json&) -> base::Result<base::Json> {
        if (auto err = o->Rehijack(c)) return err;
        return armed();
      });
  // This and qv_rollback settle an armed change one way or the other. Neither carries a hint, and
  // both report a fixed state once the operation has returned without an error.
  add("qv_commit", "confirm the armed change; disarms the deadman", Hint::kNone, kEmpty, kCtlOut,
      [o](const base::Context& c, const base::Json&) -> base::Result<base::Json> {
        if (auto err = o->Commit(c)) return err;
        return base::Json{{"state", "committed"}};
      });
  add("qv_rollback", "immediately revert to last-known-good", Hint::kNone, kEmpty, kCtlOut,
      [o](const base::Context& c, const base::Json&) -> base::Result<base::Json> {
        if (auto err = o->Rollback(c)) return err;
        return base::Json{{"state", "reverted"}};
      });
}

// Builds the schemas anew from the same records that call checks against, so what is published and
// what is enforced cannot drift apart.
base::Json Server::ToolList() const {
  base::Json list = base::Json::array();
  for (const auto& t : tools_) {
    base::Json j = base::Json::object();
    j["name"] = t->Name;
    j["description"] = t->Description;
    j["inputSchema"] = SchemaOf(*t->In);
    j["outputSchema"] = SchemaOf(*t->Out);
    if (auto a = annotations(t->Annotations); !a.is_null()) j["annotations"] = a;
    list.push_back(std::move(j));
  }
  return base::Json{{"tools", std::move(list)}};
}

// Takes one tool call from name to result. An unknown name comes back under the private key
// "__rpc_error", which Handle turns into a protocol error; the other failures come back as tool
// results with isError set.
base::Json Server::call(const base::Context& ctx, const base::Json& params) {
  const std::string name = params.value("name", std::string());
  std::shared_ptr<Tool> tool;
  for (const auto& t : tools_)
    if (t->Name == name) tool = t;
  if (!tool) return base::Json{{"__rpc_error", base::Sprintf("unknown tool %q", name)}};
  base::Json args = base::Json::object();
  // Missing or null arguments count as an empty object. That suits tools without required fields;
  // qv_explain answers it with: the value: missing required property "target".
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = *it;
  if (auto err = Conforms(*tool->In, args, ""))
    return errorResult("invalid arguments for " + name + ": " + err.Message());
  auto out = tool->Run(ctx, args);
  if (!out.ok()) {
    // A ToolError keeps its own code, remediation and next steps. Any other error is reported
    // under one general code with its message alone.
    if (const auto* te = base::As<ToolError>(out.error()))
      return errorResult(ErrResultText(te->Code, te->Msg, te->Remediation, te->Next));
    return errorResult(ErrResultText("TUNNEL_UNHEALTHY", out.error().Message(), "", {}));
  }
  // The tool's own output is checked as strictly as the input, so a result that breaks the
  // published schema reaches the agent as an error. Ordered below relies on this check having
  // passed.
  if (auto err = Conforms(*tool->Out, *out, ""))
    return errorResult("the result of " + name + " does not fit its schema: " + err.Message());
  base::Json structured = Ordered(*tool->Out, *out);
  base::Json r = base::Json::object();
  // The same value goes out twice, as text and as structure. The text has to be made first because
  // the next line moves the value away.
  r["content"] = base::Json::array({{{"type", "text"}, {"text", base::DumpHTMLSafe(structured)}}});
  r["structuredContent"] = std::move(structured);
  return r;
}

namespace {

// The id of a message too deep to read whole, from its top level alone, so that the agent can
// tell which of its requests the refusal answers: null when it names none that can be
// answered, nothing at all for an object without an id (a notification gets no answer).
std::optional<base::Json> shallowID(const std::string& line) {
  auto members = base::RawObjectMembers(line);
  if (!members) return base::Json(nullptr);
  // The first member called id decides. With {"id":7} the refusal carries 7; an id of 1.5 or of an
  // object gives null.
  for (const auto& [k, v] : *members) {
    if (k != "id") continue;
    auto id = base::ParseJson(v);
    if (id.ok() && (id->is_string() || id->is_number_integer())) return *id;
    return base::Json(nullptr);
  }
  return std::nullopt;
}

}  // namespace

// Returns the answer without its newline, or an empty string when none is due. Several workers
// call this at the same time: the tool table is only read after construction, and the Ops object
// has to bear calls that overlap.
std::string Server::Handle(const base::Context& ctx, const std::string& line) {
  // The depth is tested on the raw text, before the message as a whole is parsed.
  if (base::CheckJSONDepth(line)) {
    auto id = shallowID(line);
    if (!id) return "";
    return rpcError(*id, -32600,
                    base::Sprintf("Invalid Request: the message nests deeper than %d levels", base::kMaxJSONDepth))
        .dump();
  }
  auto parsed = base::ParseJson(line);
  if (!parsed.ok()) return rpcError(nullptr, -32700, "Parse error").dump();
  base::Json msg = std::move(*parsed);
  if (!msg.is_object()) return rpcError(nullptr, -32600, "Invalid Request").dump();
  auto m = msg.find("method");
  if (m == msg.end()) return "";  // a response to us, or nothing we asked for
  // The mere presence of id makes a request, even when it is null. So {"method":"ping","id":null}
  // is answered with Invalid Request, while the same message without id gets no answer.
  const bool isRequest = msg.contains("id");
  const base::Json id = isRequest ? msg["id"] : base::Json(nullptr);
  // A fractional id such as 1.5 is refused yet echoed, being a number; an array or object is
  // replaced by null. A notification with a bad method stays unanswered.
  if (!m->is_string() || (isRequest && !(id.is_string() || id.is_number_integer())))
    return isRequest ? rpcError(id.is_string() || id.is_number() ? id : base::Json(nullptr), -32600, "Invalid Request").dump()
                     : "";
  const std::string method = m->get<std::string>();
  if (!isRequest) return "";  // notifications: initialized, cancelled
  // Absent params become an empty object, but a null stays null and is refused on the next line.
  base::Json params = msg.value("params", base::Json::object());
  if (!params.is_object()) return rpcError(id, -32602, "Invalid params").dump();
  if (method == "initialize") {
    // A version from the list is echoed: asking for 2024-11-05 gets 2024-11-05. An unknown or
    // missing one gets the first entry, 2025-06-18, and the agent decides whether to go on.
    std::string asked = params.value("protocolVersion", std::string());
    std::string version = kVersions[0];
    for (const char* v : kVersions)
      if (asked == v) version = v;
    base::Json r = base::Json::object();
    r["protocolVersion"] = version;
    r["capabilities"] = {{"tools", {{"listChanged", false}}}};
    r["serverInfo"] = {{"name", kServerName}, {"version", kServerVersion}};
    return rpcResult(id, std::move(r)).dump();
  }
  if (method == "ping") return rpcResult(id, base::Json::object()).dump();
  if (method == "tools/list") return rpcResult(id, ToolList()).dump();
  if (method == "tools/call") {
    base::Json r = call(ctx, params);
    // A name that matches no tool is a fault in the request's params, hence the invalid params
    // code and not the one for an unknown method.
    if (r.contains("__rpc_error")) return rpcError(id, -32602, r["__rpc_error"].get<std::string>()).dump();
    return base::DumpHTMLSafe(rpcResult(id, std::move(r)));
  }
  return rpcError(id, -32601, "Method not found: " + method).dump();
}

namespace {

// The calls that run at once; the rest wait their turn in the order they came. A flood of
// calls then costs its queued text, not a thread each.
constexpr size_t kCallsInFlight = 8;
// Text read ahead of the calls. Past it the reader stops reading, so that the agent's own
// writes wait in the pipe instead of this process growing without end.
constexpr size_t kMaxQueuedBytes = 64u << 20;
// One message a line: a line longer than this is no message of ours.
constexpr size_t kMaxLine = 16u << 20;

// The lines read and not yet taken, and the workers that take them in order.
class callQueue {
 public:
  // The write function is called from several workers at once, so it has to do its own locking;
  // mu_ is not held around it.
  callQueue(std::shared_ptr<Server> server, base::Context ctx, std::function<void(const std::string&)> write)
      : server_(std::move(server)), ctx_(std::move(ctx)), write_(std::move(write)) {}

  // Queues one line, starting a worker when the free ones cannot take every queued line and
  // the bound allows one more.
  void Push(std::string line) {
    std::unique_lock l(mu_);
    // The test comes before the line is added, so the total may pass the bound by one line. An
    // ended context lets the reader through at once, so that it can go on to shut down.
    room_.wait(l, [&] { return queuedBytes_ < kMaxQueuedBytes || ctx_.Done(); });
    queuedBytes_ += line.size();
    lines_.push_back(std::move(line));
    // The first line finds no worker and starts one. A second line that arrives before the first
    // is taken makes two lines against one idle worker, so another starts; if that worker is free
    // again, it is reused.
    if (lines_.size() > idle_ && workers_.size() < kCallsInFlight) {
      // Counted before the thread runs, so that the next Push already sees it as available. The
      // new worker waits for the mutex until this Push lets go.
      ++idle_;
      workers_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
  }
  // The stream is over: what is queued still gets its answer (under the ended context, so
  // that nothing long starts), then the workers return and are joined.
  void Close() {
    {
      // Setting the flag under the mutex keeps a worker from testing it, missing the change and
      // then sleeping through the notification.
      std::lock_guard l(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    // Joined without holding the mutex, since the workers need it to take the remaining lines and
    // to leave.
    workers_.clear();  // each joins as it goes
  }
  // Wakes a reader that waits for room once the context has ended.
  void Wake() {
    // Taking the mutex makes sure that a reader which has just tested the context is already
    // asleep, and so hears the notification.
    std::lock_guard l(mu_);
    room_.notify_all();
  }

 private:
  void work() {
    std::unique_lock l(mu_);
    for (;;) {
      ready_.wait(l, [&] { return !lines_.empty() || closed_; });
      // Lines come before the closed flag: a worker leaves only when the queue is empty, which is
      // how queued messages still get answered after Close.
      if (lines_.empty()) return;
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      // The moved line keeps its length, so this takes off exactly what Push added.
      queuedBytes_ -= line.size();
      // Dropped together with the line taken, under the same lock, so that Push compares waiting
      // lines with workers that are really free.
      --idle_;
      room_.notify_one();
      // The mutex is free while the message is handled; otherwise one slow call would stop the
      // reader and the other workers.
      l.unlock();
      std::string answer = server_->Handle(ctx_, line);
      // Answered even after the stream ended: a write to a closed pipe just fails.
      if (!answer.empty()) write_(answer);
      l.lock();
      ++idle_;
    }
  }

  std::shared_ptr<Server> server_;
  base::Context ctx_;
  std::function<void(const std::string&)> write_;
  std::mutex mu_;  // guards the fields below but the last
  std::condition_variable ready_, room_;
  std::deque<std::string> lines_;
  // Counts the lines still waiting. One that a worker has taken no longer counts, however long its
  // call runs.
  size_t queuedBytes_ = 0;
  // Workers with no line in hand, including those started but not yet waiting.
  size_t idle_ = 0;
  bool closed_ = false;
  // The reader's alone (Push and Close); last, so that its threads are joined before the
  // state they use goes.
  std::vector<base::BoundedThread> workers_;
};

}  // namespace

// Runs the read loop on the caller's thread and returns an empty error however the stream ends.
// The descriptors are not closed here; they stay the caller's.
base::Error ServeOn(const base::Context& parent, int in, int out, std::shared_ptr<Ops> ops) {
  auto server = std::make_shared<Server>(std::move(ops));
  auto [ctx, cancel] = base::WithCancel(parent);
  // One lock for a whole line, shared by all copies of the write function, so that answers from
  // different workers do not mix.
  auto writeMu = std::make_shared<std::mutex>();
  auto write = [out, writeMu](const std::string& s) {
    std::lock_guard l(*writeMu);
    std::string line = s + "\n";
    size_t off = 0;
    // A pipe may take only part of a long line, so the rest is sent in further rounds. If a write
    // fails, the remainder of that answer is dropped.
    while (off < line.size()) {
      ssize_t n = ::write(out, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  callQueue calls(server, ctx, write);
  // The callback refers to calls, a local, so it must be removed before this function returns.
  uint64_t wake = ctx.OnDone([&calls] { calls.Wake(); });
  std::string buf;
  char chunk[65536];
  for (;;) {
    pollfd p{in, POLLIN, 0};
    // The timeout bounds how long an ended context goes unnoticed while the agent sends nothing:
    // about 200 ms.
    int r = ::poll(&p, 1, 200);
    if (ctx.Done()) break;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Text after the last newline is dropped here, since only a newline completes a message.
    if (n <= 0) break;  // the agent closed the stream
    buf.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    // Cuts out the complete lines and keeps the rest. With "a", newline, "b", newline, "c" in the
    // buffer, from goes 0, 2, 4; the erase below removes 4 characters and leaves "c" for the next
    // read to complete.
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string line = buf.substr(from, nl - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines are skipped without an answer instead of being reported as parse errors.
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      // May block while the queue is full, and that is what stops the reading.
      calls.Push(std::move(line));
    }
    buf.erase(0, from);
    // What is left has no newline yet. The message cannot be read, so the refusal carries a null
    // id.
    if (buf.size() > kMaxLine) {
      write(rpcError(nullptr, -32700, "Parse error").dump());
      buf.clear();
    }
  }
  // The stream is over: cancel what still runs (its children are killed) and wait for it.
  cancel({});
  ctx.RemoveOnDone(wake);
  // Must follow the cancel, or it would wait for running calls to finish in their own time. Once
  // it returns no worker is left to write, so the caller may close the descriptors.
  calls.Close();
  return {};
}

base::Error Serve(const base::Context& ctx, std::shared_ptr<Ops> ops) {
  // An agent that goes away mid-answer must not take this process down with a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Standard output carries the messages, so nothing else in the process may print there while
  // this runs.
  return ServeOn(ctx, 0, 1, std::move(ops));
}

}  // namespace qv::mcp
