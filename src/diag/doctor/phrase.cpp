/*
 * Renders phrases to text, builds the rows of a report and moves reports to and from JSON. A
 * phrase is a template key with numbered arguments, and an argument may itself be a phrase, so
 * both rendering and reading recurse. Line stores the rendered text beside the phrase, AddReport
 * puts the row in the list, and Finish takes the totals, so it has to run after the last row.
 * ParseReport turns what the JSON readers throw into an error result.
 */
#include <charconv>

#include "base/error.h"
#include "diag/doctor/doctor.h"

namespace qv::doctor {

namespace {

// A decimal integer with an optional sign, nothing else; none when it does not read or
// does not fit.
std::optional<int64_t> readIndex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // from_chars takes no leading plus, so the sign is removed by hand: {+1} means {1}.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing the end pointer rejects trailing characters, so {1x} is no index.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

std::string PhraseArg::String() const {
  return Phrase ? Phrase->String() : Text;
}

// Fills {n} from Args in one pass from left to right: "{0}, {1}" with a and b gives "a, b".
// Inserted text is not scanned again, so braces inside an argument stay as they are. Without
// arguments the key is returned untouched.
std::string Phrase::String() const {
  if (Args.empty()) return Key;
  std::string out;
  std::string_view rest = Key;
  for (;;) {
    size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    size_t close = rest.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    auto idx = readIndex(rest.substr(open + 1, close - open - 1));
    // An unknown or out-of-range index keeps its placeholder in the text, braces included: with
    // two arguments {2} prints as {2}.
    if (!idx || *idx < 0 || *idx >= static_cast<int64_t>(Args.size())) {
      out.append(rest.substr(0, close + 1));
    } else {
      out.append(rest.substr(0, open));
      out += Args[static_cast<size_t>(*idx)].String();
    }
    rest.remove_prefix(close + 1);
  }
}

PhraseArg SayArg::Of(std::string_view s) {
  return PhraseArg{std::string(s), nullptr};
}
PhraseArg SayArg::Of(int v) {
  return PhraseArg{std::to_string(v), nullptr};
}
PhraseArg SayArg::Of(long v) {
  return PhraseArg{std::to_string(v), nullptr};
}
PhraseArg SayArg::Of(unsigned long v) {
  return PhraseArg{std::to_string(v), nullptr};
}
// The argument owns a copy of p, so it does not depend on the caller's phrase staying alive.
PhraseArg SayArg::Of(const doctor::Phrase& p) {
  return PhraseArg{{}, std::make_shared<const doctor::Phrase>(p)};
}

// The text goes in as an argument, so braces in it are not taken for placeholders. Empty text
// gives the empty phrase, which Line leaves out of the row.
Phrase Raw(std::string_view text) {
  if (text.empty()) return {};
  return Say("{0}", text);
}

Check Line(std::string name, std::string status, const Phrase& detail, const Phrase& hint) {
  Check c;
  c.Name = std::move(name);
  c.Status = std::move(status);
  if (!detail.Empty()) {
    c.DetailPhrase = detail;
    c.Detail = detail.String();
  }
  if (!hint.Empty()) {
    c.HintPhrase = hint;
    c.Hint = hint.String();
  }
  return c;
}

// The rule that an ok row carries no hint is kept here, so a row pushed straight into Checks would
// escape it. Text and phrase are both cleared because both are written to JSON.
void Report::AddReport(Check c) {
  if (c.Status == kOK) {
    c.Hint.clear();
    c.HintPhrase.reset();
  }
  Checks.push_back(std::move(c));
}

void Report::AddLine(std::string name, std::string status, const Phrase& detail, const Phrase& hint) {
  AddReport(Line(std::move(name), std::move(status), detail, hint));
}

void Report::AddCheck(std::string name, std::string status, std::string_view detail, std::string_view hint) {
  AddLine(std::move(name), std::move(status), detail.empty() ? Phrase{} : Say("{0}", detail),
          hint.empty() ? Phrase{} : Say("{0}", hint));
}

bool Report::HasFail() const {
  for (const auto& c : Checks)
    if (c.Status == kFail) return true;
  return false;
}

int Report::CountNotChecked() const {
  int n = 0;
  for (const auto& c : Checks)
    if (c.Status == kNotChecked) ++n;
  return n;
}

// Rows added after this leave OK and NotChecked out of date. Only a fail row clears OK; warn and
// not_checked do not.
void Report::Finish() {
  OK = !HasFail();
  NotChecked = CountNotChecked();
}

// ---- JSON ----

namespace {

// The reading of outside text: nested phrases count their depth.
struct DepthExceeded {};

void readPhrase(const base::Json& j, Phrase& p, int depth);

// The JSON type picks the field: an object is a nested phrase, a string is text, null is empty
// text. The other field is cleared, so a reused argument keeps nothing from before.
void readArg(const base::Json& j, PhraseArg& a, int depth) {
  if (j.is_object()) {
    auto nested = std::make_shared<Phrase>();
    readPhrase(j, *nested, depth + 1);
    a.Text.clear();
    a.Phrase = std::move(nested);
    return;
  }
  a.Phrase.reset();
  if (j.is_null()) {
    a.Text.clear();
    return;
  }
  a.Text = j.get<std::string>();  // a number or a bool throws the library's type error
}

void readPhrase(const base::Json& j, Phrase& p, int depth) {
  // The outermost phrase is depth 0 and each nested one adds 1, so a depth of kMaxPhraseDepth
  // still passes. Checking before any reading bounds the recursion on outside input.
  if (depth > kMaxPhraseDepth) throw DepthExceeded{};
  // Thrown as the library's own type error, so one handler in ParseReport covers this and a failed
  // get.
  if (!j.is_object()) throw base::Json::type_error::create(302, "phrase is not an object", &j);
  p = Phrase{};
  if (auto it = j.find("key"); it != j.end() && !it->is_null()) p.Key = it->get<std::string>();
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw base::Json::type_error::create(302, "phrase args is not an array", &*it);
    for (const auto& e : *it) {
      PhraseArg a;
      readArg(e, a, depth);
      p.Args.push_back(std::move(a));
    }
  }
}

// Missing and null both read as empty; a value that is not a string throws.
std::string text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

bool flag(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  return it->get<bool>();
}

}  // namespace

void to_json(base::Json& j, const PhraseArg& a) {
  if (a.Phrase)
    to_json(j, *a.Phrase);
  else
    j = a.Text;
}

void from_json(const base::Json& j, PhraseArg& a) {
  readArg(j, a, 0);
}

void to_json(base::Json& j, const Phrase& p) {
  j = base::Json::object();
  j["key"] = p.Key;
  if (!p.Args.empty()) {
    base::Json args = base::Json::array();
    for (const auto& a : p.Args) {
      base::Json e;
      to_json(e, a);
      args.push_back(std::move(e));
    }
    j["args"] = std::move(args);
  }
}

void from_json(const base::Json& j, Phrase& p) {
  readPhrase(j, p, 0);
}

void to_json(base::Json& j, const Check& c) {
  j = base::Json::object();
  j["name"] = c.Name;
  j["status"] = c.Status;
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  if (!c.Hint.empty()) j["hint"] = c.Hint;
  if (c.DetailPhrase) to_json(j["detail_phrase"], *c.DetailPhrase);
  if (c.HintPhrase) to_json(j["hint_phrase"], *c.HintPhrase);
}

// Reads the row as written: Detail is not rendered anew from its phrase, and an ok row keeps a
// hint it arrived with.
void from_json(const base::Json& j, Check& c) {
  if (!j.is_object()) throw base::Json::type_error::create(302, "check is not an object", &j);
  c = Check{};
  c.Name = text(j, "name");
  c.Status = text(j, "status");
  c.Detail = text(j, "detail");
  c.Hint = text(j, "hint");
  if (auto it = j.find("detail_phrase"); it != j.end() && !it->is_null()) {
    Phrase p;
    readPhrase(*it, p, 0);
    c.DetailPhrase = std::move(p);
  }
  if (auto it = j.find("hint_phrase"); it != j.end() && !it->is_null()) {
    Phrase p;
    readPhrase(*it, p, 0);
    c.HintPhrase = std::move(p);
  }
}

void to_json(base::Json& j, const Report& r) {
  j = base::Json::object();
  j["ok"] = r.OK;
  j["not_checked"] = r.NotChecked;
  j["kind"] = r.Kind;
  j["version"] = r.Version;
  j["secrets_redacted"] = r.SecretsRedacted;
  j["changes_system"] = r.ChangesSystem;
  j["changes_network"] = r.ChangesNetwork;
  j["requires_root"] = r.RequiresRoot;
  // A report without rows is written with null, not an empty array; from_json reads null as no
  // rows.
  if (r.Checks.empty()) {
    j["checks"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& c : r.Checks) {
      base::Json e;
      to_json(e, c);
      list.push_back(std::move(e));
    }
    j["checks"] = std::move(list);
  }
}

// OK and NotChecked are taken from the text, not recounted from the rows.
void from_json(const base::Json& j, Report& r) {
  if (!j.is_object()) throw base::Json::type_error::create(302, "doctor report is not an object", &j);
  r = Report{};
  r.OK = flag(j, "ok");
  if (auto it = j.find("not_checked"); it != j.end() && !it->is_null()) r.NotChecked = it->get<int>();
  r.Kind = text(j, "kind");
  r.Version = text(j, "version");
  r.SecretsRedacted = flag(j, "secrets_redacted");
  r.ChangesSystem = flag(j, "changes_system");
  r.ChangesNetwork = flag(j, "changes_network");
  r.RequiresRoot = flag(j, "requires_root");
  if (auto it = j.find("checks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw base::Json::type_error::create(302, "checks is not an array", &*it);
    for (const auto& e : *it) {
      Check c;
      from_json(e, c);
      r.Checks.push_back(std::move(c));
    }
  }
}

base::Result<Report> ParseReport(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  try {
    Report r;
    from_json(*j, r);
    return r;
  } catch (const DepthExceeded&) {
    return base::New("doctor report: phrases nest deeper than " + std::to_string(kMaxPhraseDepth) +
                     " levels");
  } catch (const base::Json::exception& e) {
    return base::New(std::string("doctor report: ") + e.what());
  }
}

std::string ReportJSON(const Report& r) {
  base::Json j;
  to_json(j, r);
  // Bytes that are not valid UTF-8 are replaced instead of making dump throw; other non-ASCII text
  // is written unescaped.
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n";
}

}  // namespace qv::doctor
