#include "outbound/tunnel/stderr_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "outbound/tunnel/exec_runner.h"
#include "outbound/tunnel/kinds.h"

namespace qv::tunnel {
namespace {

std::vector<std::string> logLines() {
  std::string all = base::LogCaptureTake();
  base::LogCaptureStart();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    std::string l = all.substr(start, nl - start);
    // Drop the logger's "YYYY/MM/DD HH:MM:SS " prefix.
    if (l.size() > 20 && l[4] == '/' && l[7] == '/') l = l.substr(20);
    if (!l.empty()) out.push_back(l);
    start = nl + 1;
  }
  return out;
}

struct FakeTime {
  std::chrono::system_clock::time_point t{std::chrono::seconds(1'700'000'000)};
  StderrSink::Clock fn() {
    return [this] { return t; };
  }
};

TEST(StderrSink, ThousandRepeatsInASecondFoldIntoOneEntryAndANoticeAtClose) {
  base::LogCaptureStart();
  FakeTime ft;
  StderrSink s("singbox", {});
  s.SetClockForTest(ft.fn());
  for (int i = 0; i < 1000; i++) {
    s.WriteLine("dial tcp: connection refused");
    ft.t += std::chrono::microseconds(900);
  }
  s.Flush();
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "singbox: dial tcp: connection refused",
                            "singbox: dial tcp: connection refused [同一行重复 999 次已折叠]",
                        }));
}

TEST(StderrSink, RepeatAfterTheWindowLogsOneNoticeStandingForItself) {
  base::LogCaptureStart();
  FakeTime ft;
  StderrSink s("brook", {});
  s.SetClockForTest(ft.fn());
  s.WriteLine("x");
  for (int i = 0; i < 5; i++) {
    ft.t += std::chrono::seconds(10);
    s.WriteLine("x");
  }
  ft.t += std::chrono::seconds(11);  // 61 s after it was logged
  s.WriteLine("x");
  s.Flush();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"brook: x", "brook: x [同一行重复 5 次已折叠]"}));
  // recent keeps what arrived, repeats included.
  EXPECT_EQ(s.RecentStderr().size(), 7u);
}

TEST(StderrSink, RedactsEverySecretCutsLongLinesAndStripsCR) {
  base::LogCaptureStart();
  const std::string link = "brook://server?server=1.2.3.4%3A9999&password=hunter2";
  StderrSink s("brook", {link, "   ", ""});
  s.WriteLine("bad link " + link + " and again " + link + "\r");
  s.WriteLine(std::string(600, 'a'));
  s.WriteLine("\r");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "brook: bad link <redacted> and again <redacted>");
  EXPECT_EQ(lines[1], "brook: " + std::string(512, 'a'));
  auto recent = s.RecentStderr();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].size(), 512u);
}

TEST(StderrSink, BlankSecretRedactsNothing) {
  base::LogCaptureStart();
  StderrSink s("singbox", {" \t "});
  s.WriteLine("a \t b");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"singbox: a \t b"}));
}

TEST(StderrSink, SixtyFifthDistinctLineIsLoggedEveryTimeWhenNoRoom) {
  base::LogCaptureStart();
  FakeTime ft;
  StderrSink s("singbox", {});
  s.SetClockForTest(ft.fn());
  for (int i = 0; i < 64; i++) s.WriteLine("line " + std::to_string(i));
  for (int i = 0; i < 3; i++) s.WriteLine("newcomer");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 67u);
  EXPECT_EQ(lines[64], "singbox: newcomer");
  EXPECT_EQ(lines[66], "singbox: newcomer");
  // Once the watched lines are old, a new line drains them (with their notices) and is watched.
  s.WriteLine("line 0");  // folded: within 60 s
  ft.t += std::chrono::seconds(61);
  s.WriteLine("fresh");
  s.WriteLine("fresh");
  lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "singbox: line 0 [同一行重复 1 次已折叠]");
  EXPECT_EQ(lines[1], "singbox: fresh");
}

TEST(StderrSink, RecentKeepsTheNewestTwenty) {
  base::LogCaptureStart();
  StderrSink s("singbox", {});
  for (int i = 0; i < 25; i++) s.WriteLine("l" + std::to_string(i));
  auto r = s.RecentStderr();
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r.front(), "l5");
  EXPECT_EQ(r.back(), "l24");
  base::LogCaptureTake();
}

TEST(StderrSink, ConsumeSplitsLinesAndKeepsDrainingOverlongOnes) {
  base::LogCaptureStart();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StderrSink s("singbox", {});
  std::thread reader([&] { s.Consume(fds[0]); });
  std::string data = "one\r\ntwo\n" + std::string(10000, 'z') + "\ntail-without-newline";
  ASSERT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  auto lines = logLines();
  // The over-long line arrives as buffer-sized pieces (each cut to 512 bytes); two equal
  // pieces fold, and the notice comes when the stream closes.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "singbox: one",
                       "singbox: two",
                       "singbox: " + std::string(512, 'z'),
                       "singbox: tail-without-newline",
                       "singbox: " + std::string(512, 'z') + " [同一行重复 1 次已折叠]",
                   }));
}

TEST(StderrSink, OverlongLinesAreNeverCutInsideASecret) {
  base::LogCaptureStart();
  const std::string secret = "SECRET-LINK-0123456789";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StderrSink s("brook", {secret});
  std::thread reader([&] { s.Consume(fds[0]); });
  // A secret across the 4096-byte cut, and one that is still arriving when the cut is due.
  std::string first = std::string(4090, 'a') + secret + std::string(600, 'b') + "\n" +
                      std::string(4093, 'c') + secret.substr(0, 4);
  ASSERT_EQ(write(fds[1], first.data(), first.size()), ssize_t(first.size()));
  // The rest is written once the reader holds only the secret's first bytes: three pieces
  // are out by then (a bounded wait, so a loaded machine cannot merge the two writes).
  for (int i = 0; i < 5000 && s.RecentStderr().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s.RecentStderr().size(), 3u);
  std::string rest = secret.substr(4) + "d\n";
  ASSERT_EQ(write(fds[1], rest.data(), rest.size()), ssize_t(rest.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::string all = base::LogCaptureTake();
  for (size_t n = 4; n < secret.size(); n++)
    for (size_t at = 0; at + n <= secret.size(); at++)
      ASSERT_EQ(all.find(secret.substr(at, n)), std::string::npos) << secret.substr(at, n);
  auto recent = s.RecentStderr();
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[1], ("<redacted>" + std::string(600, 'b')).substr(0, 512));
  EXPECT_EQ(recent[3], "<redacted>d");
}

// A child prints a secret in many forms: as JSON writes it, percent-escaped in either case,
// a UUID in either case or without its dashes, base64 with or without padding.
TEST(StderrSink, EveryPrintedFormOfASecretIsHidden) {
  const std::string pw = "p<ss>&w/rd+1";
  const std::string uuid = "9d3c1b2a-0000-4000-8000-00000000beef";
  const std::string body =
      base::Base64Encode(R"({"add":"h.example","id":"9d3c1b2a-0000-4000-8000-00000000beef","ps":"a>?"})");
  auto unpad = [](std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  auto urlSafe = [](std::string s) {
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  };
  ASSERT_NE(body, unpad(body));
  ASSERT_NE(body, urlSafe(body));
  struct Case {
    std::string secret, printed;
  } cases[] = {
      {pw, pw},
      {pw, R"(p\u003css\u003e\u0026w/rd+1)"},
      {pw, R"(p\u003Css\u003E\u0026w\/rd\u002b1)"},
      {pw, "p%3Css%3E%26w%2Frd%2B1"},
      {pw, "p%3css%3e%26w%2frd%2b1"},
      {pw, R"(p%3Css\u003e&w/rd+1)"},
      {pw, "P<SS>&W/RD+1"},
      {pw, base::Base64Encode(pw)},
      {pw, unpad(base::Base64Encode(pw))},
      {pw, urlSafe(unpad(base::Base64Encode(pw)))},
      {uuid, uuid},
      {uuid, "9D3C1B2A-0000-4000-8000-00000000BEEF"},
      {uuid,
       "9d3c1b2a000040008000"
       "00000000beef"},
      {uuid,
       "9D3C1B2A000040008000"
       "00000000BEEF"},
      {body, body},
      {body, unpad(body)},
      {body, urlSafe(body)},
      {body, urlSafe(unpad(body))},
      // Upper- and lower-cased by Unicode's rules, in hex, and with a quoted string's escapes.
      {"straße-пароль", "STRASSE-ПАРОЛЬ"},
      {"ÉCOLE-Ключ", "école-ключ"},
      {"oﬃce-key", "OFFICE-KEY"},
      {pw, "703c73733e26772f72642b31"},
      {pw, "703C73733E26772F72642B31"},
      {pw, R"(p\x3css\x3E&w/rd+1)"},
      {"it's-a'pw", R"(it\'s-a\'pw)"},
      {"it's-a'pw", R"(it'\''s-a'\''pw)"},
  };
  for (const auto& c : cases) {
    base::LogCaptureStart();
    StderrSink s("singbox", {c.secret});
    s.WriteLine("auth \"" + c.printed + "\" refused");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"singbox: auth \"<redacted>\" refused"})) << c.printed;
  }
  // What is not a secret stays.
  base::LogCaptureStart();
  StderrSink s("singbox", {pw});
  s.WriteLine(R"(p\u003css other %41)");
  EXPECT_EQ(logLines(), (std::vector<std::string>{R"(singbox: p\u003css other %41)"}));
}

// A secret that a child's line breaks in two is hidden in both lines: a line ending with how a
// secret begins waits for the next. One that turns out to hold no secret is logged as it was,
// in its place, when the next line comes, at the end of the stream, or after a quiet while.
TEST(StderrSink, ASecretSplitOverTwoLinesIsHiddenInBoth) {
  const std::string pw = "hunter2-Secret";
  struct Case {
    std::string first, second;
    std::vector<std::string> logged;
  } cases[] = {
      {"auth=hunter2-", "Secret rejected", {"s: auth=<redacted>", "s: <redacted> rejected"}},
      {"auth=H", "UNTER2-SECRET", {"s: auth=<redacted>", "s: <redacted>"}},
      {"auth=hunter2-", "Sec", {"s: auth=hunter2-", "s: Sec"}},
      {"auth=hunter", "retrying", {"s: auth=hunter", "s: retrying"}},
      {"auth=" + pw + " h", "unter2-Secret", {"s: auth=<redacted> <redacted>", "s: <redacted>"}},
      {"plain", "lines", {"s: plain", "s: lines"}},
  };
  for (const auto& c : cases) {
    base::LogCaptureStart();
    StderrSink s("s", {pw});
    s.WriteLine(c.first);
    s.WriteLine(c.second);
    s.Flush();
    EXPECT_EQ(logLines(), c.logged) << c.first << " | " << c.second;
  }

  // Through a pipe: the held line goes out while the child is still running but quiet.
  base::LogCaptureStart();
  StderrSink s("s", {pw});
  s.SetHoldForTest(std::chrono::milliseconds(20));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread reader([&] { s.Consume(p[0]); });
  ASSERT_EQ(write(p[1], "auth=hunt\n", 10), 10);
  std::string seen;
  for (int i = 0; i < 500 && seen.find("auth=hunt") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen += base::LogCaptureTake();
    base::LogCaptureStart();
  }
  EXPECT_NE(seen.find("s: auth=hunt"), std::string::npos) << seen;
  close(p[1]);
  reader.join();
  close(p[0]);
}

TEST(LinkSecrets, EveryFormOfACredentialInALinkIsHidden) {
  auto b64 = [](const std::string& s) { return base::Base64Encode(s); };
  const std::string vmessJSON =
      R"({"add":"h.example","port":443,"id":"9d3c1b2a-0000-4000-8000-00000000beef"})";
  struct Case {
    std::string link;
    std::vector<std::string> forms;  // what must never reach the log
  } cases[] = {
      {"vless://"
       "9d3c1b2a-0000-4000-8000-00000000cafe@h.example:443?security=reality&pbk=PubKeyXYZ&sid=ab12cd34"
       "&sni=www.example.com",
       {"9d3c1b2a-0000-4000-8000-00000000cafe", "PubKeyXYZ", "ab12cd34"}},
      {"hy2://p%40ss%2Bword@h.example:443?obfs=salamander&obfs-password=ob%2Fpw",
       {"p%40ss%2Bword", "p@ss+word", "ob%2Fpw", "ob/pw"}},
      {"trojan://tr0janpw:extra@h.example:443?sni=x#name", {"tr0janpw", "extra"}},
      {"ss://" + b64("aes-128-gcm:sspass") + "@h.example:8388#n", {b64("aes-128-gcm:sspass"), "sspass"}},
      {"ss://aes-128-gcm:plain%3Apw@h.example:8388", {"plain%3Apw"}},
      {"ss://" + b64("aes-128-gcm:legacypw@h.example:8388"),
       {b64("aes-128-gcm:legacypw@h.example:8388"), "aes-128-gcm:legacypw", "legacypw"}},
      {"vmess://" + b64(vmessJSON) + "#name",
       {b64(vmessJSON), vmessJSON, "9d3c1b2a-0000-4000-8000-00000000beef"}},
      {"brook://server?server=1.2.3.4%3A9999&password=hunter%212", {"hunter%212", "hunter!2"}},
  };
  for (const auto& c : cases) {
    base::LogCaptureStart();
    auto secrets = LinkSecrets(c.link);
    ASSERT_FALSE(secrets.empty());
    EXPECT_EQ(secrets[0], c.link);
    StderrSink s("singbox", secrets);
    s.WriteLine("start " + c.link + " failed");
    for (const auto& f : c.forms) s.WriteLine("auth with " + f + " refused");
    std::string all = base::LogCaptureTake();
    for (const auto& f : c.forms) EXPECT_EQ(all.find(f), std::string::npos) << c.link << " leaks " << f;
    EXPECT_NE(all.find("singbox: start <redacted> failed"), std::string::npos) << all;
    EXPECT_NE(all.find("singbox: auth with <redacted> refused"), std::string::npos) << all;
  }
}

TEST(ExecRunner, RelaysTheChildsStderrAndReportsItsExit) {
  base::LogCaptureStart();
  auto r = StartWithStderr({"/bin/sh", {"-c", "echo 'secret-link failed' >&2; echo out; exit 3"}}, "brook",
                           {"secret-link"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto err = (*r)->Wait();
  EXPECT_EQ(err.Message(), "exit status 3");
  // The reader finishes once the pipe closes; the runner's lines stay readable.
  for (int i = 0; i < 200 && (*r)->RecentStderr().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ((*r)->RecentStderr(), (std::vector<std::string>{"<redacted> failed"}));
  EXPECT_TRUE((*r)->Kill());  // already reaped: the platform's error
  r->reset();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"brook: <redacted> failed"}));
}

// A Core killed outright leaves no transport behind: the child goes with the thread that
// started it (the tunnel's supervisor), whose end here stands for the Core's.
TEST(ExecRunner, ChildDiesWithTheThreadThatStartedIt) {
  base::LogCaptureStart();
  std::shared_ptr<ExecRunner> r;
  std::thread starter([&r] {
    auto s = StartWithStderr({"/bin/sleep", {"30"}}, "singbox", {});
    if (s.ok()) r = *s;
  });
  starter.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Wait().Message(), "signal: Killed");
  r.reset();
}

TEST(ExecRunner, ChildInheritsNoDescriptorBeyondItsStandardOnes) {
  base::LogCaptureStart();
  int leaky = ::dup(1);  // no close-on-exec, like a socket opened by a library
  ASSERT_GE(leaky, 3);
  auto r = StartWithStderr({"/bin/sh", {"-c", "ls /proc/$$/fd >&2"}}, "singbox", {});
  ASSERT_TRUE(r.ok());
  (void)(*r)->Wait();
  r->reset();  // joins the reader: every line is in
  ::close(leaky);
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_NE(l, "singbox: " + std::to_string(leaky));
}

// A grandchild that keeps the error stream open after the child is gone cannot hold up
// the runner's end: the reader lets go of the stream after its grace, the lines that came
// before it relayed.
TEST(ExecRunner, AGrandchildHoldingTheStreamDoesNotHoldUpItsEnd) {
  base::LogCaptureStart();
  auto r =
      StartWithStderr({"/bin/sh", {"-c", "echo before >&2; sleep 30 & echo $! >&2; exit 0"}}, "singbox", {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->Wait());
  for (int i = 0; i < 400 && (*r)->RecentStderr().size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto recent = (*r)->RecentStderr();
  ASSERT_EQ(recent.size(), 2u);
  auto start = std::chrono::steady_clock::now();
  r->reset();
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(std::stoi(recent[1]), SIGKILL);
  EXPECT_GE(took, ExecRunner::kReaderGrace - std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(logLines().at(0), "singbox: before");
}

TEST(ExecRunner, KillEndsARunningChildAndMissingProgramFailsToStart) {
  auto r = StartWithStderr({"/bin/sleep", {"30"}}, "singbox", {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->Kill());
  EXPECT_EQ((*r)->Wait().Message(), "signal: Killed");
  auto bad = StartWithStderr({"/nonexistent/sing-box", {"run"}}, "singbox", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("/nonexistent/sing-box"), std::string::npos);
}

}  // namespace
}  // namespace qv::tunnel
