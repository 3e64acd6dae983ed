#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi_internal.h"

#include <gtest/gtest.h>

namespace qv::coreapi {
namespace {

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kID2 = "fedcba9876543210fedcba9876543210";

BlobViaRequest Req(std::string method) {
  BlobViaRequest r;
  r.Link = "trojan://pw@s.example:443";
  r.Method = std::move(method);
  return r;
}

TEST(BlobViaValidation, Forms) {
  struct Case {
    const char* name;
    BlobViaRequest req;
    bool valid;
  };
  auto with = [](BlobViaRequest r, auto f) {
    f(r);
    return r;
  };
  std::vector<std::string> prefixes64(64, "abcdef01"), prefixes65(65, "abcdef01");
  std::vector<BlobItem> items256(256, BlobItem{kID, ""}), items257(257, BlobItem{kID, ""});
  const Case cases[] = {
      {"no link", with(Req("GET"), [&](auto& r) { r.Link = "", r.ID = kID; }), false},
      {"single get", with(Req("GET"), [&](auto& r) { r.ID = kID; }), true},
      {"get upper-case id", with(Req("GET"), [&](auto& r) { r.ID = "0123456789ABCDEF0123456789ABCDEF"; }),
       false},
      {"get short id", with(Req("GET"), [&](auto& r) { r.ID = kID.substr(1); }), false},
      {"get with body", with(Req("GET"), [&](auto& r) { r.ID = kID, r.Body = "x"; }), false},
      {"get items",
       with(Req("GET"),
            [&](auto& r) {
              r.Items = {{kID, ""}, {kID, ""}};
            }),
       true},
      {"get items with bodies",
       with(Req("GET"),
            [&](auto& r) {
              r.Items = {{kID, "x"}};
            }),
       false},
      {"get items and id",
       with(Req("GET"),
            [&](auto& r) {
              r.Items = {{kID, ""}}, r.ID = kID;
            }),
       false},
      {"get 256 items", with(Req("GET"), [&](auto& r) { r.Items = items256; }), true},
      {"get 257 items", with(Req("GET"), [&](auto& r) { r.Items = items257; }), false},
      {"get with prefix", with(Req("GET"), [&](auto& r) { r.ID = kID, r.Prefix = "abcdef01"; }), false},
      {"delete", with(Req("DELETE"), [&](auto& r) { r.ID = kID; }), true},
      {"delete item bad id",
       with(Req("DELETE"),
            [&](auto& r) {
              r.Items = {{"xyz", ""}};
            }),
       false},
      {"single put empty body", with(Req("PUT"), [&](auto& r) { r.ID = kID; }), true},
      {"put items with bodies",
       with(Req("PUT"),
            [&](auto& r) {
              r.Items = {{kID, "a"}, {kID2, "b"}};
            }),
       true},
      {"put items and id",
       with(Req("PUT"),
            [&](auto& r) {
              r.Items = {{kID, "a"}}, r.ID = kID;
            }),
       false},
      {"put items and body",
       with(Req("PUT"),
            [&](auto& r) {
              r.Items = {{kID, "a"}}, r.Body = "b";
            }),
       false},
      {"list prefix", with(Req("LIST"), [&](auto& r) { r.Prefix = "abcdef01"; }), true},
      {"list 32-digit prefix", with(Req("LIST"), [&](auto& r) { r.Prefix = kID; }), true},
      {"list 7-digit prefix", with(Req("LIST"), [&](auto& r) { r.Prefix = "abcdef0"; }), false},
      {"list both", with(Req("LIST"), [&](auto& r) { r.Prefix = "abcdef01", r.Prefixes = {"abcdef02"}; }),
       false},
      {"list 64 prefixes", with(Req("LIST"), [&](auto& r) { r.Prefixes = prefixes64; }), true},
      {"list 65 prefixes", with(Req("LIST"), [&](auto& r) { r.Prefixes = prefixes65; }), false},
      {"list nothing", Req("LIST"), false},
      {"list with id", with(Req("LIST"), [&](auto& r) { r.Prefix = "abcdef01", r.ID = kID; }), false},
      {"lower-case method", with(Req("get"), [&](auto& r) { r.ID = kID; }), false},
      {"other method", with(Req("POST"), [&](auto& r) { r.ID = kID; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidBlobViaRequest(c.req), c.valid) << c.name;
}

TEST(BlobViaValidation, PrefixesAndNewerCoreForms) {
  EXPECT_TRUE(BlobIDHasPrefix(kID, "01234567"));
  EXPECT_FALSE(BlobIDHasPrefix(kID, "11234567"));
  EXPECT_FALSE(BlobIDHasPrefix("01234567", "01234567"));  // not an id
  auto l = Req("LIST");
  l.Prefixes = {"aaaaaaaa", "bbbbbbbb"};
  EXPECT_EQ(ListPrefixes(l), l.Prefixes);
  l.Prefix = "cccccccc";
  EXPECT_EQ(ListPrefixes(l), std::vector<std::string>{"cccccccc"});
  auto g = Req("GET");
  EXPECT_FALSE(needsNewCore(g));
  g.Items = {{kID, ""}};
  EXPECT_TRUE(needsNewCore(g));
  EXPECT_TRUE(needsNewCore(Req("DELETE")));
  EXPECT_TRUE(needsNewCore(Req("LIST")));
  auto p = Req("PUT");
  p.Items = {{kID, "x"}};
  EXPECT_FALSE(needsNewCore(p));
}

TEST(BlobViaWire, KeysOrderOmissionAndBase64) {
  auto p = Req("PUT");
  p.Items = {{kID, "hi"}, {kID2, ""}};
  EXPECT_EQ(BlobViaRequestJSON(p), R"({"link":"trojan://pw@s.example:443","method":"PUT","items":[{"id":")" +
                                       kID + R"(","body":"aGk="},{"id":")" + kID2 + R"(","body":null}]})");
  auto back = DecodeBlobViaRequest(BlobViaRequestJSON(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Items, p.Items);

  BlobViaResponse r;
  r.Status = 207;
  r.Items = {{kID, 200, std::string("\x00\xff", 2)}, {kID2, -1, ""}};
  const std::string text = BlobViaResponseJSON(r);
  EXPECT_EQ(text, R"({"status":207,"items":[{"id":")" + kID + R"(","status":200,"body":"AP8="},{"id":")" +
                      kID2 + R"(","status":-1}]})");
  auto dec = DecodeBlobViaResponse(text);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->Items, r.Items);

  EXPECT_FALSE(
      DecodeBlobViaRequest(R"({"link":"x","method":"PUT","id":")" + kID + R"(","body":"***"})").ok());
  EXPECT_FALSE(DecodeBlobViaRequest(R"({"link":1})").ok());
  EXPECT_FALSE(DecodeBlobViaRequest("[]").ok());
}

}  // namespace
}  // namespace qv::coreapi
