// The console's routes without a listener: what needs a session, the cross-site checks on every
// state-changing request, log-in with root's password and the one-time set-up token, the Host
// check against DNS rebinding, the slowdown and lock-out of log-in guessing, the long poll and
// the log lines sent after the page's last, and dialogs that belong to the session that opened
// them.
#include <string>

#include "console/console.h"
#include "platform/tick.h"
#include "platform/ui/ui.h"
#include "server/core/log.h"
#include "console/console_internal.h"
#include "server/spine/mainwnd.h"
#include "server/users/users.h"
#include "tests/console/fixture.h"

namespace {

// Must agree with the address and port that SetUp passes to ConsoleSetOwnAddress, since the Host
// check and the default Origin both depend on it.
const char* const kHost = "127.0.0.1:8250";

// Builds a request by hand and gives it straight to ConsoleRoute, so no socket is involved. The
// defaults describe a same-origin request from this machine without a session, and a test
// overrides just the parts it is about. A delay comes back as a number in the reply for the test
// to compare.
ConsoleReply Call(const char* method, const char* path, const std::string& body = "", const std::string& cookie = "",
                  const std::string& token = "", const std::string& origin = "http://127.0.0.1:8250",
                  const std::string& referer = "", const std::string& host = kHost,
                  const std::string& peer = "127.0.0.1") {
  ConsoleRequest req;
  req.method = method;
  std::string full = path;
  // Splits at the first question mark: "/api/state?wait=1&v=7" gives the path "/api/state" and the
  // query "wait=1&v=7". Without one, substr takes the whole string and the query stays empty.
  size_t q = full.find('?');
  req.path = full.substr(0, q);
  if (q != std::string::npos) req.query = full.substr(q + 1);
  req.body = body;
  req.host = host;
  req.peer = peer;
  req.cookie = cookie;
  req.token = token;
  req.origin = origin;
  req.referer = referer;
  ConsoleReply r;
  ConsoleRoute(req, r);
  return r;
}

// Returns the value of the first Set-Cookie header, or an empty string when there is none, which
// the tests read as "no session given".
std::string CookieOf(const ConsoleReply& r) {
  for (const auto& [name, value] : r.headers) {
    if (name != "Set-Cookie") continue;
    // In "name=abcd; HttpOnly" the equals sign is at 4 and the semicolon at 9, so 9 - 4 - 1 = 4
    // characters are taken.
    size_t eq = value.find('='), semi = value.find(';');
    return value.substr(eq + 1, semi - eq - 1);
  }
  return "";
}

// The name must match exactly, including case, while the part may stand anywhere in the value. The
// search goes on past a header of the right name whose value does not fit, so repeated headers
// work.
bool HasHeader(const ConsoleReply& r, const std::string& name, const std::string& part) {
  for (const auto& [n, v] : r.headers)
    if (n == name && v.find(part) != std::string::npos) return true;
  return false;
}

// Cuts the token out of the JSON text without parsing it: 9 is the length of the searched key with
// its quotes and colon, and 32 the length of a token. The key must be written without spaces, or
// the result is empty.
std::string TokenOf(const ConsoleReply& r) {
  size_t at = r.body.find("\"token\":\"");
  return at == std::string::npos ? "" : r.body.substr(at + 9, 32);
}

class RoutesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // Log-in state is held behind free functions and not in the fixture, so it is reset before
    // each test; failures counted in one test would otherwise lengthen the delays expected in the
    // next.
    AuthReset();
    ConsoleSetOwnAddress("127.0.0.1", 8250);
    // This entry gives root no password. A test that logs in must first set "Secret-1", either
    // with UserSetPassword or through the set-up request.
    WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\n");
    ASSERT_TRUE(MainWindowCreate());
  }
  void TearDown() override {
    // The clock override and the console's own address are process-wide, so both are put back for
    // the tests that follow.
    WallClockClearOverride();
    ConsoleSetOwnAddress("127.0.0.1", 8250);
    ConsoleTest::TearDown();
  }
  // Logs in as root from `peer`: the session cookie and token.
  std::pair<std::string, std::string> LogIn(const std::string& peer = "127.0.0.1") {
    ConsoleReply r = Call("POST", "/api/login", "{\"password\":\"Secret-1\"}", "", "", "http://127.0.0.1:8250", "",
                          kHost, peer);
    // An ASSERT cannot be used here because it returns without a value. A failed log-in is
    // reported, and the caller goes on with whatever cookie and token the reply held.
    EXPECT_EQ(r.status, 200) << r.body;
    return {CookieOf(r), TokenOf(r)};
  }
};

}  // namespace

TEST(ConsoleOrigin, SameOriginTable) {
  struct Case {
    const char* origin;
    const char* referer;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8250", "", true},
      {"http://127.0.0.1:8250", "http://evil.example/", true},  // the Origin decides
      {"http://evil.example", "http://127.0.0.1:8250/", false},
      {"https://127.0.0.1:8250", "", false},
      {"http://127.0.0.1:82501", "", false},
      {"null", "", false},
      {"", "http://127.0.0.1:8250/setup", true},
      {"", "http://127.0.0.1:8250", false},
      {"", "http://127.0.0.1:8250.evil.example/", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConsoleSameOrigin(kHost, c.origin, c.referer), c.ok) << c.origin << " | " << c.referer;
  EXPECT_FALSE(ConsoleSameOrigin("", "http://", ""));
}

TEST_F(RoutesTest, SetupTokenSetsRootsPasswordOnceAndLogsIn) {
  // The set-up address is printed to standard output, so the output is captured to check that it
  // carries the token. The token stands after the '#', a part that browsers do not send to the
  // server.
  testing::internal::CaptureStdout();
  AuthPrepareSetup("127.0.0.1", 8250);
  std::string out = testing::internal::GetCapturedStdout();
  std::string token = AuthSetupToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(out.find("http://127.0.0.1:8250/setup#" + token), std::string::npos);
  // Root has no password yet, so an empty one must not be taken as a match.
  EXPECT_EQ(Call("POST", "/api/login", "{\"password\":\"\"}").status, 403) << "no log-in without a password";

  // The three refused requests come before the good one on purpose: a cross-site request, a wrong
  // token and an unacceptable password must all leave the real token usable. The last gets 400 and
  // not 403, since its token was right.
  EXPECT_EQ(Call("POST", "/api/setup", "{\"token\":\"" + token + "\",\"password\":\"Secret-1\"}", "", "",
                 "http://evil.example").status,
            403)
      << "cross-site";
  EXPECT_EQ(Call("POST", "/api/setup", "{\"token\":\"0123\",\"password\":\"Secret-1\"}").status, 403);
  EXPECT_EQ(Call("POST", "/api/setup", "{\"token\":\"" + token + "\",\"password\":\"ab\"}").status, 400);
  ConsoleReply r = Call("POST", "/api/setup", "{\"token\":\"" + token + "\",\"password\":\"Secret-1\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(HasHeader(r, "Set-Cookie", "HttpOnly"));
  EXPECT_TRUE(HasHeader(r, "Set-Cookie", "SameSite=Strict"));
  // Drops cached user records, so that the check reads what the set-up request stored.
  UserCacheFlush();
  EXPECT_EQ(UserCheckPassword("root", "Secret-1"), USER_PASS_OK);
  EXPECT_EQ(Call("POST", "/api/setup", "{\"token\":\"" + token + "\",\"password\":\"Other-22\"}").status, 403)
      << "the token is used up";
  // The cookie from the set-up reply is already a working session; no separate log-in follows.
  EXPECT_EQ(Call("GET", "/api/state", "", CookieOf(r)).status, 200);
}

// Goes from no session, through a session with faulty requests, to a good request and a log-out. A
// missing session is answered with 401; a wrong password, a foreign origin or a bad token with
// 403.
TEST_F(RoutesTest, RequestsWithoutASessionOrFromAnotherOriginAreRefused) {
  ASSERT_TRUE(UserSetPassword("root", "Secret-1", nullptr, 0));
  UserCacheFlush();
  EXPECT_EQ(Call("GET", "/").status, 200);
  EXPECT_EQ(Call("GET", "/api/state").status, 401);
  // This cookie has the length of a real one, but no log-in issued it, so its form alone must not
  // open a session.
  EXPECT_EQ(Call("GET", "/api/state", "", "feedfacefeedfacefeedfacefeedface").status, 401);
  EXPECT_EQ(Call("GET", "/help/50").status, 401);
  EXPECT_EQ(Call("POST", "/api/event", "{\"t\":\"menu\",\"id\":101}").status, 401);
  EXPECT_EQ(Call("POST", "/api/login", "{\"password\":\"wrong-pw\"}").status, 403);

  ConsoleReply login = Call("POST", "/api/login", "{\"password\":\"Secret-1\"}");
  ASSERT_EQ(login.status, 200);
  std::string cookie = CookieOf(login), token = TokenOf(login);
  ASSERT_EQ(cookie.size(), 32u);
  ASSERT_EQ(token.size(), 32u);
  // The token must differ from the cookie: a browser attaches the cookie by itself, so a token
  // equal to it would prove nothing more.
  EXPECT_NE(cookie, token);

  // Menu command 107 opens dialog 800, System Timings, which makes it a good probe: if one of the
  // refused requests below got through, there would be a top dialog.
  const std::string open = "{\"t\":\"menu\",\"id\":107}";
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, token, "http://evil.example").status, 403);
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, token, "", "").status, 403) << "neither Origin nor Referer";
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, "", "http://127.0.0.1:8250").status, 403) << "no token";
  // Replacing the first character keeps the length at 32, so the refusal has to come from
  // comparing the contents.
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, "x" + token.substr(1)).status, 403);
  EXPECT_EQ(UiTopDialog(), nullptr) << "no refused request reached the model";

  // The same event now passes with an empty Origin and a matching Referer, which shows that the
  // refusals above came from their faulty parts and not from the command.
  ConsoleReply ok = Call("POST", "/api/event", open, cookie, token, "", "http://127.0.0.1:8250/");
  ASSERT_EQ(ok.status, 200);
  ASSERT_NE(UiTopDialog(), nullptr);
  EXPECT_EQ(UiTopDialog()->number, 800);
  EXPECT_NE(ok.body.find("\"caption\":\"System Timings...\""), std::string::npos);

  EXPECT_EQ(Call("GET", "/help/50", "", cookie).status, 200);
  ConsoleReply missing = Call("GET", "/help/4242", "", cookie);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Unable to invoke help topic."), std::string::npos);
  // Here %2f is an encoded slash, so the name would climb two directories if it were decoded and
  // used as a path. It gets the same 404 as an unknown topic.
  EXPECT_EQ(Call("GET", "/help/..%2f..%2findex", "", cookie).status, 404);

  EXPECT_EQ(Call("POST", "/api/logout", "{}", cookie, token).status, 200);
  // The old cookie is sent again: the session must have ended on the server, whatever the browser
  // still holds.
  EXPECT_EQ(Call("GET", "/api/state", "", cookie).status, 401);
}

// Needs no configuration or window, so it runs without the fixture. Names compare without regard
// to case, the port has to be present, and an IPv6 address needs its brackets and a colon before
// the port. A wildcard listener accepts numeric hosts but not names, because DNS rebinding depends
// on a name.
TEST(ConsoleHost, OnlyTheConsolesOwnAddressIsItsHost) {
  struct Case {
    const char* own;
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8250", true},
      {"127.0.0.1", "localhost:8250", true},
      {"127.0.0.1", "LOCALHOST:8250", true},
      {"127.0.0.1", "127.0.0.1:8251", false},
      {"127.0.0.1", "127.0.0.1", false},  // the port is not 80: a browser always sends it
      {"127.0.0.1", "evil.example:8250", false},
      {"127.0.0.1", "127.0.0.1.evil.example:8250", false},
      {"127.0.0.1", "[::1]:8250", false},
      {"127.0.0.1", "", false},
      {"::1", "[::1]:8250", true},
      {"::1", "[::1]", false},
      {"::1", "[::1]x8250", false},
      {"0.0.0.0", "192.0.2.7:8250", true},  // a wildcard listener: any numeric host
      {"0.0.0.0", "rebound.example:8250", false},
  };
  for (const Case& c : cases) {
    // Set anew for each row, as the rows differ in the address the console listens on.
    ConsoleSetOwnAddress(c.own, 8250);
    EXPECT_EQ(ConsoleHostAllowed(c.host), c.ok) << c.own << " | " << c.host;
  }
  // Port 80 is the default for http and browsers leave it out of Host, so here the bare address
  // must be accepted.
  ConsoleSetOwnAddress("127.0.0.1", 80);
  EXPECT_TRUE(ConsoleHostAllowed("127.0.0.1"));
  // There is no fixture to restore the address, so the test does it itself.
  ConsoleSetOwnAddress("127.0.0.1", 8250);
}

TEST_F(RoutesTest, AForeignHostGetsNoSessionEvenWithTheRightPasswordAndOrigin) {
  ASSERT_TRUE(UserSetPassword("root", "Secret-1", nullptr, 0));
  UserCacheFlush();
  // A page of evil.example whose name now resolves to 127.0.0.1: its requests carry its own
  // name as Host and, being same-origin for the browser, a matching Origin.
  const std::string evil = "evil.example:8250";
  // Origin and Host agree with each other, so the same-origin check alone would let this through,
  // and the password is right too. The refusal, 421, has to come from comparing Host with the
  // console's own address.
  ConsoleReply login = Call("POST", "/api/login", "{\"password\":\"Secret-1\"}", "", "", "http://" + evil, "", evil);
  EXPECT_EQ(login.status, 421);
  EXPECT_EQ(CookieOf(login), "") << "no session for a foreign Host";
  // Even the start page, which needs no session, is refused under a foreign Host.
  EXPECT_EQ(Call("GET", "/", "", "", "", "", "", evil).status, 421);

  auto [cookie, token] = LogIn();
  EXPECT_EQ(Call("GET", "/api/state", "", cookie, "", "", "", evil).status, 421) << "a stolen cookie does not help";
  EXPECT_EQ(Call("POST", "/api/event", "{\"t\":\"menu\",\"id\":107}", cookie, token, "http://" + evil, "", evil).status,
            421);
  EXPECT_EQ(UiTopDialog(), nullptr);
  // The same cookie works under localhost, so it was the Host and not the session that failed
  // above.
  EXPECT_EQ(Call("GET", "/api/state", "", cookie, "", "", "", "localhost:8250").status, 200);
}

TEST_F(RoutesTest, FailedLogInsAreLoggedSlowedPerAddressAndLockedOut) {
  ASSERT_TRUE(UserSetPassword("root", "Secret-1", nullptr, 0));
  UserCacheFlush();
  // A fixed clock keeps the whole run of guesses at one moment and lets the test step past the
  // lock-out without waiting.
  WallClockSetOverride(1800000000);
  const std::string guesser = "192.0.2.9";
  uint64_t before = LogViewSerial();
  // The failure that completes the run is itself answered with 429, but still carries its full
  // delay. The delay grows by one step for each failure, so the third one waits 3 *
  // kAuthDelayStepMs.
  for (int n = 1; n <= kAuthLockRun; n++) {
    ConsoleReply r = Call("POST", "/api/login", "{\"password\":\"guess-" + std::to_string(n) + "\"}", "", "",
                          "http://127.0.0.1:8250", "", kHost, guesser);
    EXPECT_EQ(r.status, n < kAuthLockRun ? 403 : 429) << n;
    EXPECT_EQ(r.delayMs, static_cast<uint32_t>(n) * kAuthDelayStepMs) << "the n-th failure waits n seconds";
    EXPECT_EQ(CookieOf(r), "");
  }
  bool logged = false;
  // Looks at every line the log view holds, because a guessed password must not appear in any of
  // them, while one line must name the guesser's address.
  for (int i = 0; i < LogViewCount(); i++) {
    std::string line = LogViewLine(i);
    EXPECT_EQ(line.find("guess-"), std::string::npos) << "the password offered is never logged: " << line;
    if (line.find("log-in failed from 192.0.2.9") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_GT(LogViewSerial(), before);

  // Locked out: even the right password is refused, unchecked and at once.
  ConsoleReply locked = Call("POST", "/api/login", "{\"password\":\"Secret-1\"}", "", "", "http://127.0.0.1:8250", "",
                             kHost, guesser);
  EXPECT_EQ(locked.status, 429);
  // A delay of 0 shows that the lock-out answers without adding to the run: one more counted
  // failure would have brought a longer delay.
  EXPECT_EQ(locked.delayMs, 0u);
  EXPECT_EQ(CookieOf(locked), "");
  EXPECT_NE(locked.body.find("try again in 5 minute"), std::string::npos) << locked.body;
  // Another address is not slowed by the guesser's run.
  ConsoleReply other = Call("POST", "/api/login", "{\"password\":\"wrong\"}", "", "", "http://127.0.0.1:8250", "",
                            kHost, "192.0.2.10");
  EXPECT_EQ(other.delayMs, kAuthDelayStepMs);
  // A right password between two wrong ones starts the count again. Had the run continued, the
  // next failure would wait two steps and not one.
  LogIn("192.0.2.10");
  EXPECT_EQ(Call("POST", "/api/login", "{\"password\":\"wrong\"}", "", "", "http://127.0.0.1:8250", "", kHost,
                 "192.0.2.10").delayMs,
            kAuthDelayStepMs)
      << "a success ends the run";

  // One second past the end of the lock-out the guesser's address can log in again with the right
  // password; LogIn itself checks for status 200.
  WallClockSetOverride(1800000000 + kAuthLockSeconds + 1);
  LogIn(guesser);
}

TEST_F(RoutesTest, TheSetUpAddressStaysOneTimeAndWrongTokensCount) {
  testing::internal::CaptureStdout();
  AuthPrepareSetup("127.0.0.1", 8250);
  // The captured text is dropped, which only keeps the set-up address out of the test's own
  // output; the token is read with AuthSetupToken.
  testing::internal::GetCapturedStdout();
  std::string token = AuthSetupToken();
  ConsoleReply wrong = Call("POST", "/api/setup", "{\"token\":\"00ff\",\"password\":\"Secret-1\"}");
  EXPECT_EQ(wrong.status, 403);
  // A wrong set-up token counts as a failed attempt like a wrong password, so this first one waits
  // one step.
  EXPECT_EQ(wrong.delayMs, kAuthDelayStepMs);
  ASSERT_EQ(Call("POST", "/api/setup", "{\"token\":\"" + token + "\",\"password\":\"Secret-1\"}").status, 200);
  // The second use of the token must fail and also leave the stored password alone, which the
  // check after the flush confirms.
  EXPECT_EQ(Call("POST", "/api/setup", "{\"token\":\"" + token + "\",\"password\":\"Other-22\"}").status, 403);
  UserCacheFlush();
  EXPECT_EQ(UserCheckPassword("root", "Secret-1"), USER_PASS_OK);
}

TEST_F(RoutesTest, StateWaitsForAChangeAndSendsOnlyNewLogLines) {
  ASSERT_TRUE(UserSetPassword("root", "Secret-1", nullptr, 0));
  UserCacheFlush();
  auto [cookie, token] = LogIn();
  LogWrite(LOG_ALWAYS, "first line for the page");
  // Read after the log line is written, so v and l describe a page that already shows it. Taken
  // any earlier, the request below would find something new and not wait.
  std::string v = std::to_string(UiVersion()), l = std::to_string(LogViewSerial());
  // ConsoleRoute does not block: it marks the reply as waiting and names the version and log
  // serial to wait on, here the current ones.
  ConsoleReply idle = Call("GET", ("/api/state?wait=1&v=" + v + "&l=" + l).c_str(), "", cookie);
  EXPECT_TRUE(idle.waitForChange) << "nothing new: the answer waits";
  EXPECT_EQ(idle.waitVersion, UiVersion());
  EXPECT_EQ(idle.waitLogSerial, LogViewSerial());
  EXPECT_NE(idle.body.find("\"log\":[]"), std::string::npos);

  LogWrite(LOG_ALWAYS, "a line that arrived");
  // Repeats the request with the old v and l. The log serial has since moved on, so the answer is
  // due at once and holds just the newer line, with logReset false because the page can append it.
  ConsoleReply moved = Call("GET", ("/api/state?wait=1&v=" + v + "&l=" + l).c_str(), "", cookie);
  EXPECT_FALSE(moved.waitForChange);
  EXPECT_NE(moved.body.find("a line that arrived"), std::string::npos);
  EXPECT_EQ(moved.body.find("first line for the page"), std::string::npos) << "only the lines after the page's last";
  EXPECT_NE(moved.body.find("\"logReset\":false"), std::string::npos);

  // Without l the page has no last line to continue from, so the earlier line is sent as well.
  ConsoleReply all = Call("GET", "/api/state", "", cookie);
  EXPECT_FALSE(all.waitForChange) << "no wait without wait=1";
  EXPECT_NE(all.body.find("first line for the page"), std::string::npos);
}

TEST_F(RoutesTest, DialogsBelongToTheSessionThatOpenedThem) {
  ASSERT_TRUE(UserSetPassword("root", "Secret-1", nullptr, 0));
  UserCacheFlush();
  auto [a, aToken] = LogIn();
  // Both sessions have to exist before the dialog is opened, because a log-in closes the dialogs
  // that are open, as the later part of this test shows. The second log-in leaves the first
  // session valid.
  auto [b, bToken] = LogIn();
  ASSERT_EQ(Call("POST", "/api/event", "{\"t\":\"menu\",\"id\":107}", a, aToken).status, 200);
  UiDialog* d = UiTopDialog();
  ASSERT_NE(d, nullptr);
  std::string handle = std::to_string(d->handle);

  // Session b learns that the console is busy elsewhere, but gets no content of the dialog.
  ConsoleReply seen = Call("GET", "/api/state", "", b);
  EXPECT_NE(seen.body.find("\"dialogs\":[]"), std::string::npos) << "another session does not see it";
  EXPECT_NE(seen.body.find("\"busy\":true"), std::string::npos) << "its menu looks disabled";
  EXPECT_NE(seen.body.find("\"elsewhere\":true"), std::string::npos);
  // Session b sends its own valid token and the right handle, so nothing but the ownership of the
  // dialog can stop the click.
  ConsoleReply click = Call("POST", "/api/event", "{\"t\":\"click\",\"dlg\":" + handle + ",\"id\":2}", b, bToken);
  EXPECT_EQ(UiTopDialog(), d) << "nor can it act on it";
  EXPECT_NE(Call("GET", "/api/state", "", a).body.find("\"caption\":\"System Timings...\""), std::string::npos);

  // A new log-in starts with none open.
  LogIn();
  EXPECT_EQ(UiTopDialog(), nullptr);
  // Session a itself outlived the new log-in; it lost only its dialog, and its menu is free again.
  EXPECT_NE(Call("GET", "/api/state", "", a).body.find("\"busy\":false"), std::string::npos);
  // A log-out takes the session's dialogs with it.
  ASSERT_EQ(Call("POST", "/api/event", "{\"t\":\"menu\",\"id\":107}", b, bToken).status, 200);
  ASSERT_NE(UiTopDialog(), nullptr);
  // Before this, b had to open a dialog of its own, which was possible because the previous one
  // was gone.
  EXPECT_EQ(Call("POST", "/api/logout", "{}", b, bToken).status, 200);
  EXPECT_EQ(UiTopDialog(), nullptr);
}

TEST_F(RoutesTest, DownloadsNeedASessionAndUploadFieldsShowOnlyTheirName) {
  ASSERT_TRUE(UserSetPassword("root", "Secret-1", nullptr, 0));
  UserCacheFlush();
  // The name holds a space, a slash and a quote, which all become underscores in the header below,
  // while the dots stay. A raw quote would end the filename parameter early, and a slash would
  // read as a path.
  uint64_t n = UiOfferDownload("a report/..\".txt", "1,x\r\n");
  std::string path = "/download/" + std::to_string(n);
  EXPECT_EQ(Call("GET", path.c_str()).status, 401);
  auto [cookie, token] = LogIn();
  ConsoleReply r = Call("GET", path.c_str(), "", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1,x\r\n");
  EXPECT_TRUE(HasHeader(r, "Content-Disposition", "attachment; filename=\"a_report_.._.txt\""));
  // Number n + 1 has not been offered yet, so a valid session alone does not make it exist.
  EXPECT_EQ(Call("GET", ("/download/" + std::to_string(n + 1)).c_str(), "", cookie).status, 404);
  // The oldest downloads make room for new ones.
  for (size_t i = 0; i < UI_DOWNLOADS_KEPT; i++) UiOfferDownload("r.txt", "x");
  // After UI_DOWNLOADS_KEPT further offers the first one has been pushed out, so a link that
  // worked before now gives 404.
  EXPECT_EQ(Call("GET", path.c_str(), "", cookie).status, 404);

  // An upload field's bytes stay on the server side of the state.
  static const UiDialogDef def = {9990, "Upload", {{9991, UiKind::Edit, "File:", 0, UI_UPLOAD}}};
  // Opened directly in the model and not by a request, so the event below is the first that the
  // session has to do with it.
  uint32_t h = UiOpenDialog(def, std::make_unique<UiDialogProc>());
  ConsoleReply event = Call("POST", "/api/event",
                            "{\"t\":\"text\",\"dlg\":" + std::to_string(h) + ",\"id\":9991,\"text\":\"f.txt\\nc2VjcmV0LWJ5dGVz\"}",
                            cookie, token);
  // An upload arrives as the file name, a line end and the contents in base64. The reply may
  // repeat the name but not the contents, while the control keeps both for UiUploadedFile to take
  // apart.
  EXPECT_EQ(event.status, 200);
  EXPECT_NE(event.body.find("\"text\":\"f.txt\""), std::string::npos);
  EXPECT_EQ(event.body.find("c2VjcmV0LWJ5dGVz"), std::string::npos);
  std::string name, bytes;
  ASSERT_TRUE(UiUploadedFile(UiFindDialog(h)->Text(9991), &name, &bytes));
  EXPECT_EQ(name + "|" + bytes, "f.txt|secret-bytes");
  // Both forms are refused: contents that are not base64, and text without the line end that
  // separates name from contents.
  EXPECT_FALSE(UiUploadedFile("f.txt\nnot base64!", nullptr, nullptr));
  EXPECT_FALSE(UiUploadedFile("no line end", nullptr, nullptr));
}
