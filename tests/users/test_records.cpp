// Record texts as tables: kinds and fields of every record form, IDs that may become keys and
// file names, paths that must stay inside the user directory, and reply-address simplification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/users/users.h"

namespace {

// Feeds literal texts to the parsing and checking helpers of users.h and compares what comes back,
// with no settings file and no state shared between tests. The parser splits a record at
// semicolons by its leading kind letter, and the ID, field and path checks decide what may go into
// such a record or name a file. Results land in a record or buffer that the caller owns, so the
// size limits are tested along with the contents. The table loops stream the input text, so a
// failing row names itself.
TEST(Records, ParseTable) {
  struct Case {
    const char* text;
    int kind;
    const char *name, *file, *password, *cc, *owner, *target;
    // Stays -1 unless the whole field is a number: "d;Fax;3" gives 3, while "d;Fax;3x" keeps "3x"
    // as the file text and gives -1.
    int plugin;
  } cases[] = {
      {"u;Joe Smith;/m/joe.mbx;abcd;cc@x.org", USER_KIND_USER, "Joe Smith", "/m/joe.mbx", "abcd", "cc@x.org", "", "", -1},
      {"U;root user;/m/root.mbx;;", USER_KIND_USER, "root user", "/m/root.mbx", "", "", "", "", -1},
      {"u;System Root;/m/root.mbx;", USER_KIND_USER, "System Root", "/m/root.mbx", "", "", "", "", -1},
      {"u;Only Name", USER_KIND_USER, "Only Name", "", "", "", "", "", -1},
      {"u;n;null;;", USER_KIND_USER, "n", "null", "", "", "", "", -1},
      {"a;root", USER_KIND_ALIAS, "", "", "", "", "", "root", -1},
      {"A;joe@elsewhere.org", USER_KIND_ALIAS, "", "", "", "", "", "joe@elsewhere.org", -1},
      {"f;joe@elsewhere.org", USER_KIND_FORWARD, "", "", "", "", "", "joe@elsewhere.org", -1},
      {"f;\"a;b\"@x.org", USER_KIND_FORWARD, "", "", "", "", "", "\"a;b\"@x.org", -1},
      {"l;Friends;/m/friends.cfl;joe", USER_KIND_LIST, "Friends", "/m/friends.cfl", "", "", "joe", "", -1},
      {"r;ListServer;", USER_KIND_RESPONDER, "ListServer", "", "", "", "", "", -1},
      {"r;Info;/m/info.cfr", USER_KIND_RESPONDER, "Info", "/m/info.cfr", "", "", "", "", -1},
      {"d;Fax;3", USER_KIND_PLUGIN, "Fax", "3", "", "", "", "", 3},
      {"d;Fax;3x", USER_KIND_PLUGIN, "Fax", "3x", "", "", "", "", -1},
      {"d;Fax", USER_KIND_PLUGIN, "Fax", "", "", "", "", "", -1},
      {"x;whatever", USER_KIND_NONE, "", "", "", "", "", "", -1},
      {"user;joe", USER_KIND_NONE, "", "", "", "", "", "", -1},
      {"u", USER_KIND_NONE, "", "", "", "", "", "", -1},
      {"", USER_KIND_NONE, "", "", "", "", "", "", -1},
  };
  for (const auto& c : cases) {
    UserRecord r;
    // The kind is both returned and stored, and the two must agree. Rows of no kind still expect
    // empty strings and -1, so a refused text leaves nothing half parsed in the record.
    EXPECT_EQ(UserParseRecord(c.text, &r), c.kind) << c.text;
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_STREQ(r.name, c.name) << c.text;
    EXPECT_STREQ(r.file, c.file) << c.text;
    EXPECT_STREQ(r.password, c.password) << c.text;
    EXPECT_STREQ(r.carbonCopy, c.cc) << c.text;
    EXPECT_STREQ(r.owner, c.owner) << c.text;
    EXPECT_STREQ(r.target, c.target) << c.text;
    EXPECT_EQ(r.plugin, c.plugin) << c.text;
  }
}

TEST(Records, LongRecordsAreCutAtTheReadBuffer) {
  // The text is 408 characters long, 406 of them target. The length check below can hold only
  // while USER_RECORD_MAX is at most 409; a larger limit needs a longer text here.
  std::string text = "f;" + std::string(400, 'x') + "@y.org";
  UserRecord r;
  ASSERT_EQ(UserParseRecord(text.c_str(), &r), USER_KIND_FORWARD);
  // One character of the read buffer goes to the terminator and two to the "f;" prefix.
  EXPECT_EQ(strlen(r.target), static_cast<size_t>(USER_RECORD_MAX - 1 - 2));
  std::string user = "u;" + std::string(150, 'n') + ";/m/x.mbx;;";
  ASSERT_EQ(UserParseRecord(user.c_str(), &r), USER_KIND_USER);
  EXPECT_EQ(strlen(r.name), sizeof r.name - 1);
  // Cutting the name to its field must not shift the later ones: parsing goes on after the next
  // semicolon, not where the copy stopped.
  EXPECT_STREQ(r.file, "/m/x.mbx");
}

TEST(Records, UnsafeIdsAreRefused) {
  struct Case { const char* id; bool safe; } cases[] = {
      {"joe", true}, {"joe.smith", true}, {"j-o_e+1", true}, {"Mail-Daemon", true},
      {"", false}, {".", false}, {"..", false}, {"a..b", false}, {"../etc", false},
      {"a/b", false}, {"a\\b", false}, {"a=b", false}, {"a;b", false}, {"[users]", false},
      {"a]b", false}, {"joe@host", false}, {"a b", false}, {"a\tb", false}, {"a\nb", false},
      {"a\rb", false}, {"\x7f", false}, {"caf\xc3\xa9", false}, {"host!joe", false},
      {"joe%host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UserIdIsSafe(c.id), c.safe) << c.id;
  // USER_ID_MAX is itself an allowed length; one character more is refused.
  EXPECT_TRUE(UserIdIsSafe(std::string(USER_ID_MAX, 'a').c_str()));
  EXPECT_FALSE(UserIdIsSafe(std::string(USER_ID_MAX + 1, 'a').c_str()));
}

TEST(Records, FieldsThatWouldBreakTheRecord) {
  EXPECT_TRUE(UserFieldIsSafe("Joe Smith", false));
  EXPECT_FALSE(UserFieldIsSafe("Joe;Smith", false));
  // With true, a semicolon passes. That suits forward targets, where the parser takes everything
  // after the kind as one address, quoted semicolons included.
  EXPECT_TRUE(UserFieldIsSafe("\"a;b\"@x.org", true));
  // Line breaks are refused even when semicolons are allowed, since in an INI file this value
  // would end early and the rest would read as a new root record.
  EXPECT_FALSE(UserFieldIsSafe("x\r\n[Users]\r\nroot=u;x", true));
}

TEST(Records, KeyOfName) {
  struct Case { const char* name; const char* key; } cases[] = {
      {"Joe@Elsewhere", "joe"}, {"ROOT", "root"}, {"@x", ""}, {"a@b@c", "a"}, {"", ""},
  };
  for (const auto& c : cases) {
    char buf[100];
    // The key is the part before the first @, in lower case, so "a@b@c" gives "a" and "@x" gives
    // an empty key.
    UserKeyOf(c.name, buf, sizeof buf);
    EXPECT_STREQ(buf, c.key) << c.name;
  }
}

TEST(Records, PathsInsideTheUserDirectory) {
  struct Case { const char* path; const char* result; } cases[] = {
      {"/var/mail/joe.mbx", "/var/mail/joe.mbx"},
      {"joe.mbx", "/var/mail/joe.mbx"},
      {"/var/mail/./sub/../joe.mbx", "/var/mail/joe.mbx"},
      {"/var/mail//vsd0001/joe.mbx", "/var/mail/vsd0001/joe.mbx"},
      {"\\var\\mail\\joe.mbx", "/var/mail/joe.mbx"},
      {"/var/mail/../passwd", nullptr},
      {"../../etc/passwd", nullptr},
      {"/var/mailx/joe.mbx", nullptr},
      {"/var/mail", nullptr},
      {"/var/mail/", nullptr},
      {"/etc/passwd", nullptr},
      {"", nullptr},
      {"/var/mail/a\nb", nullptr},
  };
  for (const auto& c : cases) {
    char buf[200];
    // Relative paths are joined to the directory, backslashes become slashes and dot segments are
    // resolved before the comparison. The match must end at a slash, or /var/mailx would pass as
    // /var/mail, and the directory itself does not count as inside.
    bool inside = UserPathInside("/var/mail/", c.path, buf, sizeof buf);
    EXPECT_EQ(inside, c.result != nullptr) << c.path;
    // The buffer is compared only on success, because it has no initial value and a refused path
    // has no expected text.
    if (inside && c.result) { EXPECT_STREQ(buf, c.result) << c.path; }
  }
}

TEST(Records, SimplifyReplyAddress) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"joe@x.org", "joe@x.org"},
      {"@a.org,@b.org:joe@x.org", "joe@x.org"},
      {"@a.org:@b.org:joe@x.org", "joe@x.org"},
      {"host!joe", "joe@host"},
      {"a!b!joe", "joe@b"},
      {"host!joe@relay.org", "joe@host"},
      {"joe@x!y", "joe@x!y"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    char buf[100];
    // A source route is dropped up to its last colon. In a bang path the last two names count, so
    // "a!b!joe" becomes "joe@b", and a relay after the @ is dropped. A bang that comes after the @
    // changes nothing.
    SimplifyReplyAddress(c.in, buf, sizeof buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  char small[6];
  SimplifyReplyAddress("averylongname@x.org", small, sizeof small);
  // Six bytes hold five characters and the terminator: a long address is cut here, not refused.
  EXPECT_STREQ(small, "avery");
}

}  // namespace
