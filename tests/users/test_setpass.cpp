// `torvane --set-password ID`: the new password comes from standard input (here a pipe), one
// trailing newline removed; unknown IDs and invalid passwords fail with a non-zero code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "server/users/users.h"

namespace {

class SetPassword : public UsersDir {
 protected:
  // Runs the command with `input` on standard input; returns its exit code.
  int Run(const char* id, const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    fflush(stdin);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    clearerr(stdin);
    testing::internal::CaptureStderr();
    int rc = UsersSetPasswordCli(id);
    err = testing::internal::GetCapturedStderr();
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    return rc;
  }
  std::string err;
};

TEST_F(SetPassword, StoresTheScrambledPassword) {
  Users("root=u;root user;" + dir + "root.mbx;;\r\npm=a;root\r\nfwd=f;a@b.org\r\n");
  struct Case { const char* id; std::string input; int rc; const char* works; } cases[] = {
      {"root", "first-pass\n", 0, "first-pass"},
      {"PM", "second pass\r\n", 0, "second pass"},       // via the alias, CR LF ended
      {"root", "third", 0, "third"},                     // no newline at all
      {"root", "ab\n", 1, "third"},                      // too short
      {"root", "0123456789abcdefg\n", 1, "third"},       // too long
      {"root", "two\nlines\n", 1, "third"},              // only one line is a password
      {"root", "\n", 1, "third"},
      {"nobody", "valid-pass\n", 1, "third"},
      {"fwd", "valid-pass\n", 1, "third"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.id, c.input), c.rc) << c.id << " " << c.input;
    if (c.rc) { EXPECT_FALSE(err.empty()) << c.id; }
    std::string pw = c.input.substr(0, c.input.find_first_of("\r\n"));
    if (pw.size() > 3) { EXPECT_EQ(err.find(pw), std::string::npos) << "password echoed: " << err; }
    EXPECT_EQ(UserCheckPassword("root", c.works, cfg.c_str()), USER_PASS_OK) << c.id << " " << c.input;
  }
  EXPECT_EQ(Record("root").rfind("u;root user;" + dir + "root.mbx;", 0), 0u);
  EXPECT_EQ(Record("root").find("third"), std::string::npos);
  EXPECT_EQ(Mode(), 0600);
}

}  // namespace
