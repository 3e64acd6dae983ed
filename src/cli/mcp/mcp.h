#pragma once
// The agents' control plane: a small MCP server over standard input and output (JSON-RPC
// 2.0, one message a line) offering eighteen tools. Each tool is one call of the operations
// seam; the live operations run the program's own commands, read the Core and ask the
// Guardian, so an agent never gets more than the machine's owner would.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::mcp {

inline constexpr const char* kServerName = "qv";
inline constexpr const char* kServerVersion = "v0.1.0";

// The structured error an operation returns and a tool reports unchanged.
struct ToolError : base::ErrorRep {
  std::string Code;
  std::string Msg;
  std::string Remediation;
  std::vector<std::string> Next;
  ToolError(std::string code, std::string message, std::string remediation, std::vector<std::string> next);
};
base::Error NewToolError(std::string code, std::string message, std::string remediation = "",
                         std::vector<std::string> next = {});

// The error result's one text: compact JSON, keys sorted, <>& escaped.
std::string ErrResultText(const std::string& code, const std::string& message, const std::string& remediation,
                          const std::vector<std::string>& next);

// --- Records and their schemas -----------------------------------------------------------

struct Record;
struct Field {
  enum class Type { kBool, kInt, kString, kStrings, kRecord, kRecords, kMap };
  std::string Key;
  Type T = Type::kString;
  std::string Description;
  bool Optional = false;
  const Record* Of = nullptr;  // kRecord, kRecords
};
struct Record {
  std::vector<Field> Fields;
};

// An object schema: one property per field in field order, optional fields not required,
// no other property allowed.
base::Json SchemaOf(const Record& r);
// Checks a value against the record's schema; the error names the first failure.
base::Error Conforms(const Record& r, const base::Json& v, const std::string& at = "");
// The value with its keys in field order (it already conforms).
base::Json Ordered(const Record& r, const base::Json& v);

// --- The operations seam ----------------------------------------------------------------

// Inputs arrive checked against the tool's input record; outputs are checked against the
// tool's output record after the call.
class Ops {
 public:
  virtual ~Ops() = default;
  virtual base::Result<base::Json> ApplyPolicy(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> Apps(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> Capabilities(const base::Context& ctx) = 0;
  virtual base::Result<base::Json> Check(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Error Commit(const base::Context& ctx) = 0;
  virtual base::Result<base::Json> Diagnose(const base::Context& ctx) = 0;
  virtual base::Result<base::Json> Explain(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> Inspect(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> LeakCheck(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> Logs(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> Observe(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> Protection(const base::Context& ctx) = 0;
  virtual base::Result<base::Json> Reconnect(const base::Context& ctx) = 0;
  virtual base::Error Rehijack(const base::Context& ctx) = 0;
  virtual base::Error Rollback(const base::Context& ctx) = 0;
  virtual base::Error SetTransport(const base::Context& ctx, const base::Json& in) = 0;
  virtual base::Result<base::Json> Status(const base::Context& ctx) = 0;
};

// --- The server ---------------------------------------------------------------------------

class Server {
 public:
  // With null ops only qv_ping is offered.
  explicit Server(std::shared_ptr<Ops> ops);
  // One message in, its answer out ("" for a notification or a response). Thread-safe.
  std::string Handle(const base::Context& ctx, const std::string& line);
  // The tool list as tools/list answers it.
  base::Json ToolList() const;

  struct Tool;

 private:
  std::shared_ptr<Ops> ops_;
  std::vector<std::shared_ptr<Tool>> tools_;
  base::Json call(const base::Context& ctx, const base::Json& params);
};

// Serves over the two descriptors until the input ends or the context does; calls run
// concurrently and their answers go through one writer. Nothing else is written to out.
base::Error ServeOn(const base::Context& ctx, int in, int out, std::shared_ptr<Ops> ops);
base::Error Serve(const base::Context& ctx, std::shared_ptr<Ops> ops);

// --- The live operations ---------------------------------------------------------------

struct CommandRun {
  bool OK = false;
  std::vector<std::string> Command;
  std::optional<base::Json> JSON;
  std::string Error;
  std::string Hint;
};
base::Json ToJSON(const CommandRun& r);

// The children of the command tools that run at once, over every call of one server: a call
// past the bound waits for a slot, or for its context to end. Safe from any thread.
class ChildSlots {
 public:
  explicit ChildSlots(int n) : free_(n) {}
  // False when the context ended first.
  bool Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable freed_;
  int free_;
};
inline constexpr int kChildrenInFlight = 4;

struct RunnerOptions {
  std::string Executable;  // empty: the running executable
  std::chrono::nanoseconds Deadline{std::chrono::seconds(60)};
  std::shared_ptr<ChildSlots> Slots;  // null: no bound (the live operations always bring one)
};
// Runs the executable with the arguments and makes whatever happens data.
CommandRun RunQVJSONCommand(const base::Context& ctx, const std::vector<std::string>& args,
                            const RunnerOptions& o = {});

struct LiveOptions {
  std::string ConfigPath;
  std::string CoreSock;      // empty: the Core's own socket
  std::string GuardianSock;  // empty: the Guardian's own socket
  std::string StatusSock;    // empty: the Core's own socket (the status tool never follows overrides)
  RunnerOptions Runner;
  std::function<base::Result<std::string>(const std::string& unit, int lines)> TailLogs;  // empty: the real one
};
std::shared_ptr<Ops> NewLiveOps(LiveOptions o);

// The findings of the diagnose tool from a status record (absent: unreadable).
base::Json DiagnoseFindings(const std::optional<base::Json>& status);
// The error of a commit (true) or a rollback (false) from the Core's state and error.
base::Error MutationOutcome(bool commit, const std::string& state, const base::Error& err);
// The error of a rule change through the Guardian.
base::Error PolicyApplyError(const base::Error& err);
// The argument lists of the command tools.
std::vector<std::string> InspectArgs(const std::string& configPath, const base::Json& in);
std::vector<std::string> LeakCheckArgs(const std::string& configPath, const base::Json& in);
std::vector<std::string> ObserveArgs(const base::Json& in);
std::vector<std::string> AppsArgs(const base::Json& in);
std::vector<std::string> ExplainArgs(const std::string& target);
// The verification bundle from its parts' results.
base::Json CheckBundle(const CommandRun& inspect, const CommandRun& observe, const std::optional<CommandRun>& leak);

inline constexpr const char* kExampleDomain = "example.com";

}  // namespace qv::mcp
