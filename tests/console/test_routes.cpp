// The console's routes without a listener: what needs a session, the cross-site checks on every
// state-changing request, log-in with root's password and the one-time set-up token.
#include <string>

#include "console/console.h"
#include "console/console_internal.h"
#include "server/spine/mainwnd.h"
#include "server/users/users.h"
#include "tests/console/fixture.h"

namespace {

const char* const kHost = "127.0.0.1:8250";

ConsoleReply Call(const char* method, const char* path, const std::string& body = "", const std::string& cookie = "",
                  const std::string& token = "", const std::string& origin = "http://127.0.0.1:8250",
                  const std::string& referer = "") {
  ConsoleRequest req;
  req.method = method;
  req.path = path;
  req.body = body;
  req.host = kHost;
  req.cookie = cookie;
  req.token = token;
  req.origin = origin;
  req.referer = referer;
  ConsoleReply r;
  ConsoleRoute(req, r);
  return r;
}

std::string CookieOf(const ConsoleReply& r) {
  for (const auto& [name, value] : r.headers) {
    if (name != "Set-Cookie") continue;
    size_t eq = value.find('='), semi = value.find(';');
    return value.substr(eq + 1, semi - eq - 1);
  }
  return "";
}

bool HasHeader(const ConsoleReply& r, const std::string& name, const std::string& part) {
  for (const auto& [n, v] : r.headers)
    if (n == name && v.find(part) != std::string::npos) return true;
  return false;
}

std::string TokenOf(const ConsoleReply& r) {
  size_t at = r.body.find("\"token\":\"");
  return at == std::string::npos ? "" : r.body.substr(at + 9, 32);
}

class RoutesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    AuthReset();
    WriteConfig("", "[Users]\r\nroot=u;root user;" + dir + "users/root.mbx;;\r\n");
    ASSERT_TRUE(MainWindowCreate());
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
  testing::internal::CaptureStdout();
  AuthPrepareSetup("127.0.0.1", 8250);
  std::string out = testing::internal::GetCapturedStdout();
  std::string token = AuthSetupToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(out.find("http://127.0.0.1:8250/setup#" + token), std::string::npos);
  EXPECT_EQ(Call("POST", "/api/login", "{\"password\":\"\"}").status, 403) << "no log-in without a password";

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
  UserCacheFlush();
  EXPECT_EQ(UserCheckPassword("root", "Secret-1"), USER_PASS_OK);
  EXPECT_EQ(Call("POST", "/api/setup", "{\"token\":\"" + token + "\",\"password\":\"Other-22\"}").status, 403)
      << "the token is used up";
  EXPECT_EQ(Call("GET", "/api/state", "", CookieOf(r)).status, 200);
}

TEST_F(RoutesTest, RequestsWithoutASessionOrFromAnotherOriginAreRefused) {
  ASSERT_TRUE(UserSetPassword("root", "Secret-1", nullptr, 0));
  UserCacheFlush();
  EXPECT_EQ(Call("GET", "/").status, 200);
  EXPECT_EQ(Call("GET", "/api/state").status, 401);
  EXPECT_EQ(Call("GET", "/api/state", "", "feedfacefeedfacefeedfacefeedface").status, 401);
  EXPECT_EQ(Call("GET", "/help/50").status, 401);
  EXPECT_EQ(Call("POST", "/api/event", "{\"t\":\"menu\",\"id\":101}").status, 401);
  EXPECT_EQ(Call("POST", "/api/login", "{\"password\":\"wrong-pw\"}").status, 403);

  ConsoleReply login = Call("POST", "/api/login", "{\"password\":\"Secret-1\"}");
  ASSERT_EQ(login.status, 200);
  std::string cookie = CookieOf(login), token = TokenOf(login);
  ASSERT_EQ(cookie.size(), 32u);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(cookie, token);

  const std::string open = "{\"t\":\"menu\",\"id\":107}";
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, token, "http://evil.example").status, 403);
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, token, "", "").status, 403) << "neither Origin nor Referer";
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, "", "http://127.0.0.1:8250").status, 403) << "no token";
  EXPECT_EQ(Call("POST", "/api/event", open, cookie, "x" + token.substr(1)).status, 403);
  EXPECT_EQ(UiTopDialog(), nullptr) << "no refused request reached the model";

  ConsoleReply ok = Call("POST", "/api/event", open, cookie, token, "", "http://127.0.0.1:8250/");
  ASSERT_EQ(ok.status, 200);
  ASSERT_NE(UiTopDialog(), nullptr);
  EXPECT_EQ(UiTopDialog()->number, 800);
  EXPECT_NE(ok.body.find("\"caption\":\"System Timings...\""), std::string::npos);

  EXPECT_EQ(Call("GET", "/help/50", "", cookie).status, 200);
  ConsoleReply missing = Call("GET", "/help/4242", "", cookie);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Unable to invoke help topic."), std::string::npos);
  EXPECT_EQ(Call("GET", "/help/..%2f..%2findex", "", cookie).status, 404);

  EXPECT_EQ(Call("POST", "/api/logout", "{}", cookie, token).status, 200);
  EXPECT_EQ(Call("GET", "/api/state", "", cookie).status, 401);
}
