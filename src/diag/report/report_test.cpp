/*
 * Runs redaction, bundle encoding, the report store and the log window against real files in a
 * throwaway folder, with nothing mocked. The store tests pass fixed UTC instants, so file names
 * and rate limits come out the same on each run. The log window tests start from the current time
 * cut to whole seconds and write stamps in local time, the form LogWindow reads. Many expected
 * values depend on calls made earlier in the same test, so the order of statements matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/timefmt.h"
#include "diag/report/bundle.h"
#include "diag/report/store.h"

namespace qv::report {
namespace {

namespace fs = std::filesystem;

// Owns one fresh folder for the length of a test. The destructor removes the whole tree, so a test
// may leave any files behind, even when an ASSERT returns early.
struct TempDir {
  std::string path;
  TempDir() {
    // Must be a writable array and not a pointer to a literal, because mkdtemp replaces the X
    // characters in place.
    char tmpl[] = "/tmp/qv-report-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Takes only valid RFC 3339 text, since the result is dereferenced without a look at its error.
base::Time utc(const char* rfc) {
  return *base::ParseRFC3339(rfc);
}

// Each call is a separate Redact, so addresses are numbered from 1 again every time.
std::string redactOne(const std::string& s) {
  Bundle b;
  b.LogTail = {s};
  return Redact(b).LogTail[0];
}

TEST(Redact, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial 203.0.113.7:443 failed", "dial <ip-1>:443 failed"},
      {"10.1.2.3 100.64.0.9 198.18.0.5 198.51.100.9 fe80::1 ::1",
       "10.1.2.3 100.64.0.9 198.18.0.5 198.51.100.9 fe80::1 ::1"},
      {"a 203.0.113.9 b 2001:db8::1", "a <ip-1> b <ip-2>"},
      {"route 203.0.113.0/24", "route <ip-1>/24"},
      {"at 12:30:45 saw 999.1.2.3", "at 12:30:45 saw 999.1.2.3"},
      {"see https://api.github.com/repos/x", "see https://api.github.com/repos/x"},
      {"see https://api.github.com/repos/x?token=1", "see <link>"},
      {"see https://user@github.com/x", "see <link>"},
      {"see https://github.com/x@y", "see https://github.com/x@y"},
      {"open http://192.168.1.1/admin", "open <link>"},
      {"Password=hunter2&UUID=abc x", "Password=<redacted>&UUID=<redacted> x"},
      {"api_key=s1 access_token=s2 private_key=s3",
       "api_key=<redacted> access_token=<redacted> private_key=<redacted>"},
      {R"({"password":"p w","name":"n"})", R"({"password":"<redacted>","name":"n"})"},
      {"password: hunter2 next", "password: <redacted> next"},
      {"Authorization: Bearer abc.def-1", "Authorization: Bearer <redacted>"},
      {"resolve vpn.example.net now", "resolve <host> now"},
      {"resolve VPN.EXAMPLE.NET now", "resolve VPN.EXAMPLE.NET now"},
      {"ok ipinfo.io www.microsoft.com localhost", "ok ipinfo.io www.microsoft.com localhost"},
      {"edge workers.dev my-proxy.workers.dev", "edge workers.dev <host>"},
      {"server:2001:db8::5 up", "server:<ip-1> up"},
      {"at x:12:30:45", "at x:12:30:45"},
      // A placeholder changes what borders the text beside it: "8::1" is an address once
      // the name before it is gone.
      {"d:batlenp.em::1/8::1]pi_key=k", "d:<host>::1/<ip-1>]pi_key=<redacted>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactOne(c.in), c.want) << c.in;
    // Feeds the expected text back in, so the placeholders themselves must not match any rule.
    // Text redacted twice then equals text redacted once.
    EXPECT_EQ(redactOne(c.want), c.want) << "a second pass finds nothing new in " << c.want;
  }
}

TEST(Redact, OneAddressBookPerCallAcrossFieldsInOrder) {
  Bundle b;
  b.Signature = "corestart:203.0.113.7";
  b.Failure = {"tunnel_unreachable", "stage 203.0.113.7", "dial 192.0.2.5 and 203.0.113.7"};
  b.Protection = {{"2026-12-09T15:04:05Z", "needs_attention", "203.0.113.7"}};
  b.ProtectionAfter = "protected 203.0.113.7";
  b.Doctor = {{"tunnel", "fail", "server 203.0.113.7:443", "try 192.0.2.5"}};
  // Two spellings of one IPv6 address must share a number, so the book has to compare addresses by
  // value and not by their text.
  b.LogTail = {"x 2001:DB8:0:0::1", "y 2001:db8::1"};
  Bundle r = Redact(b);
  EXPECT_EQ(r.Doctor[0].Detail, "server <ip-1>:443");
  EXPECT_EQ(r.Doctor[0].Hint, "try <ip-2>");
  EXPECT_EQ(r.LogTail[0], "x <ip-3>");
  EXPECT_EQ(r.LogTail[1], "y <ip-3>");
  EXPECT_EQ(r.Failure.ErrorCode, "dial <ip-2> and <ip-1>");
  // These fields come back unchanged even with an address in them.
  EXPECT_EQ(r.Signature, b.Signature);
  EXPECT_EQ(r.Failure.Stage, b.Failure.Stage);
  EXPECT_EQ(r.Protection[0].Code, "203.0.113.7");
  EXPECT_EQ(r.ProtectionAfter, b.ProtectionAfter);
  EXPECT_TRUE(r.DoctorAfter.empty());
  EXPECT_EQ(b.Doctor[0].Detail, "server 203.0.113.7:443") << "the argument is left alone";
  EXPECT_EQ(redactOne("z 192.0.2.5"), "z <ip-1>") << "a new call numbers from 1";
}

TEST(Bundle, FileFormKeyOrderOmissionsAndEscapes) {
  Bundle b;
  b.InstallID = "0123456789abcdef0123456789abcdef";
  b.QVVersion = "v0.5.22";
  b.OS = "windows";
  b.OccurredAt = "2026-12-09T15:04:05Z";
  b.Signature = "attention:x";
  b.Failure = {"x", "", ""};
  b.LogTail = {"<ip-1> & more"};
  std::string text = EncodeBundle(b);
  EXPECT_EQ(
      text,
      "{\n  \"schema\": 1,\n  \"install_id\": \"0123456789abcdef0123456789abcdef\",\n  \"qv_version\": "
      "\"v0.5.22\",\n  \"os\": \"windows\",\n  \"occurred_at\": \"2026-12-09T15:04:05Z\",\n  \"signature\": "
      "\"attention:x\",\n  \"failure\": {\n    \"code\": \"x\"\n  },\n  \"log_tail\": [\n    "
      "\"\\u003cip-1\\u003e \\u0026 more\"\n  ]\n}");
}

TEST(Store, PutNamesModesMarksAndRefusals) {
  TempDir t;
  // Neither state nor reports exists yet, so the first Put has to create both levels.
  std::string dir = t.path + "/state/reports";
  Store s(dir);
  Bundle b;
  b.Signature = "stuck:starting";
  auto [name, err] = s.Put(b, utc("2026-12-09T15:04:05Z"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(name, "20261209T150405Z-stuck_starting.json");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*s.Read(name), EncodeBundle(b));

  b.Signature = "";
  EXPECT_EQ(s.Put(b, utc("2026-12-09T15:04:06Z")).first, "20261209T150406Z-unknown.json");
  EXPECT_EQ(SafeSignature("corestart:tunnel_unreachable"), "corestart_tunnel_unreachable");
  // The capital A and the two-byte é each turn into one underscore, which gives two and not three.
  EXPECT_EQ(SafeSignature("Aé-1.x"), "__-1.x");

  ASSERT_FALSE(s.MarkSent(name));
  auto list = s.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "20261209T150405Z-stuck_starting.sent.json");
  EXPECT_EQ((*list)[0].State, "sent");
  EXPECT_EQ((*list)[0].Time, utc("2026-12-09T15:04:05Z"));
  EXPECT_EQ(s.Pending()->size(), 1u);

  // MarkSent has renamed the file, so the old name is gone. That is an ordinary answer of false
  // and not an error, hence the two separate checks.
  auto gone = s.Rewrite(name, b);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  // One name for each kind of refusal: a finished state, a path separator and a leading dot.
  for (const char* bad : {"20261209T150405Z-stuck_starting.sent.json", "a/b.json", ".x.json"}) {
    auto r = s.Rewrite(bad, b);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrBadReportName)) << bad;
  }
  base::Error e = s.MarkSent("20261209T150405Z-stuck_starting.sent.json");
  EXPECT_EQ(e.Message(), "report \"20261209T150405Z-stuck_starting.sent.json\" is not pending");
  b.Doctor = {{"n", "ok", "", ""}};
  auto ok = s.Rewrite("20261209T150406Z-unknown.json", b);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(*s.Read("20261209T150406Z-unknown.json"), EncodeBundle(b));

  // rate.json, temporaries and other files are not reports.
  std::ofstream(dir + "/rate.json") << "{}";
  std::ofstream(dir + "/.x.json.tmp") << "";
  std::ofstream(dir + "/notes.txt") << "";
  // Still two: the sent report and the pending one.
  EXPECT_EQ(s.List()->size(), 2u);
  EXPECT_TRUE(Store(t.path + "/missing").List()->empty());
}

TEST(Store, PruneKeepsFiftyRemovingTheOldestWhateverItsState) {
  TempDir t;
  Store s(t.path);
  Bundle b;
  base::Time at = utc("2026-12-09T00:00:00Z");
  std::string first;
  // The one-second steps give every report its own name, and names sort by time. The 51st Put goes
  // over the limit of 50 and pushes out the first.
  for (int i = 0; i < 51; ++i) {
    auto [name, err] = s.Put(b, at + std::chrono::seconds(i));
    ASSERT_FALSE(err);
    if (i == 0) first = name;
  }
  auto list = s.List();
  ASSERT_EQ(list->size(), 50u);
  EXPECT_NE((*list)[0].Name, first) << "the oldest, still pending, is the one pruned";
}

TEST(Store, AllowSixHoursAndTenADay) {
  TempDir t;
  Store s(t.path);
  // Ten past midnight keeps t0 plus six hours in the same UTC day, so both reports for "a" count
  // towards one daily total.
  base::Time t0 = utc("2026-12-09T00:10:00Z");
  EXPECT_TRUE(s.Allow("a", t0));
  // 359 minutes is one short of six hours. The next call, at exactly six hours, passes because the
  // limit is a strict less-than.
  EXPECT_FALSE(s.Allow("a", t0 + std::chrono::minutes(359)));
  EXPECT_TRUE(s.Allow("a", t0 + std::chrono::hours(6))) << "the refusal did not move the last time";
  EXPECT_FALSE(s.Allow("a", t0 - std::chrono::hours(1))) << "a last time in the future refuses";
  // The two accepted calls for "a" and these eight make ten, so the next new signature is refused
  // by the daily count and not by its own last time.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(s.Allow("s" + std::to_string(i), t0)) << i;
  EXPECT_FALSE(s.Allow("eleventh", t0));
  EXPECT_TRUE(s.Allow("eleventh", utc("2026-12-10T00:00:01Z"))) << "a new UTC day";
  auto raw = base::ReadFile(t.path + "/rate.json");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find('\n'), std::string::npos);
  EXPECT_NE(raw->find("\"day\":\"2026-12-10\",\"count\":1"), std::string::npos) << *raw;

  // Cuts the JSON off in the middle. With the book intact this call would be refused, since the
  // last time kept for "a" is t0 plus six hours.
  std::ofstream(t.path + "/rate.json", std::ios::trunc) << "{\"last_by_signature\":{\"a\":";
  EXPECT_TRUE(s.Allow("a", t0 + std::chrono::hours(1))) << "a torn book counts as empty";
}

// Builds the prefix LogWindow looks for, in local time; a UTC stamp would move the lines out of
// the window on a machine in another zone.
std::string localStamp(base::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

TEST(LogWindow, StampsInheritedSortedAcrossSourcesAndBounded) {
  TempDir t;
  // Stamps carry whole seconds only. With a fraction left in t0, a line stamped t0 would lie
  // before a window that starts at t0.
  base::Time t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  {
    // The enclosing braces close both streams, so the text is on disk before LogWindow reads it.
    // The first line has no stamp before it to inherit and drops out, the second is 20 minutes old
    // against a window of 15, and the frame lines take the time of the panic line.
    std::ofstream g(t.path + "/g.log");
    g << "no stamp yet\n"
      << localStamp(t0 - std::chrono::minutes(20)) << " too old\n"
      << localStamp(t0) << " panic\r\n"
      << "  at frame 1\n"
      << "  at frame 2\n"
      << localStamp(t0 + std::chrono::seconds(2)) << " later\n";
    std::ofstream c(t.path + "/c.log");
    // Written out of order on purpose. The line at t0 has to move ahead of its neighbour, yet stay
    // behind the guardian lines of the same second, whose source is listed first.
    c << localStamp(t0 + std::chrono::seconds(1)) << " core line\n" << localStamp(t0) << " core same time\n";
  }
  auto lines =
      LogWindow({{"guardian", t.path + "/g.log"}, {"core", t.path + "/c.log"}, {"x", t.path + "/none"}},
                t0 - std::chrono::minutes(15), t0 + std::chrono::seconds(2), 40960);
  std::string s0 = localStamp(t0);
  std::vector<std::string> want = {
      "[guardian] " + s0 + " panic",
      "[guardian]   at frame 1",
      "[guardian]   at frame 2",
      "[core] " + s0 + " core same time",
      "[core] " + localStamp(t0 + std::chrono::seconds(1)) + " core line",
      "[guardian] " + localStamp(t0 + std::chrono::seconds(2)) + " later",
  };
  EXPECT_EQ(lines, want);
}

// The budget is 40960 − 64 = 40896 bytes. Forty lines of 1000 bytes fit and a 41st does not, so 60
// of the 100 are left out and the marker makes 41 entries. Numbering starts at 100, so the oldest
// line kept is 160.
TEST(LogWindow, BudgetLeavesOutOlderLinesWithAMarker) {
  TempDir t;
  base::Time t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  {
    std::ofstream g(t.path + "/g.log");
    // "[guardian] " is 11 bytes: each window line is 1000 bytes long.
    for (int i = 0; i < 100; ++i) {
      // The numbers 100 to 199 all have three digits, which keeps the heads equally long.
      std::string head = localStamp(t0) + " " + std::to_string(100 + i) + " ";
      g << head << std::string(1000 - 11 - head.size(), 'x') << "\n";
    }
  }
  auto lines = LogWindow({{"guardian", t.path + "/g.log"}}, t0, t0, 40960);
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "… 60 earlier lines in the window were left out");
  EXPECT_EQ(lines[1].size(), 1000u);
  EXPECT_NE(lines[1].find(" 160 "), std::string::npos);
  EXPECT_NE(lines[40].find(" 199 "), std::string::npos);
}

TEST(LogWindow, LargeLogReadsOnlyItsTailFromAWholeLine) {
  TempDir t;
  base::Time t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string path = t.path + "/big.log";
  size_t total = 0;
  int n = 0;
  {
    std::ofstream g(path);
    while (total < (5u << 20)) {
      std::string line = localStamp(t0) + " line " + std::to_string(n++) + " " + std::string(180, 'y') + "\n";
      g << line;
      total += line.size();
    }
  }
  // A budget of 1 GiB never applies here, so the limit on reading the file is the only thing that
  // can drop lines.
  auto lines = LogWindow({{"core", path}}, t0, t0, 1 << 30);
  ASSERT_FALSE(lines.empty());
  // The cut falls at an arbitrary byte. A first entry with its full stamp shows that the partial
  // line there was discarded.
  EXPECT_EQ(lines[0].rfind("[core] " + localStamp(t0) + " line ", 0), 0u) << lines[0];
  size_t bytes = 0;
  // Takes off the 7 bytes of "[core] " and adds the newline, to get back the size of the line in
  // the file.
  for (auto& l : lines) bytes += l.size() - 7 + 1;
  EXPECT_LE(bytes, 4u << 20);
  // A line is a little over 200 bytes and at most one is lost at the cut, so 400 leaves room.
  EXPECT_GT(bytes, (4u << 20) - 400);
  EXPECT_NE(lines.back().find(" line " + std::to_string(n - 1) + " "), std::string::npos);

  // A line over 1 MiB ends the reading of its file; the lines before it count.
  std::string huge = t.path + "/huge.log";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(huge) << localStamp(t0) << " before\n"
                      << std::string((1 << 20) + 10, 'z') << "\n"
                      << localStamp(t0) << " after\n";
  auto h = LogWindow({{"core", huge}}, t0, t0, 40960);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], "[core] " + localStamp(t0) + " before");
}

}  // namespace
}  // namespace qv::report
