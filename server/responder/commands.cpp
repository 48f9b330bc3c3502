// One body line of a request to an ordinary responder (send/get with an optional mode, help,
// list, end; or, when the responder does not wait for commands, all of its files at once), and
// the response log that records each processed line. ProcessResponderLine returns false when the
// processing of the request is to stop.
#include <ctime>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/tick.h"
#include "server/core/log.h"
#include "server/msgfiles/headers.h"
#include "server/responder/responder.h"

namespace {

// Carries out one line of a request to a responder and records the outcome. ProcessResponderLine
// reads the responder's configuration, then either sends all files at once or cuts one line out of
// the body, echoes it and passes it to RunCommand, which answers it itself or hands it to
// SendCommand or ListCommand. The steps share the ResponderRequest: its transcript collects the
// text, while replyRequired and noResponse tell the caller how the request is to be answered.
// LogResponse comes last, because it records what the steps left in the transcript.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsWord(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next word of `line` from *at (blanks skipped); "" when the line has no more.
std::string NextWord(const std::string& line, size_t* at) {
  size_t i = *at;
  while (i < line.size() && IsBlank(line[i])) i++;
  size_t start = i;
  while (i < line.size() && !EndsWord(line[i])) i++;
  *at = i;
  return line.substr(start, i - start);
}

// Only `s` is folded to lower case, so `prefix` must be passed in lower case. The search is
// limited to position 0, which makes it a test of the start and not of the whole string.
bool StartsNoCase(const std::string& s, const char* prefix) {
  return TextLower(s).rfind(prefix, 0) == 0;
}

const char kHelp[] =
    "Commands:\r\n'send <file>' - request file name <file>\r\n'get <file>' - request file name "
    "<file>\r\n'list' - request a list of all files for responder\r\n'help' - this text\r\n'end' "
    "- stop processing message\r\n";

// The send and get commands, from the word after the command.
bool SendCommand(ResponderRequest& r, const ResponderConfig& c, const std::string& line, size_t at) {
  Transcript& t = r.transcript;
  std::string word = NextWord(line, &at);
  ResponseMode mode = MODE_AUTOMATIC;
  if (StartsNoCase(word, "mode=")) {
    std::string m = TextLower(word);
    // The whole word is compared, so "mode=base64x" passes the prefix test above and is still
    // refused as an unknown mode.
    if (m == "mode=plain") mode = MODE_PLAIN;
    else if (m == "mode=uuencode") mode = MODE_UUENCODE;
    else if (m == "mode=base64") mode = MODE_BASE64;
    else {
      t.AppendId(5268u, word.c_str());
      r.replyRequired = true;
      return false;
    }
    // The mode word is used up, so the file identifier is the word after it: "send mode=plain
    // prices" gives "prices", and "send mode=plain" gives "" and ends in the error below.
    word = NextWord(line, &at);
  }
  if (word.empty()) {
    t.Append("Error processing send line.\r\n");
    r.replyRequired = true;
    return false;
  }
  // Tested before a reply slot is taken, so a file refused here does not use up one of the
  // sender's answers for the day.
  if (r.filesSent >= r.maxFiles) {
    char text[160];
    Format(text, sizeof text, "Too many files requested: at most %d are sent for one request.\r\n", r.maxFiles);
    t.Append(text);
    r.replyRequired = true;
    return false;
  }
  if (word.size() > RESPONDER_ID_MAX) word.resize(RESPONDER_ID_MAX);
  // Each file takes a slot of its own, before the send. Every path that fails after this point has
  // to give the slot back.
  if (!TakeReplySlot(r.envelopeSender, r.repliesPerDay)) {
    LogWrite(LOG_ROUTING, "Daily limit of %d answers to '%s' reached; not answering.", r.repliesPerDay,
             r.envelopeSender.c_str());
    r.noResponse = true;
    return false;
  }
  // The attachment switch is passed inverted: that argument is true when files are not to go as
  // attachments.
  if (SendFileResponse(r.requester.c_str(), r.responder.c_str(), word.c_str(), mode, t, r.cfr.c_str(),
                       r.call->incomingDir, r.call->outgoingDir, false, nullptr, !c.sendAsAttachment,
                       nullptr, r.domain.c_str(), r.call->userConfig)) {
    r.filesSent++;
    t.AppendId(5269u, word.c_str());
  } else {
    GiveBackReplySlot(r.envelopeSender);  // only answers that went out count
    r.replyRequired = true;
  }
  // A failed send also returns true, so one bad identifier does not keep the following lines from
  // being processed.
  return true;
}

bool ListCommand(ResponderRequest& r, const ResponderConfig& c) {
  Transcript& t = r.transcript;
  r.replyRequired = true;
  if (!c.allowArListing) {
    t.Append("Permission denied to list files.\r\n");
    return true;
  }
  for (const auto& id : ResponderFileIds(r.cfr.c_str())) {
    // Counts the identifier, 2 bytes for its line end and 3 kept in reserve: an identifier of 10
    // characters needs room for 15. When the next one does not fit, the listing ends with those
    // already added and the request stops.
    if (id.size() + 2 + 3 > t.Room()) return false;
    t.Append(id + "\r\n");
  }
  return true;
}

// Steps of one line after the echo; the result of the line.
bool RunCommand(ResponderRequest& r, const ResponderConfig& c, const std::string& line) {
  Transcript& t = r.transcript;
  size_t at = 0;
  std::string first = NextWord(line, &at);
  std::string cmd = TextLower(first);
  // A line without a word, empty or only blanks, ends the request without asking for a reply.
  if (cmd.empty()) return false;
  if (cmd == "send" || cmd == "get") return SendCommand(r, c, line, at);
  if (cmd == "help") {
    t.Append(kHelp);
    r.replyRequired = true;
    return true;
  }
  if (cmd == "list") return ListCommand(r, c);
  if (cmd == "end") {
    t.Append("end of processing\r\n");
    return false;
  }
  // Quotes the word as the sender typed it, not the lower-case copy used for the comparisons.
  t.AppendId(5270u, first.c_str());
  r.replyRequired = true;
  return false;
}

}  // namespace

bool ProcessResponderLine(ResponderRequest& r) {
  LogWrite(LOG_ALWAYS, "Processing for responder: '%s'.", r.responder.c_str());
  Transcript& t = r.transcript;
  if (r.cfr.empty()) {
    t.AppendId(5267u, r.responder.c_str());
    r.replyRequired = true;
    LogWrite(LOG_ALWAYS, "Processed for responder: '%s'.", r.responder.c_str());
    return false;
  }
  ResponderConfig c = ReadResponderConfig(r.cfr.c_str());
  t.ClearLast();
  bool result;
  if (!c.sendOnRequest) {
    bool sent = false;
    // One slot covers the whole set of files here, unlike the send command, which takes one for
    // each file.
    if (!TakeReplySlot(r.envelopeSender, r.repliesPerDay)) {
      LogWrite(LOG_ROUTING, "Daily limit of %d answers to '%s' reached; not answering.", r.repliesPerDay,
               r.envelopeSender.c_str());
      r.noResponse = true;
    } else {
      sent = SendAllFilesResponse(r.requester.c_str(), r.responder.c_str(), t, r.cfr.c_str(),
                                  r.call->incomingDir, r.call->outgoingDir, r.domain.c_str(),
                                  r.call->userConfig) != 0;
      LogWrite(LOG_ALWAYS, sent ? "Automated response for '%s' sent." : "Error sending automated response for '%s'.",
               r.responder.c_str());
      t.Append(sent ? "Automated response sent.\r\n" : "Error sending automated response.\r\n");
      if (!sent) r.replyRequired = true;
    }
    result = false;
  } else {
    // r.pos is only read here; moving on to the next line is left to the caller. It must not lie
    // beyond the end of the body, or substr throws. At the very end the line is empty, which
    // RunCommand takes as the end of the request.
    size_t end = r.pos;
    while (end < r.body.size() && r.body[end] != '\r' && r.body[end] != '\n' && r.body[end] != '\0') end++;
    std::string line = r.body.substr(r.pos, end - r.pos);
    t.Append("> " + line + "\r\n");
    // Drops the echo from t.last, so that the response log records the result of the command and
    // not the line itself.
    t.ClearLast();
    result = RunCommand(r, c, line);
  }
  if (c.doAutoResponseLog)
    LogResponse(r.fromHeader.c_str(), r.responder.c_str(), t.last.empty() ? "Responder file is empty." : t.last.c_str(),
                r.cfr.c_str(), r.call->userDir);
  LogWrite(LOG_ALWAYS, "Processed for responder: '%s'.", r.responder.c_str());
  return result;
}

// Adds one comma-separated record: responder, sender, date, time stamp, result. It reads the
// configuration itself, so a caller needs only the path; with no log path set it does nothing.
void LogResponse(const char* fromHeader, const char* responder, const char* result, const char* cfr,
                 const char* userDir) {
  ResponderConfig c = ReadResponderConfig(cfr);
  std::string path = c.autoResponseLog;
  if (path.empty()) return;
  // A bare file name belongs to the user directory. The two are joined as they are, so userDir
  // must end in "/": "/u/" and "log.txt" give "/u/log.txt".
  if (path.find('/') == std::string::npos) path = std::string(userDir ? userDir : "") + path;
  char date[64] = "";
  FormatDate(date, sizeof date);
  // The comma separates the fields of the record, so one inside the date would shift the fields
  // after it.
  for (char* p = date; *p; p++)
    if (*p == ',') *p = '.';
  char when[32] = "";
  time_t now = static_cast<time_t>(WallClockNow());
  struct tm tm;
  if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string res = result ? result : "";
  // Keeps the first line of the result only, so that a record stays on one line. Without a "\r"
  // find gives npos and the whole text is kept.
  res = res.substr(0, res.find('\r'));
  char line[2048];
  Format(line, sizeof line, "%s,%s,%s,%s,%s", responder, fromHeader ? fromHeader : "", date, when, res.c_str());
  bool ok = FileCreateEmpty(path.c_str(), false);
  int fd = ok ? FileOpenWrite(path.c_str(), false, false) : -1;
  ok = fd >= 0 && FileWriteText(fd, line, true);
  if (fd >= 0) FileClose(fd);
  if (!ok) LogWrite(LOG_ALWAYS, "Error writing responder information to file: %s", path.c_str());
}
