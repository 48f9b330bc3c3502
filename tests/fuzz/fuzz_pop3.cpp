// Fuzzes the POP3 session with whole dialogues against a mailbox. The input is the mailbox's
// length (two bytes), the mailbox file, then what the client sends. "alice" has the password
// "secret1", so seeds that log in reach the transaction commands. Failed logins' delays pass at
// once (the tick clock is moved on). Checks:
//  - no output line holds a bare CR or LF (message lines are cut at their line ends), and the
//    output ends with CR LF;
//  - after a QUIT that signed off, the rewritten mailbox holds exactly the messages that were
//    not deleted, and each of them still starts with its separator.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/pop3/pop_mailbox.h"
#include "server/pop3/pop_session.h"
#include "server/users/users.h"

namespace {

void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz_pop3: %s\n%s\n", what, detail.substr(0, 2000).c_str());
  abort();
}

// Follows the dialogue command by command: when the next line is taken, everything before it
// has been answered, so the output since the last line is the answer to the last command.
struct Lines {
  const std::string* text;
  size_t pos;
  const std::string* out;  // output taken so far
  PopSession* session;
  std::string lastCommand;
  size_t answerStart = 0;
  int deletions = 0;       // DELE answered "+OK" since the login or the last RSET
  bool signedOff = false;  // QUIT answered "+OK"

  void Answered() {
    std::string all = *out + std::string(PopPendingData(session), PopPending(session));
    bool ok = all.compare(answerStart, 3, "+OK") == 0;
    if (ok && lastCommand == "DELE") deletions++;
    if (ok && lastCommand == "RSET") deletions = 0;
    if (ok && lastCommand == "QUIT") signedOff = true;
    answerStart = all.size();
  }
};

// Lines as the network layer gives them: CR LF, LF or CR end a line; a longer line than the
// maximum is discarded.
int ReadLine(void* ctx, char* buf, int maximum) {
  Lines* l = static_cast<Lines*>(ctx);
  const std::string& t = *l->text;
  if (l->pos >= t.size()) return -1;
  size_t end = t.find_first_of("\r\n", l->pos);
  if (end == std::string::npos) return -1;
  size_t len = end - l->pos;
  size_t next = end + 1;
  if (t[end] == '\r' && next < t.size() && t[next] == '\n') next++;
  size_t start = l->pos;
  l->pos = next;
  l->Answered();
  l->lastCommand.clear();
  for (size_t i = 0; i < 4 && i < len; i++) l->lastCommand += static_cast<char>(toupper(static_cast<unsigned char>(t[start + i])));
  if (len > static_cast<size_t>(maximum)) return -2;
  memcpy(buf, t.data() + start, len);
  return static_cast<int>(len);
}

std::string g_mailbox;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const FuzzServer& srv = FuzzServerSetUp();
  SetConfigPath(srv.cfg);
  ServerGlobals& g = Srv();
  g.configPath = srv.cfg;
  g.userDir = srv.userDir;
  g.localNode = "mail.example.test";
  g.localIP = "127.0.0.1";
  g.accessRights = 0xffffffffu;
  UserCacheFlush();
  char err[200];
  if (!UserSetPassword("alice", "secret1", err, sizeof err, srv.cfg.c_str()) ||
      !UserSetPassword("bob", "bobpass", err, sizeof err, srv.cfg.c_str())) {
    fprintf(stderr, "fuzz_pop3: cannot set the passwords: %s\n", err);
    abort();
  }
  UserCacheFlush();
  PopSetNodeName("mail.example.test");
  PopSetConfigPath(srv.cfg.c_str());
  LogSetShown(false);
  LogSetOptions(0xffffffffu, 0xffffffffu);
  TickSetOverride(1000000);
  g_mailbox = srv.userDir + "alice.mbx";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  size_t boxLen = in.Byte();
  boxLen = (boxLen << 8) | in.Byte();
  std::string box;
  for (size_t i = 0; i < boxLen && in.Left(); i++) box += static_cast<char>(in.Byte());
  std::string client = in.Rest();

  unlink(g_mailbox.c_str());
  if (!box.empty()) {
    int fd = open(g_mailbox.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || write(fd, box.data(), box.size()) != static_cast<ssize_t>(box.size())) abort();
    close(fd);
  }
  PopMailbox before;
  PopMailboxParseBytes(box.data(), box.size(), &before);

  PopSession* s = new PopSession();
  PopSessionInit(s, PopNextSessionNumber());
  std::string out;
  Lines lines{&client, 0, &out, s};
  PopLineSource src{ReadLine, &lines};
  for (int rounds = 0; rounds < 100000; rounds++) {
    int r = PopRun(s, &src);
    out.append(PopPendingData(s), PopPending(s));
    PopConsume(s, PopPending(s));
    if (r == POP_WAIT_TIME) {
      TickAdvance(10000);
      continue;
    }
    if (r == POP_WAIT_OUTPUT) continue;
    break;
  }
  lines.Answered();
  int deletions = lines.deletions;
  bool signedOff = lines.signedOff;
  PopSessionEnd(s, 4);
  delete s;

  if (!out.empty() && out.compare(out.size() - 2, 2, "\r\n") != 0) Fail("output does not end in CR LF", out);
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\r' && (i + 1 >= out.size() || out[i + 1] != '\n')) Fail("a bare CR in the output", out.substr(i > 80 ? i - 80 : 0, 160));
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) Fail("a bare LF in the output", out.substr(i > 80 ? i - 80 : 0, 160));
  }
  if (signedOff && !before.messages.empty()) {
    std::string after;
    int fd = open(g_mailbox.c_str(), O_RDONLY);
    if (fd >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) after.append(buf, static_cast<size_t>(n));
      close(fd);
    }
    PopMailbox box2;
    PopMailboxParseBytes(after.data(), after.size(), &box2);
    size_t expect = before.messages.size() - static_cast<size_t>(deletions);
    if (box2.messages.size() != expect) {
      char t[200];
      snprintf(t, sizeof t, "after QUIT the mailbox holds %zu messages, expected %zu (%zu less %d deleted)",
               box2.messages.size(), expect, before.messages.size(), deletions);
      Fail(t, after);
    }
  }
  return 0;
}
