// torpost: `torpost [--config FILE] [-f file] [-r] [-s sender] [-ttext] [-v] recipient... [< file]`
// hands a message (the file, or standard input) to the server's queues, one queue file per
// recipient, committed durably before the program ends; a running server is told at once.
// Every recipient is tried; each failure is written to standard error and the log. Exit code: 0
// when every recipient was handled (queued, or bounced to the sender), 1 when one failed or the
// message could not be read, 2 for a malformed command line (nothing is sent).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "injector/torpost.h"
#include "server/core/log.h"

namespace {

std::string ProgramDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "./";
  return exe.parent_path().string() + "/";
}

const char kUsage[] =
    "usage: torpost [--config FILE] [-f file] [-r] [-s sender] [-t\"subject\"] [-v] recipient... [< file]\n";

// A text for standard error, control characters shown as "?".
void Report(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  fprintf(stderr, "torpost: %s\n", text.c_str());
}

// The question before root is taken as the sender: asked on the terminal when there is one; with
// nobody to answer it takes the careful answer, Cancel.
bool AskRootSender() {
  const char* q = "No name specified for the sender.  Assuming the root user is the sender.";
  FILE* tty = fopen("/dev/tty", "r+");
  if (tty == nullptr) {
    Report(std::string(q) + " (nobody to answer: Cancel)");
    return false;
  }
  fprintf(tty, "%s [OK/Cancel] ", q);
  fflush(tty);
  char answer[32] = "";
  bool ok = fgets(answer, sizeof answer, tty) != nullptr && (answer[0] == 'o' || answer[0] == 'O' ||
                                                               answer[0] == 'y' || answer[0] == 'Y');
  fclose(tty);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The shared code's own log lines have no window to go to here.
  LogSetShown(false);
  PostOptions opt;
  std::string err;
  if (!ParsePostCommandLine(argc, argv, opt, err)) {
    Report(err);
    fputs(kUsage, stderr);
    return 2;
  }
  PostSettings settings;
  if (!LoadPostSettings(opt.configFile, ProgramDir(), settings, err)) {
    Report(err);
    return 1;
  }
  PostLogOpen(settings.logFile.c_str());
  auto finish = [](int code) {
    PostLogClose();
    return code;
  };
  if (opt.recipients.empty()) {
    Report("No recipient given.");
    fputs(kUsage, stderr);
    return finish(2);
  }
  std::string text;
  std::string inputName = opt.inputFile.empty() ? "standard input" : opt.inputFile;
  if (opt.inputFile.empty() ? !ReadMessageStream(stdin, text) : !ReadMessageFile(opt.inputFile.c_str(), text)) {
    for (const std::string& r : opt.recipients)
      PostLog("Unable to open file %s to send to %s", inputName.c_str(), r.c_str());
    Report("Unable to open input file: " + inputName);
    return finish(1);
  }
  PostRun run;
  run.settings = &settings;
  run.inputName = inputName;
  run.text = &text;
  run.headersInFile = opt.headersInFile;
  run.subject = opt.subject;
  if (opt.haveSender) {
    run.sender = opt.sender;
  } else if (!opt.headersInFile) {
    if (opt.verbose && !AskRootSender()) {
      Report("No sender specified for message.");
      return finish(1);
    }
    run.sender = "root";
  } else {
    run.sender = SenderFromFirstLine(text);
  }
  int failed = 0;
  for (const std::string& r : opt.recipients) {
    PostResult result = PostToRecipient(run, r, err);
    if (result == POST_FAILED) {
      failed++;
      Report("Error sending file " + inputName + " to user " + r + (err.empty() ? "" : ": " + err));
    } else if (result == POST_BOUNCED) {
      Report(err + " Returned to the sender.");
    }
    PostLog("Send file to: %s = %d", r.c_str(), result == POST_FAILED ? 0 : 1);
  }
  if (run.wroteIncoming) WakeServer(settings.incomingDir);
  if (run.wroteOutgoing && !(run.wroteIncoming && settings.outgoingDir == settings.incomingDir))
    WakeServer(settings.outgoingDir);
  return finish(failed ? 1 : 0);
}
