#include "cli/cli/app.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"

namespace qv::cli {

base::Error ExitError(std::string message, int code) {
  return base::MakeError<ExitErrorRep>(std::move(message), code);
}

namespace {

const Invocation::Value* find(const std::map<std::string, Invocation::Value>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

std::string last(const Invocation::Value* v) {
  return v && !v->Texts.empty() ? v->Texts.back() : std::string();
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  s = base::TrimSpace(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<bool> parseBool(std::string_view s) {
  std::string l = base::ToLower(base::TrimSpace(s));
  if (l == "true" || l == "1" || l == "t") return true;
  if (l == "false" || l == "0" || l == "f") return false;
  return std::nullopt;
}

// The names a flag is written with on the command line: "-c,--config".
std::string cliNames(const Flag& f) {
  auto one = [](const std::string& n) { return (n.size() == 1 ? "-" : "--") + n; };
  return f.Alias.empty() ? one(f.Name) : one(f.Alias) + "," + one(f.Name);
}

const Flag* flagNamed(const Command& c, std::string_view name) {
  for (const auto& f : c.Flags)
    if (f.Name == name || (!f.Alias.empty() && f.Alias == name)) return &f;
  return nullptr;
}

const Command* subNamed(const Command& c, std::string_view name) {
  for (const auto& s : c.Subcommands)
    if (s.Name == name) return &s;
  return nullptr;
}

std::string groupOf(const Command& c) {
  if (c.Hidden) return "";
  return c.Category.empty() ? "Commands" : c.Category;
}

// One framework app for a command: its flags (help listing and parsing) and its visible
// subcommands (help listing only; the walk below picks the subcommand itself).
struct Built {
  std::unique_ptr<CLI::App> app;
  std::vector<std::pair<const Flag*, CLI::Option*>> options;
  std::vector<std::string> positionals;
};

Built build(const Command& c, const std::string& fullName) {
  Built b;
  std::string desc = c.Usage;
  if (!c.ArgsUsage.empty()) desc += "\n\nArguments: " + c.ArgsUsage;
  if (!c.Description.empty()) desc += "\n\n" + c.Description;
  b.app = std::make_unique<CLI::App>(desc, fullName);
  b.app->set_help_flag("-h,--help", "show help");
  b.app->allow_extras(false);
  for (const auto& f : c.Flags) {
    CLI::Option* o = nullptr;
    if (f.Kind == FlagKind::kBool) {
      o = b.app->add_flag(cliNames(f))->description(f.Usage);
    } else {
      o = b.app->add_option(cliNames(f), f.Usage);
      o->type_size(1);
      o->expected(1);
      if (f.Kind == FlagKind::kTextList) {
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        o->expected(1, 1);
      } else {
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
      if (!f.Default.empty()) o->default_str(f.Default);
      FlagKind k = f.Kind;
      o->check(
          [k](const std::string& v) -> std::string {
            if (k == FlagKind::kDuration && !base::ParseDuration(v).ok()) return "not a duration: " + v;
            uint64_t u;
            int64_t i;
            if (k == FlagKind::kUint && !parseNumber(v, u)) return "not an unsigned integer: " + v;
            if (k == FlagKind::kInt && !parseNumber(v, i)) return "not an integer: " + v;
            return std::string();
          },
          "");
    }
    if (f.Hidden) o->group("");
    b.options.emplace_back(&f, o);
  }
  b.app->add_option("args", b.positionals, c.ArgsUsage)->group("");
  for (const auto& s : c.Subcommands) {
    auto* sub = b.app->add_subcommand(s.Name, s.Usage);
    sub->group(s.Hidden ? "" : "Commands");
  }
  return b;
}

// Reads "-name" as "--name" when the command has a long flag of that name, since both are
// accepted; the framework would take "-config" for "-c onfig".
std::string normaliseFlag(const Command& c, const std::string& tok) {
  if (tok.size() > 2 && tok[0] == '-' && tok[1] != '-') {
    auto [name, value, hasValue] = base::Cut(std::string_view(tok).substr(1), "=");
    (void)value;
    (void)hasValue;
    if (name.size() > 1 && flagNamed(c, name)) return "-" + tok;
  }
  return tok;
}

// Whether a run of short flags ("-fn") ends in a flag that takes a value with nothing after it
// in the same word: as getopt does, that flag takes the next word ("-fn 20"). A run whose
// value-taking letter has text after it ("-fn20") carries its value already.
bool runEndsInValueFlag(const Command& c, std::string_view tok) {
  if (tok.size() < 3 || tok[0] != '-' || tok[1] == '-') return false;
  std::string_view letters = tok.substr(1);
  for (size_t j = 0; j < letters.size(); ++j) {
    const Flag* f = flagNamed(c, letters.substr(j, 1));
    if (!f) return false;
    if (f->Kind != FlagKind::kBool) return j + 1 == letters.size();
  }
  return false;
}

// A flag written after the first argument would be taken for an argument and silently lost,
// so it is refused, with the command written the way that works. Arguments after "--", and
// ones that merely begin with "-", stay arguments.
base::Error refuseLateFlags(const Command& c, const std::string& path, const std::vector<std::string>& rest) {
  std::vector<std::string> flags;
  size_t positionals = rest.empty() ? 0 : 1;
  std::string first;
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string& tok = rest[i];
    if (tok == "--") {
      positionals += rest.size() - i - 1;
      break;
    }
    const Flag* f = nullptr;
    std::string_view name, value;
    bool inlineValue = false;
    if (tok.size() > 1 && tok[0] == '-') {
      auto [n, v, hasValue] = base::Cut(base::TrimPrefix(base::TrimPrefix(tok, "-"), "-"), "=");
      name = n;
      value = v;
      inlineValue = hasValue;
      f = name.empty() ? nullptr : flagNamed(c, name);
    }
    if (!f) {
      ++positionals;
      continue;
    }
    if (first.empty()) first = tok;
    std::string written = (f->Name.size() == 1 ? "-" : "--") + f->Name;
    // A switch's written value is part of what the user asked for: "--force=false" moved
    // before the argument must not turn into "--force".
    if (f->Kind == FlagKind::kBool && inlineValue) written += "=" + std::string(value);
    if (f->Kind != FlagKind::kBool) {
      written += " '<value>'";
      if (!inlineValue && i + 1 < rest.size()) ++i;  // its value went with it
    }
    flags.push_back(std::move(written));
  }
  if (flags.empty()) return {};
  std::string noun = c.ArgName.empty() ? "first argument" : c.ArgName;
  std::string before = c.ArgName.empty() ? "arguments" : c.ArgName;
  std::string placeholder = "'<" + (c.ArgName.empty() ? std::string("argument") : c.ArgName) + ">'";
  std::string hint = path + " " + base::Join(flags, " ");
  for (size_t i = 0; i < positionals; ++i) hint += " " + placeholder;
  return base::Errorf(
      "%s was written after the %s, so it would be silently ignored (flags must come before the %s).\n"
      "Write it like this: %s",
      first, noun, before, hint);
}

// The command's usage line, from the table: its path, its visible flags, then what it takes
// ("qv explain [--json] <domain|IP[:port]>"), or "<command>" for a group without an action.
std::string usageLine(const Command& c, const std::string& path) {
  std::string u = path;
  for (const auto& f : c.Flags) {
    if (f.Hidden) continue;
    u += " [" + std::string(f.Name.size() == 1 ? "-" : "--") + f.Name;
    if (f.Kind == FlagKind::kDuration)
      u += " <duration>";
    else if (f.Kind == FlagKind::kInt || f.Kind == FlagKind::kUint)
      u += " <number>";
    else if (f.Kind != FlagKind::kBool)
      u += " <value>";
    u += "]";
  }
  if (!c.ArgsUsage.empty())
    u += " " + c.ArgsUsage;
  else if (!c.Action && !c.Subcommands.empty())
    u += " <command>";
  return u;
}

// A word given to a command that takes none, refused with the command's usage line and the
// names of its subcommands when it has some.
base::Error refuseArgs(const Command& c, const std::string& path, const std::vector<std::string>& rest) {
  std::vector<std::string> subs;
  for (const auto& s : c.Subcommands)
    if (!s.Hidden) subs.push_back(s.Name);
  std::string also = subs.empty() ? "" : "; its commands: " + base::Join(subs, ", ");
  return base::Errorf("usage: %s   (it takes no arguments, but was given %q%s)", usageLine(c, path),
                      rest.front(), also);
}

// A flag the command does not have is refused by its name, with the command's usage line:
// left to the framework it would print the whole help and name a "--" the user never typed.
// Only the name is repeated, since what follows "=" may be a secret typed under a wrong name.
// A negative number stays an argument and a cluster of short flags ("-n20", "-fn") is the
// framework's to read.
base::Error refuseUnknownFlag(const Command& c, const std::string& path, const std::string& tok) {
  std::string_view bare = base::TrimPrefix(base::TrimPrefix(tok, "-"), "-");
  std::string_view name = std::get<0>(base::Cut(bare, "="));
  if (name == "h" || name == "help" || (!name.empty() && flagNamed(c, name))) return {};
  if (tok[1] != '-') {
    if (std::isdigit(static_cast<unsigned char>(tok[1]))) return {};
    if (flagNamed(c, tok.substr(1, 1))) return {};
  }
  std::string dashes = tok.substr(0, tok.size() - bare.size());
  return base::Errorf("unknown flag %s\nusage: %s", dashes + std::string(name), usageLine(c, path));
}

}  // namespace

std::string Invocation::String(const std::string& name) const {
  return last(find(Values, name));
}

bool Invocation::Bool(const std::string& name) const {
  auto b = parseBool(last(find(Values, name)));
  return b.value_or(false);
}

base::Duration Invocation::Dur(const std::string& name) const {
  auto d = base::ParseDuration(last(find(Values, name)));
  return d.ok() ? *d : base::Duration(0);
}

uint64_t Invocation::Uint(const std::string& name) const {
  uint64_t u = 0;
  return parseNumber(last(find(Values, name)), u) ? u : 0;
}

int64_t Invocation::Int(const std::string& name) const {
  int64_t i = 0;
  return parseNumber(last(find(Values, name)), i) ? i : 0;
}

std::vector<std::string> Invocation::List(const std::string& name) const {
  auto* v = find(Values, name);
  return v && v->Set ? v->Texts : std::vector<std::string>{};
}

bool Invocation::IsSet(const std::string& name) const {
  auto* v = find(Values, name);
  return v && v->Set;
}

std::string AppHelp(const Application& app) {
  CLI::App root(app.Usage, app.Name);
  root.set_help_flag("-h,--help", "show help");
  root.set_version_flag("-v,--version", app.Name + " version " + app.Version, "print the version");
  root.require_subcommand(0, 1);
  for (const auto& c : app.Commands) root.add_subcommand(c.Name, c.Usage)->group(groupOf(c));
  root.add_subcommand("help", "Shows a list of commands or help for one command")->group("Commands");
  return root.help();
}

base::Error Run(const Application& app, const std::vector<std::string>& args, const base::Context& ctx,
                std::ostream& out, std::ostream& err) {
  Invocation inv(ctx, out, err);
  inv.help_ = AppHelp(app);
  inv.path_ = app.Name;

  const Command* top = nullptr;
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "-h" || first == "--help" || first == "-help") {
      out << inv.help_;
      return {};
    }
    if (first == "-v" || first == "--version" || first == "-version") {
      out << app.Name << " version " << app.Version << "\n";
      return {};
    }
    if (first == "help") {
      // "help" alone, or "help <command> [subcommand ...]".
      if (args.size() == 1) {
        out << inv.help_;
        return {};
      }
      std::vector<std::string> rest(args.begin() + 1, args.end());
      rest.push_back("--help");
      return Run(app, rest, ctx, out, err);
    }
    for (const auto& c : app.Commands)
      if (c.Name == first) top = &c;
  }
  if (!top) {
    inv.args_ = args;
    if (!app.RootAction) return base::New("no command given");
    return app.RootAction(inv);
  }

  // Walk down the subcommands. Each level's flags come before its first positional argument;
  // from that argument on everything is positional (the commands that read flags after their
  // arguments do so themselves).
  std::vector<std::pair<const Command*, std::vector<std::string>>> levels;
  const Command* c = top;
  std::string path = app.Name + " " + top->Name;
  levels.push_back({c, {}});
  size_t i = 1;
  bool positional = false;
  std::vector<std::string> rest;
  while (i < args.size()) {
    std::string tok = args[i];
    if (c->SkipFlagParsing) {
      rest.assign(args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (tok == "--") {
      rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      positional = true;
      break;
    }
    if (tok.size() > 1 && tok[0] == '-') {
      tok = normaliseFlag(*c, tok);
      if (base::Error e = refuseUnknownFlag(*c, path, tok)) return e;
      levels.back().second.push_back(tok);
      ++i;
      std::string_view name = base::TrimPrefix(base::TrimPrefix(tok, "-"), "-");
      if (name.find('=') == std::string_view::npos) {
        const Flag* f = flagNamed(*c, name);
        bool takesNext = (f && f->Kind != FlagKind::kBool) || (!f && runEndsInValueFlag(*c, tok));
        if (takesNext && i < args.size()) levels.back().second.push_back(args[i++]);
      }
      continue;
    }
    if (const Command* sub = subNamed(*c, tok); sub && !positional) {
      c = sub;
      path += " " + sub->Name;
      levels.push_back({c, {}});
      ++i;
      continue;
    }
    rest.assign(args.begin() + static_cast<long>(i), args.end());
    break;
  }

  if (c->TakesNoArgs && !rest.empty()) return refuseArgs(*c, path, rest);

  if (!positional && !c->SkipFlagParsing && !c->ReadsFlagsAfterArgs)
    if (base::Error e = refuseLateFlags(*c, path, rest)) return e;

  std::string levelPath = app.Name;
  for (size_t l = 0; l < levels.size(); ++l) {
    const Command& cmd = *levels[l].first;
    levelPath += " " + cmd.Name;
    bool leaf = l + 1 == levels.size();
    Built b = build(cmd, levelPath);
    std::vector<std::string> toks = levels[l].second;
    if (leaf && !rest.empty()) {
      toks.push_back("--");
      toks.insert(toks.end(), rest.begin(), rest.end());
    }
    if (leaf && cmd.SkipFlagParsing) {
      b.positionals = rest;
    } else {
      try {
        std::vector<std::string> reversed(toks.rbegin(), toks.rend());
        b.app->parse(reversed);
      } catch (const CLI::CallForHelp&) {
        out << b.app->help();
        return {};
      } catch (const CLI::ParseError& e) {
        out << b.app->help();
        return base::Errorf("%s: %s", levelPath, e.what());
      }
    }
    for (auto& [flag, opt] : b.options) {
      Invocation::Value v{flag->Kind, {}, opt->count() > 0};
      if (v.Set) {
        v.Texts = opt->results();
        if (flag->Kind == FlagKind::kBool) {
          // "--yes" alone is true; "--yes=false" is false. The framework gives each
          // occurrence's text, the last one counts.
          for (auto& t : v.Texts) {
            if (t.empty()) t = "true";
            if (!parseBool(t)) {
              out << b.app->help();
              return base::Errorf("%s: invalid boolean value %q for --%s", levelPath, t, flag->Name);
            }
          }
        }
      } else if (!flag->Default.empty()) {
        v.Texts = {flag->Default};
      }
      inv.Values[flag->Name] = std::move(v);
    }
    if (leaf) {
      inv.args_ = b.positionals;
      inv.help_ = b.app->help();
    }
  }
  inv.path_ = path;
  const Command& leaf = *levels.back().first;
  if (!leaf.Action) {
    out << inv.help_;
    // A word that is none of its subcommands: as at the top, the help and a refusal.
    if (!inv.args_.empty()) return base::Errorf("unknown command: %s %s", path, inv.args_.front());
    return {};
  }
  return leaf.Action(inv);
}

}  // namespace qv::cli
