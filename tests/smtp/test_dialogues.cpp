// Whole SMTP dialogues fed to the server session as bytes, each at once, one byte at a time and
// in pieces of seven bytes: the replies must be the same and the incoming directory must hold
// exactly the expected queue files (envelope and body byte for byte), with no work file left.
#include <cstring>
#include <string>

#include "smtp_fixture.h"

// Plays a table of client conversations against server sessions and checks the replies and the
// incoming directory. AllParams pairs each entry of kCases with three piece sizes; for each pair
// the test applies the entry's settings, sends its input through Driver, compares the replies,
// closes the session and reads the queue file. The text constants are joined into the table during
// static initialisation, so they must stay above it. RetryRequestNode has external linkage and
// accepts one host, for which XtrnAfterEhlo expects 250, while other.host.test gets 501.
int RetryRequestNode(const char* host) { return strcmp(host, "known.host.test") == 0; }

namespace {

// One conversation with its outcome. The reply lines, the number of .in files and the absence of
// .wrm files are checked for each entry; envelope and body are compared only when files is 1 and
// envelope is not null, so a body given beside a null envelope would go unchecked.
struct Case {
  const char* name;
  // Changes a copy of Base() before the session starts; null keeps Base() as it is. A lambda used
  // here must capture nothing, or it would not convert to a function pointer.
  void (*settings)(SmtpSettings&);
  // The client address decides on relaying: under the Base() settings a loopback peer may send to
  // a remote domain, while the outside peers in the table get 550. RelayNetworksFromSettings
  // expects an IPv4-mapped IPv6 peer to match an IPv4 network.
  const char* peer;
  std::string input;
  std::string expect;        // reply lines, "\n"-separated
  int files;                 // ".in" files afterwards
  const char* envelope;      // of the single file: the lines before "Received:"
  // The text after dot stuffing is removed, so "..leading dot" in the input is ".leading dot"
  // here. It is compared byte for byte, with lone CRs kept.
  std::string body;          // of the single file: everything after the "Received:" line
};

// The name given here returns in the "Received: from client.example.org" line the test looks for,
// so an entry whose file is read must greet with the same name, by HELO or EHLO.
const std::string kHelo = "HELO client.example.org\r\n";
const std::string kHeloOk = "250 mail.example.test\n";
// The SIZE figure is the limit that DeclaredSizeRefusedOrIgnored probes: 100000000 is accepted and
// 100000001 gets 552. VrfyOff spells out a list of its own, since EXPN is not offered there.
const std::string kEhloOk =
    "250-mail.example.test says hello \n250-SEND\n250-SOML\n250-SAML\n250-HELP\n250-EXPN\n"
    "250-SIZE 100000000\n250-XTRN\n250-PIPELINING\n250 8BITMIME\n";
// From this reply on the input is message data up to CR LF, dot, CR LF. In the smuggling entries a
// dot line with a bare LF on either side does not end it, so the MAIL line that follows draws no
// reply; one 554 comes after the real end, and the next command is answered normally.
const std::string kData = "354 Start mail input; end with <CRLF>.<CRLF>\n";
const std::string kQueued = "250 OK, Submitted & queued (*\n";
// Also the answer to a client that sends 421: PeerSays421 expects it and then silence, though a
// NOOP follows.
const std::string kBye = "221 mail.example.test Service Closing\n";
// A std::string, so that + joins it to the literals that follow it in the table. kGreeting is an
// array initialised from a literal, so it holds its text before any run-time initialisation,
// whichever source file comes first.
const std::string kG = kGreeting;

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Ten lines of 98 letters, a to j, plus CR LF make exactly 1000 bytes. That just meets the limit
// set in TooBigWithoutSizeIsRefusedAfterTheDot, where this body is queued, while the same body
// followed by "x" and CR LF, 1003 bytes, gets 552.
std::string ThousandByteBody() {
  std::string b;
  for (int i = 0; i < 10; i++) b += Repeat('a' + i, 98) + "\r\n";
  return b;
}

// Expected lines follow the order of the commands. CommandLineLimit fixes the longest command at
// 2048 characters without its line end: NOOP and 2044 spaces pass, while NOOP and 2045 letters
// make 2049 and get 500. An overlong line gives a single reply, and the command after it is read
// normally. RecipientLimit shows that a refused recipient leaves the accepted ones in place: with
// a limit of 2 the third gets 452 and the message still goes to alice and bob.
const Case kCases[] = {
    {"PlainMessageWithDotStuffing", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<sender@far.example.org>\r\nRCPT TO:<alice@mail.example.test>\r\n"
             "RCPT TO:<Bob@MX.example.test>\r\nDATA\r\nSubject: hi\r\n\r\n..leading dot\r\n"
             "line two\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n250 OK, Bob@MX.example.test\n" + kData +
         kQueued + kBye,
     1, "From: sender@far.example.org\r\nTo: alice\r\nTo: bob\r\n",
     "Subject: hi\r\n\r\n.leading dot\r\nline two\r\n"},
    {"EhloAndDeclaredSize", nullptr, "127.0.0.1",
     "EHLO client.example.org\r\nMAIL FROM:<a@far.example.org> SIZE=500\r\n"
     "RCPT TO:<postmaster@mail.example.test>\r\nDATA\r\nbody\r\n.\r\nQUIT\r\n",
     kG + kEhloOk + "250 OK, can accomodate 500 bytes\n250 OK, postmaster@mail.example.test\n" + kData +
         kQueued + kBye,
     1, "From: a@far.example.org\r\nTo: postmaster\r\n", "body\r\n"},
    {"EmptyBody", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@far.example.org>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n.\r\n"
             "QUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData + kQueued + kBye, 1,
     "From: a@far.example.org\r\nTo: alice\r\n", ""},
    {"OutOfOrderCommands", nullptr, "127.0.0.1",
     "MAIL FROM:<a@b.example>\r\nDATA\r\nHELO\r\n" + kHelo +
         "RCPT TO:<alice@mail.example.test>\r\nDATA\r\nMAIL FROM:<a@b.example>\r\n"
         "MAIL FROM:<a@b.example>\r\nDATA\r\nRCPT TO:<alice@mail.example.test>\r\n" + kHelo +
         "TURN\r\nQUIT\r\n",
     kG + "550 Syntax error\n550 Syntax error\n550 Syntax error\n" + kHeloOk +
         "550 Syntax error\n550 Syntax error\n250 OK\n550 Syntax error\n"
         "451 Requested action aborted; local error in processing.\n550 Syntax error\n"
         "550 Syntax error\n504 Command parameter not implemented.\n" + kBye,
     0, nullptr, ""},
    {"DeclaredSizeRefusedOrIgnored", nullptr, "127.0.0.1",
     "EHLO client.example.org\r\nMAIL FROM:<a@b.example> SIZE=0\r\n"
     "MAIL FROM:<a@b.example> SIZE=100000001\r\nMAIL FROM:<a@b.example> size=abc\r\n"
     "MAIL FROM:<a@b.example> SIZE=99999999999999999999999\r\n"
     "MAIL FROM:<a@b.example> SIZE=100000000\r\nRSET\r\n"
     "MAIL FROM:<a@b.example> BODY=8BITMIME SIZE=999999999\r\nQUIT\r\n",
     kG + kEhloOk + "552 Exceeded storage limit.\n552 Exceeded storage limit.\n"
                    "552 Exceeded storage limit.\n552 Exceeded storage limit.\n"
                    "250 OK, can accomodate 100000000 bytes\n250 OK\n250 OK\n" + kBye,
     0, nullptr, ""},
    {"TooBigWithoutSizeIsRefusedAfterTheDot",
     [](SmtpSettings& s) { s.maxEsmtpSize = 1000; }, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n" +
         ThousandByteBody() + "x\r\n.\r\nNOOP\r\n" +
         "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n" +
         ThousandByteBody() + ".\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData +
         "552 Exceeded storage limit.\n250 OK\n250 OK\n250 OK, alice@mail.example.test\n" + kData +
         kQueued + kBye,
     1, "From: a@b.example\r\nTo: alice\r\n", ThousandByteBody()},
    {"VrfyAndExpn", nullptr, "127.0.0.1",
     kHelo + "VRFY alice\r\nVRFY ALICE\r\nVRFY nobody\r\nVRFY outside\r\nVRFY far\r\n"
             "VRFY postmaster\r\nVRFY\r\nEXPN staff\r\nQUIT\r\n",
     kG + kHeloOk + "250 alice@mail.example.test(Alice Able).\n250 alice@mail.example.test(Alice Able).\n"
                    "550 User unknown.\n550 User unknown.\n250 far@mail.example.test().\n"
                    "250 postmaster@mail.example.test(root user).\n550 User unknown.\n"
                    "550 Access to list not allowed.\n" + kBye,
     0, nullptr, ""},
    {"VrfyOff", [](SmtpSettings& s) { s.doExpnAndVrfy = false; }, "127.0.0.1",
     "VRFY alice\r\nEHLO client.example.org\r\nVRFY alice\r\nEXPN staff\r\nQUIT\r\n",
     kG + "550 User unknown.\n"
          "250-mail.example.test says hello \n250-SEND\n250-SOML\n250-SAML\n250-HELP\n"
          "250-SIZE 100000000\n250-XTRN\n250-PIPELINING\n250 8BITMIME\n"
          "550 User unknown.\n550 Access to list not allowed.\n" + kBye,
     0, nullptr, ""},
    {"RelayRefusedFromOutside", nullptr, "192.0.2.7",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<bob@elsewhere.example.org>\r\n"
             "RCPT TO:<bob%elsewhere.example.org@mail.example.test>\r\n"
             "RCPT TO:<mail.example.test!elsewhere.example.org!bob>\r\n"
             "RCPT TO:<@mail.example.test:bob@elsewhere.example.org>\r\n"
             "RCPT TO:<@mail.example.test,@mx.example.test:bob@elsewhere.example.org>\r\n"
             "RCPT TO:<far-host!bob>\r\n"
             "RCPT TO:<alice%mail.example.test@mail.example.test>\r\n"
             "RCPT TO:<bob@[127.0.0.1]>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n550 Relaying denied for <bob@elsewhere.example.org>.\n"
                    "550 Relaying denied for <bob%elsewhere.example.org@mail.example.test>.\n"
                    "550 Relaying denied for <mail.example.test!elsewhere.example.org!bob>.\n"
                    "550 Relaying denied for <@mail.example.test:bob@elsewhere.example.org>.\n"
                    "550 Relaying denied for <@mail.example.test,@mx.example.test:bob@elsewhere.example.org>.\n"
                    "550 Relaying denied for <far-host!bob>.\n"
                    "250 OK, alice%mail.example.test@mail.example.test\n250 OK, bob@[127.0.0.1]\n" +
         kData + kQueued + kBye,
     1, "From: a@b.example\r\nTo: alice\r\nTo: bob\r\n", "hi\r\n"},
    {"RelayRefusedFromOutsideIpv6", nullptr, "2001:db8::5",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<bob@elsewhere.example.org>\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n550 Relaying denied for <bob@elsewhere.example.org>.\n" + kBye, 0,
     nullptr, ""},
    {"RelayAllowedFromInside", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<bob@elsewhere.example.org>\r\n"
             "RCPT TO:<alice@mail.example.test>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, bob@elsewhere.example.org\n250 OK, alice@mail.example.test\n" +
         kData + kQueued + kBye,
     1, "From: a@b.example\r\nTo: bob@elsewhere.example.org\r\nTo: alice\r\n", "hi\r\n"},
    {"RelayAllowedFromIpv6LoopbackWithForwardReply",
     [](SmtpSettings& s) { s.replyWithForward = true; }, "::1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<bob@elsewhere.example.org>\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n251 User not local; will forward, bob@elsewhere.example.org.\n" + kBye, 0,
     nullptr, ""},
    {"RelayNetworksFromSettings",
     [](SmtpSettings& s) { s.relayNetworksText = "192.0.2.0/24"; }, "::ffff:192.0.2.77",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<bob@elsewhere.example.org>\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, bob@elsewhere.example.org\n" + kBye, 0, nullptr, ""},
    {"LocalRecipientsThatDoNotCount", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<nobody@mail.example.test>\r\n"
             "RCPT TO:<unknown@mail.example.test>\r\nRCPT TO:<a@b@mail.example.test>\r\n"
             "RCPT TO:alice@mail.example.test\r\nRCPT TO:<owner-staff@mail.example.test>\r\n"
             "DATA\r\nx\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n"
                    "550 Action not taken, supposed local user 'nobody@mail.example.test' does not exist.\n"
                    "550 Action not taken, supposed local user 'unknown@mail.example.test' does not exist.\n"
                    "553 Mailbox incorrect 'a@b@mail.example.test'.\n"
                    "501 Syntax error in parameters.\n250 OK, owner-staff@mail.example.test\n" +
         kData + kQueued + kBye,
     1, "From: a@b.example\r\nTo: alice\r\n", "x\r\n"},
    {"AllowUnknownTakesAnyLocalName", [](SmtpSettings& s) { s.allowUnknown = true; }, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<nobody@mail.example.test>\r\nDATA\r\nx\r\n.\r\n"
             "QUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, nobody@mail.example.test\n" + kData + kQueued + kBye, 1,
     "From: a@b.example\r\nTo: nobody\r\n", "x\r\n"},
    {"SmugglingLfDotCrLfIsData", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n"
             "Subject: one\r\n\r\nhello\n.\r\nMAIL FROM:<evil@b.example>\r\n"
             "RCPT TO:<bob@mail.example.test>\r\nDATA\r\nsmuggled\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData +
         "554 Transaction failed: bare LF in message data.\n" + kBye,
     0, nullptr, ""},
    {"SmugglingCrLfDotLfIsData", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n"
             "Subject: one\r\n\r\nhello\r\n.\nMAIL FROM:<evil@b.example>\r\n"
             "RCPT TO:<bob@mail.example.test>\r\nDATA\r\nsmuggled\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData +
         "554 Transaction failed: bare LF in message data.\n" + kBye,
     0, nullptr, ""},
    {"SmugglingLfDotLfIsData", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n"
             "hello\n.\nMAIL FROM:<evil@b.example>\r\n.\r\nNOOP\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData +
         "554 Transaction failed: bare LF in message data.\n250 OK\n",
     0, nullptr, ""},
    {"BareCrDotBareCrStaysInTheMessage", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n"
             "hello\r.\rMAIL FROM:<evil@b.example>\r\n.\r\r\n..\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData + kQueued + kBye, 1,
     "From: a@b.example\r\nTo: alice\r\n", "hello\r.\rMAIL FROM:<evil@b.example>\r\n\r\r\n.\r\n"},
    {"LongBodyLineAndLoneCrArriveWhole", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\n" +
         Repeat('L', 5000) + "\r\nx\ry\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData + kQueued + kBye, 1,
     "From: a@b.example\r\nTo: alice\r\n", Repeat('L', 5000) + "\r\nx\ry\r\n"},
    {"CommandLineLimit", nullptr, "127.0.0.1",
     "NOOP" + Repeat(' ', 2044) + "\r\nNOOP" + Repeat('x', 2045) + "\r\nNOOP " + Repeat('y', 9000) +
         "\r\nNOOP\r\n",
     kG + "250 OK\n500 Line too long.\n500 Line too long.\n250 OK\n", 0, nullptr, ""},
    {"NullSenderStaysNull", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\nbounce\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData + kQueued + kBye, 1,
     "From: <>\r\nTo: alice\r\n", "bounce\r\n"},
    {"RecipientLimit", [](SmtpSettings& s) { s.maxRecipients = 2; }, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\n"
             "RCPT TO:<bob@mail.example.test>\r\nRCPT TO:<root@mail.example.test>\r\nDATA\r\nx\r\n.\r\n"
             "QUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n250 OK, bob@mail.example.test\n"
                    "452 Too many recipients.\n" + kData + kQueued + kBye,
     1, "From: a@b.example\r\nTo: alice\r\nTo: bob\r\n", "x\r\n"},
    {"Help", nullptr, "127.0.0.1", "HELP DATA\r\nHELP soml\r\nHELP bogus\r\nHELP\r\n",
     kG + "214-DATA\n214     Sends the message; end it with a line that holds only \".\".\n"
          "214-MAIL FROM:<sender> [SIZE=<bytes>]\n214     Starts a mail transaction*\n"
          "501 Syntax error in parameters.\n214-Commands:\n214-*\n214-*\n214-*\n"
          "214 For more information use \"HELP <topic>\".\n",
     0, nullptr, ""},
    {"EsmtpOff", [](SmtpSettings& s) { s.useEsmtp = false; }, "127.0.0.1",
     "EHLO client.example.org\r\n" + kHelo + "XTRN known.host.test\r\n"
     "MAIL FROM:<a@b.example> SIZE=5\r\nQUIT\r\n",
     "220 mail.example.test Smtp Server Torvane 1.07beta1.6.s Ready\n550 Syntax error\n" + kHeloOk +
         "550 Syntax error\n250 OK\n" + kBye,
     0, nullptr, ""},
    {"Xtrn", nullptr, "127.0.0.1",
     kHelo + "XTRN known.host.test\r\nEHLO client.example.org\r\n",
     kG + kHeloOk + "550 Syntax error\n550 Syntax error\n", 0, nullptr, ""},
    {"XtrnAfterEhlo", nullptr, "127.0.0.1",
     "EHLO client.example.org\r\nXTRN known.host.test\r\nXTRN other.host.test\r\nXTRN\r\n",
     kG + kEhloOk + "250 OK\n501 Syntax error in parameters.\n501 Syntax error in parameters.\n", 0,
     nullptr, ""},
    {"RsetAndQuitDiscardTheWorkFile", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nRSET\r\nDATA\r\n"
             "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n250 OK\n550 Syntax error\n250 OK\n"
                    "250 OK, alice@mail.example.test\n" + kBye,
     0, nullptr, ""},
    {"PeerSays421", nullptr, "127.0.0.1", kHelo + "421 going away\r\nNOOP\r\n",
     kG + kHeloOk + kBye, 0, nullptr, ""},
    {"TwoMessagesInOneSession", nullptr, "127.0.0.1",
     kHelo + "MAIL FROM:<a@b.example>\r\nRCPT TO:<alice@mail.example.test>\r\nDATA\r\none\r\n.\r\n"
             "SEND FROM:<a@b.example>\r\nRCPT TO:<bob@mail.example.test>\r\nDATA\r\ntwo\r\n.\r\nQUIT\r\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kData + kQueued +
         "250 OK\n250 OK, bob@mail.example.test\n" + kData +
         "251 User not local; will forward, Submitted & queued (*\n" + kBye,
     2, nullptr, ""},
    {"BareLfEndsCommandLines", nullptr, "127.0.0.1",
     "HELO client.example.org\nMAIL FROM:<a@b.example>\nRCPT TO:<alice@mail.example.test>\nQUIT\n",
     kG + kHeloOk + "250 OK\n250 OK, alice@mail.example.test\n" + kBye, 0, nullptr, ""},
    {"ControlCharactersInAddressesAreRefused", nullptr, "127.0.0.1",
     "HELO bad\rname\r\n" + kHelo + "MAIL FROM:<a\rb@b.example>\r\nMAIL FROM:<a@b.example>\r\n"
     "RCPT TO:<alice\r@mail.example.test>\r\nQUIT\r\n",
     kG + "550 Syntax error\n" + kHeloOk + "501 Syntax error in parameters.\n250 OK\n"
          "501 Syntax error in parameters.\n" + kBye,
     0, nullptr, ""},
};

struct Param {
  const Case* c;
  size_t piece;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Param's namespace.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const Param& p, std::ostream* os) { *os << p.c->name << " in pieces of " << p.piece; }

class Dialogue : public SmtpTest, public ::testing::WithParamInterface<Param> {};

TEST_P(Dialogue, RepliesAndQueueFiles) {
  const Case& c = *GetParam().c;
  SmtpSettings s = Base();
  if (c.settings) c.settings(s);
  // Set before the Driver creates the session, because the settings shape even the greeting.
  // Nothing is restored afterwards: the next SetUp installs Base() again.
  SmtpSetSettings(s);
  Driver d(c.peer);
  // Send runs the session before the first byte goes in, so the result starts with the greeting.
  // In pieces of one byte, a CR and its LF arrive in separate calls.
  std::string out = d.Send(c.input, GetParam().piece);
  EXPECT_TRUE(DialogueMatches(c.expect, out));
  // Closed by hand because the destructor would run only after the checks below, and the directory
  // is to be read once the session is gone.
  d.Close(4);
  std::vector<std::string> in = Files("in");
  EXPECT_EQ(static_cast<int>(in.size()), c.files);
  EXPECT_TRUE(Files("wrm").empty()) << "a work file was left behind";
  // A failed count check above does not stop the test, so the actual size is tested again before
  // in[0] is used.
  if (c.files == 1 && in.size() == 1 && c.envelope) {
    std::string f = Read(in[0]);
    // The envelope's last line brings its own CR LF, so the one added here is the empty line
    // between envelope and message. The text stops at the opening bracket because the rest of that
    // line is not compared.
    std::string head = std::string(c.envelope) + "\r\nReceived: from client.example.org by mail.example.test\r\n    (";
    // Fatal, because the search below starts at head.size(), which is the right place only if the
    // prefix matched. A file shorter than the prefix fails here too.
    ASSERT_EQ(f.compare(0, head.size(), head), 0) << f;
    size_t eol = f.find("\r\n", head.size());
    ASSERT_NE(eol, std::string::npos);
    // For an empty body eol + 2 equals the file's length; substr accepts that position and gives
    // an empty string, as EmptyBody expects.
    EXPECT_EQ(f.substr(eol + 2), c.body) << "in " << in[0];
  }
}

std::vector<Param> AllParams() {
  std::vector<Param> v;
  // By reference, since the address of c is stored in each Param: a copy would leave pointers to a
  // loop variable that is gone, whereas kCases lives as long as the tests.
  for (const Case& c : kCases)
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) v.push_back({&c, piece});
  return v;
}

// The last argument names each test, for example
// Smtp/Dialogue.RepliesAndQueueFiles/EmptyBody_ByteByByte. GoogleTest requires unique names made
// of letters, digits and underscores, so the case names must keep to that.
INSTANTIATE_TEST_SUITE_P(Smtp, Dialogue, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                           std::string n = p.param.c->name;
                           // A size other than 0 and 1 falls to _InSevens, so a fourth size in
                           // AllParams needs a suffix of its own, or two tests would share a name.
                           return n + (p.param.piece == 0 ? "_AtOnce"
                                       : p.param.piece == 1 ? "_ByteByByte"
                                                               : "_InSevens");
                         });

}  // namespace
