// The server's side of fleet credentials: the input of `server fleet-member`, checked whole,
// and the change of the live sing-box file it asks for.
#include <ostream>
#include <regex>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "server/srvgen/srvgen.h"
#include "server/srvops/srvops.h"
#include "server/srvshare/srvshare.h"

namespace qv::srvshare {

namespace {

constexpr const char* kObjectSentence = R"(stdin must be one line of JSON {"uuid":...,"hy2_password":...})";
constexpr const char* kArraySentence =
    R"(stdin must be one line of JSON: an object {"uuid":...} or a non-empty array of them)";

bool validUUID(const std::string& s) {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(s, re);
}

// One element: an object whose uuid and hy2_password, when present, are texts (null reads
// as absent, other keys are ignored).
base::Result<FleetMemberCred> credFrom(const base::Json& j) {
  if (j.is_null()) return base::New("missing or invalid uuid");
  if (!j.is_object()) return base::New(kObjectSentence);
  FleetMemberCred c;
  for (auto [key, dst] :
       {std::pair<const char*, std::string*>{"uuid", &c.UUID}, {"hy2_password", &c.Password}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::New(kObjectSentence);
    *dst = it->get<std::string>();
  }
  c.UUID = std::string(base::TrimSpace(c.UUID));
  if (!validUUID(c.UUID)) return base::New("missing or invalid uuid");
  return c;
}

}  // namespace

base::Result<FleetMemberInput> ParseFleetMemberInput(std::string_view input) {
  std::string_view t = base::TrimSpace(input);
  FleetMemberInput in;
  if (!t.empty() && t.front() == '[') {
    in.Batch = true;
    auto j = base::ParseJson(t);
    if (!j.ok() || !j->is_array() || j->empty()) return base::New(kArraySentence);
    for (const auto& e : *j) {
      auto c = credFrom(e);
      if (!c.ok()) return c.error();
      in.Creds.push_back(std::move(*c));
    }
    return in;
  }
  auto j = base::ParseJson(t);
  if (!j.ok()) return base::New(kObjectSentence);
  auto c = credFrom(*j);
  if (!c.ok()) return c.error();
  in.Creds.push_back(std::move(*c));
  return in;
}

base::Result<std::string> FleetMemberTransform(const std::string& text, const std::string& uuid,
                                               const std::string& password, bool add) {
  std::string out = text;
  if (add) {
    auto r = srvgen::AddRealityUser(out, uuid);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    if (!password.empty()) {
      auto h = srvgen::AddHysteria2User(out, password);
      if (!h.ok()) return h.error();
      out = std::move(*h);
    }
    return out;
  }
  auto has = srvgen::HasRealityUser(out, uuid);
  if (!has.ok()) return has.error();
  if (*has) {
    auto r = srvgen::RemoveRealityUser(out, uuid);
    if (!r.ok()) return r.error();
    out = std::move(*r);
  }
  if (!password.empty()) {
    auto h = srvgen::RemoveHysteria2User(out, password);
    if (!h.ok()) return h.error();
    out = std::move(*h);
  }
  return out;
}

base::Error RunFleetMember(std::string_view input, bool overCap, bool add, const FleetMemberEnv& env,
                           std::ostream& out) {
  // Cutting the input at the cap would leave an array that no longer parses, or worse, one
  // that parses with fewer credentials than were sent: refuse it whole instead.
  if (overCap)
    return base::Errorf("stdin holds more than %d bytes; send the credentials in smaller batches",
                        static_cast<int64_t>(kFleetMemberInputMax));
  auto in = ParseFleetMemberInput(input);
  if (!in.ok()) return in.error();
  if (add) {
    auto [msg, err] = env.StoreHook();
    if (!msg.empty()) out << msg << "\n" << std::flush;
    if (err)
      return base::Errorf(
          "this server's store for the fleet could not be turned on (qv server enable-sync): %w; no "
          "credential "
          "was added",
          err);
  }
  // Held from the read to the confirmed restart: a share or another fleet change in between
  // would otherwise be written over with the bytes read here.
  auto lock = srvops::ConfigLock::Acquire(env.File);
  if (!lock.ok()) return lock.error();
  auto old = base::ReadFile(env.File);
  if (!old.ok()) return base::Errorf("reading the server sing-box config: %w", old.error());
  std::vector<srvgen::UserEdit> edits;
  for (const auto& c : in->Creds) edits.push_back({c.UUID, c.Password, add});
  auto edited = srvgen::ApplyUserEdits(*old, edits);
  if (!edited.ok()) return edited.error();
  int64_t changed = edited->Changed;
  if (changed > 0) {
    if (auto e = srvops::RewriteServerConfigSafely(env.File, *old, edited->Text, *env.Host)) return e;
  }
  if (in->Batch)
    out << base::Sprintf("members %s %d", add ? "added" : "removed", changed) << "\n";
  else if (add)
    out << (changed ? "member added" : "member already present") << "\n";
  else
    out << (changed ? "member removed" : "member already absent") << "\n";
  return {};
}

}  // namespace qv::srvshare
