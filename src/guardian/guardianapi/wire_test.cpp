/*
 * Pins the JSON text of the wire records and the results of the validators, the redaction, the
 * display words and the log rendering. The JSON tests compare Marshal's output with literal text,
 * whole or in part, so a renamed, moved, added or dropped key shows up here; some decode that text
 * again to check the way back. The validator tests run tables of good and bad input and mostly
 * compare the full error message, which makes the wording part of the contract. Each test builds
 * its own records, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/guardianapi/wire.h"

namespace qv::guardianapi {
namespace {

// A default Status shows which keys are written even when empty: network_generation appears as ""
// and the never filled capabilities as null, while display, core_pid and the other optional parts
// leave no key.
TEST(StatusJSON, EmptyDocumentPinsKeyOrderAndUnknownDNSState) {
  Status s;
  EXPECT_EQ(
      Marshal(s),
      R"({"schema_version":1,"status_generation":0,"desired":"off","phase":"idle","protection_state":"off",)"
      R"("network_generation":"","recovery":{"recovery_id":"","state":"idle","stage":"idle","reason":"",)"
      R"("attempt":0,"started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"},)"
      R"("dns_state":"unknown","dns_managed":false,"capabilities":null})");
}

TEST(StatusJSON, FilledDocumentKeepsTableOrderAndListForms) {
  Status s;
  // The largest 64-bit unsigned value, 2^64 - 1: passing it through a signed integer or a double
  // on the way would change the digits.
  s.StatusGeneration = 18446744073709551615ull;
  s.Desired = "on";
  s.DesiredChangedBy = "owner";
  s.DesiredChangedAt = "2026-12-09T10:04:05Z";
  s.Phase = "committed";
  s.CorePID = 42;
  s.ProtectionState = "protected";
  s.Display = "protected";
  s.LastError = "core_start_failed";
  s.GuardianVersion = "v0.5.22";
  s.DNSState = "not_needed";
  CoreRuntime c;
  c.Reachable = true;
  // Total is 0 and leaves no key, while the 3 attempts are written.
  c.RuleHits = {{"proxy", "example.com", 3, 0}};
  // The last member is a UID that is present and 0, so "uid":0 is written; the empty bundle and
  // the zero OutsideSince beside it are dropped.
  c.BypassingAppDetails = {{"app", "", 2, 0, int64_t{0}}};
  s.Core = c;
  // Present but empty, so it is written as [] where the default Status above gives null.
  s.Capabilities = std::vector<std::string>{};
  s.TunnelDown = TunnelDown{"2026-12-09T10:04:05Z", "", "qv", ""};
  s.LastErrorGeneration = 7;  // never written
  EXPECT_EQ(Marshal(s),
            R"({"schema_version":1,"status_generation":18446744073709551615,"desired":"on",)"
            R"("desired_changed_by":"owner","desired_changed_at":"2026-12-09T10:04:05Z","phase":"committed",)"
            R"("core_pid":42,"protection_state":"protected","display":"protected","network_generation":"",)"
            R"("recovery":{"recovery_id":"","state":"idle","stage":"idle","reason":"","attempt":0,)"
            R"("started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"},)"
            R"("last_error":"core_start_failed","guardian_version":"v0.5.22","dns_state":"not_needed",)"
            R"("dns_managed":false,"core":{"reachable":true,"tunnel_healthy":false,"routes_installed":false,)"
            R"("dns_listening":false,"udp_required":false,"udp_ready":false,"latency_ms":0,)"
            R"("rule_hits":[{"kind":"proxy","rule":"example.com","attempts":3}],)"
            R"("bypassing_app_details":[{"name":"app","connections":2,"uid":0}]},"capabilities":[],)"
            R"("tunnel_down":{"since":"2026-12-09T10:04:05Z","cause":"qv"}})");

  auto back = UnmarshalValue<Status>(Marshal(s));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->StatusGeneration, s.StatusGeneration);
  // The records define no equality, so the two are compared through their JSON.
  // LastErrorGeneration is not encoded and so plays no part in this.
  EXPECT_EQ(Marshal(*back), Marshal(s));
}

TEST(StatusJSON, DNSStateNormalised) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", "unknown"}, {"bogus", "unknown"}, {"managed", "managed"}, {"not_needed", "not_needed"}}) {
    Status s;
    s.DNSState = in;
    // The closing quote is part of the search, so a longer word that merely begins with the
    // expected one would not match.
    EXPECT_NE(Marshal(s).find("\"dns_state\":\"" + out + "\""), std::string::npos) << in;
  }
}

TEST(Decode, UnknownFieldsAndTypes) {
  EXPECT_TRUE(UnmarshalValue<RecoveryRequest>(R"({"reason":"manual","x":1})").ok());
  auto refused = UnmarshalValue<RecoveryRequest>(R"({"reason":"manual","x":1})", UnknownFields::kRefuse);
  // Fatal on failure, because the next line reads the error, which exists only for a refused
  // decode.
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("unknown field"), std::string::npos);
  EXPECT_FALSE(UnmarshalValue<RecoveryRequest>(R"({"reason":5})").ok());
  // app_uid is an integer field, so a fraction fails the decode and is not rounded.
  EXPECT_FALSE(UnmarshalValue<UpdateRequest>(R"({"app_uid":1.5})").ok());
  // Two complete values: the strict decoder refuses the second one even though each is valid
  // alone.
  EXPECT_FALSE(UnmarshalValue<RecoveryRequest>(R"({"reason":"manual"} {})").ok());
  // A client reads the first value and leaves the rest.
  EXPECT_TRUE(UnmarshalFirst<RecoveryRequest>("{\"reason\":\"manual\"}\n{").ok());
  // Cut off inside a string, so there is no complete first value to take.
  EXPECT_FALSE(UnmarshalFirst<RecoveryRequest>("{\"reason\":\"man").ok());
  // null leaves a field alone; an always-written list tells null from [].
  auto m = UnmarshalValue<MigrationRequest>(R"({"gateway":null,"server_bypass":null})");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->ServerBypass.has_value());
  EXPECT_EQ(Marshal(MigrationRequest{"1.2.3.4", std::vector<std::string>{}}),
            R"({"gateway":"1.2.3.4","server_bypass":[]})");
}

TEST(Decode, BytesAndRawFields) {
  FleetRequest r;
  r.Action = "restore";
  // The length is given because a string built from the literal alone would stop at the zero byte
  // and be empty.
  r.Blob = std::string("\x00\xff", 2);
  std::string text = Marshal(r);
  // Bytes 00 FF split into the six-bit groups 0, 15 and 60, which are A, P and 8, with one "=" of
  // padding.
  EXPECT_EQ(text, R"({"action":"restore","blob":"AP8="})");
  auto back = UnmarshalValue<FleetRequest>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Blob, r.Blob);
  auto list = UnmarshalValue<RuleList>(R"({"direct":[],"proxy":null,"review":{"ok":true}})");
  ASSERT_TRUE(list.ok());
  // The nested object is kept as JSON text, not taken apart into fields.
  EXPECT_EQ(list->ReviewJSON, R"({"ok":true})");
  EXPECT_TRUE(list->Direct.has_value());
  EXPECT_FALSE(list->Proxy.has_value());
}

// Both expected fragments run from brace to brace, so an extra key inside either object fails the
// test. The summary writes "read":false, whereas the false Revoked and Self of the member view
// leave no key.
TEST(Encode, FleetRecordsAsWritten) {
  FleetMemberView v;
  v.Name = "alice";
  v.Devices = std::vector<FleetDevice>{};
  v.SharedOnServers = true;
  v.SharedInUse = true;
  FleetReportSummary s;
  s.ID = "r1";
  s.Member = "alice";
  s.DeviceName = "pc";
  s.At = 7;
  s.Note = "slow";
  s.Site = "a.example";
  s.HasRecord = true;
  FleetResponse r;
  r.MemberViews = {v};
  r.Reports = {s};
  std::string text = Marshal(r);
  EXPECT_NE(text.find(R"({"name":"alice","devices":[],"shared_on_servers":true,"shared_in_use":true})"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"({"id":"r1","member":"alice","device_name":"pc","at":7,"note":"slow","site":"a.example",)"
                R"("has_record":true,"read":false})"),
      std::string::npos)
      << text;
}

TEST(FirstValueEnd, Shapes) {
  // The brace at offset 7 lies inside a string and the escaped quote after it does not end that
  // string. The object closes at offset 11, so the end is 12, counted from the start of the text
  // with its leading space.
  EXPECT_EQ(FirstValueEnd(R"( {"a":"}\""} x)"), 12u);
  EXPECT_EQ(FirstValueEnd("[1,[2]]"), 7u);
  // A bare number ends at the space, after two characters.
  EXPECT_EQ(FirstValueEnd("12 13"), 2u);
  EXPECT_EQ(FirstValueEnd("  "), std::nullopt);
  EXPECT_EQ(FirstValueEnd("{\"a\":["), std::nullopt);
}

TEST(Redact, RecoverySnapshot) {
  RecoverySnapshot s;
  s.State = "failed";
  s.LastErrorCode = "secret_internal_code";
  s.Detail = "dial 10.0.0.1 failed";
  auto r = RedactRecoverySnapshot(s);
  EXPECT_EQ(r.LastErrorCode, "recovery_failed");
  EXPECT_EQ(r.Detail, "");
  // Redaction worked on a copy, so s still holds the private code. In a state other than "failed"
  // that code is removed and nothing replaces it.
  s.State = "running";
  EXPECT_EQ(RedactRecoverySnapshot(s).LastErrorCode, "");
  s.LastErrorCode = "dns_verification_failed";
  EXPECT_EQ(RedactRecoverySnapshot(s).LastErrorCode, "dns_verification_failed");
}

TEST(ParseUsableIPv4, Table) {
  // In order: unspecified, multicast, IPv4-mapped IPv6, plain IPv6, a leading space, empty text,
  // and too few parts.
  for (const char* bad :
       {"0.0.0.0", "224.0.0.1", "::ffff:192.0.2.1", "2001:db8::1", " 192.0.2.1", "", "1.2.3"}) {
    auto r = ParseUsableIPv4(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), base::Sprintf("%q is not an IPv4 address", bad));
  }
  // Loopback and broadcast pass, since only the unspecified and multicast addresses are excluded.
  for (const char* good : {"127.0.0.1", "255.255.255.255", "192.168.1.1"})
    EXPECT_TRUE(ParseUsableIPv4(good).ok()) << good;
}

TEST(ValidateMigrationRequest, Table) {
  struct Case {
    std::string gateway;
    std::vector<std::string> bypass;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", {"192.0.2.1/32"}, "invalid migration gateway: \"0.0.0.0\" is not an IPv4 address"},
      {"192.168.1.1", {}, "migration server bypass required"},
      {"192.168.1.1", {"2001:db8::1/128"}, "migration requires at least one IPv4 /32 server bypass"},
      {"192.168.1.1",
       {"192.0.2.0/24"},
       "migration bypass must be an exact IPv4 /32 or IPv6 /128: \"192.0.2.0/24\""},
      {"192.168.1.1", {"192.0.2.1/24"}, "migration bypass must be an exact IP prefix: \"192.0.2.1/24\""},
      {"192.168.1.1", {"192.0.2.1"}, "migration bypass must be an exact IP prefix: \"192.0.2.1\""},
      {"192.168.1.1",
       {"::ffff:192.0.2.1/128"},
       "migration bypass must be an exact IPv4 /32 or IPv6 /128: \"::ffff:192.0.2.1/128\""},
      {"192.168.1.1", {"224.0.0.1/32"}, "migration bypass is not a usable server address: \"224.0.0.1/32\""},
      {"192.168.1.1", {"0.0.0.0/32"}, "migration bypass is not a usable server address: \"0.0.0.0/32\""},
      {"192.168.1.1", {"192.0.2.1/32", "2001:db8::1/128", "192.0.2.1/32"}, ""},
  };
  for (const auto& c : cases) {
    auto r = ValidateMigrationRequest(c.gateway, c.bypass);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Gateway, c.gateway);
      // The repeated IPv4 entry appears once, and the order of first appearance is kept.
      EXPECT_EQ(r->ServerBypass, (std::vector<std::string>{"192.0.2.1/32", "2001:db8::1/128"}));
    } else {
      ASSERT_FALSE(r.ok()) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ValidateUpdateRequest, NormalisesAndRefuses) {
  // The padding and the upper-case hash are deliberate: this request is valid only after
  // normalising, and the other cases start from it.
  UpdateRequest good;
  good.TransactionID = " tx-1 ";
  good.FromVersion = "v0.5.21";
  good.ToVersion = "v0.5.22+build.1";
  good.AssetSHA256 = "  " + std::string(64, 'A') + " ";
  good.PackagePath = "C:\\ProgramData\\qv\\state\\update\\staging\\qv.zip";
  auto r = ValidateUpdateRequest(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AssetSHA256, std::string(64, 'a'));
  EXPECT_EQ(r->TransactionID, "tx-1");

  // Edits a fresh copy of the good request each time, so every case below is judged on its own
  // single change.
  auto with = [&](auto edit) {
    UpdateRequest u = good;
    edit(u);
    return ValidateUpdateRequest(u);
  };
  // The first path cleans to C:\ProgramData\qv.zip and so differs from what was given. The space
  // in "v1 2" is inside the version, where trimming does not reach.
  for (auto bad : std::vector<std::function<void(UpdateRequest&)>>{
           [](UpdateRequest& u) { u.PackagePath = "C:\\ProgramData\\qv\\..\\qv.zip"; },
           [](UpdateRequest& u) { u.PackagePath = "qv.zip"; },
           [](UpdateRequest& u) { u.PackagePath = "C:/ProgramData/qv.zip"; },
           [](UpdateRequest& u) { u.PackagePath = "C:\\ProgramData\\"; },
           [](UpdateRequest& u) { u.TransactionID = std::string(129, 'a'); },
           [](UpdateRequest& u) { u.TransactionID = "-tx"; },
           [](UpdateRequest& u) { u.ToVersion = "v1 2"; },
           [](UpdateRequest& u) { u.AssetSHA256 = std::string(63, 'a'); },
           [](UpdateRequest& u) { u.AppUID = -1; },
       }) {
    auto res = with(bad);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::Is(res.error(), ErrUpdateMetadataInvalid));
    EXPECT_EQ(res.error().Message(), "update_metadata_invalid");
  }
  // 128 characters is the longest id accepted; the table above refuses 129.
  EXPECT_TRUE(with([](UpdateRequest& u) { u.TransactionID = std::string(128, 'a'); }).ok());
}

TEST(ValidateRecoveryRequest, Table) {
  auto ok = ValidateRecoveryRequest("  manual ", "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Reason, "manual");
  // This generation uses all four characters allowed besides letters and digits: dot, colon,
  // underscore and hyphen.
  EXPECT_TRUE(ValidateRecoveryRequest("underlay_changed", "gen.1:2_a-b").ok());
  // The reason is case-sensitive, and a generation may not start with a hyphen or contain a space.
  for (auto [reason, gen] : std::vector<std::pair<const char*, const char*>>{
           {"Manual", ""}, {"reboot", ""}, {"manual", "-gen"}, {"manual", "a b"}}) {
    auto r = ValidateRecoveryRequest(reason, gen);
    ASSERT_FALSE(r.ok()) << reason << " " << gen;
    EXPECT_EQ(r.error().Message(), "invalid path recovery request");
  }
}

TEST(Display, Table) {
  CoreRuntime healthy;
  healthy.Reachable = true;
  healthy.TunnelHealthy = true;
  // Reachable, but TunnelHealthy keeps its default of false, which gives "tunnel_down".
  CoreRuntime down;
  down.Reachable = true;
  EXPECT_EQ(DisplayFor("off", std::nullopt), "off");
  EXPECT_EQ(DisplayFor("protected", std::nullopt), "core_status_unavailable");
  EXPECT_EQ(DisplayFor("protected", CoreRuntime{}), "core_unavailable");
  EXPECT_EQ(DisplayFor("protected", healthy), "protected");
  EXPECT_EQ(DisplayFor("protected", down), "tunnel_down");
  // From here a healthy Core is passed on purpose, to show that it does not influence these
  // states.
  EXPECT_EQ(DisplayFor("recovering", healthy), "reconnecting");
  EXPECT_EQ(DisplayFor("needs_attention", healthy), "repair_required");
  EXPECT_EQ(DisplayFor("weird", healthy), "unknown");
  // The count covers the fixed words alone, so adding one to the list means changing this number.
  EXPECT_EQ(Capabilities(false).size(), 19u);
  EXPECT_EQ(Capabilities(true).back(), "core_outlives_guardian");
}

TEST(Render, TwoTailsSecondUnavailable) {
  LogsResponse logs;
  logs.Logs = std::vector<LogTail>{{"guardian", "/g.log", std::vector<std::string>{"a", "b"}, ""},
                                   {"core", "/c.log", std::nullopt, "missing"}};
  auto text = Render(logs, "\n", [](const std::string& why) { return "not there: " + why; });
  // The empty line stands between the tails only, and the second shows the callback's sentence in
  // place of lines.
  EXPECT_EQ(text, "==== guardian (/g.log) ====\na\nb\n\n==== core (/c.log) ====\nnot there: missing\n");
  // With no list at all the result is empty, and the null callback is never reached.
  EXPECT_EQ(Render(LogsResponse{}, "\r\n", nullptr), "");
}

}  // namespace
}  // namespace qv::guardianapi
