// The resolver against a real authoritative name server (nsd from Debian) on a loopback port:
// exchanger levels and preference order, address-only domains, aliases, missing and present
// glue, null MX, alias loops, NXDOMAIN and NODATA with the walk to the parent domain, the
// cache with its time-to-live floor under a pinned clock, and the server list with a server
// that never answers and one that answers SERVFAIL.
#include "tests/mx/mx_fixture.h"

#include "platform/tick.h"
#include "server/mx/mx.h"
#include "tests/common/skip.h"

namespace mxtest {
namespace {

class MxNsd : public MxTest {
 protected:
  void SetUp() override {
    MxTest::SetUp();
    TV_NEED(TheServers().nsdUp, TheServers().why);
    Init(Loop4(TheServers().nsdPort));
  }
};

struct Case {
  const char* name;
  int level;
  int code;
  const char* host;
  const char* address;
  uint32_t queries;  // on an empty cache
};

TEST_F(MxNsd, ResolvesEachLevelOnAnEmptyCache) {
  const Case cases[] = {
      // MX 10 mxa, MX 5 mxb, MX 10 mxc, addresses in the additional section: one query.
      {"multi.mx.test", 0, MX_OK, "mxb.multi.mx.test", "192.0.2.2", 1},
      {"multi.mx.test", 1, MX_OK, "mxa.multi.mx.test", "192.0.2.1", 1},
      {"multi.mx.test", 2, MX_OK, "mxc.multi.mx.test", "192.0.2.3", 1},
      // The server's compression reuses the question's spelling of the name.
      {"MULTI.mx.test.", 0, MX_OK, "mxb.MULTI.mx.test", "192.0.2.2", 1},
      {"multi.mx.test", 3, MX_E_BOUNDS, "", "", 1},
      {"single.mx.test", 1, MX_E_BOUNDS, "", "", 1},
      // No MX: the MX query finds nothing, the address query gives the domain's address.
      {"aonly.mx.test", 0, MX_OK, "aonly.mx.test", "192.0.2.10", 2},
      {"aonly.mx.test", 1, MX_E_BOUNDS, "", "", 2},
      // An alias in the zone: the server follows it and sends the MX set with its addresses.
      {"alias.mx.test", 0, MX_OK, "mxb.multi.mx.test", "192.0.2.2", 1},
      {"alias.mx.test", 1, MX_OK, "mxa.multi.mx.test", "192.0.2.1", 1},
      // An alias into the server's other zone: it follows the alias there as well.
      {"cnamemx.mx.test", 0, MX_OK, "mail.other.test", "192.0.2.50", 1},
      // No glue: the exchanger's address is asked for.
      {"noglue.mx.test", 0, MX_OK, "mail.other.test", "192.0.2.50", 2},
      {"nullmx.mx.test", 0, MX_E_NOT_FOUND, "", "", 1},
      {"loop1.mx.test", 0, MX_E_CYCLE, "", "", 1},
      // NXDOMAIN: no address query; the walk asks for mx.test (NODATA) and stops before "test".
      {"nosuch.mx.test", 0, MX_E_NOT_FOUND, "", "", 2},
      // NXDOMAIN below a name with an address: the walk finds the parent's address.
      {"pc.sub.mx.test", 0, MX_OK, "sub.mx.test", "192.0.2.30", 2},
      // NODATA for MX and for A (a TXT record only): answered at once, then the parent.
      {"txt.sub.mx.test", 0, MX_OK, "sub.mx.test", "192.0.2.30", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(c.level));
    Init(Loop4(TheServers().nsdPort));  // an empty cache
    Result r = Resolve(c.name, c.level);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.queries, c.queries);
    EXPECT_FALSE(r.finishedAtStart);
    if (c.code == MX_OK) {
      EXPECT_EQ(r.level, c.level);
    }
  }
}

TEST_F(MxNsd, SecondResolutionComesFromTheCacheInsideStart) {
  for (const char* name : {"multi.mx.test", "noglue.mx.test", "aonly.mx.test", "alias.mx.test"}) {
    SCOPED_TRACE(name);
    Result first = Resolve(name, 0);
    ASSERT_EQ(first.code, MX_OK);
    Result again = Resolve(name, 0);
    EXPECT_TRUE(again.finishedAtStart);
    EXPECT_EQ(again.queries, 0u);
    EXPECT_EQ(again.address, first.address);
  }
  // Every level of a cached MX set and the bound past it need no query either.
  Result l2 = Resolve("multi.mx.test", 2);
  EXPECT_TRUE(l2.finishedAtStart);
  EXPECT_EQ(l2.address, "192.0.2.3");
  EXPECT_EQ(Resolve("multi.mx.test", 3).code, MX_E_BOUNDS);
}

TEST_F(MxNsd, OnlyExchangersOfTheAnswerAreTakenFromTheAdditionalSection) {
  // nsd adds the address of its own name server (ns.mx.test) to every reply.
  ASSERT_EQ(Resolve("multi.mx.test").code, MX_OK);
  EXPECT_TRUE(Logged("Ignoring address of ns.mx.test"));
  Result ns = Resolve("ns.mx.test");
  EXPECT_GT(ns.queries, 0u);
  EXPECT_EQ(ns.address, "127.0.0.1");
}

TEST_F(MxNsd, TimeToLiveIsRaisedTo300SecondsAndAgesWithTheClock) {
  ASSERT_EQ(Resolve("short.mx.test").address, "192.0.2.20");
  int cached = MxCacheCount();
  // Published with 60 seconds, kept for 300.
  WallClockSetOverride(clock + 299);
  MxSweep();
  EXPECT_EQ(MxCacheCount(), cached);
  Result kept = Resolve("short.mx.test");
  EXPECT_EQ(kept.queries, 0u);
  WallClockSetOverride(clock + 301);
  MxSweep();
  EXPECT_LT(MxCacheCount(), cached);
  EXPECT_TRUE(Logged("MX->Old record: short.mx.test"));
  Result asked = Resolve("short.mx.test");
  EXPECT_EQ(asked.queries, 1u);
  EXPECT_EQ(asked.address, "192.0.2.20");
}

TEST_F(MxNsd, ListGivesEveryExchangerInPreferenceOrder) {
  MxAnswer a = ResolveList("multi.mx.test");
  ASSERT_EQ(a.code, MX_OK);
  ASSERT_EQ(a.count, 3);
  EXPECT_STREQ(a.list[0].host, "mxb.multi.mx.test");
  EXPECT_STREQ(a.list[1].host, "mxa.multi.mx.test");  // equal preferences keep the answer's order
  EXPECT_STREQ(a.list[2].host, "mxc.multi.mx.test");
  EXPECT_EQ(a.list[0].preference, 5);
  EXPECT_EQ(a.list[1].preference, 10);
  EXPECT_STREQ(a.list[2].address, "192.0.2.3");
  EXPECT_EQ(a.failure, MX_FAIL_NONE);

  struct ListCase {
    const char* name;
    int code;
    int count;
    int failure;
    bool nullMx;
    const char* first;
  };
  const ListCase cases[] = {
      {"aonly.mx.test", MX_OK, 1, MX_FAIL_NONE, false, "192.0.2.10"},
      {"noglue.mx.test", MX_OK, 1, MX_FAIL_NONE, false, "192.0.2.50"},
      {"alias.mx.test", MX_OK, 3, MX_FAIL_NONE, false, "192.0.2.2"},
      {"nullmx.mx.test", MX_E_NOT_FOUND, 0, MX_FAIL_PERMANENT, true, ""},
      {"nosuch.mx.test", MX_E_NOT_FOUND, 0, MX_FAIL_PERMANENT, false, ""},
      {"loop1.mx.test", MX_E_CYCLE, 0, MX_FAIL_PERMANENT, false, ""},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    MxAnswer r = ResolveList(c.name);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.nullMx, c.nullMx);
    EXPECT_STREQ(r.count > 0 ? r.list[0].address : "", c.first);
  }
}

TEST_F(MxNsd, EvaluateSubnetsOffEndsWithNotFound) {
  Init(Loop4(TheServers().nsdPort), "EvaluateSubnets=False\r\n");
  Result r = Resolve("pc.sub.mx.test");
  EXPECT_EQ(r.code, MX_E_NOT_FOUND);
  EXPECT_EQ(r.queries, 1u);
  EXPECT_EQ(Resolve("txt.sub.mx.test").code, MX_E_NOT_FOUND);
}

TEST_F(MxNsd, ServerEntriesWithPortsAndTheIpv6Loopback) {
  const Servers& s = TheServers();
  std::string list = "127.0.0.1:" + std::to_string(s.silentPort) + "; " + Loop4(s.nsdPort);
  if (s.nsd6) list += ";[::1]:" + std::to_string(s.nsdPort);
  Init(list);
  EXPECT_EQ(MxServerCount(), s.nsd6 ? 3 : 2);
  EXPECT_EQ(Resolve("multi.mx.test", 0, 2).address, "192.0.2.2");
  if (s.nsd6) {
    Init(list);
    EXPECT_EQ(Resolve("multi.mx.test", 0, 3).address, "192.0.2.2");
    Init(list);
    EXPECT_EQ(Resolve("multi.mx.test", 0, 9).address, "192.0.2.2");  // beyond the end: the last
    // A name is looked up with the platform's host look-up (localhost is 127.0.0.1 or ::1).
    Init("localhost:" + std::to_string(s.nsdPort));
    EXPECT_EQ(Resolve("multi.mx.test").address, "192.0.2.2");
  }
  // An entry that cannot be read: the query is not sent, a system error at once.
  for (const char* bad : {"127.0.0.1:dns", "127.0.0.1:0", "127.0.0.1:70000", "[::1", "[::1]x", ""}) {
    SCOPED_TRACE(bad);
    Init(bad);
    Result r = Resolve("multi.mx.test");
    EXPECT_EQ(r.code, MX_E_SYSTEM);
    EXPECT_TRUE(r.finishedAtStart);
    EXPECT_EQ(MxFailureKind(r.code), MX_FAIL_TEMPORARY);
  }
}

TEST_F(MxNsd, FirstServerSilentThenSecondAnswers) {
  const Servers& s = TheServers();
  Init(Loop4(s.silentPort) + ";" + Loop4(s.servfailPort) + ";" + Loop4(s.nsdPort));
  ASSERT_EQ(MxServerCount(), 3);

  // Server 1 never answers: the request stays unfinished until it expires.
  int id = MxStartRequest("multi.mx.test", 0, 1);
  EXPECT_FALSE(WaitFinished(id, 300));
  char host[256], address[32];
  int level = 0;
  EXPECT_EQ(MxFetchResult(id, &level, host, sizeof host, address, sizeof address), MX_E_NOT_FINISHED);
  WallClockSetOverride(clock + 60);
  MxSweep();
  EXPECT_FALSE(MxIsFinished(id));
  WallClockSetOverride(clock + 61);
  MxSweep();
  EXPECT_TRUE(MxIsFinished(id));
  EXPECT_EQ(MxFetchResult(id, &level, host, sizeof host, address, sizeof address), MX_E_EXPIRED);
  EXPECT_EQ(MxFailureKind(MX_E_EXPIRED), MX_FAIL_TEMPORARY);

  // Server 2 answers SERVFAIL to everything: a temporary failure, at once.
  Result r2 = Resolve("multi.mx.test", 0, 2);
  EXPECT_EQ(r2.code, MX_E_SERVER);
  EXPECT_EQ(MxFailureKind(r2.code), MX_FAIL_TEMPORARY);
  MxAnswer l2 = ResolveList("multi.mx.test", 2);
  EXPECT_EQ(l2.code, MX_E_SERVER);
  EXPECT_EQ(l2.failure, MX_FAIL_TEMPORARY);

  // Server 3 answers.
  Result r3 = Resolve("multi.mx.test", 0, 3);
  EXPECT_EQ(r3.code, MX_OK);
  EXPECT_EQ(r3.address, "192.0.2.2");
}

TEST_F(MxNsd, ListRequestExpiresOnASilentServerAndCallsBack) {
  const Servers& s = TheServers();
  Init(Loop4(s.silentPort) + ";" + Loop4(s.nsdPort));
  struct Calls {
    int count = 0;
    int id = 0;
    MxAnswer answer{};
  } calls;
  auto done = [](int id, void* ctx) {
    Calls* c = static_cast<Calls*>(ctx);
    c->count++;
    c->id = id;
    MxFetchList(id, &c->answer);  // fetching from inside the procedure frees the request
  };
  int id = MxStartListRequest("noglue.mx.test", 1, done, &calls);
  EXPECT_FALSE(WaitFinished(id, 200));
  WallClockSetOverride(clock + 61);
  MxSweep();
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.answer.code, MX_E_EXPIRED);
  EXPECT_EQ(calls.answer.failure, MX_FAIL_TEMPORARY);
  EXPECT_EQ(MxRequestCount(), 0);

  calls = Calls{};
  clock += 61;
  int id2 = MxStartListRequest("noglue.mx.test", 2, done, &calls);
  struct W {
    Calls* c;
  } w{&calls};
  EXPECT_TRUE(Pump([](void* p) { return static_cast<W*>(p)->c->count > 0; }, &w));
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.id, id2);
  EXPECT_EQ(calls.answer.code, MX_OK);
  ASSERT_EQ(calls.answer.count, 1);
  EXPECT_STREQ(calls.answer.list[0].address, "192.0.2.50");
  EXPECT_EQ(MxRequestCount(), 0);
}

TEST_F(MxNsd, TheSpecifiedReplyWaitStillResolves) {
  MxSetReplyWait(1500);
  Result r = Resolve("multi.mx.test");
  EXPECT_EQ(r.code, MX_OK);
  EXPECT_TRUE(Logged("MX->Have data:"));
  EXPECT_TRUE(Logged("MX->Parsing response..."));
}

}  // namespace
}  // namespace mxtest
