#include <sys/stat.h>

#include "base/strings.h"
#include "cli/mcp/mcp.h"
#include "core/coreapi/coreapi.h"
#include "guardian/guardianapi/client.h"
#include "install/install/logs.h"
#include "platform/paths/paths.h"

namespace qv::mcp {

namespace {

bool blank(const std::string& s) {
  return base::TrimSpace(s).empty();
}
std::string text(const base::Json& in, const char* key) {
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const base::Json& in, const char* key) {
  auto it = in.find(key);
  return it != in.end() && it->is_boolean() && it->get<bool>();
}
std::vector<std::string> texts(const base::Json& in, const char* key) {
  std::vector<std::string> out;
  auto it = in.find(key);
  if (it != in.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const base::Error& privilegeRequired() {
  static const base::Error e =
      NewToolError("PRIVILEGE_REQUIRED", "改动类操作需 root", "用 `qv mcp` 或 `ssh root@host qv mcp` 启动 server");
  return e;
}

int riskRank(const std::string& r) {
  if (r == "medium") return 1;
  if (r == "high") return 2;
  return 0;
}

std::string partRisk(const CommandRun& r) {
  if (r.JSON) {
    auto it = r.JSON->find("risk");
    if (it != r.JSON->end() && it->is_string()) return it->get<std::string>();
  }
  return r.OK ? "low" : "high";
}

}  // namespace

base::Json ToJSON(const CommandRun& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK;
  j["command"] = r.Command;
  if (r.JSON && !r.JSON->empty()) j["json"] = *r.JSON;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Hint.empty()) j["hint"] = r.Hint;
  return j;
}

std::vector<std::string> InspectArgs(const std::string& configPath, const base::Json& in) {
  std::vector<std::string> a = {"inspect", "--json", "--config", configPath};
  if (!(flag(in, "probe") && !flag(in, "skip_probe"))) a.push_back("--skip-probe");
  if (auto t = text(in, "target"); !blank(t)) a.insert(a.end(), {"--target", t});
  if (auto t = text(in, "timeout"); !blank(t)) a.insert(a.end(), {"--timeout", t});
  return a;
}

std::vector<std::string> LeakCheckArgs(const std::string& configPath, const base::Json& in) {
  std::vector<std::string> a = {"leak-check", "--json", "--config", configPath};
  if (flag(in, "network")) a.push_back("--network");
  if (auto t = text(in, "network_timeout"); !blank(t)) a.insert(a.end(), {"--network-timeout", t});
  for (const auto& ip : texts(in, "expected_ips"))
    if (!blank(ip)) a.insert(a.end(), {"--expected-ip", ip});
  return a;
}

std::vector<std::string> ObserveArgs(const base::Json& in) {
  std::vector<std::string> a = {"observe", "--json"};
  for (const char* k : {"duration", "interval", "scenario"})
    if (auto t = text(in, k); !blank(t)) a.insert(a.end(), {std::string("--") + k, t});
  return a;
}

std::vector<std::string> AppsArgs(const base::Json& in) {
  std::vector<std::string> a = {"apps", "--json"};
  if (auto t = text(in, "for"); !blank(t)) a.insert(a.end(), {"--for", t});
  return a;
}

std::vector<std::string> ExplainArgs(const std::string& target) {
  std::string t(base::TrimSpace(target));
  // A target that begins with "-" would be read as a flag of the child.
  if (!t.empty() && t[0] == '-') return {"explain", "--json", "--", t};
  return {"explain", "--json", t};
}

base::Json DiagnoseFindings(const std::optional<base::Json>& status) {
  base::Json f = base::Json::array();
  auto add = [&](const char* sev, std::string title, std::string fix) {
    base::Json e = base::Json::object();
    e["severity"] = sev;
    e["title"] = std::move(title);
    if (!fix.empty()) e["remediation"] = std::move(fix);
    f.push_back(std::move(e));
  };
  if (!status) {
    add("error", "qv 未运行(连不上守护进程)", "qv up");
    return base::Json{{"findings", f}};
  }
  const base::Json& s = *status;
  if (!s.value("tunnel_healthy", false))
    add("error", "隧道不健康:可能服务器被封或网络波动;真实 IP 已被 kill-switch 保护",
        "等十几秒看自动重连;不行用 qv_set_transport 换隐写传输(brook→REALITY),或 qv setup 换新链接");
  int64_t restarts = s.value("restarts", int64_t{0});
  if (restarts > 3)
    add("warn", "隧道频繁重连(" + std::to_string(restarts) + " 次,可能不稳定)", "查 qv_logs / 检查服务器与网络");
  if (s.value("mutation_state", std::string()) == "armed")
    add("warn", "有待确认的改动(armed),未 commit 将自动回滚", "用 qv_inspect / qv_leak_check 验证后 qv_commit;或 qv_rollback 立即还原");
  if (f.empty()) add("info", "隧道健康,无异常", "");
  return base::Json{{"findings", f}};
}

base::Error MutationOutcome(bool commit, const std::string& state, const base::Error& err) {
  if (!err) return {};
  const std::string w = commit ? "确认" : "回滚";
  if (state == "reverted")
    return NewToolError("DEADMAN_REVERTED", "改动已被死手自动回滚:没有在 240s 窗口内 " + w + ",系统已还原到改动前的状态",
                        "先用 qv_protection / qv_inspect 确认当前状态,再决定要不要重新武装一次;重新武装后务必在窗口内调 qv_commit",
                        {"qv_protection", "qv_inspect"});
  if (state == "committed")
    return NewToolError("ALREADY_COMMITTED", "改动已经确认过了,没有待" + w + "的改动",
                        "无需动作;要再改一次就重新武装(qv_set_transport / qv_rehijack)");
  if (state == "idle")
    return NewToolError(commit ? "NOTHING_TO_COMMIT" : "NOTHING_TO_ROLLBACK", "没有武装中的改动可" + w,
                        "先用 qv_set_transport 或 qv_rehijack 武装一次改动");
  if (!state.empty())
    return NewToolError("TUNNEL_UNHEALTHY", w + "失败(控制面状态 " + state + "): " + err.Message(),
                        "用 qv_protection 看当前状态;这个状态是本版 MCP 认不出的,别据此推断改动生效与否");
  return NewToolError("TUNNEL_UNHEALTHY", w + "控制面调用失败: " + err.Message(), "确认 qv 正在运行;必要时查 qv status / qv logs");
}

base::Error PolicyApplyError(const base::Error& err) {
  if (base::As<guardianapi::UnavailableError>(err))
    return NewToolError("TUNNEL_UNHEALTHY", "the qv Guardian is not answering: " + err.Message(),
                        "qv changes its policy through the Guardian; check qv_status, or ask the user to run qv setup "
                        "if qv is not set up");
  if (const auto* h = base::As<guardianapi::HTTPError>(err)) {
    if (h->Status == 403)
      return NewToolError("PRIVILEGE_REQUIRED", "only the user who set up qv (or root) can change its policy",
                          "run qv mcp as that user");
    if (h->Code == "rules_risky_direct")
      return NewToolError("POLICY_RISK",
                          "a direct rule matches the risk list (a platform where strangers can register subdomains)",
                          "add allow_risk only after the user approves that exposure");
    if (h->Code == "rules_covered_by_proxy")
      return NewToolError("POLICY_INVALID",
                          "the proxy rule " + h->BlockedBy +
                              " already covers this direct rule, and qv checks proxy rules first, so it could never fire",
                          "remove or narrow the covering proxy rule " + h->BlockedBy +
                              " first; qv has no most-specific-wins, so the direct rule would never fire");
    if (h->Code == "rules_invalid_pattern" || h->Code == "rules_bad_request")
      return NewToolError("POLICY_INVALID", err.Message(),
                          "use direct or proxy with a non-empty add/remove list of domains, *.domains, IPs or CIDRs");
  }
  return NewToolError("TUNNEL_UNHEALTHY", err.Message(), "inspect qv_logs");
}

base::Json CheckBundle(const CommandRun& inspect, const CommandRun& observe, const std::optional<CommandRun>& leak) {
  std::string risk = "low";
  std::vector<const CommandRun*> parts = {&inspect, &observe};
  if (leak) parts.push_back(&*leak);
  bool ok = true;
  for (const auto* p : parts) {
    std::string r = partRisk(*p);
    if (riskRank(r) > riskRank(risk)) risk = r;
    ok = ok && p->OK;
  }
  if (!ok && risk == "low") risk = "high";
  std::vector<std::string> next;
  if (!inspect.OK) next.push_back("inspect qv_status and qv_logs before changing protection");
  if (!observe.OK) next.push_back("repeat qv_check while reproducing the affected app or connection");
  if (!leak) next.push_back("add network=true with expected_ips for an opt-in egress check");
  base::Json j = base::Json::object();
  j["ok"] = ok;
  j["risk"] = risk;
  j["inspect"] = ToJSON(inspect);
  j["observe"] = ToJSON(observe);
  if (leak) j["leak"] = ToJSON(*leak);
  if (!next.empty()) j["next_actions"] = next;
  return j;
}

namespace {

class liveOps final : public Ops {
 public:
  explicit liveOps(LiveOptions o) : o_(std::move(o)) {}

  base::Result<base::Json> ApplyPolicy(const base::Context& parent, const base::Json& in) override {
    auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(30));
    guardianapi::RuleChange c;
    c.Action = "edit";
    c.Kind = text(in, "mode");
    c.Add = texts(in, "add");
    c.Remove = texts(in, "remove");
    c.Force = flag(in, "allow_risk");
    guardianapi::Client client(guardianSock());
    auto r = client.ChangeRules(ctx, c);
    cancel({});
    if (!r.ok()) return PolicyApplyError(r.error());
    base::Json j = base::Json::object();
    if (r->Changed && !*r->Changed) {
      j["changed"] = false;
      j["state"] = "unchanged";
    } else if (r->RequiresRestart) {
      j["changed"] = true;
      j["state"] = "pending_start";
      j["warnings"] = {"policy saved; qv is not running, so it will apply the next time protection is turned on"};
    } else {
      j["changed"] = true;
      j["state"] = "reloaded";
    }
    return j;
  }
  base::Result<base::Json> Apps(const base::Context& ctx, const base::Json& in) override {
    return ToJSON(run(ctx, AppsArgs(in)));
  }
  base::Result<base::Json> Capabilities(const base::Context&) override {
    struct stat st;
    base::Json j = base::Json::object();
    j["platform"] = "windows";
    j["transports"] = {"brook", "reality"};
    // The config is named as the user names it (C:\ProgramData\qv\config.yaml by default).
    j["installed"] = ::stat(platform::MapWindowsPath(o_.ConfigPath).c_str(), &st) == 0;
    return j;
  }
  base::Result<base::Json> Check(const base::Context& ctx, const base::Json& in) override {
    CommandRun inspect = run(ctx, InspectArgs(o_.ConfigPath, base::Json::object()));
    base::Json obs = base::Json::object();
    std::string d(base::TrimSpace(text(in, "duration")));
    obs["duration"] = d.empty() ? "15s" : d;
    if (in.contains("interval")) obs["interval"] = in["interval"];
    if (in.contains("scenario")) obs["scenario"] = in["scenario"];
    CommandRun observe = run(ctx, ObserveArgs(obs));
    std::optional<CommandRun> leak;
    if (flag(in, "network")) {
      base::Json l = base::Json::object();
      l["network"] = true;
      if (in.contains("expected_ips")) l["expected_ips"] = in["expected_ips"];
      leak = run(ctx, LeakCheckArgs(o_.ConfigPath, l));
    }
    return CheckBundle(inspect, observe, leak);
  }
  base::Error Commit(const base::Context&) override {
    auto r = coreapi::CommitControl(coreSock());
    return MutationOutcome(true, r.State, r.Err);
  }
  base::Result<base::Json> Diagnose(const base::Context& ctx) override {
    auto s = Status(ctx);
    return DiagnoseFindings(s.ok() ? std::optional<base::Json>(*s) : std::nullopt);
  }
  base::Result<base::Json> Explain(const base::Context& ctx, const base::Json& in) override {
    std::string t = text(in, "target");
    if (blank(t))
      return NewToolError("POLICY_INVALID", "target 不能为空",
                          std::string("给一个域名、IP 或 host:port,例如 ") + kExampleDomain);
    return ToJSON(run(ctx, ExplainArgs(t)));
  }
  base::Result<base::Json> Inspect(const base::Context& ctx, const base::Json& in) override {
    return ToJSON(run(ctx, InspectArgs(o_.ConfigPath, in)));
  }
  base::Result<base::Json> LeakCheck(const base::Context& ctx, const base::Json& in) override {
    return ToJSON(run(ctx, LeakCheckArgs(o_.ConfigPath, in)));
  }
  base::Result<base::Json> Logs(const base::Context&, const base::Json& in) override {
    int64_t lines = in.value("lines", int64_t{0});
    if (lines <= 0) lines = 100;
    auto tail = o_.TailLogs ? o_.TailLogs("qv.service", static_cast<int>(std::min<int64_t>(lines, 1 << 20)))
                            : install::TailLogs("qv.service", static_cast<int>(std::min<int64_t>(lines, 1 << 20)));
    base::Json j = base::Json::object();
    std::string t = tail.ok() ? *tail : std::string();
    if (!tail.ok()) {
      if (t.empty()) t = "取日志失败(可能无权限):" + tail.error().Message() + "\n试 qv logs";
      j["ok"] = false;
      j["text"] = t;
      j["error"] = tail.error().Message();
      j["hint"] = "try qv logs";
    } else if (!blank(t)) {
      j["ok"] = true;
      j["text"] = t;
    } else {
      if (t.empty()) t = "无日志(或本用户无权限读 journal)。试 qv logs";
      j["ok"] = false;
      j["text"] = t;
      j["hint"] = "try qv logs";
    }
    return j;
  }
  base::Result<base::Json> Observe(const base::Context& ctx, const base::Json& in) override {
    return ToJSON(run(ctx, ObserveArgs(in)));
  }
  base::Result<base::Json> Protection(const base::Context& ctx) override {
    return ToJSON(run(ctx, {"status", "--json"}));
  }
  base::Result<base::Json> Reconnect(const base::Context&) override { return privilegeRequired(); }
  base::Error Rehijack(const base::Context&) override { return privilegeRequired(); }
  base::Error Rollback(const base::Context&) override {
    auto r = coreapi::RollbackControl(coreSock());
    return MutationOutcome(false, r.State, r.Err);
  }
  base::Error SetTransport(const base::Context&, const base::Json&) override { return privilegeRequired(); }
  base::Result<base::Json> Status(const base::Context& ctx) override {
    auto r = coreapi::FetchStatusReportContext(ctx, o_.StatusSock.empty() ? coreapi::DefaultSocketPath() : o_.StatusSock);
    if (!r.ok()) return NewToolError("TUNNEL_UNHEALTHY", "qv 未运行或控制 socket 不可达", "qv up");
    base::Json j = base::Json::object();
    j["tunnel_healthy"] = r->TunnelHealthy;
    j["latency_ms"] = r->LatencyMS;
    j["restarts"] = r->Restarts;
    j["mode"] = r->Mode;
    j["udp_mode"] = r->UDPMode;
    if (!r->MutationState.empty()) j["mutation_state"] = r->MutationState;
    return j;
  }

 private:
  CommandRun run(const base::Context& ctx, const std::vector<std::string>& args) {
    return RunQVJSONCommand(ctx, args, o_.Runner);
  }
  std::string coreSock() const { return o_.CoreSock.empty() ? coreapi::DefaultSocketPath() : o_.CoreSock; }
  std::string guardianSock() const {
    return o_.GuardianSock.empty() ? platform::MapWindowsPath("C:\\ProgramData\\qv\\guardian.sock") : o_.GuardianSock;
  }

  LiveOptions o_;
};

}  // namespace

std::shared_ptr<Ops> NewLiveOps(LiveOptions o) {
  if (!o.Runner.Slots) o.Runner.Slots = std::make_shared<ChildSlots>(kChildrenInFlight);
  return std::make_shared<liveOps>(std::move(o));
}

}  // namespace qv::mcp
