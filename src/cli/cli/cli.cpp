#include "cli/cli/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <memory>

#include "base/log.h"
#include "cli/cli/version.h"

namespace qv::cli {

namespace {

std::map<std::string, Registrar>& Registrars() {
  static std::map<std::string, Registrar> r;
  return r;
}

// The action of every command, kept until the parse says which one runs.
struct Actions {
  std::map<CLI::App*, Action> byApp;
};
Actions* current = nullptr;

void AddBuiltins(CLI::App& root) {
  auto* version = root.add_subcommand("version", "Print the version");
  OnRun(*version, [] {
    std::cout << VersionText() << "\n";
    return base::Error();
  });
}

}  // namespace

void AddRegistrar(const std::string& name, Registrar r) { Registrars()[name] = std::move(r); }

void OnRun(CLI::App& cmd, Action a) {
  if (current) current->byApp[&cmd] = std::move(a);
}

int Execute(const std::vector<std::string>& args) {
  Actions actions;
  current = &actions;
  CLI::App root{"qv: a transparent proxy with a kill switch", "qv"};
  root.require_subcommand(0, 1);
  root.allow_extras(false);
  AddBuiltins(root);
  for (auto& [name, reg] : Registrars()) reg(root);

  // An unknown command prints the help and names it, before CLI11 tries to read it as an argument.
  if (!args.empty() && args[0].size() > 0 && args[0][0] != '-') {
    bool known = false;
    for (auto* sub : root.get_subcommands([](CLI::App*) { return true; }))
      if (sub->check_name(args[0])) known = true;
    if (!known) {
      std::cout << root.help();
      base::Logf("unknown command: %s", args[0]);
      current = nullptr;
      return 1;
    }
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int rc = root.exit(e);
    current = nullptr;
    return rc;
  }

  // The deepest parsed command runs.
  CLI::App* chosen = &root;
  for (;;) {
    auto subs = chosen->get_subcommands();
    if (subs.empty()) break;
    chosen = subs.front();
  }
  auto it = actions.byApp.find(chosen);
  current = nullptr;
  if (it == actions.byApp.end()) {
    if (chosen == &root) return -1;  // no command: the caller decides (the tray, once it exists)
    std::cout << chosen->help();
    return 0;
  }
  base::Error err = it->second();
  if (err) {
    base::LogLine(err.Message());
    return 1;
  }
  return 0;
}

}  // namespace qv::cli
