/*
 * Backs the commands with small helpers for output, flags written late, targets and paths.
 * ResolveConfigPath chooses a path and LocalPath maps it at the point where it is opened, so an
 * open error can still name the path as it was given. RedirectProcessOutput stands apart from the
 * rest: it replaces descriptors 1 and 2 for the whole process, which affects whatever writes to
 * them afterwards.
 */
#include "cli/cli/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"
#include "platform/shell/shell.h"

namespace qv::cli {


base::Error WriteJSON(std::ostream& out, const base::Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  out << value.dump(2, ' ', false, base::Json::error_handler_t::replace) << "\n";
  // Flushing first lets a failed write show in the stream state tested next.
  out.flush();
  if (!out) return base::New("write: output stream failed");
  return {};
}

void StepLine(std::ostream& out, const std::string& label, const std::string& text) {
  out << base::Sprintf("• %-8s %s\n", label, text);
}

void StepDone(std::ostream& out, const std::string& label, const std::string& text) {
  out << base::Sprintf("✓ %-8s %s\n", label, text);
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : list) {
    std::string s(base::TrimSpace(raw));
    // The insert fails for a value already seen, so " a", "a", "b" gives "a", "b".
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool FdIsTerminal(FILE* f) {
  if (!f) return false;
  int fd = fileno(f);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

base::Result<FlagsAfter> FlagsAfterArgs(const std::vector<std::string>& args,
                                        const std::vector<std::string>& valueFlags,
                                        const std::vector<std::string>& boolFlags) {
  auto has = [](const std::vector<std::string>& l, std::string_view n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  FlagsAfter r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty string count as arguments, while "-5" is read as a flag.
    if (a.empty() || a[0] != '-' || a == "-") {
      r.Positional.push_back(a);
      continue;
    }
    std::string_view body(a);
    while (!body.empty() && body.front() == '-') body.remove_prefix(1);
    auto [name, value, hasValue] = base::Cut(body, "=");
    std::string n(name);
    if (has(valueFlags, n)) {
      if (hasValue) {
        r.Values[n] = std::string(value);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so a value flag followed by "--json"
        // stores "--json". Advancing i keeps the loop from reading it again as a flag.
        r.Values[n] = args[++i];
      } else {
        return base::Errorf("--%s needs a value", n);
      }
    } else if (has(boolFlags, n)) {
      if (!hasValue) {
        r.Values[n] = "true";
        continue;
      }
      std::string v = base::ToLower(base::TrimSpace(value));
      if (v == "true" || v == "1" || v == "t")
        r.Values[n] = "true";
      else if (v == "false" || v == "0" || v == "f")
        r.Values[n] = "false";
      else
        return base::Errorf("--%s takes true or false, not %q", n, std::string(value));
    } else {
      return base::Errorf("unknown flag %s", a);
    }
  }
  return r;
}

base::Error CheckTarget(const std::string& target) {
  auto hp = base::SplitHostPort(target);
  const std::string port = hp.ok() ? hp->second : "";
  // At most five digits keeps std::stoi within int; 0 and 65536 then fail the range test.
  bool digits =
      !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!hp.ok() || hp->first.empty() || !digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
    return base::Errorf("--target %q is not a host:port (for example 1.1.1.1:443)", target);
  return {};
}

std::string LocalPath(const std::string& path) {
  return platform::MapWindowsPath(path);
}

std::string ResolveConfigPath(const std::string& path) {
  // The comparison is on the text, so the default path typed by hand gets the fallback as well.
  if (path != kDefaultConfigPath) return path;
  if (access(LocalPath(path).c_str(), R_OK) == 0) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  std::string alt = std::string(home) + "/.config/qv/config.yaml";
  struct stat st {};
  if (stat(alt.c_str(), &st) == 0) return alt;
  return path;
}

base::Error RedirectProcessOutput(const std::string& path) {
  std::string local = LocalPath(path);
  // The mode counts when open creates the file; an existing file keeps its mode and is appended
  // to.
  int fd = ::open(local.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError(errno, "open", path);
  (void)secdir::RestrictToAdministrators(local);
  // Text buffered so far has to leave through the old descriptors before dup2 replaces them.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fd, STDOUT_FILENO) < 0) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    return base::ErrnoError(e, "SetStdHandle(-11)");
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError(e, "SetStdHandle(-12)");
  }
  ::close(fd);
  // The logger writes to standard error, which is now the file.
  base::LogToStderr();
  return {};
}

base::Error OpenBrowserURL(const base::Context& ctx, const std::string& url) {
  auto r = platform::shell::Run(ctx, {"rundll32", "url.dll,FileProtocolHandler", url});
  if (!r.Error) return {};
  return base::Errorf("open browser: %w: %s", r.Error, std::string(base::TrimSpace(r.Output)));
}

}  // namespace qv::cli
