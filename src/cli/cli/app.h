#pragma once
// The command tree as data. Every command of the program is one Command value in one
// table (tree.cpp), so the whole surface — names, categories, visibility, help texts, flags
// and defaults — is fixed in one place and can be read back without running anything.
// The command-line framework only parses: Run turns the table into its apps, parses the
// arguments and hands the chosen command an Invocation.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::cli {

enum class FlagKind { kText, kBool, kDuration, kUint, kInt, kTextList };

struct Flag {
  std::string Name;
  std::string Alias;  // a second name ("c"), or empty
  FlagKind Kind = FlagKind::kText;
  std::string Default;  // the default as text ("" for none; "false" for a bool)
  std::string Usage;    // "" for none
  bool Hidden = false;
};

class Invocation;
// A command's body. An error goes back to the entry point, which logs it and exits 1.
using Action = std::function<base::Error(Invocation&)>;

struct Command {
  std::string Name;
  std::string Usage;
  std::string Category;  // empty for uncategorised
  bool Hidden = false;
  std::string ArgsUsage;
  // What the first argument is called when a flag written after it is refused ("link"); "first
  // argument" when empty.
  std::string ArgName;
  std::string Description;
  std::vector<Flag> Flags;
  std::vector<Command> Subcommands;
  cli::Action Action;  // empty: the command only groups its subcommands (prints its help)
  bool SkipFlagParsing = false;
  // The action reads flags written after its arguments itself (FlagsAfterArgs); for every other
  // command such a flag is refused before the action runs.
  bool ReadsFlagsAfterArgs = false;
  // The command takes no arguments: a word given to it would be silently dropped, so it is
  // refused with the command's usage line before the action runs.
  bool TakesNoArgs = false;
};

struct Application {
  std::string Name;
  std::string Usage;
  std::string Version;
  Action RootAction;  // no command at all
  std::vector<Command> Commands;
};

// An error that ends the process with its own status; its message (when not empty) is
// printed as a plain line on standard error, without the logger's prefix.
struct ExitErrorRep : base::ErrorRep {
  int ExitCode;
  ExitErrorRep(std::string message, int code) : base::ErrorRep(std::move(message)), ExitCode(code) {}
};
base::Error ExitError(std::string message, int code);

// The parsed command line of the command that runs. A flag the command does not declare
// reads as empty, false or zero.
class Invocation {
 public:
  Invocation(const base::Context& ctx, std::ostream& out, std::ostream& err)
      : ctx_(ctx), out_(&out), err_(&err) {}

  const base::Context& Ctx() const { return ctx_; }
  std::ostream& Out() const { return *out_; }
  std::ostream& Err() const { return *err_; }

  const std::vector<std::string>& Args() const { return args_; }
  // The i-th argument, "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  base::Duration Dur(const std::string& name) const;
  uint64_t Uint(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  std::vector<std::string> List(const std::string& name) const;
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // The help text of the command that runs (of the application at the root).
  const std::string& Help() const { return help_; }
  // The path of command names that chose this command ("server add").
  const std::string& Path() const { return path_; }

  // Filled by Run.
  struct Value {
    FlagKind Kind;
    std::vector<std::string> Texts;  // the given values, or the default
    bool Set = false;
  };
  std::map<std::string, Value> Values;
  std::vector<std::string> args_;
  std::string help_;
  std::string path_;

 private:
  base::Context ctx_;
  std::ostream* out_;
  std::ostream* err_;
};

// Parses `args` (the process arguments without the program name) against the tree and
// runs the chosen command. Returns the command's error; an ExitError carries its status.
base::Error Run(const Application& app, const std::vector<std::string>& args, const base::Context& ctx,
                std::ostream& out, std::ostream& err);

// The help text of the application (visible commands grouped by category).
std::string AppHelp(const Application& app);

}  // namespace qv::cli
