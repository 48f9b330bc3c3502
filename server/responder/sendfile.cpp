// The file messages of a responder: one file per message in the mode asked for (SendFileResponse),
// or every text file of [Files] in one message (SendAllFilesResponse). Each message is a new
// queue file in the incoming directory with its envelope, "From:", "To:", "Subject:" and
// "Auto-Submitted: auto-replied", then the body from a writer; it is committed when complete and
// deleted otherwise. Failures go into the transcript; both return non-zero when the message went.
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/responder/responder.h"
#include "server/users/users.h"

namespace {

// The value of a [Files] key ("" when missing).
std::string FileValue(const std::string& id, const char* cfr) {
  char buf[RESPONDER_PATH_MAX + 1] = "";
  GetPrivateProfileString("Files", id.c_str(), "", buf, sizeof buf, cfr);
  return buf;
}

// Opens the new message and writes everything up to and including its "Subject:" line and the
// Auto-Submitted line.
bool StartMessage(QueueFile& qf, const char* requester, const char* responder, const char* domain,
                  const std::string& subject, const char* incomingDir, const char* outgoingDir) {
  char err[256] = "";
  if (!QueueFileCreate(qf, true, incomingDir, outgoingDir, err, sizeof err)) {
    LogWrite(LOG_ROUTING, "Unable to create a response file: %s", err);
    return false;
  }
  // The same address serves as envelope sender and "From:". The header block stays open after
  // these lines, because the body writer ends it.
  std::string from = std::string(responder) + "@" + domain;
  return QueueFileWriteEnvelope(qf, from.c_str(), {requester}) &&
         QueueFileWriteLine(qf, ("From: " + from).c_str()) &&
         QueueFileWriteLine(qf, (std::string("To: ") + requester).c_str()) &&
         QueueFileWriteLine(qf, ("Subject: " + subject).c_str()) &&
         QueueFileWriteLine(qf, "Auto-Submitted: auto-replied");
}

bool Commit(QueueFile& qf) {
  char err[256] = "";
  if (!QueueFileCommit(qf, err, sizeof err)) {
    LogWrite(LOG_ROUTING, "Unable to commit a response file: %s", err);
    return false;
  }
  // The scan is requested only after the commit has succeeded, when there is a complete message to
  // find.
  RequestIncomingScan();
  return true;
}

// Opens `path` for reading and classifies it from its first 512 bytes; -1 when it cannot be read.
int OpenClassified(const std::string& path, bool* binary) {
  if (path.empty() || !FileIsPlain(path.c_str())) return -1;
  int fd = FileOpenRead(path.c_str(), true);
  if (fd < 0) return -1;
  unsigned char head[512];
  size_t n = FileReadUpTo(fd, head, sizeof head);
  *binary = IsBinaryData(head, n);
  // The test has moved the file position, and the body writers copy from where it stands; without
  // the rewind the message would lose up to 512 bytes from its start.
  if (!FileSeek(fd, 0, 0)) {
    FileClose(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The source file is found, opened and classified before the queue file is created, so a refused
// request leaves nothing to abort. After that both outcomes close the input, and a failure at any
// later step drops the whole message.
int SendFileResponse(const char* requester, const char* responder, const char* idOrPath,
                     ResponseMode mode, Transcript& t, const char* cfr, const char* incomingDir,
                     const char* outgoingDir, bool pathGiven, const char* subject, bool mime,
                     const char* title, const char* domain, const char* userConfig) {
  (void)userConfig;
  // A given path is used exactly as it stands; an identifier goes through [Files], and a missing
  // or empty value comes out as an empty path.
  std::string path = pathGiven ? std::string(idOrPath) : ResponderFilePath(FileValue(idOrPath, cfr).c_str(), cfr);
  if (path.empty()) {
    t.AppendId(5264u, idOrPath);
    return 0;
  }
  bool binary = false;
  int in = OpenClassified(path, &binary);
  if (in < 0) {
    t.AppendId(5265u, idOrPath);
    return 0;
  }
  // Only an explicit request for plain is refused for binary data. This must come before automatic
  // mode is resolved below, which never picks plain for such a file.
  if (mode == MODE_PLAIN && binary) {
    FileClose(in);
    t.AppendId(5266u, idOrPath);
    return 0;
  }
  if (mode == MODE_AUTOMATIC) mode = binary ? MODE_BASE64 : MODE_PLAIN;
  // A subject from the caller wins over the title, and the title over the identifier: with
  // neither, "readme" gives "File - readme".
  std::string subj = subject && subject[0] ? std::string(subject)
                                           : "File - " + std::string(title && title[0] ? title : idOrPath);
  QueueFile qf;
  bool ok = StartMessage(qf, requester, responder, domain, subj, incomingDir, outgoingDir);
  if (!ok) {
    t.AppendId(5259u);
  } else {
    int (*writer)(QueueFile&, int, const char*, Transcript&, bool) =
        mode == MODE_UUENCODE ? WriteUuencodedBody : mode == MODE_BASE64 ? WriteBase64Body : WritePlainBody;
    // The commit is reached only when the writer reports success, so a half-written body is never
    // queued.
    ok = writer(qf, in, path.c_str(), t, mime) && Commit(qf);
  }
  FileClose(in);
  if (!ok) {
    QueueFileAbort(qf);
    return 0;
  }
  LogWrite(LOG_ROUTING, "Response file generated: %s", BareFileName(qf.path).c_str());
  return 1;
}

// Files that are missing or binary are noted in the transcript and skipped, while a failed write
// ends the loop and discards the message. A return of 1 therefore means that the message went, not
// that it holds each listed file.
int SendAllFilesResponse(const char* requester, const char* responder, Transcript& t,
                         const char* cfr, const char* incomingDir, const char* outgoingDir,
                         const char* domain, const char* userConfig) {
  char display[256] = "";
  GetDisplayName(responder, display, sizeof display, userConfig && userConfig[0] ? userConfig : nullptr);
  char subject[600];
  Format(subject, sizeof subject, "Response from %s (%s@%s)", display, responder, domain);
  QueueFile qf;
  if (!StartMessage(qf, requester, responder, domain, subject, incomingDir, outgoingDir)) {
    // The descriptor tells the two failures apart: it is negative when the queue file could not be
    // created, and open when a header line failed.
    t.Append(qf.fd < 0 ? "Unable to open output file.\r\n" : "Unable to write to output file.\r\n");
    QueueFileAbort(qf);
    return 0;
  }
  std::vector<std::string> ids = ResponderFileIds(cfr), order;
  auto has = [&ids](const char* k) {
    for (const auto& i : ids)
      if (TextEqualsNoCase(i, k)) return true;
    return false;
  };
  // Keys b, LAST, first, a give the order first, b, a, last. The two special names match in any
  // case and are queued in lower case.
  if (has("first")) order.push_back("first");
  for (const auto& i : ids)
    if (!TextEqualsNoCase(i, "first") && !TextEqualsNoCase(i, "last")) order.push_back(i);
  if (has("last")) order.push_back("last");
  bool ok = true, wrote = false;
  for (const auto& id : order) {
    std::string value = FileValue(id, cfr);
    if (value.empty()) continue;
    std::string path = ResponderFilePath(value.c_str(), cfr);
    bool binary = false;
    int in = OpenClassified(path, &binary);
    if (in < 0) {
      t.AppendId(5265u, id.c_str());
      continue;
    }
    if (binary) {
      FileClose(in);
      char text[600];
      Format(text, sizeof text, "File %s(%s) must be text only.\r\n", id.c_str(), value.c_str());
      t.Append(text);
      continue;
    }
    // The writer puts "\r\n" before the bytes. For the first file this ends the header block; for
    // later ones it falls between two files. MIME stays off because its headers would land inside
    // the body from the second file on.
    ok = WritePlainBody(qf, in, path.c_str(), t, false) != 0;
    wrote = true;
    FileClose(in);
    if (!ok) {
      t.Append("Error dumping input file to output file.\r\n");
      break;
    }
  }
  // When no file was written, nothing has ended the header block yet, so an empty line does it
  // here. The message then goes out with an empty body and counts as sent.
  if (ok && !wrote && !QueueFileWriteLine(qf, "")) {
    t.Append("Unable to write to output file.\r\n");
    ok = false;
  }
  if (ok && !Commit(qf)) {
    t.Append("Error renaming output file.\r\n");
    ok = false;
  }
  if (!ok) {
    QueueFileAbort(qf);
    return 0;
  }
  LogWrite(LOG_ROUTING, "Response multi-file generated '%s'.", BareFileName(qf.path).c_str());
  return 1;
}
