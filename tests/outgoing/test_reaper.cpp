// Sent files are deleted off the loop's thread: while a delete is under way the scan passes the
// name over, and a file that took the same name in that moment is handed back to the scan once
// the delete has finished, so it is never left behind; a name nobody took comes back to nobody.
// A small sent file goes back to the outgoing directory's reserve of work files instead.
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/loop.h"
#include "server/msgfiles/queuefile.h"
#include "tests/outgoing/out_fixture.h"

namespace outtest {
namespace {

std::vector<std::string> g_requeued;
void Requeued(const std::string& path) { g_requeued.push_back(path); }

TEST_F(OutTest, NameTakenWhileItsDeleteRunsIsHandedBack) {
  Init(Base());
  for (bool retaken : {false, true}) {
    SCOPED_TRACE(retaken);
    g_requeued.clear();
    std::string path = WriteQueue("00000020.out", "alice@mail.example.test", {"a@example.org"}, "x\r\n");
    OutDeleteLater(path, Requeued);
    // The unlink runs on the other thread; its finish waits for the loop, which is not run yet.
    for (int i = 0; i < 2000 && FileExists(path.c_str()); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(FileExists(path.c_str()));
    if (retaken) WriteQueue("00000020.out", "alice@mail.example.test", {"b@example.org"}, "y\r\n");
    EXPECT_TRUE(OutBeingDeleted(path));  // the scan meets the name now and passes it over
    OutDeletesWait();
    EXPECT_FALSE(OutBeingDeleted(path));
    std::vector<std::string> want;
    if (retaken) want.push_back(path);
    EXPECT_EQ(g_requeued, want);
    EXPECT_EQ(FileExists(path.c_str()), retaken);
    if (retaken) FileDelete(path.c_str());
  }
}

TEST_F(OutTest, SmallSentFilesGoBackToTheReserveLargeOnesAreDeleted) {
  Init(Base());
  ASSERT_TRUE(QueueReserveStart(outDir.c_str(), 4));
  std::string folder = QueueReserveFolder(outDir);
  for (int i = 0; i < 2000 && QueueReserveReady(outDir.c_str()) < 4; i++) {
    LoopRunOnce(1);  // the reserve's first refill
  }
  ASSERT_EQ(QueueReserveReady(outDir.c_str()), 4u);
  struct Case {
    size_t body;
    bool recycled;
  } cases[] = {{10, true}, {70000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    size_t before = QueueReserveReady(outDir.c_str());
    std::string path = WriteQueue("00000030.out", "alice@mail.example.test", {"a@example.org"},
                                  std::string(c.body, 'x') + "\r\n");
    OutDeleteLater(path, Requeued);
    OutDeletesWait();
    EXPECT_FALSE(FileExists(path.c_str()));
    EXPECT_EQ(QueueReserveReady(outDir.c_str()), before + (c.recycled ? 1 : 0));
    EXPECT_EQ(Files(folder, "wrm").size(), before + (c.recycled ? 1 : 0));
  }
  QueueReserveStop();
  EXPECT_TRUE(Files(folder, "wrm").empty());
}

}  // namespace
}  // namespace outtest
