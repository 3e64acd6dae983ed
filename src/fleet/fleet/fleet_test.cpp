/*
 * Checks that what one side seals the other opens, and that each kind of bad input is refused with
 * its own error. Manifests go through Seal and Open with an administrator's signing key and a
 * member's key; device reports go through SealReport and OpenReport with the id they are stored
 * under. Envelopes built by hand reach the signature and decoding checks that Seal's own output
 * cannot fail. The rest covers id shapes, JSON forms, link building and the size caps on
 * diagnostics. IndependentReader also needs python3 with the cryptography package and
 * QV_SOURCE_DIR.
 */
#include "fleet/fleet/fleet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/rig.h"

namespace qv::fleet {
namespace {

// Fixed keys of 32 bytes each, so a test can seal under one and show that the other does not open
// it.
const std::string kKey(32, '\x07');
const std::string kOtherKey(32, '\x08');

// The result holds the seed followed by the public key: the tests take priv.substr(32) as the
// public half and hand the whole string to Seal.
std::string SignKey() {
  auto k = base::Ed25519GenerateKey();
  EXPECT_TRUE(k.ok());
  return *k;
}

// The angle brackets and ampersand in the member name are characters that HTML-safe JSON escapes,
// so comparing a reopened manifest with this one also shows that they survive. Default repeats the
// id of the single server. Each call builds an equal value, so tests can call it again for the
// expected side.
Manifest Sample() {
  Manifest m;
  m.FleetID = "0123456789abcdef0123456789abcdef";
  m.Member = "alice <&>";
  m.Version = 7;
  m.IssuedAt = 1700000000;
  m.Servers = {
      {"00112233aabbccdd", "tokyo", "vless://h.example:443?security=reality&pbk=x&sid=1&sni=a.b", ""}};
  m.Default = "00112233aabbccdd";
  m.Rules.Direct = {"example.com"};
  m.RevokedDevices = {"aaaaaaaaaaaaaaaa"};
  return m;
}

// An envelope sealed by hand the way any reader of the format would: the labels are part
// of the format.
std::string SealEnvelope(const std::string& env, const std::string& memberKey) {
  // The key comes from the member key by HKDF with an empty salt and the label as info. The nonce
  // travels in the blob, so a reader opens it with any 12 bytes here. BlobID goes in as additional
  // data and has to be the same one Open works out from the member key.
  std::string key = base::HKDFSHA256(memberKey, "", "qv-fleet-manifest-key", 32);
  std::string nonce(12, '\x01');
  return "qvfl1" + nonce + *base::AESGCMSeal(key, nonce, env, BlobID(memberKey));
}

TEST(FleetSeal, OpensWhatItSealsAndFreshNoncesDiffer) {
  std::string priv = SignKey();
  std::string pub = priv.substr(32);
  auto a = Seal(priv, kKey, Sample());
  auto b = Seal(priv, kKey, Sample());
  ASSERT_TRUE(a.ok() && b.ok());
  // Ed25519 signs the same bytes to the same signature, so two blobs of one manifest under one key
  // can differ only through the nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->substr(0, 5), "qvfl1");
  for (const auto* blob : {&*a, &*b}) {
    auto m = Open(pub, *blob, kKey);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(*m, Sample());
  }
  EXPECT_EQ(BlobID(kKey), BlobID(kKey));
  EXPECT_EQ(BlobID(kKey).size(), 32u);
}

TEST(FleetSeal, RefusalsInOrder) {
  std::string priv = SignKey();
  std::string pub = priv.substr(32);
  std::string blob = *Seal(priv, kKey, Sample());
  std::string flipped = blob;
  // The tag takes 5 bytes and the nonce 12, so the ciphertext starts at offset 17 and byte 20 lies
  // inside it. GCM then refuses the whole blob.
  flipped[20] ^= 1;
  // A report that is sound under the same member key: only its leading tag tells it from a
  // manifest, so Open has to look at the tag before it tries to decrypt.
  std::string report = *SealReport(StatusPrefix(kKey) + "0000000000000000", DeviceStatus{}, kKey);
  std::string other = SignKey();
  // The rows follow the order of the checks: public key length, blob shape, seal, signature. Tag,
  // nonce and a 16-byte GCM tag make 33 bytes, so a 32-byte blob is one short of an empty message.
  // A changed byte and a wrong member key give the same error, since GCM cannot tell them apart.
  // With another administrator's key the seal still opens and only the signature fails.
  struct Case {
    const char* name;
    std::string pub, blob, key;
    std::string want;
  } cases[] = {
      {"short public key", pub.substr(1), blob, kKey, "bad fleet public key"},
      {"32 bytes", pub, blob.substr(0, 32), kKey, "not a qv fleet blob"},
      {"report tag", pub, report, kKey, "not a qv fleet blob"},
      {"changed byte", pub, flipped, kKey, ErrSealedForOther.Message()},
      {"other member", pub, blob, kOtherKey, ErrSealedForOther.Message()},
      {"other administrator", other.substr(32), blob, kKey, ErrSignature.Message()},
  };
  for (const auto& c : cases) {
    auto m = Open(c.pub, c.blob, c.key);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }
  // Matching text is not enough for callers that branch on the kind of error, so the two sentinels
  // are also tested with base::Is.
  EXPECT_TRUE(base::Is(Open(pub, flipped, kKey).error(), ErrSealedForOther));
  EXPECT_TRUE(base::Is(Open(other.substr(32), blob, kKey).error(), ErrSignature));
  // The first 32 bytes are the seed without its public half, which Seal refuses as a signing key.
  EXPECT_FALSE(Seal(priv.substr(0, 32), kKey, Sample()).ok());
  EXPECT_EQ(Seal(priv.substr(0, 32), kKey, Sample()).error().Message(), "bad signing key");
}

TEST(FleetSeal, SignatureCoversTheBytesAsTheyStand) {
  std::string priv = SignKey();
  std::string pub = priv.substr(32);
  std::string m =
      R"({"fleet_id":"f","member":"bob","version":3,"issued_at":1,"servers":null,"default":"","rules":{"global":true,"direct":null,"proxy":["x"]}})";
  // The signature is taken over the manifest text itself, before any envelope is put around it.
  std::string sig = base::Base64Encode(*base::Ed25519Sign(priv, m));
  // A signer whose encoder spaces its output differently still verifies: the bytes signed
  // are the bytes carried.
  std::string spaced = "{ \"fleet_id\" : \"f\", \"version\": 3 }";
  std::string spacedSig = base::Base64Encode(*base::Ed25519Sign(priv, spaced));
  // The spaces around the manifest in the envelope were not signed, while those within it were.
  // Open has to cut out exactly the bytes from the opening brace to the closing one.
  auto ok = Open(pub, SealEnvelope("{\"m\": " + spaced + " , \"sig\":\"" + spacedSig + "\"}", kKey), kKey);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Version, 3);
  // Signed text with null lists: the signature holds and the lists come back empty.
  auto plain = Open(pub, SealEnvelope("{\"m\":" + m + ",\"sig\":\"" + sig + "\"}", kKey), kKey);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_TRUE(plain->Servers.empty());
  EXPECT_TRUE(plain->Rules.Global);
  // The same manifest re-spaced after signing does not verify.
  std::string respaced = m;
  // The space goes in right after the opening brace. The JSON means the same, so this fails only
  // if the check runs on the carried bytes and not on a manifest written out again.
  respaced.insert(1, " ");
  auto bad = Open(pub, SealEnvelope("{\"m\":" + respaced + ",\"sig\":\"" + sig + "\"}", kKey), kKey);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), ErrSignature));
  // A signature that is not Base64 and one that is absent both count as a bad signature, not as a
  // decoding error.
  for (std::string env : {"{\"m\":" + m + ",\"sig\":\"!!\"}", "{\"m\":" + m + "}"}) {
    auto r = Open(pub, SealEnvelope(env, kKey), kKey);
    EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrSignature)) << env;
  }
  // Envelope and manifest decoding errors come back as the decoder gave them.
  auto notJSON = Open(pub, SealEnvelope("{nope", kKey), kKey);
  // The seal is good and the text inside is broken, so the error has to come from the decoder.
  ASSERT_FALSE(notJSON.ok());
  EXPECT_FALSE(base::Is(notJSON.error(), ErrSignature));
  // The version is a string where a number belongs. The text is signed correctly, so Open gets
  // past the signature and fails on the field, which the message must name.
  std::string wrongType = R"({"version":"3"})";
  auto typed = Open(pub,
                    SealEnvelope("{\"m\":" + wrongType + ",\"sig\":\"" +
                                     base::Base64Encode(*base::Ed25519Sign(priv, wrongType)) + "\"}",
                                 kKey),
                    kKey);
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().Message().find("version"), std::string::npos);
}

TEST(FleetReports, BoundToTheirID) {
  // The values are given by position, so a field added in the middle of DeviceStatus shifts the
  // ones after it.
  DeviceStatus s{
      "0011223344556677", "alice", "laptop", "windows", "v0.5.22", true, "tokyo", 4, "", "slot1", 99};
  // A prefix of 16 characters and a device id of 16 make the 32 that a blob id has.
  std::string id = StatusPrefix(kKey) + s.Device;
  auto blob = SealReport(id, s, kKey);
  ASSERT_TRUE(blob.ok());
  DeviceStatus back;
  // OpenReport returns an error that tests false when there is none, so ASSERT_FALSE means that it
  // opened.
  ASSERT_FALSE(OpenReport(id, *blob, &back, kKey));
  EXPECT_EQ(back, s);
  // The key is right and only the id differs, so a report moved to another device's id must not
  // open.
  std::string otherID = StatusPrefix(kKey) + "ffffffffffffffff";
  EXPECT_TRUE(base::Is(OpenReport(otherID, *blob, &back, kKey), ErrSealedForOther));
  EXPECT_TRUE(base::Is(OpenReport(id, *blob, &back, kOtherKey), ErrSealedForOther));
  std::string manifest = *Seal(SignKey(), kKey, Sample());
  // The id and key both fit the manifest here, which leaves the tag as the reason for the refusal.
  EXPECT_EQ(OpenReport(BlobID(kKey), manifest, &back, kKey).Message(), "not a qv fleet report blob");
  EXPECT_EQ(OpenReport(id, blob->substr(0, 32), &back, kKey).Message(), "not a qv fleet report blob");

  Diagnostic d;
  d.ID = *NewDiagBlobID(kKey);
  // Explain is JSON kept as text and compared as text after the round trip, so it is written in
  // compact form.
  d.Explain = R"({"tcp":{"effective":"tunnel"}})";
  d.Record = {{"app", "/bin/app", {"a:443"}, 2, 10, 20, {"r1"}}};
  auto db = SealReport(d.ID, d, kKey);
  ASSERT_TRUE(db.ok());
  Diagnostic dback;
  ASSERT_FALSE(OpenReport(d.ID, *db, &dback, kKey));
  EXPECT_EQ(dback, d);
  // Broken JSON text in such a field has to stop the sealing, or the report would carry something
  // its reader cannot parse.
  d.Doctor = "{not json";
  EXPECT_FALSE(SealReport(d.ID, d, kKey).ok());
}

TEST(FleetIDs, PrefixesAndShapes) {
  // Reports are told apart by the start of their ids. If two prefixes from one key were equal, a
  // listing by prefix would mix statuses with diagnostics, or with the member's manifest.
  std::string status = StatusPrefix(kKey), diag = DiagPrefix(kKey);
  EXPECT_EQ(status.size(), 16u);
  EXPECT_EQ(diag.size(), 16u);
  EXPECT_NE(status, diag);
  EXPECT_NE(BlobID(kKey).substr(0, 16), status);
  auto id = NewDiagBlobID(kKey);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->substr(0, 16), diag);
  auto dev = NewDeviceID();
  ASSERT_TRUE(dev.ok());
  // Lower-case hex only, the alphabet the blob store accepts in an id.
  EXPECT_EQ(dev->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(dev->size(), 16u);
}

TEST(FleetRecords, NullListsReadEmptyAndOmittedFieldsStayOut) {
  Manifest m;
  EXPECT_FALSE(
      FromJSON(*base::ParseJson(R"({"servers":null,"rules":{"direct":null},"revoked_devices":null})"), &m));
  EXPECT_TRUE(m.Servers.empty());
  // Empty lists are written as [] and not null, while an empty revoked_devices is left out
  // altogether. The credential below drops its empty password in the same way.
  std::string text = base::DumpHTMLSafe(*ToJSON(Manifest{}));
  EXPECT_EQ(
      text,
      R"({"fleet_id":"","member":"","version":0,"issued_at":0,"servers":[],"default":"","rules":{"global":false,"direct":[],"proxy":[]}})");
  EXPECT_EQ(base::DumpHTMLSafe(ToJSON(Credential{"u", ""})), R"({"uuid":"u"})");
}

TEST(FleetLinks, StripAndMemberLinks) {
  // The scheme is matched whatever its case and written in lower case; the user part goes, and the
  // query and the name after # stay.
  auto s = StripCredential("VLESS://uuid-1@h.example:443?security=reality&pbk=k#name");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "vless://h.example:443?security=reality&pbk=k#name");
  EXPECT_EQ(StripCredential("trojan://x@h:1").error().Message(), "unsupported link scheme");
  EXPECT_EQ(StripCredential("hysteria2://pw@h:8443?sni=a").value(), "hysteria2://h:8443?sni=a");

  // A server without a UDP link needs no password from the member, and the UDP result stays empty.
  Server srv{"id", "n", "vless://h.example:443?security=reality", ""};
  auto noUDP = MemberLinks(srv, Credential{"uuid-9", ""});
  ASSERT_TRUE(noUDP.ok());
  EXPECT_EQ(noUDP->Main, "vless://uuid-9@h.example:443?security=reality");
  EXPECT_EQ(noUDP->UDP, "");
  srv.UDP = "hysteria2://h.example:8443?sni=x";
  auto both = MemberLinks(srv, Credential{"uuid-9", "pw"});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->UDP, "hysteria2://pw@h.example:8443?sni=x");
  // Each row breaks one requirement. A hysteria2 main link has a known scheme in the wrong place
  // and gets its own message, while ss is not known at all.
  struct Case {
    Server s;
    Credential c;
    std::string want;
  } cases[] = {
      {{"", "", "hysteria2://h:1", ""}, {"u", ""}, "server link is not vless://"},
      {{"", "", "vless://h:1", ""}, {"", ""}, "member credential has no uuid"},
      {{"", "", "vless://h:1", "vless://h:2"}, {"u", "p"}, "server udp link is not hysteria2://"},
      {{"", "", "vless://h:1", "hysteria2://h:2"}, {"u", ""}, "member credential has no hysteria2 password"},
      {{"", "", "ss://h:1", ""}, {"u", ""}, "unsupported link scheme"},
  };
  for (const auto& c : cases) {
    auto r = MemberLinks(c.s, c.c);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A reader written apart from this code (Python's cryptography package) opens what is
// sealed here, and this code opens what it seals.
TEST(FleetSeal, IndependentReader) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  if (!src || std::system("python3 -c 'import cryptography' 2>/dev/null") != 0)
    QV_RIG_UNAVAILABLE("no QV_SOURCE_DIR or no python3-cryptography");
  // The process id keeps test processes running side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("qv-fleet-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string priv = SignKey();
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the reader starts.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  write("key", kKey);
  write("priv", priv);
  write("manifest.qvfl1", *Seal(priv, kKey, Sample()));
  DeviceStatus st{"0011223344556677", "alice", "pc", "windows", "v", true, "s", 1, "", "", 5};
  write("status.qvfr1", *SealReport(StatusPrefix(kKey) + st.Device, st, kKey));
  std::string cmd = "python3 " + std::string(src) + "/tests/fixtures/fleet_reader.py records " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The reader sealed its own manifest and status with the same keys.
  auto read = [&](const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto m = Open(priv.substr(32), read("py-manifest.qvfl1"), kKey);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Member, "from-python");
  DeviceStatus back;
  ASSERT_FALSE(OpenReport(StatusPrefix(kKey) + "8899aabbccddeeff", read("py-status.qvfr1"), &back, kKey));
  EXPECT_EQ(back.Name, "py");
  // The reader's re-spaced manifest must open as a seal and then fail on its signature.
  auto respaced = Open(priv.substr(32), read("py-respaced.qvfl1"), kKey);
  EXPECT_TRUE(!respaced.ok() && base::Is(respaced.error(), ErrSignature));
  std::filesystem::remove_all(dir);
}


// The index in front keeps the destinations distinct and shows which ones survive a cut. DestsMore
// starts at 1 so that a cap which overwrites the count, and does not add to it, is caught.
RecordRow Row(const std::string& app, size_t dests, size_t destLen = 8) {
  RecordRow r;
  r.App = app;
  r.Path = "tunnel";
  for (size_t i = 0; i < dests; ++i) r.Dests.push_back(std::to_string(i) + std::string(destLen, 'd'));
  r.DestsMore = 1;
  r.BytesUp = 10;
  return r;
}

TEST(FleetCap, RowsDestinationsAndNote) {
  Diagnostic d;
  d.Truncated = 2;
  // 501 two-byte letters: the note keeps 500 of them, whole.
  for (int i = 0; i < 501; ++i) d.Note += "\xc3\xa9";
  for (int i = 0; i < 250; ++i) d.Record.push_back(Row("app" + std::to_string(i), 60));
  CapDiagnostic(d);
  // 500 letters of two bytes each: the limit counts characters, not bytes.
  EXPECT_EQ(d.Note.size(), 1000u);
  ASSERT_EQ(d.Record.size(), 200u);
  // 250 rows less the 200 kept is 50, added to the 2 that were already counted.
  EXPECT_EQ(d.Truncated, 52);
  EXPECT_EQ(d.Record.front().App, "app0");
  EXPECT_EQ(d.Record.back().App, "app199");
  for (const auto& r : d.Record) {
    EXPECT_EQ(r.Dests.size(), 50u);
    // 60 destinations less the 50 kept is 10, plus the 1 already there. The first 50 stay, so the
    // last one left is number 49.
    EXPECT_EQ(r.DestsMore, 11);
    EXPECT_EQ(r.Dests[49], "49dddddddd");
  }
}

TEST(FleetCap, LargeRowsGoFromTheEndUntilTheJSONFits) {
  Diagnostic d;
  // Each row carries about 50 * 200 bytes: 20 of them are about 200 KB.
  for (int i = 0; i < 20; ++i) d.Record.push_back(Row("app" + std::to_string(i), 50, 200));
  CapDiagnostic(d);
  auto j = ToJSON(d);
  ASSERT_TRUE(j.ok());
  EXPECT_LE(base::DumpHTMLSafe(*j).size(), kMaxDiagnosticBytes);
  // Rows kept and rows dropped have to add up to the 20 put in.
  EXPECT_EQ(static_cast<int64_t>(d.Record.size()) + d.Truncated, 20);
  EXPECT_GT(d.Truncated, 0);
  EXPECT_EQ(d.Record.back().App, "app" + std::to_string(d.Record.size() - 1));
  // One row more would not have fitted.
  Diagnostic more = d;
  // This puts back the first row that was dropped. It has exactly 50 destinations, the most a row
  // may keep, so the size of the JSON is the only limit it can break.
  more.Record.push_back(Row("app" + std::to_string(d.Record.size()), 50, 200));
  EXPECT_GT(base::DumpHTMLSafe(*ToJSON(more)).size(), kMaxDiagnosticBytes);
  // A small report is left as it is.
  Diagnostic small;
  small.Note = "short";
  small.Record = {Row("a", 3)};
  Diagnostic before = small;
  CapDiagnostic(small);
  EXPECT_EQ(small, before);
}

}  // namespace
}  // namespace qv::fleet
