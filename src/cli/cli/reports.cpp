// reports and reports show: the problem reports the Guardian keeps on this machine.
#include <cerrno>
#include <ctime>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "diag/report/store.h"
#include "platform/syserr/syserr.h"

namespace qv::cli {

namespace {

// Lists the stored problem reports and prints one by name. Each action opens the store at
// report::DefaultDir() and, when a read fails, uses accessDenied to tell a permission refusal,
// which gets a hint about administrator rights, from other errors, which are returned unchanged.
// The list shows its times through utcText.
bool accessDenied(const base::Error& err) {
  auto e = platform::ErrnoOf(err);
  return e && (*e == EACCES || *e == EPERM);
}

// An absent time gives an empty string, which leaves the column blank. The text, such as
// "2024-01-02 03:04:05", is 19 characters long, so it fits both the buffer and the 22-wide column.
std::string utcText(const std::optional<base::Time>& t) {
  if (!t) return "";
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

base::Error reportsListAction(Invocation& inv) {
  report::Store store(report::DefaultDir());
  auto entries = store.List();
  if (!entries.ok()) {
    if (accessDenied(entries.error()))
      return base::Errorf("reading %s needs administrator rights: qv reports", std::string(kReportsDir));
    return entries.error();
  }
  auto& out = inv.Out();
  if (entries->empty()) {
    out << "No problem reports. qv writes one only when something fails; the folder is " << kReportsDir
        << ".\n";
    return {};
  }
  out << base::Sprintf("%-10s %-22s %s\n", "STATE", "WHEN (UTC)", "NAME");
  // The widths must match those of the header line above, or the columns drift apart.
  for (const auto& e : *entries) out << base::Sprintf("%-10s %-22s %s\n", e.State, utcText(e.Time), e.Name);
  out << "\nqv reports show <name> prints one. sent = the maintainer has it; pending = waiting for the "
         "tunnel; "
         "rejected = the collector refused it.\n";
  return {};
}

base::Error reportsShowAction(Invocation& inv) {
  std::string name(base::TrimSpace(inv.Arg(0)));
  if (name.empty()) return base::New("usage: qv reports show <name> (see qv reports)");
  report::Store store(report::DefaultDir());
  auto bytes = store.Read(name);
  if (!bytes.ok()) {
    if (accessDenied(bytes.error()))
      return base::Errorf("reading %s needs administrator rights: qv reports show %s",
                          std::string(kReportsDir), name);
    return bytes.error();
  }
  inv.Out() << *bytes;
  // Adds a line end only if the report lacks one, so the shell prompt starts on a fresh line; an
  // empty report prints a single newline.
  if (bytes->empty() || bytes->back() != '\n') inv.Out() << "\n";
  return {};
}

}  // namespace qv::cli
