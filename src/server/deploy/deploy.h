#pragma once
// Installing a qv server onto a Linux VPS over any remote shell: probe the login and the
// machine, survey the port and an existing server, get the executable in place, run the
// server's own install (or, on a server that already runs qv, its link command), open the
// firewall, start the service, and hand back the client links it printed. Everything runs as
// root on someone's server, so every value that goes into a command is single-quoted, and the
// executable is staged in a directory mktemp made for the user who writes it.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/releasemanifest/releasemanifest.h"

namespace qv::deploy {

// What one remote command gave: its standard output (also on failure) and its error.
struct Output {
  std::string Out;
  base::Error Err;
};

// Runs one line for sh on the server; input, when given, is fed to its standard input; tty
// asks for an interactive terminal (where sudo may prompt).
class Session {
 public:
  virtual ~Session() = default;
  virtual Output Run(const std::string& command, const std::optional<std::string>& input, bool tty) = 0;
};

// The runner's failure for a remote command that printed nothing for too long, or ran past the
// longest a step may take; the command was ended. Its text reads "timed out after <bound>: …",
// and Run puts the step's name in front ("install timed out after 2m0s: …"). After one, Run
// sends the server nothing more.
extern const base::Error ErrRemoteTimeout;

// The steps' way to the server, sudo applied as the login needs it.
using Runner = std::function<Output(const std::string& command)>;

struct Hooks {
  std::function<void(const std::string& step)> Step;  // before the step's first command
  std::ostream* Say = nullptr;                        // progress lines; none: discarded
  bool HasTTY = false;
  bool CanFeedStdin = false;
  // Lets the server download the executable itself into stageDir/qv (stageDir made by root
  // for it); none when this machine has no release to point it at.
  std::function<base::Error(const std::string& arch, const Runner& remote, const std::string& stageDir)>
      FetchBinary;
  // Puts an executable obtained here at remotePath (in a directory the login user made).
  std::function<base::Error(const std::string& arch, const std::string& remotePath)> LocalFallback;
};

struct Options {
  std::string Target;   // as typed: user@host or an alias of the SSH configuration
  std::string Address;  // the host part of Target (after the last "@")
  std::string Protocol, SNI;
  int64_t Port = 0;  // < 1: the default 443
  bool Force = false;
  std::string Password;  // the login's, also for sudo; empty when none was given
};

struct Result {
  std::string Main, UDP;
  bool Reused = false;
};

inline constexpr const char* kSteps[] = {"connect", "download", "install", "firewall", "start"};
inline constexpr const char* kRemoteQv = "/usr/local/bin/qv";

base::Result<Result> Run(Session& session, const Hooks& hooks, const Options& opts);

// The stable code of a deployment error, for a graphical front end.
std::string Classify(std::string_view text);

// x in single quotes, each ' inside written '\''.
std::string Quote(std::string_view x);

std::string SurveyCommand(int64_t port);
struct Survey {
  std::string Existing;              // the existing server's type, "unknown", or "" for none
  std::vector<std::string> Holders;  // processes listening on the port, TCP and UDP together
};
Survey ParseSurvey(std::string_view output);

base::Result<bool> NeedsSudo(std::string_view idOutput);
std::string WrapSudo(const std::string& command, bool needsSudo);
base::Result<std::string> ArchFromUname(std::string_view unameOutput);

std::string InstallCommand(const Options& opts);
struct Links {
  std::string Main, UDP;
};
base::Result<Links> ClientLinksFromInstallOutput(std::string_view output);

// The server's own download of asset into stageDir: the package, its digest checked against
// the one from the manifest verified here, the executable taken out, the package removed.
std::string FetchCommand(const std::string& tag, const releasemanifest::Asset& asset,
                         const std::string& stageDir);
bool ShouldFallBackToLocalUpload(const base::Error& err);
std::string FirewallCommand(int64_t port);
// A name that is an IP address (brackets allowed) or holds a dot: a name the server can use.
bool IsAddressOrDottedName(std::string_view host);

}  // namespace qv::deploy
