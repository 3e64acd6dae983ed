#pragma once
// The doctor's verdict: a list of named checks, each with a status, an English detail and
// hint, and the same two texts as translatable phrases. The English template of a phrase is
// its own translation key, so the wording of every template below is a contract with the
// translation tables of the user interfaces: change a word and the translation is lost.
//
// Judge turns collected facts into a report; it reads no file and dials nothing, so the
// command line and the Guardian, each with its own collector, give the same verdict.
// Everything here is a plain value; any number of threads may judge at once.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/status/status.h"
#include "model/config/config.h"
#include "model/rulereview/rulereview.h"
#include "model/tristate/tristate.h"

namespace qv::doctor {

using tristate::Tristate;

// The status words, the complete set.
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kNotChecked = "not_checked";

struct Phrase;

// One placeholder value: literal text, or a nested phrase that wins over the text. Its JSON
// form is a string, or the nested phrase's object.
struct PhraseArg {
  std::string Text;
  std::shared_ptr<const doctor::Phrase> Phrase;  // immutable once built, so copies may share it

  // The nested phrase's rendering when there is one, else the text.
  std::string String() const;
};

// A translatable sentence: the English template ("{0}", "{1}" index Args) and its values.
// An empty key counts as no phrase at all.
struct Phrase {
  std::string Key;
  std::vector<PhraseArg> Args;

  bool Empty() const { return Key.empty(); }
  // The English sentence: a placeholder whose index does not read, is negative or is out of
  // range stays as written; with no arguments the key comes back unchanged.
  std::string String() const;
};

// The argument kinds Say takes: text, the three integer kinds and phrases. Anything else
// (bool, floating point, a smaller integer, an error) has no overload and does not compile.
struct SayArg {
  static PhraseArg Of(std::string_view s);
  static PhraseArg Of(const std::string& s) { return Of(std::string_view(s)); }
  static PhraseArg Of(const char* s) { return Of(std::string_view(s)); }
  static PhraseArg Of(char* s) { return Of(std::string_view(s)); }
  static PhraseArg Of(int v);
  static PhraseArg Of(long v);           // int64_t
  static PhraseArg Of(unsigned long v);  // uint64_t
  static PhraseArg Of(const doctor::Phrase& p);
  template <class T>
  static PhraseArg Of(T) = delete;
};
static_assert(std::is_same_v<int64_t, long> && std::is_same_v<uint64_t, unsigned long>);

template <class T>
concept Sayable = requires(T&& t) {
  SayArg::Of(std::forward<T>(t));
};

template <Sayable... A>
Phrase Say(std::string key, A&&... args) {
  Phrase p{std::move(key), {}};
  p.Args.reserve(sizeof...(args));
  (p.Args.push_back(SayArg::Of(std::forward<A>(args))), ...);
  return p;
}

// The empty phrase for empty text, else Say("{0}", text): text shown as it is in every language.
Phrase Raw(std::string_view text);

// One judged item. Detail and Hint are the English renderings of their phrases.
struct Check {
  std::string Name;    // lower_snake_case
  std::string Status;  // a status word
  std::string Detail;
  std::string Hint;
  std::optional<Phrase> DetailPhrase;
  std::optional<Phrase> HintPhrase;
};

// A check with copies of the phrases (an empty phrase leaves its pair empty). The "ok" rule
// is not applied here but when the check is added to a report.
Check Line(std::string name, std::string status, const Phrase& detail, const Phrase& hint = {});

struct Report {
  bool OK = false;
  int NotChecked = 0;
  std::string Kind;  // "client" or "server"
  std::string Version;
  bool SecretsRedacted = false;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::vector<Check> Checks;  // in the order added; JSON null when none

  // Each adding operation drops the hint of an "ok" check.
  void AddLine(std::string name, std::string status, const Phrase& detail, const Phrase& hint = {});
  void AddCheck(std::string name, std::string status, std::string_view detail, std::string_view hint = {});
  void AddReport(Check c);
  bool HasFail() const;
  int CountNotChecked() const;
  // OK and NotChecked from the checks, once after the last one.
  void Finish();
};

// One rule-review line as the review hands it to the judge (no JSON form).
struct Finding {
  std::string Status;
  std::string Key;    // a short label, words separated by blanks
  std::string Value;  // English detail
  std::string Hint;   // English hint
  Phrase ValuePhrase;
  Phrase HintPhrase;
};

// JSON. A phrase argument reads from a string or an object; any other JSON type fails.
void to_json(base::Json& j, const PhraseArg& a);
void from_json(const base::Json& j, PhraseArg& a);
void to_json(base::Json& j, const Phrase& p);
void from_json(const base::Json& j, Phrase& p);
void to_json(base::Json& j, const Check& c);
void from_json(const base::Json& j, Check& c);
void to_json(base::Json& j, const Report& r);
void from_json(const base::Json& j, Report& r);

// A report read back from outside text (the panel, the tray, the reporter): the JSON
// library's failures as errors, and phrases nested deeper than kMaxPhraseDepth refused.
inline constexpr int kMaxPhraseDepth = 16;
base::Result<Report> ParseReport(std::string_view text);
// The report as the diagnostic commands write it: two-space indentation, < > & as they are.
std::string ReportJSON(const Report& r);

// ---- facts ----
// (Members carry {} so that collectors and tests may name only the fields they set.)

struct FileFact {
  std::string ReadErr;  // empty when the file was read
  bool PermissionDenied = false;
  Tristate Mode0600;  // left unknown on this platform (access lists, not mode bits)
};

struct GuardianRulesFact {
  std::optional<rulereview::Report> Review;
  std::string ConfigPath;  // the file the Guardian read, as it names it
  std::string Err;
};

struct DNSFact {
  std::string State{};
  bool Managed = false;
  std::string Service{};
};

struct RecoveryFact {
  std::string State{};
  std::string Stage{};
  int Attempt = 0;
  std::string ErrorCode{};
};

struct GuardianFact {
  DNSFact DNS{};
  RecoveryFact Recovery{};
  std::string Desired{};  // "on" or "off"
};

struct TrafficFact {
  status::Report Report;
  std::string Err;
  Tristate DirectEgress;
};

struct TunnelFact {
  std::string Err{};  // the Core could not be asked; nothing else then
  bool Healthy = false;
  std::string Server{};  // "host:port", an IPv6 host in brackets
  bool UDPOnly = false;
  std::string Answer{};  // "answered", "dns", "no_answer", "local", "unknown" or empty
  std::string AnswerErr{};
};

struct BypassRoutesFact {
  std::string Err;
  std::string Gateway;
  int Count = 0;
  std::vector<std::string> Stale;
};

struct PendingServer {
  std::string Name{};
  std::string SSH{};
  std::string Code{};
};

struct FleetFact {
  std::string Err{};
  std::string MemberOf{};
  std::string LastCode{};
  bool Admin = false;
  int Servers = 0;
  std::vector<PendingServer> Pending{};
};

struct Facts {
  std::string Version;
  std::string ConfigPath;
  FileFact Config;
  std::optional<config::Config> Parsed;
  std::string ParseErr;
  GuardianRulesFact GuardianRules;
  std::optional<rulereview::Report> RuleReview;
  std::optional<Check> Probe;
  std::vector<Check> Service;
  std::string StatusSocketErr;
  bool Darwin = false;  // never set on this platform
  std::optional<GuardianFact> Guardian;
  std::vector<Check> Platform;
  std::optional<TrafficFact> Traffic;
  std::optional<TunnelFact> Tunnel;
  std::optional<BypassRoutesFact> BypassRoutes;
  std::optional<FleetFact> Fleet;
};

// ---- the judge and its checks ----

// The client verdict, in a fixed order of checks. Never fails.
Report Judge(const Facts& f);

// The "udp_policy" line of a UDP mode (compared exactly): status and the two phrases.
struct UDPPolicyLine {
  std::string Status;
  Phrase Detail;
  Phrase Hint;
};
UDPPolicyLine UDPPolicyPhrases(std::string_view mode);
struct UDPPolicyText {
  std::string Status, Detail, Hint;  // Hint empty for "proxy"
};
UDPPolicyText UDPPolicy(std::string_view mode);

// The "tunnel" line: first rule that applies, protection off first.
Check TunnelCheck(const std::optional<TunnelFact>& fact, bool protectionOff, Tristate directEgress);

// The three service lines (installed, active, enabled): from two facts, and from the
// service manager's words.
std::vector<Check> DarwinServiceChecks(bool installed, bool running);
std::vector<Check> InitServiceChecks(bool installed, const std::string& name, const std::string& active,
                                     const std::string& enabled);

// The background-worker line's detail and hint: the translatable form only where it renders
// exactly as the Core wrote it, else the Core's text raw.
std::pair<Phrase, Phrase> BackgroundWorkerPhrases(const status::Warning& w);
// The effect phrase of a worker id; empty for an id the table does not know.
Phrase WorkerEffect(std::string_view id);
// The ids of the table, for comparison with the Core's.
std::vector<std::string> WorkerIDs();

// The "fleet" line; none when there is no fact.
std::optional<Check> FleetCheck(const std::optional<FleetFact>& fact);
// Why a shared server has not got the latest update and what to do; both empty for no code.
std::pair<Phrase, Phrase> FleetPendingReason(const std::string& name, const std::string& ssh,
                                             const std::string& code);

// The rule review as doctor findings, in a fixed order; may be empty.
std::vector<Finding> RuleReviewLines(const rulereview::Report& r);

// A link as diagnostics show it: its scheme's placeholder, nothing after the scheme.
std::string RedactedLink(std::string_view link);

}  // namespace qv::doctor
