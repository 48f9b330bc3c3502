// Sent files are deleted off the loop's thread: while a delete is under way the scan passes the
// name over, and a file that took the same name in that moment is handed back to the scan once
// the delete has finished, so it is never left behind; a name nobody took comes back to nobody.
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/loop.h"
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

}  // namespace
}  // namespace outtest
