// The Current Retries dialog over the real retry queue: one line per host, Force Retry marks the
// host's first item due at once, and Bounce Message asks for a reason, returns the message to
// its sender, removes the item and closes the emptied dialog.
#include <dirent.h>

#include <fstream>
#include <string>

#include "server/core/globals.h"
#include "server/outgoing/outgoing.h"
#include "server/spine/mainwnd.h"
#include "tests/console/fixture.h"

namespace {

// Counts files and not occurrences: a file holding the needle twice still adds one. The directory
// must end in a slash because each name is appended to it directly, and one that cannot be opened
// counts as 0.
int CountIncoming(const std::string& dir, const std::string& needle) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + e->d_name, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (text.find(needle) != std::string::npos) n++;
    }
    closedir(d);
  }
  return n;
}

class RetriesTest : public ConsoleTest {
 protected:
  // The node name and both spool directories are given twice, once to the server globals and once
  // to OutInitWith. Keep the two sets equal, or the queue and the rest of the server work in
  // different places.
  void SetUp() override {
    ConsoleTest::SetUp();
    Srv().incomingDir = dir + "in/";
    Srv().outgoingDir = dir + "out/";
    Srv().localNode = "mail.example.test";
    OutSettings s;
    s.localNode = "mail.example.test";
    s.incomingDir = dir + "in/";
    s.outgoingDir = dir + "out/";
    s.configPath = cfg;
    char err[200] = "";
    ASSERT_TRUE(OutInitWith(s, err, sizeof err)) << err;
    ASSERT_TRUE(MainWindowCreate());
    // With a person present a message box waits for an answer, so Question can read it; otherwise
    // it may go to the log with its default answer.
    UiSetPersonPresent(true);
  }
  void TearDown() override {
    // The retry queue lives outside the fixture, so its items are dropped here before the next
    // test counts them.
    RetryClear();
    ConsoleTest::TearDown();
  }
  std::string RetryFile(const char* name) {
    std::string p = dir + "out/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is queued. The first header block stands before the message's own headers.
    std::ofstream(p, std::ios::binary) << "From: alice@mail.example.test\r\nTo: bob@example.org\r\n\r\n"
                                          "Subject: held\r\n\r\nbody\r\n";
    return p;
  }
};

}  // namespace

TEST_F(RetriesTest, NothingRetriedShowsTheMessage) {
  ASSERT_TRUE(UiMenuCommand(IDM_RETRIES));
  EXPECT_EQ(Question(), "The daemon is not currently retrying any messages.");
}

TEST_F(RetriesTest, ForceAndBounceThroughTheDialog) {
  std::string f = RetryFile("00000001.our");
  ASSERT_TRUE(RetryAdd(f.c_str(), "example.org", false));
  ASSERT_TRUE(UiMenuCommand(IDM_RETRIES));
  UiDialog* d = Top();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 400);
  ASSERT_EQ(d->Count(401), 1);
  EXPECT_EQ(d->ItemText(401, 0), "Host: example.org, Messages: 1, Level: every 15 minutes");

  // Cleared first, so that the check below can pass only if the double click set the flag.
  RetryHead()->asked = false;
  ASSERT_TRUE(UiDoubleClick(d->handle, 401, 0));
  EXPECT_TRUE(RetryHead()->asked) << "a double click forces the retry";

  // The handle is copied because the bounce closes the dialog, after which d must not be used.
  uint32_t h = d->handle;
  ASSERT_TRUE(UiClick(h, 403));
  UiDialog* ask = Top();
  ASSERT_EQ(ask->number, 2200);
  EXPECT_EQ(ask->caption, "Bounce message to sender...");
  ASSERT_TRUE(UiSetControlText(ask->handle, 2202, "no such host any more"));
  ASSERT_TRUE(UiClick(ask->handle, UI_IDOK));
  EXPECT_EQ(RetryCount(), 0);
  EXPECT_EQ(UiFindDialog(h), nullptr) << "the emptied dialog closes";
  EXPECT_EQ(CountIncoming(dir + "in/", "no such host any more"), 1);
  EXPECT_EQ(CountIncoming(dir + "in/", "Message bounced manually by root user: "), 1);
}
