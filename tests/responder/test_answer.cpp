// Answers of a responder, called as the router calls it, on a scratch user directory with a
// ".cfr" file: a table of requests with the file messages and the transcript each must give
// (modes, the binary test, errors that stop the processing, all files at once, DontSendPosArs, a
// final Ctrl-Z, a path in place of an identifier, the bound on files per request); automatic mail
// that gets no answer; the bound on answers per address and day; the copy to CopiedUser; the
// transcript's bound; the response log; and the exact framing of the body writers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/tick.h"
#include "server/msgfiles/queuefile.h"
#include "server/responder/responder.h"
#include "tests/console/fixture.h"

namespace {

// Binary mode keeps CR LF and zero bytes as they are on disk, which the byte-exact checks below
// rely on. A file that cannot be opened reads as an empty string, so it shows up as a failed
// comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole file. The stream is a temporary, so it is closed at the end of the statement
// and the bytes can be read by the open() that follows in Ask and Run.
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The length 12 is given because the bytes hold a zero, which would otherwise end the string
// there. With "tail" it is 16 bytes, which base64 turns into the 24 characters the table below
// expects, padding included.
const std::string kBinary = std::string("\x89PNG\r\n\x1a\n\x00\x01\x02\xff", 12) + "tail";

// Each test starts from the same users, files and zeroed reply counts. A test then overwrites the
// parts it needs with Users and Cfr, sends a message through Ask and collects the result with
// Queued.
class Answers : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // The counts are kept outside the fixture, so without this the answers of one test would count
    // against the daily bound of the next.
    ResetReplyCounts();
    Put(dir + "manual.bin", kBinary);
    Put(dir + "readme.txt", "Read me.\r\n");
    Put(dir + "first.txt", "FIRST\r\n");
    Put(dir + "last.txt", "LAST\r\n");
    Users("");
    Cfr("");
  }
  // Rewrites the whole user configuration, so keys given in an earlier call are gone. The entries
  // cover what the tests need: two plain users, an alias (boss to root), two responders and one
  // pattern of senders that get no answer.
  void Users(const std::string& torvaneKeys) {
    WriteConfig(torvaneKeys, "[Users]\r\nalice=u;Alice;" + dir + "users/alice.mbx;;\r\nbob=u;Bob;" + dir +
                                 "users/bob.mbx;;\r\nboss=a;root\r\nroot=u;Root;" + dir +
                                 "users/root.mbx;;\r\nfiles=r;Files responder;files.cfr\r\nother=r;Other;other.cfr\r\n"
                                 "[NoResponding]\r\nNumItems=1\r\nNoRespond1=nobody@*\r\n");
  }
  // The order of [Files] is deliberate: "last" comes before "readme" and "first" after it, so the
  // test that sends all files can tell placing by name from plain listing order. "last" has a full
  // path while the others are relative, and "empty" is a key with no file.
  void Cfr(const std::string& configuration) {
    Put(dir + "files.cfr", "[Configuration]\r\n" + configuration + "[Files]\r\nmanual=manual.bin\r\nlast=" + dir +
                               "last.txt\r\nreadme=readme.txt\r\nfirst=first.txt\r\nempty=\r\n");
    // The file was written directly and not through the profile functions, so a cached copy from
    // an earlier configuration has to be dropped before the responder reads it.
    ProfileFlushCache();
  }
  // Runs AnswerRequest for a message to "files" (or `responder`) and returns its result.
  int Ask(const std::string& sender, const std::string& message, bool* consumed = nullptr,
          std::string* copied = nullptr, const char* responder = "files") {
    Put(dir + "request", message);
    int fd = open((dir + "request").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // The call structure takes bare pointers, so these paths need names of their own: temporaries
    // would be destroyed before AnswerRequest runs.
    std::string in = dir + "in/", out = dir + "out/", users = dir + "users/";
    ResponderCall c;
    c.responder = responder;
    c.sender = sender.c_str();
    c.fd = fd;
    c.userConfig = cfg.c_str();
    c.incomingDir = in.c_str();
    c.outgoingDir = out.c_str();
    c.domain = "mail.example.test";
    c.localNode = "mail.example.test";
    c.localIP = "127.0.0.1";
    c.userDir = users.c_str();
    c.mainConfig = cfg.c_str();
    // A recognisable starting value shows whether the call wrote an identifier at all;
    // CopyToAnExistingUser expects it to be replaced.
    char id[128] = "unchanged";
    bool keep = false;
    int rc = AnswerRequest(c, id, sizeof id, &keep);
    // The descriptor stays with the caller: it is opened here, lent to the responder through c.fd
    // and closed here whatever the result.
    close(fd);
    if (consumed) *consumed = keep;
    if (copied) *copied = id;
    return rc;
  }
  // The messages queued since the last call, in the order they were written.
  std::vector<std::string> Queued() {
    std::vector<std::string> names, out;
    ListFilesByExt((dir + "in/").c_str(), "in", names);
    // A directory listing has no promised order. Sorting by name gives the order of writing only
    // as long as queue file names rise with each new file, and the checks on files[i] depend on
    // that.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // Accepts both a bare file name and one that already carries its directory.
      std::string path = n.find('/') == std::string::npos ? dir + "in/" + n : n;
      out.push_back(ReadAll(path));
      // Removing each message after reading it is what makes the next call return new messages
      // only.
      unlink(path.c_str());
    }
    return out;
  }
  // Gives the first transcript, or an empty string when none was queued, which callers use as the
  // test for "no transcript". Inside this class the name hides the Transcript type that the body
  // writers take.
  static std::string Transcript(const std::vector<std::string>& m) {
    for (const auto& x : m)
      if (Has(x, "Subject: Information Response from files@mail.example.test")) return x;
    return "";
  }
  // Everything that is not a transcript counts as a file message, including the single "Response
  // from" message that carries all files at once.
  static std::vector<std::string> Files(const std::vector<std::string>& m) {
    std::vector<std::string> f;
    for (const auto& x : m)
      if (!Has(x, "Subject: Information Response")) f.push_back(x);
    return f;
  }
};

// Extra headers go in before Subject, and each must bring its own CR LF. The body is added as it
// is, so a case can leave its last command without a line end.
std::string Message(const std::string& body, const std::string& headers = "") {
  return "From: Alice <alice@mail.example.test>\r\nTo: files@mail.example.test\r\n" + headers +
         "Subject: request\r\n\r\n" + body;
}

TEST_F(Answers, RequestsAndTheirAnswers) {
  // The number of entries in `files` is exact, while `has` and `lacks` look for pieces of the
  // transcript. A command that stops the processing is followed by "help", so "Commands:" in
  // `lacks` proves that the later line was not run.
  struct Case {
    const char* what;
    std::string config;  // [Configuration] lines of the ".cfr"
    std::string torvane; // [Torvane] lines of the user directory's file
    std::string body;
    std::vector<std::string> files;  // a text each file message must hold, in order
    bool transcript;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"uuencode asked for", "", "", "send mode=uuencode manual\r\n", {"Subject: File - manual\r\nAuto-Submitted: auto-replied\r\n\r\n\r\nbegin 644 manual.bin\r\n"},
       true, {"> send mode=uuencode manual\r\n", "File for 'manual' has been sent.\r\n", "1 files sent\r\n"}, {}},
      {"a binary file goes in base64 by itself", "", "", "get manual", {"\r\n\r\niVBORw0KGgoAAQL/dGFpbA==\r\n====\r\n"},
       true, {"File for 'manual' has been sent."}, {}},
      {"a text file goes plain by itself", "", "", "send readme", {"Auto-Submitted: auto-replied\r\n\r\nRead me.\r\n"},
       true, {}, {}},
      {"an unknown mode stops", "", "", "send mode=binary manual\r\nhelp\r\n", {}, true,
       {"File mode 'mode=binary' not supported.\r\n"}, {"Commands:"}},
      {"a binary file in plain mode", "", "", "send mode=plain manual", {}, true,
       {"Binary file 'manual' needs wrapper.\r\nPlease use either 'mode=uuencode' or 'mode=mimebinhex'.\r\n"}, {}},
      {"a path is no identifier", "", "", "send /etc/passwd\r\nsend ../files.cfr", {}, true,
       {"No file reference for '/etc/passwd'.", "No file reference for '../files.cfr'."}, {"root:"}},
      {"a key without a file", "", "", "send empty", {}, true, {"No file reference for 'empty'."}, {}},
      {"send without an identifier", "", "", "send mode=base64", {}, true, {"Error processing send line.\r\n"}, {}},
      {"an unknown command stops", "", "", "frobnicate now\r\nhelp", {}, true, {"Unknown command: 'frobnicate'.\r\n"},
       {"Commands:"}},
      {"end stops", "", "", "end\r\nhelp", {}, true, {"end of processing\r\n"}, {"Commands:"}},
      {"a final Ctrl-Z is no command", "", "", "help\r\n\x1a", {}, true, {"Commands:\r\n'send <file>'"}, {"Unknown command"}},
      {"list", "", "", "list", {}, true, {"> list\r\nmanual\r\nlast\r\nreadme\r\nfirst\r\nempty\r\n"}, {}},
      {"list refused", "AllowArListing=False\r\n", "", "list", {}, true, {"Permission denied to list files.\r\n"}, {"readme\r\n"}},
      {"all files at once, first and last in place", "SendOnRequest=False\r\n", "", "help",
       {"Subject: Response from Files responder (files@mail.example.test)\r\nAuto-Submitted: auto-replied\r\n\r\n"
        "FIRST\r\n\r\nRead me.\r\n\r\nLAST\r\n"},
       true, {"Automated response sent.\r\n", "File manual(manual.bin) must be text only."}, {"> help"}},
      {"only good lines and DontSendPosArs", "", "DontSendPosArs=True\r\n", "send readme\r\nget readme", {"Read me.", "Read me."},
       false, {}, {}},
      {"a bad line and DontSendPosArs", "", "DontSendPosArs=True\r\n", "send readme\r\nfrobnicate", {"Read me."}, true,
       {"Unknown command: 'frobnicate'."}, {}},
      {"MIME framing", "SendAsAttachment=False\r\n", "", "send readme",
       {"Mime-version: 1.0\r\nContent-type: text/plain; charset=us-ascii\r\n\r\nRead me.\r\n"}, true, {}, {}},
  };
  // Reply counts run on through the loop. Together the cases queue 24 messages to one address (8
  // with files, 16 transcripts), so the daily bound in force must allow that; new cases add to the
  // sum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Users(c.torvane);
    Cfr(c.config);
    bool consumed = false;
    EXPECT_EQ(Ask("alice@mail.example.test", Message(c.body), &consumed), 1);
    EXPECT_TRUE(consumed);
    auto queued = Queued();
    auto files = Files(queued);
    // This has to be an ASSERT because the loop below indexes both lists with one counter. A
    // mismatch ends the whole test, not just this case.
    ASSERT_EQ(files.size(), c.files.size());
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_TRUE(Has(files[i], c.files[i])) << files[i];
      // rfind with position 0 can only match at the start, so this is a "starts with" check. The
      // From and To lines and an empty line come first in the queue file, ahead of the message's
      // own headers such as Subject.
      EXPECT_EQ(files[i].rfind("From: files@mail.example.test\r\nTo: alice@mail.example.test\r\n\r\n", 0), 0u) << files[i];
    }
    std::string t = Transcript(queued);
    EXPECT_EQ(!t.empty(), c.transcript) << t;
    if (!c.transcript) continue;
    EXPECT_EQ(t.rfind("From: files@mail.example.test\r\nTo: alice@mail.example.test\r\n\r\n", 0), 0u) << t;
    EXPECT_TRUE(Has(t, "Auto-Submitted: auto-replied\r\n"));
    EXPECT_TRUE(Has(t, "Output Of Request Submitted to Torvane v1.07beta1.6.s Responder\r\n"));
    EXPECT_TRUE(Has(t, "For any problems, please contact postmaster@mail.example.test.\r\n"));
    for (const auto& h : c.has) EXPECT_TRUE(Has(t, h)) << h << "\n" << t;
    for (const auto& l : c.lacks) EXPECT_FALSE(Has(t, l)) << l << "\n" << t;
  }
}

TEST_F(Answers, FilesPerRequestAreBounded) {
  std::string body;
  // Twelve requests pass the bound of 10 that applies when no key is set, and then the bound of 2
  // set below.
  for (int i = 0; i < 12; i++) body += "send readme\r\n";
  EXPECT_EQ(Ask("alice@mail.example.test", Message(body)), 1);
  auto queued = Queued();
  EXPECT_EQ(Files(queued).size(), 10u);
  EXPECT_TRUE(Has(Transcript(queued), "Too many files requested: at most 10 are sent for one request.\r\n"));
  Users("ResponderMaxFiles=2\r\n");
  // A second address is used, so the 11 messages already sent to alice cannot be what limits this
  // answer.
  EXPECT_EQ(Ask("bob@mail.example.test", Message(body)), 1);
  EXPECT_EQ(Files(Queued()).size(), 2u);
}

// With a bound of 4 the count for alice goes: one transcript (1), a file and a transcript (3), a
// file (4), and then nothing. File messages and transcripts both count, and the address is
// compared without regard to case.
TEST_F(Answers, AnswersPerAddressAndDayAreBounded) {
  Users("ResponderMaxRepliesPerDay=4\r\n");
  // A fixed clock keeps these requests on one day, even when the test runs across midnight. Adding
  // 86400 seconds further down moves it exactly one day on.
  WallClockSetOverride(1798200000);
  const std::string m = Message("send readme");
  EXPECT_EQ(Ask("alice@mail.example.test", Message("send nothing\r\nsend nothing")), 1);
  EXPECT_EQ(Queued().size(), 1u) << "sends that failed use no answer of the day";
  EXPECT_EQ(Ask("alice@mail.example.test", m), 1);
  EXPECT_EQ(Queued().size(), 2u) << "a file and the transcript";
  EXPECT_EQ(Ask("ALICE@mail.example.test", m), 1);
  EXPECT_EQ(Queued().size(), 1u) << "the fourth answer today is the file; the transcript is not sent";
  EXPECT_EQ(Ask("alice@mail.example.test", m), 1);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(Ask("bob@mail.example.test", m), 1);
  EXPECT_EQ(Queued().size(), 2u) << "another address is answered";
  WallClockSetOverride(1798200000 + 86400);
  EXPECT_EQ(Ask("alice@mail.example.test", m), 1);
  EXPECT_EQ(Queued().size(), 2u) << "a new day";
  // The override would otherwise outlive this test. The checks above are EXPECTs, which do not
  // leave the function, so this line is reached even when one of them fails.
  WallClockClearOverride();
}

TEST_F(Answers, NoAnswerToAutomaticMail) {
  struct Case {
    const char* what;
    // `sender` is the envelope sender handed to the responder and `from` is the header line. They
    // differ in many cases, since either one alone can be the reason for silence.
    std::string sender, from, headers;
    bool answered;
  } cases[] = {
      {"a bounce", "", "MAILER-DAEMON@far.example", "", false},
      {"a bounce with the null sender written", "<>", "alice@mail.example.test", "", false},
      {"Auto-Submitted", "alice@mail.example.test", "alice@mail.example.test", "Auto-Submitted: auto-generated\r\n", false},
      {"Auto-Submitted with a comment", "alice@mail.example.test", "alice@mail.example.test",
       "Auto-Submitted: auto-replied (vacation)\r\n", false},
      {"Precedence junk", "alice@mail.example.test", "alice@mail.example.test", "Precedence: Junk\r\n", false},
      {"List-Id", "alice@mail.example.test", "alice@mail.example.test", "List-ID: <staff.far.example>\r\n", false},
      {"a folded List-Id", "alice@mail.example.test", "alice@mail.example.test", "List-Id:\r\n <staff.far.example>\r\n", false},
      {"another responder", "alice@mail.example.test", "other@mail.example.test", "", false},
      {"a responder as envelope sender", "other@mail.example.test", "alice@mail.example.test", "", false},
      {"aliased to root", "alice@mail.example.test", "boss", "", false},
      {"a daemon address as bare ID", "alice@mail.example.test", "mailer-daemon", "", false},
      {"postmaster despite other patterns", "postmaster@far.example", "alice@mail.example.test", "", false},
      {"owner-", "owner-staff@far.example", "alice@mail.example.test", "", false},
      {"-request", "alice@mail.example.test", "staff-REQUEST@far.example", "", false},
      {"a pattern of [NoResponding]", "nobody@far.example", "alice@mail.example.test", "", false},
      {"Auto-Submitted: no", "alice@mail.example.test", "alice@mail.example.test", "Auto-Submitted: no\r\n", true},
      {"Precedence first-class", "alice@mail.example.test", "alice@mail.example.test", "Precedence: first-class\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from zero, so an empty queue can only come from the rule under test and not
    // from the daily bound.
    ResetReplyCounts();
    bool consumed = false;
    std::string message = "From: " + c.from + "\r\nTo: files\r\n" + c.headers + "Subject: x\r\n\r\nsend readme\r\n";
    EXPECT_EQ(Ask(c.sender, message, &consumed), 1);
    EXPECT_TRUE(consumed);
    // "send readme" is a good request that gives a file and a transcript, hence 2. A refused
    // message gives 0, yet it still returns 1 and counts as consumed.
    EXPECT_EQ(Queued().size(), c.answered ? 2u : 0u);
  }
}

TEST_F(Answers, AnswersGoToTheEnvelopeSender) {
  // The header names alice while the envelope sender is bob. Even with this key set to True, both
  // the file and the transcript must go to bob.
  Users("UseFromField=True\r\n");
  EXPECT_EQ(Ask("bob@mail.example.test", Message("send readme")), 1);
  for (const auto& m : Queued()) EXPECT_TRUE(Has(m, "\r\nTo: bob@mail.example.test\r\n")) << m;
}

// An existing user leaves the message unconsumed, so that it can go on to that user. For an
// unknown one it is consumed, although the identifier is still written in both cases.
TEST_F(Answers, CopyToAnExistingUser) {
  struct Case {
    const char* copied;
    bool consumed;
  } cases[] = {{"bob", false}, {"nobody", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copied);
    Cfr(std::string("CopyToUser=True\r\nCopiedUser=") + c.copied + "\r\n");
    bool consumed = true;
    std::string copied;
    EXPECT_EQ(Ask("alice@mail.example.test", Message("send readme"), &consumed, &copied), 1);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(copied, c.copied);
    Queued();
  }
}

TEST_F(Answers, TheTranscriptStaysWithinItsBuffer) {
  std::string body;
  while (body.size() < 20000) body += "help\r\n";
  EXPECT_EQ(Ask("alice@mail.example.test", Message(body)), 1);
  std::string t = Transcript(Queued());
  // An empty string would pass the size check below, so the transcript must be shown to exist
  // first.
  ASSERT_FALSE(t.empty());
  // The bound covers the whole queued message, with the address lines and headers, and not just
  // the lines the commands produced.
  EXPECT_LE(t.size(), size_t{RESPONDER_BUFFER});
  EXPECT_TRUE(Has(t, "\r\n---\r\nEnd of processing\r\n0 files sent\r\n")) << "the closing lines always fit";
}

TEST_F(Answers, ResponseLogLines) {
  Cfr("DoAutoResponseLog=True\r\nAutoResponseLog=resp.log\r\n");
  EXPECT_EQ(Ask("alice@mail.example.test", Message("send readme\r\nsend nothing\r\n")), 1);
  // The log name in the configuration has no directory, and the file is found under the user
  // directory passed in the call.
  std::string log = ReadAll(dir + "users/resp.log");
  std::vector<std::string> lines;
  // Splits at each CR LF and steps over its two bytes. Text after the last CR LF is not collected,
  // so an unfinished log line would show up as a wrong count.
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(log.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_EQ(lines[0].rfind("files,Alice <alice@mail.example.test>,", 0), 0u) << lines[0];
  EXPECT_TRUE(Has(lines[0], ",File for 'readme' has been sent.")) << lines[0];
  EXPECT_TRUE(Has(lines[1], ",No file reference for 'nothing'.")) << lines[1];
  // Four commas separate five fields. A comma left in the date would raise the count and shift the
  // fields after it.
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), 4) << "the date's commas become full stops";
}

// The body writers on their own, into a queue file.
class Writers : public ConsoleTest {
 protected:
  std::string Run(int (*writer)(QueueFile&, int, const char*, Transcript&, bool), const std::string& data,
                  const std::string& path, bool mime, int* rc, Transcript* t) {
    Put(dir + "data", data);
    int in = open((dir + "data").c_str(), O_RDONLY);
    QueueFile qf;
    char err[200];
    EXPECT_TRUE(QueueFileCreate(qf, true, (dir + "in/").c_str(), (dir + "out/").c_str(), err, sizeof err));
    *rc = writer(qf, in, path.c_str(), *t, mime);
    close(in);
    // The commit is made even when the writer reported failure, so the returned text may then be
    // incomplete. That is why Framing compares the output only for cases that succeed.
    EXPECT_TRUE(QueueFileCommit(qf, err, sizeof err));
    std::string text = ReadAll(qf.path);
    unlink(qf.path.c_str());
    return text;
  }
};

TEST_F(Writers, Framing) {
  struct Case {
    const char* what;
    int (*writer)(QueueFile&, int, const char*, Transcript&, bool);
    // The uuencode and base64 writers put the part after the last slash into their output and fail
    // without a slash. The plain writer needs no name, so its case passes with just "c".
    std::string data, path;
    // The writer also ends the header block. Without MIME its output starts with the CR LF that
    // closes the headers; with MIME it adds its own header lines before that empty line.
    bool mime;
    std::string out;  // the whole output ("" with a failure)
    // Also decides the expected result: an empty text means the writer returns 1, any other text
    // means it returns 0.
    std::string transcript;
  } cases[] = {
      {"45 bytes: one full line, then the empty line", WriteUuencodedBody, std::string(45, 'A'), "/x/a.txt", false,
       "\r\n\r\nbegin 644 a.txt\r\nM" + [] {
         std::string s;
         // Three 'A' bytes (0x41) split into the 6-bit values 16, 20, 5 and 1; adding 32 to each
         // gives "04%!". The 45 bytes are 15 such groups, and the leading 'M' is the line's
         // length, 32 + 45 = 77.
         for (int i = 0; i < 15; i++) s += "04%!";
         return s;
       }() + "\r\n`\r\nend\r\n",
       ""},
      {"a zero value is a grave accent", WriteUuencodedBody, std::string("\0\0\0", 3), "/x/z", false,
       "\r\n\r\nbegin 644 z\r\n#````\r\n`\r\nend\r\n", ""},
      {"an empty file", WriteUuencodedBody, "", "/x/e", true,
       "Mime-version: 1.0\r\nContent-type: text/plain; charset=us-ascii\r\n\r\nbegin 644 e\r\n`\r\nend\r\n", ""},
      {"one byte in base64", WriteBase64Body, "A", "/x/one", false, "\r\n\r\nQQ==\r\n====\r\n", ""},
      {"57 bytes make one base64 line", WriteBase64Body, std::string(57, '\xff'), "/x/l", false,
       "\r\n\r\n" + std::string(76, '/') + "\r\n====\r\n", ""},
      {"base64 keeps a final Ctrl-Z", WriteBase64Body, "ab\x1a", "/x/c", false, "\r\n\r\nYWIa\r\n====\r\n", ""},
      {"plain drops a final Ctrl-Z", WritePlainBody, "text\r\n\x1a", "c", false, "\r\ntext\r\n", ""},
      {"a name without a directory", WriteUuencodedBody, "x", "noslash", false, "",
       "Cannot shorten absolute name to shortend version.\r\n"},
      {"the same in base64", WriteBase64Body, "x", "noslash", false, "",
       "Cannot shorten absolute name to shortend version.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = 0;
    Transcript t;
    std::string out = Run(c.writer, c.data, c.path, c.mime, &rc, &t);
    EXPECT_EQ(rc, c.transcript.empty() ? 1 : 0);
    if (c.transcript.empty()) {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(t.text, c.transcript);
  }
}

TEST_F(Writers, MimeBase64HasItsClosingBoundary) {
  int rc = 0;
  Transcript t;
  // 100 bytes leave one over after 33 groups of three, so the encoded data ends in "==". Padding
  // alone can therefore not set off the check for "====" at the end.
  std::string out = Run(WriteBase64Body, std::string(100, 'x'), "/x/f.bin", true, &rc, &t);
  ASSERT_EQ(rc, 1);
  size_t b = out.find("boundary=\"");
  ASSERT_NE(b, std::string::npos);
  // The searched text boundary=" is 10 characters long, so the value starts at b + 10 and runs up
  // to the next quote. It is read from the output because the test knows only how it begins.
  std::string boundary = out.substr(b + 10, out.find('"', b + 10) - b - 10);
  EXPECT_EQ(boundary.rfind("=====================_", 0), 0u);
  EXPECT_TRUE(Has(out, "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"f.bin\"\r\n"));
  EXPECT_TRUE(Has(out, "Content-Disposition: attachment; filename=\"f.bin\"\r\n\r\n"));
  // The 8 is the 4 bytes of CR LF and "--" before the boundary plus the 4 bytes of "--" and CR LF
  // after it, so nothing may follow the closing boundary.
  EXPECT_EQ(out.substr(out.size() - boundary.size() - 8), "\r\n--" + boundary + "--\r\n");
  EXPECT_FALSE(Has(out, "====\r\n--")) << "no stray line inside the encoded part";
}

}  // namespace
