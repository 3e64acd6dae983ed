#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "core/setup/identity.h"
#include "diag/report/bundle.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetreport/fleetreport.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/localapi.h"
#include "model/fleetfile/fleetfile.h"

namespace qv::fleetreport {

using base::Error;

const Error ErrInvalidReport = base::New("invalid report");
const Error ErrNotAMember = base::New("this machine is not a fleet member");
const Error ErrMemberRevoked = base::New("the admin removed this member");

namespace {

// The code point at i and its length; a byte that starts no valid sequence is U+FFFD.
std::pair<char32_t, size_t> decodeAt(const std::string& s, size_t i) {
  auto [r, n] = base::DecodeRune(s, i);
  return {r < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(r), n};
}

constexpr auto kDoctorBudget = std::chrono::seconds(10);
constexpr auto kExplainBudget = std::chrono::seconds(5);
constexpr auto kRelayBudget = std::chrono::seconds(45);
constexpr auto kFlushPutBudget = std::chrono::seconds(30);
constexpr auto kActionBudget = std::chrono::seconds(120);
constexpr auto kOutageBeforeRelay = std::chrono::seconds(60);
constexpr auto kServerRetryAfter = std::chrono::seconds(180);
constexpr int kMaxRelayAttempts = 5;
// A sealed report is at most 192 KiB; its outbox form is a little larger. Anything far
// beyond is not ours and is not read whole.
constexpr size_t kMaxOutboxFile = 1 << 20;
constexpr const char* kTooLargeDoctor = R"({"omitted":"too_large"})";


size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += decodeAt(s, i).second;
  return n;
}

// The Latin-1 control characters: C0, DEL and C1.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isBlobID(const std::string& id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string memberKeyOf(const fleetstate::MemberState& m) {
  return m.Key;
}

}  // namespace

// ---- validation ----

Error ValidateFleetReportDraft(const ReportDraft& d) {
  size_t n = codePoints(d.Note);
  if (n > fleet::kMaxNoteChars)
    return base::Errorf("%w: the note is %d characters; at most %d", ErrInvalidReport,
                        static_cast<int64_t>(n), static_cast<int64_t>(fleet::kMaxNoteChars));
  for (size_t i = 0; i < d.Note.size();) {
    auto [cp, len] = decodeAt(d.Note, i);
    i += len;
    if (cp != '\n' && cp != '\t' && isControl(cp))
      return base::Errorf("%w: the note has a control character", ErrInvalidReport);
  }
  if (d.Site.size() > kMaxSiteBytes)
    return base::Errorf("%w: the site is longer than %d characters", ErrInvalidReport,
                        static_cast<int64_t>(kMaxSiteBytes));
  for (size_t i = 0; i < d.Site.size();) {
    auto [cp, len] = decodeAt(d.Site, i);
    i += len;
    if (isSpace(cp) || isControl(cp))
      return base::Errorf("%w: the site must be one domain or address, with no spaces", ErrInvalidReport);
  }
  if (d.Truncated < 0) return base::Errorf("%w: a negative count of rows left out", ErrInvalidReport);
  if (d.RecordSeconds < 0 || d.RecordSeconds > kMaxRecordSeconds)
    return base::Errorf("%w: a recording is at most %d seconds", ErrInvalidReport, kMaxRecordSeconds);
  if (!d.RecordGap.empty() && d.RecordGap != "record_interrupted" && d.RecordGap != "core_unreachable")
    return base::Errorf("%w: unknown recording gap", ErrInvalidReport);
  return {};
}

// ---- building ----

base::Result<std::string> RedactedDoctorJSON(const doctor::Report& r) {
  report::Bundle b;
  for (const auto& c : r.Checks) b.Doctor.push_back({c.Name, c.Status, c.Detail, c.Hint});
  b = report::Redact(std::move(b));
  doctor::Report out;
  out.OK = r.OK;
  out.NotChecked = r.NotChecked;
  out.Kind = r.Kind;
  out.Version = r.Version;
  out.SecretsRedacted = r.SecretsRedacted;
  out.ChangesSystem = r.ChangesSystem;
  out.ChangesNetwork = r.ChangesNetwork;
  out.RequiresRoot = r.RequiresRoot;
  for (const auto& c : b.Doctor) {
    doctor::Check dc;
    dc.Name = c.Name;
    dc.Status = c.Status;
    dc.Detail = c.Detail;
    dc.Hint = c.Hint;
    out.Checks.push_back(std::move(dc));
  }
  try {
    base::Json j = out;
    return base::DumpHTMLSafe(j);
  } catch (const std::exception& e) {
    return base::New(std::string("encoding the doctor verdict: ") + e.what());
  }
}

base::Result<BuiltDiagnostic> BuildDiagnostic(const std::string& id, const std::string& memberKey,
                                              fleet::Diagnostic d) {
  fleet::CapDiagnostic(d);
  for (;;) {
    auto sealed = fleet::SealReport(id, d, memberKey);
    if (!sealed.ok()) return sealed.error();
    if (sealed->size() <= fleet::kMaxDiagnosticBytes)
      return BuiltDiagnostic{std::move(*sealed), std::move(d)};
    if (!d.Record.empty()) {
      d.Record.pop_back();
      d.Truncated += 1;
    } else if (!d.Explain.empty()) {
      d.Explain.clear();
    } else if (d.Doctor != kTooLargeDoctor) {
      d.Doctor = kTooLargeDoctor;
    } else {
      return base::New("the report does not fit in one blob");
    }
  }
}

// ---- sending ----

base::Time ReportSender::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

base::Result<SendResult> ReportSender::Send(const base::Context& ctx, const ReportDraft& draft) {
  if (Error e = ValidateFleetReportDraft(draft)) return e;
  auto [m, ok] = fleetstate::UpdateMemberState(ConfigPath, fleetstate::EnsureDeviceID);
  // A key of any other length would be padded or cut into some other member's key: such a
  // state is no membership at all.
  if (!ok || m.Device.empty() || m.Key.size() != fleet::kMemberKeySize) {
    auto again = fleetstate::LoadMemberState(fleetstate::MemberStatePath(ConfigPath));
    if (again.ok() && again->IsMember && again->State.Revoked) return ErrMemberRevoked;
    return ErrNotAMember;
  }
  const std::string key = memberKeyOf(m);
  auto id = fleet::NewDiagBlobID(key);
  if (!id.ok()) return id.error();

  fleet::Diagnostic d;
  d.ID = *id;
  d.Device = m.Device;
  d.Member = m.Member;
  if (DeviceName) d.DeviceName = DeviceName();
  d.Version = base::kVersion;
  d.At = unixSeconds(now());
  d.Note = draft.Note;
  d.Site = draft.Site;
  d.Record = draft.Record;
  d.RecordSeconds = draft.RecordSeconds;
  d.RecordGap = draft.RecordGap;
  d.Truncated = draft.Truncated;
  if (Doctor) {
    auto [dctx, cancel] = base::WithTimeout(ctx, kDoctorBudget);
    auto verdict = Doctor(dctx);
    cancel({});
    if (verdict.ok()) {
      auto text = RedactedDoctorJSON(*verdict);
      if (text.ok()) d.Doctor = *text;
    }
  }
  if (!d.Site.empty() && Explain) {
    auto [ectx, cancel] = base::WithTimeout(ctx, kExplainBudget);
    auto answer = Explain(ectx, d.Site);
    cancel({});
    if (answer.ok())
      d.Explain = *answer;
    else
      base::Logf("guardian_fleet_report_explain_failed err=%v", answer.error());
  }
  auto built = BuildDiagnostic(*id, key, std::move(d));
  if (!built.ok()) return built.error();
  auto delivered = Deliver(ctx, *id, built->Sealed, m);
  if (!delivered.ok()) return delivered.error();
  base::Logf("guardian_fleet_report_sent delivered=%s", *delivered);
  return SendResult{*id, *delivered};
}

base::Result<std::string> ReportSender::Deliver(const base::Context& ctx, const std::string& id,
                                                const std::string& sealed, const fleetstate::MemberState& m) {
  auto down = TunnelDown ? TunnelDown() : std::nullopt;
  if (!down && Protected && Protected() && Put) {
    Error e = Put(ctx, id, sealed);
    if (!e) return std::string("current");
    base::Logf("guardian_fleet_report_put_failed err=%v", e);
    down = TunnelDown ? TunnelDown() : std::nullopt;
  }
  if (down && PutThroughAnotherServer(ctx, id, sealed, m, *down)) return std::string("other");
  if (Error e = QueueFleetReport(ConfigPath, id, sealed)) return e;
  return std::string("queued");
}

bool ReportSender::PutThroughAnotherServer(const base::Context& ctx, const std::string& id,
                                           const std::string& sealed, const fleetstate::MemberState& m,
                                           const guardianapi::TunnelDown& down) {
  auto since = base::ParseRFC3339(down.Since);
  if (!since.ok() || now() - *since < kOutageBeforeRelay) return false;
  if (down.Cause != "server_name_fails" && down.Cause != "server_unreachable" &&
      down.Cause != "server_tunnel_failed")
    return false;
  if (!BlobVia) return false;
  int attempts = 0;
  for (const auto& s : fleetblob::FleetFallbackServers(ConfigPath, m)) {
    if (attempts >= kMaxRelayAttempts || ctx.Done()) break;
    if (!ClaimFallback(down.Since, s.Name, now())) continue;
    ++attempts;
    coreapi::BlobViaRequest req;
    req.Link = setup::DecodeLink(s.Link);
    if (!base::TrimSpace(s.UDP).empty()) req.UDP = setup::DecodeLink(s.UDP);
    req.Method = "PUT";
    req.ID = id;
    req.Body = sealed;
    auto [rctx, cancel] = base::WithTimeout(ctx, kRelayBudget);
    auto answer = BlobVia(rctx, req);
    cancel({});
    if (!answer.ok()) {
      if (base::Is(answer.error(), coreapi::ErrBlobViaUnsupported)) {
        base::Logf("guardian_fleet_report_via_unsupported");
        return false;
      }
      base::Logf("guardian_fleet_report_via_failed server=%q err=%v", s.Name, answer.error());
      continue;
    }
    if (answer->Status == 204) return true;
    base::Logf("guardian_fleet_report_via_failed server=%q status=%d", s.Name,
               static_cast<int64_t>(answer->Status));
  }
  return false;
}

bool ReportSender::ClaimFallback(const std::string& since, const std::string& server, base::Time at) {
  std::lock_guard l(mu_);
  if (!fallbackAt_ || since != fallbackSegment_) {
    fallbackAt_.emplace();
    fallbackSegment_ = since;
  }
  auto it = fallbackAt_->find(server);
  if (it != fallbackAt_->end() && at - it->second < kServerRetryAfter) return false;
  (*fallbackAt_)[server] = at;
  return true;
}

Error ReportSender::EraseStatus(const base::Context& ctx, const std::string& id) {
  bool down = TunnelDown && TunnelDown().has_value();
  if (Del && Protected && Protected() && !down) return Del(ctx, id);
  return base::New("not protected or the tunnel is down; the status stays on the server");
}

std::shared_ptr<ReportSender> NewFleetReportSender(
    const std::string& configPath, std::function<bool()> isProtected,
    std::function<std::optional<guardianapi::TunnelDown>()> tunnelDown,
    std::function<base::Result<doctor::Report>(const base::Context&)> doctor) {
  auto s = std::make_shared<ReportSender>();
  s->ConfigPath = configPath;
  s->Protected = std::move(isProtected);
  s->TunnelDown = std::move(tunnelDown);
  s->Doctor = std::move(doctor);
  s->Explain = [](const base::Context&, const std::string& target) -> base::Result<std::string> {
    auto r = coreapi::FetchExplain(coreapi::DefaultSocketPath(), target);
    if (!r.ok()) return r.error();
    return r->JSON;
  };
  auto dial = fleetblob::DialThroughTunnel();
  s->Put = [dial](const base::Context& c, const std::string& id, const std::string& body) {
    return fleetblob::PutBlob(c, *dial, id, body);
  };
  s->Del = [dial](const base::Context& c, const std::string& id) {
    return fleetblob::DeleteBlob(c, *dial, id);
  };
  s->BlobVia = [](const base::Context& c, const coreapi::BlobViaRequest& r) {
    return coreapi::BlobVia(c, coreapi::DefaultSocketPath(), r);
  };
  s->DeviceName = fleetstate::LiveDeviceName;
  return s;
}

// ---- the outbox ----

std::string FleetOutboxDir(const std::string& configPath) {
  return fleetfile::Dir(configPath) + "/outbox";
}

std::vector<std::string> FleetOutboxEntries(const std::string& configPath) {
  std::string dir = FleetOutboxDir(configPath);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::tuple<int64_t, int64_t, std::string>> found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                       std::move(name));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(std::get<2>(f)));
  return out;
}

Error QueueFleetReport(const std::string& configPath, const std::string& id, const std::string& sealed) {
  if (!isBlobID(id)) return base::New("not a blob id");
  std::string dir = FleetOutboxDir(configPath);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::New("creating " + dir + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return base::ErrnoError(errno, "chmod", dir);
  std::string text;
  base::AppendJSONString(text, base::Base64Encode(sealed));
  text += "\n";
  base::AtomicWriteOptions o;
  o.Mode = 0600;
  o.TempPrefix = "." + id + ".tmp-";
  if (Error e = base::WriteFileAtomic(dir + "/" + id, text, o)) return e;
  auto entries = FleetOutboxEntries(configPath);
  for (size_t i = 0; i + kMaxOutbox < entries.size(); ++i) {
    ::unlink((dir + "/" + entries[i]).c_str());
    base::Logf("guardian_fleet_report_outbox_dropped_oldest");
  }
  return {};
}

namespace {

// The sealed bytes of an outbox file, or none when it cannot be read or decoded.
std::optional<std::string> readOutboxFile(const std::string& path) {
  auto text = base::ReadFileAtMost(path, kMaxOutboxFile);
  if (!text.ok()) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_string()) return std::nullopt;
  auto bytes = base::Base64Decode(j->get_ref<const std::string&>());
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

}  // namespace

void FlushFleetOutbox(const base::Context& ctx, const std::string& configPath, const PutFunc& put,
                      const std::string& memberKey) {
  if (!put) return;
  const std::string prefix = fleet::DiagPrefix(memberKey);
  const std::string dir = FleetOutboxDir(configPath);
  for (const auto& name : FleetOutboxEntries(configPath)) {
    if (ctx.Done()) return;
    std::string path = dir + "/" + name;
    std::optional<std::string> sealed;
    // A name of another membership is never read, let alone sent.
    if (isBlobID(name) && name.compare(0, prefix.size(), prefix) == 0) sealed = readOutboxFile(path);
    if (!sealed) {
      ::unlink(path.c_str());
      continue;
    }
    auto [pctx, cancel] = base::WithTimeout(ctx, kFlushPutBudget);
    Error e = put(pctx, name, *sealed);
    cancel({});
    if (e) {
      base::Logf("guardian_fleet_report_outbox_flush_failed err=%v", e);
      return;
    }
    ::unlink(path.c_str());
    base::Logf("guardian_fleet_report_outbox_flushed");
  }
}

// ---- the action ----

namespace {

localapi::Response codeBody(int status, const std::string& code, const std::string& error = "") {
  base::Json j = base::Json::object();
  j["code"] = code;
  if (!error.empty()) j["error"] = error;
  return localapi::JSONAnswer(status, j);
}

// The rows a request carries as raw JSON.
base::Result<std::vector<fleet::RecordRow>> draftRows(const std::string& raw) {
  if (base::TrimSpace(raw).empty()) return std::vector<fleet::RecordRow>{};
  auto j = base::ParseJson(raw);
  if (!j.ok()) return j.error();
  base::Json wrapped = base::Json::object();
  wrapped["record"] = std::move(*j);
  fleet::Diagnostic d;
  if (Error e = fleet::FromJSON(wrapped, &d)) return e;
  return d.Record;
}

}  // namespace

localapi::Response FleetReportAction(const localapi::Request& r, const SendFunc& send,
                                     const guardianapi::FleetRequest& req) {
  if (!req.Report) return codeBody(400, "fleet_invalid", "no report in the request");
  auto rows = draftRows(req.Report->RecordJSON);
  if (!rows.ok()) return codeBody(400, "fleet_bad_request");
  ReportDraft d;
  d.Note = req.Report->Note;
  d.Site = req.Report->Site;
  d.Record = std::move(*rows);
  d.RecordSeconds = req.Report->RecordSeconds;
  d.RecordGap = req.Report->RecordGap;
  d.Truncated = req.Report->Truncated;
  // Detached from the caller: a command that gives up does not cut a send in half.
  auto [ctx, cancel] = base::WithTimeout(r.Lifetime, kActionBudget);
  auto out = send(ctx, d);
  cancel({});
  if (!out.ok()) {
    const Error& e = out.error();
    if (base::Is(e, ErrInvalidReport)) return codeBody(400, "fleet_invalid", e.Message());
    if (base::Is(e, ErrNotAMember)) return codeBody(409, "fleet_not_a_member");
    if (base::Is(e, ErrMemberRevoked)) return codeBody(409, "fleet_member_revoked");
    base::Logf("guardian_fleet_failed action=%s err=%v", std::string("report_send"), e);
    return codeBody(500, "fleet_failed");
  }
  guardianapi::FleetResponse resp;
  resp.ReportID = out->ID;
  resp.Delivered = out->Delivered;
  return localapi::JSONText(200, guardianapi::Marshal(resp));
}

}  // namespace qv::fleetreport
