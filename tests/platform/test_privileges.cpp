// Giving up root, as the kernel sees it: the account look-up's refusals, and in a child process
// (root is given up for good there) the two steps: after the first, new files and directories
// belong to the account with no access for others and a port below 1024 can still be bound;
// after the second, every id is the account's, root cannot be taken back and such a port cannot
// be bound any more. Needs root.
#include "platform/privileges.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/common/skip.h"

namespace {

constexpr unsigned kNobody = 65534;

// Binds a TCP socket to 127.0.0.1:port; 0 on success, else the errno.
int BindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  close(fd);
  return r;
}

// A privileged loopback port that nothing holds now (tried from 1023 down, a bounded search).
int FreePrivilegedPort() {
  for (int port = 1023; port > 900; port--)
    if (BindLoopback(port) == 0) return port;
  return 0;
}

}  // namespace

TEST(Privileges, LookUpRefusesWhatCannotBeAServiceUser) {
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"", "no service user is set"},
      {"root", "is root itself"},
      {"tv-no-such-user", "does not exist"},
  };
  for (const Case& c : cases) {
    unsigned uid = 7, gid = 7;
    char err[300] = "";
    EXPECT_EQ(PrivLookUpUser(c.name, &uid, &gid, err, sizeof err), 0) << c.name;
    EXPECT_NE(std::strstr(err, c.reason), nullptr) << c.name << ": " << err;
  }
  unsigned uid = 0, gid = 0;
  char err[300] = "";
  ASSERT_EQ(PrivLookUpUser("nobody", &uid, &gid, err, sizeof err), 1) << err;
  EXPECT_EQ(uid, kNobody);
}

TEST(Privileges, HandOverInTwoSteps) {
  TV_NEED(geteuid() == 0, "needs root");
  char dir[] = "/tmp/tv-priv-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0777);
  int port1 = FreePrivilegedPort();
  ASSERT_NE(port1, 0);

  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports each finding as a line; the parent checks them.
    close(pipeFd[0]);
    std::string out;
    auto say = [&out](const char* key, long value) { out += std::string(key) + "=" + std::to_string(value) + "\n"; };
    char err[300] = "";
    say("begin", PrivBegin(kNobody, kNobody, err, sizeof err));
    uid_t r = 0, e = 0, s = 0;
    getresuid(&r, &e, &s);
    say("euid", e);
    std::string file = std::string(dir) + "/f", sub = std::string(dir) + "/d";
    FILE* f = fopen(file.c_str(), "w");
    if (f) fclose(f);
    mkdir(sub.c_str(), 0777);
    struct stat st {};
    say("file_uid", stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1);
    say("file_mode", static_cast<long>(st.st_mode & 0777));
    say("dir_mode", stat(sub.c_str(), &st) == 0 ? static_cast<long>(st.st_mode & 0777) : -1);
    say("bind_between", BindLoopback(port1));
    say("finish", PrivFinish(err, sizeof err));
    getresuid(&r, &e, &s);
    say("ruid", r);
    say("suid", s);
    say("setuid0", setuid(0));
    say("bind_after", BindLoopback(port1));
    ssize_t n = write(pipeFd[1], out.data(), out.size());
    (void)n;
    _exit(0);
  }
  close(pipeFd[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string nobody = std::to_string(kNobody);
  const std::string wants[] = {"begin=1", "euid=" + nobody, "file_uid=" + nobody, "file_mode=384" /* 0600 */,
        "dir_mode=448" /* 0700 */, "bind_between=0", "finish=1", "ruid=" + nobody, "suid=" + nobody, "setuid0=-1",
        "bind_after=" + std::to_string(EACCES)};
  for (const std::string& want : wants)
    EXPECT_NE(got.find(want + "\n"), std::string::npos) << want << " in:\n" << got;
  std::remove((std::string(dir) + "/f").c_str());
  rmdir((std::string(dir) + "/d").c_str());
  rmdir(dir);
}
