// The mail injector: puts a message into the server's queues, one queue file per recipient,
// without the server running. This header offers the pieces that the program (main.cpp) puts
// together and that the tests drive one by one: the command line, the settings, the run's own
// log, the message text with its line ends made CR LF, the queue file for one recipient, and the
// wake-up of a running server.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// What the command line asks for.
struct PostOptions {
  std::string configFile;            // --config FILE; empty: torvane.ini beside the program
  std::string inputFile;             // -f or "<"; empty: standard input
  std::string sender;                // -s
  bool haveSender = false;
  bool headersInFile = true;         // off with -r: a plain text without headers or sender line
  std::string subject;               // -t
  bool verbose = false;              // -v
  std::vector<std::string> recipients;
};

// Parses argv[1..argc-1]. Returns 1 when the line is usable, 0 with the reason in `err` (an
// unknown option: "Unknown option '%c'.").
int ParsePostCommandLine(int argc, char** argv, PostOptions& opt, std::string& err);

// The settings torpost reads from the ConfigFile (the Redirect chain is followed, as the server
// does, so that the queues are the ones the server reads).
struct PostSettings {
  std::string programDir;            // ending in "/"
  std::string configPath;            // after the Redirect chain
  std::string localNode;             // LocalNode, default "default"
  std::string localIP;               // LocalIP (30 characters)
  std::string aliasList;             // IncomingAlias with the outgoing alias joined
  std::string outgoingAlias;         // OutgoingAlias
  std::string incomingDir;           // SystemIncoming, ending in "/"
  std::string outgoingDir;           // SystemOutgoing, ending in "/"
  std::string userDir;               // UserDirectory, ending in "/"
  bool showActivity = true;          // ShowActivity
  std::string logFile;               // [Torpost] LogFile, default programDir + "rmaillog.txt"
};

// Resolves the ConfigFile from `configFile` (empty: programDir + "torvane.ini"), reads the
// settings and makes them the process's (Srv(), the ConfigFile) for the shared message-file and
// user-directory code. Fails when the file does not exist.
int LoadPostSettings(const std::string& configFile, const std::string& programDir, PostSettings& s,
                     std::string& err);

// The run's own log: "%y/%m/%d %H:%M:%S " + text + CR LF appended to the log file, each line in
// one write so that other writers' lines never interleave with it.
int PostLogOpen(const char* path);
void PostLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PostLogClose();

// Reading the message. Line ends become CR LF (a bare LF or a bare CR gets its partner), and a
// Ctrl-Z as the last byte is dropped. ReadMessageFile fails when the file cannot be read.
std::string MakeCrLf(const std::string& text);
int ReadMessageFile(const char* path, std::string& text);
int ReadMessageStream(FILE* in, std::string& text);

// The sender of a message from its first line, as in a Unix mailbox: the second word (after the
// first blank or tab, up to the next blank, tab or line end) of the first 500 bytes.
std::string SenderFromFirstLine(const std::string& text);

// True for a text with a control character (below 32, or 127).
bool HasControlChars(const std::string& text);

// One recipient's outcome.
enum PostResult { POST_FAILED = 0, POST_QUEUED = 1, POST_BOUNCED = 2 };

struct PostRun {
  const PostSettings* settings = nullptr;
  std::string inputName;             // the file as named (or "standard input"), for the texts
  const std::string* text = nullptr; // the message, CR LF line ends
  std::string sender;                // as given (-s, the first line or "root")
  bool headersInFile = true;
  std::string subject;
  bool wroteIncoming = false;        // a file was committed into the incoming directory
  bool wroteOutgoing = false;        // into the outgoing directory
};

// Writes the message to one recipient as a queue file and commits it durably (file and
// directory synced), or bounces it to the sender when the recipient is not valid. The reason of
// a failure goes to `err`; it is also logged.
PostResult PostToRecipient(PostRun& run, const std::string& recipient, std::string& err);

// The text of the queue file for one recipient after its envelope: the "Received:" line, the
// header block (rewritten, or made up with -r) and the body. Exposed for the tests.
std::string BuildPostedMessage(const PostRun& run, const std::string& sender, const std::string& rcpt,
                               bool local);

// Tells a server that runs on the queue directory `dir` that new files are there: when the
// directory's "torvane.lck" is held and names a torvane process, that process gets SIGUSR1.
// Returns 1 when a server was told.
int WakeServer(const std::string& dir);

// Fixed texts.
#define POST_VIA "Rmail"
#define POST_VERSION_TITLE "Torvane RMail V"
