/*
 * Turns fleet actions into requests to the Guardian and its answers into sentences for the
 * terminal. Callers obtain a client from newFleetClient and pass it by reference to the functions
 * here, which fill a FleetRequest, send it, and report either the result or a worded error. The
 * error wording works from the code inside an HTTPError, so code that must branch on that code has
 * to look at the raw error before FleetRequestError replaces it. Passphrases come through a reader
 * function; its piped-input side shares one process-wide buffer, which lets successive prompts
 * take successive lines.
 */
#include "cli/cli/fleet_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/strings.h"
#include "cli/cli/common.h"
#include "cli/cli/guardian_requests.h"
#include "guardian/guardianapi/client.h"
#include "platform/console/console.h"

namespace qv::cli {

using base::Error;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;

namespace {

// Adapts the Guardian's HTTP client to the FleetClient interface. The 240 s given to it is longer
// than the 180 s that FleetCall and FleetIssueAndSay set on the context, so in those calls the
// context's limit is reached first.
class GuardianFleetClient : public FleetClient {
 public:
  GuardianFleetClient() : c_(GuardianClient(std::chrono::seconds(240))) {}
  base::Result<FleetResponse> Fleet(const base::Context& ctx, const FleetRequest& req) override {
    return c_.Fleet(ctx, req);
  }

 private:
  guardianapi::Client c_;
};

// Maps a refusal code to the sentence shown for it. The map is built on the first call and lives
// until the process ends, so iterators into it stay valid. A code that needs text from the reply,
// such as fleet_busy or fleet_invalid, is handled in FleetRequestError before this table is
// consulted.
const std::map<std::string, std::string>& sentences() {
  static const std::map<std::string, std::string> m = {
      {"fleet_no_spare", "no server is ready for a new device yet; run qv fleet device add again"},
      {"fleet_no_servers", "no server is ready for a new device yet; run qv fleet device add again"},
      {"fleet_issue_busy", "qv is already pushing the fleet's lists; see qv fleet status"},
      {"fleet_not_a_code", "that is not a qv fleet enrollment code; nothing was changed"},
      {"fleet_not_a_backup", "that file is not a qv fleet backup; nothing was restored"},
      {"fleet_not_a_member", "this machine is not in a fleet"},
      {"fleet_code_unusable",
       "this enrollment code carries a server list qv cannot use; nothing was changed. Ask the fleet's admin "
       "for "
       "a new one (both of you may need qv update)"},
      {"fleet_code_untrusted",
       "this enrollment code is not trusted (its server list does not verify, or it was altered); nothing "
       "was "
       "changed. Ask the fleet's admin for a new one"},
      {"fleet_already_member", "this machine is already in another fleet; leave it first: qv fleet leave"},
      {"fleet_server_unknown", "that server is not part of the fleet (qv fleet status lists them)"},
      {"fleet_shared_retired",
       "that person's shared key was retired; give them a device code instead: qv fleet device add --for "
       "<name>"},
      {"fleet_unknown_action",
       "the running qv Guardian does not know this fleet action; update qv first: qv update"},
      {"fleet_action_unavailable",
       "the running qv Guardian does not support this fleet action yet; update qv first: qv update"},
      {"fleet_member_revoked",
       "that member is revoked; a revoked name is kept (qv still tracks where their old credential is), so "
       "pick "
       "another name"},
      {"fleet_member_unknown", "the fleet has no member by that name (qv fleet status lists them)"},
      {"fleet_member_not_revoked", "that member is not revoked"},
      {"fleet_device_removed", "that device was already removed"},
      {"fleet_device_unknown", "that person has no device with that id (qv fleet members lists them)"},
      {"fleet_device_not_removed", "that device is not removed"},
      {"fleet_not_initialized",
       "this machine has no fleet yet: qv fleet init --admin <your name>, or qv fleet restore <file>"},
      {"fleet_already_initialized",
       "this machine already has a fleet. To replace it with the one in the backup: qv fleet restore "
       "--force <file> (the current fleet's signing key is lost unless it is backed up)"},
      {"fleet_weak_passphrase", "the passphrase must be at least 8 characters"},
      {"fleet_wrong_passphrase", "wrong passphrase (or the backup file was altered); nothing was restored"},
  };
  return m;
}



// The one buffered reader over piped standard input, kept for the life of the process.
struct StdinLines {
  std::mutex mu;
  // Bytes already read from standard input but not yet handed out. One read can bring in several
  // lines, so a backup fed "secret\nsecret\n" through a pipe gets both passphrases from a single
  // chunk; a buffer local to one call would lose the second.
  std::string buf;
  bool eof = false;
  static StdinLines& Get() {
    static StdinLines s;
    return s;
  }
  // Returns the next line without its line feed, reading more only when the buffer holds no
  // complete line. The lock is held across the blocking read, so a second caller waits for its
  // turn.
  base::Result<std::string> Next() {
    std::lock_guard l(mu);
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      // At the end of input, a last line without a line feed still counts as a line. Only an empty
      // buffer is an error, so "abc" with no line feed gives "abc" once and then EOF.
      if (eof) {
        if (buf.empty()) return base::New("reading the passphrase from stdin: EOF");
        std::string line;
        line.swap(buf);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      // A signal that interrupts the read is not a failure; the loop simply tries again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::New(std::string("reading the passphrase from stdin: ") + std::strerror(errno));
      if (n == 0)
        eof = true;
      else
        buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

}  // namespace

// A factory rather than a shared object: each call makes a new client, owned by the caller.
std::function<std::unique_ptr<FleetClient>()> newFleetClient = [] {
  return std::unique_ptr<FleetClient>(new GuardianFleetClient());
};
std::function<base::Result<std::string>(const std::string&)> readPassphrase = ReadHiddenLine;

// The prompt goes to standard error, which keeps it out of redirected output. The line break after
// the read is printed by hand because the user's Enter is not echoed.
base::Result<std::string> ReadHiddenLine(const std::string& prompt) {
  if (platform::console::IsConsole(0)) {
    std::cerr << prompt << std::flush;
    auto line = platform::console::ReadLineNoEcho(0);
    std::cerr << "\n" << std::flush;
    return line;
  }
  auto line = StdinLines::Get().Next();
  if (!line.ok()) return line;
  // A piped file with Windows line endings leaves a carriage return at the end, which would
  // otherwise become part of the passphrase. Other blanks are kept, since they may belong to it.
  std::string s = *line;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Walks the text one code point at a time and copies or drops each as a whole. With keepLineBreaks
// false, "a", ESC, "[31mb" becomes "a[31mb": the escape byte goes and the rest is left as harmless
// visible text.
std::string FleetTerminalText(const std::string& text, bool keepLineBreaks) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    const char32_t cp = r < 0 ? 0xFFFD : static_cast<char32_t>(r);
    bool keep = true;
    // The order of these tests matters. Line feed and tab are also below 0x20, and the joiner is
    // itself a format character, so both exceptions must come before the general test that drops
    // such characters.
    if ((cp == '\n' || cp == '\t') && keepLineBreaks)
      keep = true;
    else if (cp == 0x200D)
      keep = true;
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || base::IsUnicodeFormat(static_cast<int32_t>(cp)))
      keep = false;
    // A byte that is not UTF-8 goes out as U+FFFD: copied raw, a lone 0x9B is a terminal's CSI.
    if (keep && n == 1 && cp == 0xFFFD)
      out += "\uFFFD";
    else if (keep)
      out.append(text, i, n);
    // n is the number of bytes the decoder consumed. A genuine U+FFFD in the input takes three
    // bytes and is copied as it stands; only a one-byte result marks an invalid byte.
    i += n;
  }
  return out;
}

// Words an error in four steps: anything that is not an HTTPError goes to SettingsRequestError,
// then come the two codes that quote the reply, then the table, and a code found nowhere falls
// back to SettingsRequestError. The result is a plain message for the codes handled here, so the
// code can no longer be read from it.
Error FleetRequestError(const Error& err) {
  const auto* h = base::As<guardianapi::HTTPError>(err);
  if (!h) return SettingsRequestError(err);
  if (h->Code == "fleet_busy") {
    // The name comes from the reply and may hold control characters, so it is filtered for the
    // terminal, line breaks included. If nothing is left, a general phrase stands in.
    std::string who = FleetTerminalText(h->Detail, false);
    if (who.empty()) who = "your fleet's admin";
    return base::New("qv is applying an update from " + who + "; try again in a minute");
  }
  if (h->Code == "fleet_invalid")
    return base::New("nothing was changed: " + (h->Detail.empty() ? h->Message : h->Detail));
  auto it = sentences().find(h->Code);
  if (it == sentences().end()) return SettingsRequestError(err);
  return base::New(it->second);
}

base::Result<FleetResponse> FleetCall(const base::Context& ctx, FleetClient& c, const FleetRequest& req) {
  // A refreshing status waits for a whole pull (up to 135 s in the Guardian).
  bool longer = req.Action == "issue" || req.Action == "join" || req.Action == "members" ||
                (req.Action == "status" && req.Refresh);
  // The limit is set on a context derived from the caller's, so cancelling the caller's context
  // still ends the request early.
  auto [cctx, cancel] = base::WithTimeout(ctx, longer ? std::chrono::seconds(180) : std::chrono::seconds(30));
  auto r = c.Fleet(cctx, req);
  cancel({});
  if (!r.ok()) return FleetRequestError(r.error());
  return r;
}

// Splits the arguments into positional ones and flags. A missing name, a blank name and a second
// name all give the usage text, while a bad flag gives the splitter's own error.
base::Result<FleetNamed> FleetNameArg(const std::vector<std::string>& args, const std::string& usage,
                                      const std::vector<std::string>& valueFlags,
                                      const std::vector<std::string>& switches) {
  auto split = FlagsAfterArgs(args, valueFlags, switches);
  if (!split.ok()) return split.error();
  if (split->Positional.size() != 1 || base::TrimSpace(split->Positional[0]).empty())
    return base::New("usage: " + usage);
  return FleetNamed{std::string(base::TrimSpace(split->Positional[0])), std::move(split->Values)};
}

// Calls the client directly instead of using FleetCall, because two refusals are recognised by
// their code and FleetCall would already have turned them into text. The change itself is complete
// before this runs, so a failed push is only reported and the caller carries on.
void FleetIssueAndSay(const base::Context& ctx, FleetClient& c, std::ostream& out) {
  auto [ictx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(180));
  FleetRequest req;
  req.Action = "issue";
  auto r = c.Fleet(ictx, req);
  cancel({});
  if (!r.ok()) {
    const auto* h = base::As<guardianapi::HTTPError>(r.error());
    if (h && h->Code == "fleet_not_protected") {
      out << "• qv protection is off on this machine, so the new lists were not pushed yet (they only travel "
             "through the tunnel); qv pushes them once protection is back on\n";
      return;
    }
    if (h && h->Code == "fleet_issue_busy") {
      out << "• qv is already pushing the fleet's lists; this change goes out with the next push (qv fleet "
             "status)\n";
      return;
    }
    out << "⚠ the new lists were not pushed: " << FleetRequestError(r.error()).Message()
        << "\n  qv retries every 10 minutes; qv fleet status shows where they stand\n";
    return;
  }
  size_t reached = 0;
  // An empty Code means the push to that server succeeded, and the boolean adds 0 or 1. With three
  // pushes of which one carries a code, the line reads "2 of 3 servers" and mentions the retry;
  // with no pushes at all it reads "0 of 0" without it.
  for (const auto& p : r->Pushes) reached += p.Code.empty();
  out << "• pushed the new lists to " << reached << " of " << r->Pushes.size() << " servers";
  if (reached < r->Pushes.size()) out << "; qv retries the rest every 10 minutes (qv fleet status)";
  out << "\n";
}

Error RunFleetInit(const base::Context& ctx, FleetClient& c, const std::string& admin, std::ostream& out) {
  FleetRequest req;
  req.Action = "init";
  req.Admin = admin;
  auto r = c.Fleet(ctx, req);
  if (!r.ok()) return FleetRequestError(r.error());
  out << "✓ created the fleet " << r->FleetID << " (admin: " << r->Admin << ")\n"
      << "  Its signing key lives only on this machine. Back it up now, or losing this machine loses the "
         "fleet:\n"
      << "  qv fleet backup <file>\n";
  return {};
}

// Nothing is created on disk until the Guardian has returned the encrypted blob, so a mistyped
// passphrase or a refused request leaves no file.
Error RunFleetBackup(const base::Context& ctx, FleetClient& c, const std::string& file,
                     const std::function<base::Result<std::string>(const std::string&)>& read,
                     std::ostream& out) {
  struct stat st;
  // This early look spares the user two prompts for a name that cannot be used. lstat does not
  // follow links, so a dangling symbolic link also counts as existing.
  if (::lstat(file.c_str(), &st) == 0)
    return base::New(file + " already exists; choose another file name (qv does not overwrite a backup)");
  auto first = read("Passphrase for the backup: ");
  if (!first.ok()) return first.error();
  auto second = read("Same passphrase again: ");
  if (!second.ok()) return second.error();
  if (*first != *second) return base::New("the two passphrases do not match; nothing was written");
  FleetRequest req;
  req.Action = "backup";
  req.Passphrase = *first;
  auto r = c.Fleet(ctx, req);
  if (!r.ok()) return FleetRequestError(r.error());
  // O_EXCL makes creation fail if the name was taken since the check above, so an existing file is
  // never overwritten. Mode 0600 limits the file to its owner.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::New("open " + file + ": " + std::strerror(errno));
  size_t off = 0;
  // A single write may take only part of the data, so the loop continues from off until the whole
  // blob is written.
  while (off < r->Blob.size()) {
    ssize_t n = ::write(fd, r->Blob.data() + off, r->Blob.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlink, which may change errno. Removing the file is
      // right here because the exclusive open proves that this call created it.
      Error e = base::New("write " + file + ": " + std::strerror(errno));
      ::close(fd);
      ::unlink(file.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is announced only after
  // close succeeds.
  if (::close(fd) != 0) {
    Error e = base::New("close " + file + ": " + std::strerror(errno));
    ::unlink(file.c_str());
    return e;
  }
  out << "✓ wrote an encrypted backup of the fleet " << r->FleetID << " to " << file << "\n"
      << "  Keep it somewhere other than this machine. Without the passphrase it cannot be opened — qv "
         "cannot "
         "recover it either.\n";
  return {};
}

Error RunFleetRestore(const base::Context& ctx, FleetClient& c, const std::string& file, bool force,
                      const std::function<base::Result<std::string>(const std::string&)>& read,
                      std::ostream& out) {
  // The file is opened and read before the passphrase prompt, so a wrong path fails at once.
  // Binary mode keeps the encrypted bytes unchanged.
  std::ifstream f(file, std::ios::binary);
  if (!f) return base::New("open " + file + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  auto pass = read("Passphrase of the backup: ");
  if (!pass.ok()) return pass.error();
  FleetRequest req;
  req.Action = "restore";
  req.Blob = ss.str();
  req.Passphrase = *pass;
  // Whether an existing fleet may be replaced is decided by the Guardian; this side only passes
  // the flag on.
  req.Force = force;
  auto r = c.Fleet(ctx, req);
  if (!r.ok()) return FleetRequestError(r.error());
  out << "✓ restored the fleet " << r->FleetID << " (admin: " << r->Admin << ")\n";
  return {};
}

}  // namespace qv::cli
