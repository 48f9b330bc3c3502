// NormaliseAddress and IsLocalHost over a table: the documented examples and edge cases, the
// source routes of RFC 5321 Appendix C and the addresses of RFC 5322 Appendix A.1 (and A.5),
// whose expected address part was taken from Python's email.utils.parseaddr and is re-checked
// against it when /usr/bin/python3 is there. Also the bounds: no overrun of a small destination,
// and a source route longer than the step bound fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "server/msgfiles/address.h"
#include "tests/common/skip.h"

namespace {

// Identity A: the usual one. Identity B: no outgoing alias.
struct Ident {
  const char* node;
  const char* ip;
  const char* alias;
  const char* aliases;
};
const Ident kA = {"mail.tv.test", "192.0.2.25", "tv.test", "tv.test;mx.tv.test;old.example.org"};
const Ident kB = {"mail.tv.test", "192.0.2.25", "", "old.example.org"};

enum Flags : unsigned { Q = 1, N = 2, OL = 4, MA = 8 };

struct Case {
  const char* source;
  unsigned flags;
  const Ident* ident;
  const char* gateway;
  bool ok;
  const char* expect;  // when ok
  bool local;
  const char* python;  // email.utils.parseaddr(source)[1], where that is the same question
};

const Case kCases[] = {
    // The documented examples (L local, R and D remote).
    {"Joe Bloggs <joe@mail.tv.test>", Q | N, &kA, nullptr, true, "joe@tv.test", true, nullptr},
    {"Joe Bloggs <joe@mail.tv.test>", Q | N, &kB, nullptr, true, "joe@mail.tv.test", true, nullptr},
    {"joe%dest.example.org@mail.tv.test", Q | N, &kA, nullptr, true, "joe@dest.example.org", false, nullptr},
    {"@mail.tv.test,@relay.example.net:joe@dest.example.org", Q | N, &kA, nullptr, true, "joe@dest.example.org", false, nullptr},
    {"@hop,@relay.example.net:joe@dest.example.org", Q | N, &kA, nullptr, true, "@hop.tv.test,@relay.example.net:joe@dest.example.org", false, nullptr},
    {"mail!uupeer!joe", Q | N, &kA, nullptr, true, "uupeer!joe", false, nullptr},
    {"mail!uupeer!joe", Q | N, &kA, "gw.example.net", true, "@gw.example.net:uupeer!joe", false, nullptr},
    {"mail!uu.example.net!joe", Q | N, &kA, "gw.example.net", true, "uu.example.net!joe", false, nullptr},
    {"joe", Q | N, &kA, nullptr, true, "joe@tv.test", true, nullptr},
    {"joe", Q | N, &kB, nullptr, true, "joe@mail.tv.test", true, nullptr},
    // Qualify and map-aliases.
    {"joe@mail.tv.test", N | MA, &kA, nullptr, true, "joe", true, nullptr},
    {"joe@mail.tv.test", Q | N, &kA, nullptr, true, "joe@tv.test", true, nullptr},
    {"joe@mail.tv.test", Q | N | MA, &kA, nullptr, true, "joe@mail.tv.test", true, nullptr},
    {"joe@old.example.org", N | MA, &kA, nullptr, true, "joe@mail.tv.test", true, nullptr},
    {"joe@old.example.org", N, &kA, nullptr, true, "joe@old.example.org", false, nullptr},
    {"joe@mx.tv.test", N | MA, &kA, nullptr, true, "joe@mail.tv.test", true, nullptr},
    // Normalise off, map-aliases off: the local node becomes the outgoing alias when one is set.
    {"joe@mail.tv.test", 0, &kA, nullptr, true, "joe@tv.test", true, nullptr},
    {"joe@mail.tv.test", 0, &kB, nullptr, true, "joe@mail.tv.test", true, nullptr},
    // Dotless hosts, the first label of the node.
    {"joe@mail", N, &kA, nullptr, true, "joe", true, nullptr},
    {"joe@host", N, &kA, nullptr, true, "joe@host.tv.test", false, nullptr},
    {"joe@tv", N, &kA, nullptr, true, "joe", true, nullptr},
    // Address literals.
    {"joe@[192.0.2.25]", N, &kA, nullptr, true, "joe", true, nullptr},
    {"joe@[192.000.002.025]", N, &kA, nullptr, true, "joe", true, nullptr},
    {"joe@[192.0.2.256]", N, &kA, nullptr, true, "joe@[192.0.2.256]", false, nullptr},
    {"joe@[192.0.2.250]", N, &kA, nullptr, true, "joe@[192.0.2.250]", false, nullptr},  // not a prefix match
    {"joe@[192.0.2]", N, &kA, nullptr, true, "joe@[192.0.2]", false, nullptr},
    {"joe@[192.0.2.25", N, &kA, nullptr, true, "joe@[192.0.2.25", false, nullptr},
    // The % hack, pass by pass.
    {"joe%dest.example.org%mail.tv.test@mail.tv.test", N, &kA, nullptr, true, "joe@dest.example.org", false, nullptr},
    {"joe%dest.example.org%other.example.net@mail.tv.test", N, &kA, nullptr, true, "joe%dest.example.org@other.example.net", false, nullptr},
    {"joe%mail.tv.test", N, &kA, nullptr, true, "joe%mail.tv.test", true, nullptr},
    // Only-local: a remote address comes back exactly as written.
    {"Fred (the boss) <fred@remote.example.net>", Q | N | OL, &kA, nullptr, true, "Fred (the boss) <fred@remote.example.net>", false, nullptr},
    {"Joe (at home) <joe@mail.tv.test>", Q | N | OL, &kA, nullptr, true, "joe@tv.test", true, nullptr},
    // Comments and brackets without "@".
    {"<joe>", N, &kA, nullptr, true, "joe", true, nullptr},
    {"joe (Joe)", N, &kA, nullptr, true, "joe", true, nullptr},
    {"joe (at home) @mail.tv.test", N, &kA, nullptr, true, "joe", true, nullptr},
    {"(Joe) joe@dest.example.org", N, &kA, nullptr, true, "joe@dest.example.org", false, nullptr},
    {"joe@dest.example.org (Joe (Bloggs))", N, &kA, nullptr, true, "joe@dest.example.org", false, nullptr},
    // The null reverse-path.
    {"<>", Q | N, &kA, nullptr, true, "", false, nullptr},
    {" < > ", Q | N, &kA, nullptr, true, "", false, nullptr},
    // Failures.
    {"<joe@dest.example.org", N, &kA, nullptr, false, nullptr, false, nullptr},
    {"@hop", N, &kA, nullptr, false, nullptr, false, nullptr},
    {"@mail.tv.test,joe@dest.example.org", N, &kA, nullptr, false, nullptr, false, nullptr},
    {"a@b@mail.tv.test", N, &kA, nullptr, false, nullptr, false, nullptr},
    {"joe@dest.example.org (unbalanced", N, &kA, nullptr, false, nullptr, false, nullptr},
    {"joe@", N, &kA, nullptr, false, nullptr, false, nullptr},
    {"", Q | N, &kA, nullptr, false, nullptr, false, nullptr},
    {"(only a comment)", Q | N, &kA, nullptr, false, nullptr, false, nullptr},
    // RFC 5321 Appendix C: source routes.
    {"<@ONE,@TWO:JOE@THREE>", N, &kA, nullptr, true, "@ONE.tv.test,@TWO:JOE@THREE", false, nullptr},
    {"<@mail.tv.test,@TWO:JOE@THREE.example.net>", N, &kA, nullptr, true, "JOE@THREE.example.net", false, nullptr},
    {"<@mail.tv.test:JOE@mail.tv.test>", N | MA, &kA, nullptr, true, "JOE", true, nullptr},
    // RFC 5322 Appendix A.1 (and the comments of A.5): remote addresses.
    {"John Doe <jdoe@machine.example>", N, &kA, nullptr, true, "jdoe@machine.example", false, "jdoe@machine.example"},
    {"Mary Smith <mary@example.net>", N, &kA, nullptr, true, "mary@example.net", false, "mary@example.net"},
    {"\"Joe Q. Public\" <john.q.public@example.com>", N, &kA, nullptr, true, "john.q.public@example.com", false, "john.q.public@example.com"},
    {"Mary Smith <mary@x.test>", N, &kA, nullptr, true, "mary@x.test", false, "mary@x.test"},
    {"jdoe@example.org", N, &kA, nullptr, true, "jdoe@example.org", false, "jdoe@example.org"},
    {"Who? <one@y.test>", N, &kA, nullptr, true, "one@y.test", false, "one@y.test"},
    {"<boss@nil.test>", N, &kA, nullptr, true, "boss@nil.test", false, "boss@nil.test"},
    {"\"Giant; \\\"Big\\\" Box\" <sysservices@example.net>", N, &kA, nullptr, true, "sysservices@example.net", false, "sysservices@example.net"},
    {"Michael Jones <mjones@machine.example>", N, &kA, nullptr, true, "mjones@machine.example", false, "mjones@machine.example"},
    {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", N, &kA, nullptr, true, "pete@silly.test", false, "pete@silly.test"},
    {"Chris Jones <c@(Chris's host.)public.example>", N, &kA, nullptr, true, "c@public.example", false, "c@public.example"},
    {"John <jdoe@one.test> (my dear friend)", N, &kA, nullptr, true, "jdoe@one.test", false, "jdoe@one.test"},
    {"jdoe@node.example (John Doe)", N, &kA, nullptr, true, "jdoe@node.example", false, "jdoe@node.example"},
};

std::string Describe(const Case& c) {
  return std::string("source '") + c.source + "' flags " + std::to_string(c.flags) +
         (c.gateway ? std::string(" gateway ") + c.gateway : std::string());
}

TEST(NormaliseAddress, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Describe(c));
    char dest[300];
    std::memset(dest, 'x', sizeof dest);
    bool local = !c.local;
    int ok = NormaliseAddress(c.source, dest, sizeof dest, c.ident->node, c.ident->ip, &local,
                              c.flags & Q, c.flags & N, c.flags & OL, c.flags & MA,
                              c.ident->aliases, c.ident->alias, c.gateway);
    ASSERT_EQ(ok != 0, c.ok);
    if (!c.ok) {
      EXPECT_STREQ(dest, "");
      continue;
    }
    EXPECT_STREQ(dest, c.expect);
    EXPECT_EQ(local, c.local);
    if (c.python) {
      EXPECT_STREQ(dest, c.python);
    }
  }
}

// The stored Python column is what email.utils says today.
TEST(NormaliseAddress, PythonColumnMatchesEmailUtils) {
  TV_NEED(access("/usr/bin/python3", X_OK) == 0, "no /usr/bin/python3");
  char tmpl[] = "/tmp/tv-addr-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string path = tmpl;
  {
    std::ofstream f(path, std::ios::binary);
    for (const Case& c : kCases)
      if (c.python) f << c.source << '\t' << c.python << '\n';
  }
  std::string script =
      "import sys, email.utils\n"
      "bad = 0\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    src, want = line.rstrip('\\n').split('\\t')\n"
      "    got = email.utils.parseaddr(src)[1]\n"
      "    if got != want:\n"
      "        print('MISMATCH', repr(src), repr(got), repr(want)); bad += 1\n"
      "sys.exit(1 if bad else 0)\n";
  std::string spath = path + ".py";
  std::ofstream(spath, std::ios::binary) << script;
  std::string cmd = "/usr/bin/python3 " + spath + " " + path;
  int rc = system(cmd.c_str());
  unlink(path.c_str());
  unlink(spath.c_str());
  EXPECT_EQ(rc, 0);
}

TEST(NormaliseAddress, NeverWritesPastDestination) {
  // Results of 11 characters into destinations of every size up to 20: fits exactly when the
  // size leaves room for the NUL, fails (empty) otherwise; the byte after the buffer is untouched.
  const char* src = "Joe <joe@mail.tv.test>";  // -> "joe@tv.test"
  for (size_t size = 1; size <= 20; size++) {
    SCOPED_TRACE(size);
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    bool local = false;
    int ok = NormaliseAddress(src, buf, size, kA.node, kA.ip, &local, true, true, false, false,
                              kA.aliases, kA.alias, nullptr);
    EXPECT_EQ(ok != 0, size > 11);
    EXPECT_EQ(buf[size], '#');
    if (ok) {
      EXPECT_STREQ(buf, "joe@tv.test");
    } else {
      EXPECT_EQ(buf[0], 0);
    }
  }
  // A long remote address into a small buffer.
  std::string longAddr = std::string(500, 'a') + "@dest.example.org";
  char small[64];
  small[63] = '#';
  bool local = false;
  EXPECT_EQ(NormaliseAddress(longAddr.c_str(), small, 63, kA.node, kA.ip, &local, true, true,
                             false, false, kA.aliases, kA.alias, nullptr), 0);
  EXPECT_EQ(small[63], '#');
}

TEST(NormaliseAddress, SourceRouteRewritingIsBounded) {
  bool local = false;
  std::string out;
  // Ten local hops are dropped one by one.
  std::string route;
  for (int i = 0; i < 10; i++) route += "@mail.tv.test:";
  EXPECT_TRUE(NormaliseAddress((route + "joe@dest.example.org").c_str(), out, kA.node, kA.ip,
                               &local, false, true, false, false, kA.aliases, kA.alias, nullptr));
  EXPECT_EQ(out, "joe@dest.example.org");
  // A route of more hops than the bound fails instead of going on.
  route.clear();
  for (size_t i = 0; i < ADDRESS_ROUTE_STEPS + 5; i++) route += "@mail.tv.test:";
  EXPECT_FALSE(NormaliseAddress((route + "joe@dest.example.org").c_str(), out, kA.node, kA.ip,
                                &local, false, true, false, false, kA.aliases, kA.alias, nullptr));
  // So does a source text over the length bound.
  std::string huge(ADDRESS_SOURCE_MAX + 1, 'a');
  EXPECT_FALSE(NormaliseAddress(huge.c_str(), out, kA.node, kA.ip, &local, false, true, false,
                                false, kA.aliases, kA.alias, nullptr));
}

TEST(IsLocalHost, Forms) {
  struct L {
    const char* host;
    bool local;
  } cases[] = {
      {"mail.tv.test", true}, {"MAIL.Tv.TEST", true}, {"tv.test", true},
      {"mail", true},             {"tv", true},          {"mail.other.net", false},
      {"[192.0.2.25]", true},     {"[192.0.2.25]x", true},    {"[192.0.2.2]", false},
      {"[192.0.2.250]", false},   {"[192.0.2.256]", false},   {"[192.0.2.25", false},
      {"[192..2.25]", false},     {"[192.0.2.25.1]", false},  {"[a.b.c.d]", false},
      {"", false},                {"other", false},
  };
  for (const L& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLocalHost(c.host, kA.node, kA.ip, kA.alias), c.local);
  }
  // No outgoing alias and no local address: an empty host or literal never matches.
  EXPECT_FALSE(IsLocalHost("", kB.node, "", ""));
  EXPECT_FALSE(IsLocalHost("[192.0.2.25]", kB.node, "", ""));
  // A dotless node has no first label.
  EXPECT_TRUE(IsLocalHost("box", "box", "", ""));
  EXPECT_FALSE(IsLocalHost("box", "boxer", "", ""));
}

TEST(StripAddressComments, Cases) {
  struct S {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"joe (at home) @H", true, "joe@H"},
      {"a (b) c", true, "ac"},
      {"Joe <joe@H>", true, "joe@H"},
      {"<joe@H", true, "joe@H"},
      {"x ((nested) more) y", true, "xy"},
      {"x (open", false, "x (open"},
      {"<a (b) c>", true, "ac"},
  };
  for (const S& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(StripAddressComments(buf) != 0, c.ok);
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace
