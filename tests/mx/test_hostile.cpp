// The resolver against replies that no well-behaved server gives, from the test responder:
// server failures, truncation, referrals, forward compression pointers, forged replies and
// broken datagrams before the real one, addresses nobody asked for, the address 0.0.0.0 and an alias to itself. Also the
// request calls on their own: unknown ids, unfinished fetches, names that cannot be asked for,
// the result texts and the cache limit.
#include <cstring>

#include "tests/mx/mx_fixture.h"
#include "tests/common/skip.h"

namespace mxtest {
namespace {

class MxResponder : public MxTest {
 protected:
  void SetUp() override {
    MxTest::SetUp();
    TV_NEED(TheServers().namesPort != 0, "the responder did not start");
    Init(Loop4(TheServers().namesPort));
  }
};

TEST_F(MxResponder, FailuresOfTheServerAreTemporaryAndHostileRepliesHarmless) {
  struct Case {
    const char* name;
    int code;
    const char* address;
  };
  const Case cases[] = {
      {"plain.r.test", MX_OK, "192.0.2.99"},
      {"servfail.r.test", MX_E_SERVER, ""},
      {"refused.r.test", MX_E_SERVER, ""},
      {"tc.r.test", MX_E_SERVER, ""},
      {"referral.r.test", MX_E_SERVER, ""},
      {"fwd.r.test", MX_E_SERVER, ""},
      {"cnameloop.r.test", MX_E_CYCLE, ""},
      // Only the alias comes back: the canonical name's MX records are asked for next.
      {"cnameonly.r.test", MX_OK, "192.0.2.99"},
      // Forged replies (wrong id, QR clear, another question) come first and are dropped.
      {"spoof.r.test", MX_OK, "192.0.2.99"},
      // The exchanger's only address is 0.0.0.0, in the additional section and in its own reply.
      {"zero.r.test", MX_E_SERVER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init(Loop4(TheServers().namesPort));
    Result r = Resolve(c.name);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(MxFailureKind(r.code), c.code == MX_OK ? MX_FAIL_NONE
                                      : c.code == MX_E_CYCLE ? MX_FAIL_PERMANENT
                                                             : MX_FAIL_TEMPORARY);
  }
  EXPECT_TRUE(Logged("MX->Reply does not answer the query, dropped."));
  Init(Loop4(TheServers().namesPort));
  Result alias = Resolve("cnameonly.r.test");
  EXPECT_EQ(alias.host, "mx.target.cnameonly.r.test");
  EXPECT_EQ(alias.queries, 2u);
}

TEST_F(MxResponder, ForgedRepliesDoNotReachTheCache) {
  Result r = Resolve("spoof.r.test");
  ASSERT_EQ(r.code, MX_OK);
  EXPECT_EQ(r.host, "mx.spoof.r.test");
  // evil.test was offered only by the forged replies.
  Result other = Resolve("other.spoof.r.test");
  EXPECT_GT(other.queries, 0u);
  EXPECT_EQ(other.host, "mx.other.spoof.r.test");
}

TEST_F(MxResponder, ABrokenDatagramJustBeforeTheReplyDoesNotHideIt) {
  // The responder sends the broken datagram and the reply back to back; the longer wait makes
  // sure both are buffered before the first is read.
  for (const char* name : {"junkshort.r.test", "junkbody.r.test", "junktail.r.test"}) {
    SCOPED_TRACE(name);
    Init(Loop4(TheServers().namesPort));
    MxSetReplyWait(300);
    Result r = Resolve(name);
    EXPECT_EQ(r.code, MX_OK);
    EXPECT_EQ(r.host, std::string("mx.") + name);
    EXPECT_EQ(r.address, "192.0.2.99");
    EXPECT_EQ(r.queries, 1u);
  }
}

TEST_F(MxResponder, AddressesOfNamesNobodyAskedForAreNotCached) {
  Result r = Resolve("poison.r.test");
  ASSERT_EQ(r.code, MX_OK);
  EXPECT_EQ(r.address, "192.0.2.98");  // the exchanger's address from the additional section
  EXPECT_EQ(r.queries, 1u);
  // The reply also carried victim1.test (answer section) and victim2.test (additional section).
  for (const char* victim : {"victim1.test", "victim2.test"}) {
    SCOPED_TRACE(victim);
    Result v = Resolve(victim);
    EXPECT_GT(v.queries, 0u);
    EXPECT_EQ(v.address, "192.0.2.99");
  }
}

TEST_F(MxResponder, RequestCallsOnTheirOwn) {
  char host[256] = "x", address[32] = "x";
  int level = 7;
  EXPECT_EQ(MxFetchResult(4242, &level, host, sizeof host, address, sizeof address), MX_E_NO_REQUEST);
  EXPECT_TRUE(MxIsFinished(4242));
  EXPECT_EQ(MxFetchList(4242, nullptr), MX_E_NO_REQUEST);
  EXPECT_FALSE(MxSetDoneProc(4242, nullptr, nullptr));

  int id = MxStartRequest("plain.r.test", 0, 1);
  EXPECT_FALSE(MxIsFinished(id));
  EXPECT_EQ(MxFetchResult(id, &level, host, sizeof host, address, sizeof address), MX_E_NOT_FINISHED);
  EXPECT_EQ(MxRequestCount(), 1);  // the request stays
  ASSERT_TRUE(WaitFinished(id));
  EXPECT_EQ(MxFetchResult(id, &level, host, sizeof host, address, sizeof address), MX_OK);
  EXPECT_STREQ(address, "192.0.2.99");
  EXPECT_EQ(MxRequestCount(), 0);

  // Names that cannot be asked for end at once, without a query.
  for (const char* bad : {"", ".", "a..b", "with space.test", "tab\t.test",
                          "x123456789012345678901234567890123456789012345678901234567890123.test"}) {
    SCOPED_TRACE(bad);
    Result r = Resolve(bad);
    EXPECT_EQ(r.code, MX_E_NOT_FOUND);
    EXPECT_TRUE(r.finishedAtStart);
    EXPECT_EQ(r.queries, 0u);
  }
  std::string longName;
  while (longName.size() < 260) longName += "abcdefghi.";
  longName += "test";
  EXPECT_EQ(Resolve(longName).code, MX_E_NOT_FOUND);
}

TEST_F(MxResponder, ResultTexts) {
  struct Case {
    int code;
    const char* text;
    bool permanent;
  };
  const Case cases[] = {
      {0, "No error", false},
      {-1, "System error", false},
      {-2, "Not found", false},
      {-3, "Server error", false},
      {-4, "Not finished with request", false},
      {-5, "Request expired", false},
      {-6, "Request not found", false},
      {-7, "Out of bounds for MX record", true},
      {-8, "Cyclic resolution detected", true},
  };
  for (const Case& c : cases) {
    char text[64] = "";
    bool permanent = !c.permanent;
    EXPECT_TRUE(MxErrorText(c.code, text, sizeof text, &permanent));
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(permanent, c.permanent);
  }
  char text[64] = "unchanged";
  bool permanent = false;
  EXPECT_FALSE(MxErrorText(1, text, sizeof text, &permanent));
  EXPECT_FALSE(MxErrorText(-9, text, sizeof text, &permanent));
}

TEST_F(MxResponder, LimitMxRecordsIsClampedAndTrimsAfterEachFetch) {
  struct Case {
    const char* setting;
    int limit;
  };
  const Case cases[] = {{"", 0}, {"LimitMxRecords=10\r\n", 50}, {"LimitMxRecords=1000\r\n", 400},
                        {"LimitMxRecords=200\r\n", 200}, {"LimitMxRecords=-1\r\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Init(Loop4(TheServers().namesPort), c.setting);
    EXPECT_EQ(MxCacheLimit(), c.limit);
  }
  Init(Loop4(TheServers().namesPort), "LimitMxRecords=50\r\n");
  // Each domain leaves two records (its MX set and its exchanger's address).
  for (int i = 0; i < 30; i++) {
    std::string name = "d" + std::to_string(i) + ".r.test";
    ASSERT_EQ(Resolve(name).code, MX_OK) << name;
    EXPECT_LE(MxCacheCount(), 50);
  }
  // The oldest went first: the newest domain is still cached, the first is asked for again.
  EXPECT_EQ(Resolve("d29.r.test").queries, 0u);
  EXPECT_EQ(Resolve("d0.r.test").queries, 1u);
}

}  // namespace
}  // namespace mxtest
