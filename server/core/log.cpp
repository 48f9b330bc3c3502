// The log: one entry point that formats a line once and offers it to the window's log view (and
// standard output while the window is shown) and to the log file, each through its own category
// filter. Also the message boxes (with no person there: logged, and the caller's conservative
// answer returned), text formatting by string-table id, opening and closing the log file,
// switching the main log to a backup name, backing up the account logs, and the daily log
// maintenance. Operations that return int return non-zero for success.
#include "server/core/log.h"

#include <fcntl.h>   // open(2) flags for the file layer
#include <unistd.h>  // close() of a descriptor from the file layer

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "platform/strtable.h"
#include "platform/tick.h"
#include "server/core/config.h"
#include "tallow/tallow.h"

namespace {

constexpr size_t kTextMax = 400;      // 399 characters of text and the NUL
constexpr size_t kResourceMax = 201;  // a string-table text is loaded up to 200 characters
constexpr int kViewLines = 300;
constexpr unsigned kBackupLimit = 0x10000;  // backup names tried before giving up

struct LogState {
  uint32_t windowOptions = LOG_ALL;
  uint32_t fileOptions = LOG_ALL;
  std::string fileName;
  int fd = -1;
  bool shown = false;
  std::deque<std::string> view;
  uint64_t viewSerial = 0;
};

LogState& L() {
  static LogState state;
  return state;
}

// Formats a string-table text with the caller's arguments; an id the table lacks gives
// "Unknown string resource: %u" with the id.
int FormatIdV(char* buf, size_t size, unsigned id, va_list ap) {
  char fmt[kResourceMax];
  if (LoadString(id, fmt, sizeof fmt) <= 0) return Format(buf, size, "Unknown string resource: %u", id);
  return FormatV(buf, size, fmt, ap);
}

bool OpenFile() {
  LogState& s = L();
  if (s.fd >= 0) return true;
  if (s.fileName.empty()) return false;
  s.fd = FileOpenLocked(s.fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600, true);
  return s.fd >= 0;
}

void CloseFile() {
  LogState& s = L();
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

// Sends one finished text (already formatted) to the sinks its categories pass.
void Emit(LogCategory categories, const char* text) {
  LogState& s = L();
  bool toView = LogFilter(s.windowOptions, categories);
  bool toFile = s.fd >= 0 && LogFilter(s.fileOptions, categories);
  if (!toView && !toFile) return;
  char visible[kTextMax];
  LogMakeVisible(text, visible, sizeof visible);
  // The stamp changes once a second; lines come much faster than that under load.
  static int64_t stampSecond = -1;
  static char stamp[32];
  int64_t now = WallClockNow();
  if (now != stampSecond) {
    LocalTimeFormat("%y/%m/%d %H:%M:%S ", stamp, sizeof stamp);
    stampSecond = now;
  }
  std::string line = std::string(stamp) + visible;
  if (toView) {
    while (static_cast<int>(s.view.size()) >= kViewLines) s.view.pop_front();
    s.view.push_back(line);
    s.viewSerial++;
    if (s.shown) {
      fwrite(line.data(), 1, line.size(), stdout);
      fputc('\n', stdout);
      fflush(stdout);
    }
  }
  if (toFile) {
    line += "\r\n";
    FileWriteAll(s.fd, line.data(), line.size());  // a failed write is ignored
  }
}

std::string ProfileText(const char* section, const char* key, size_t max, const char* file) {
  std::string buf(max + 1, '\0');
  int n = GetPrivateProfileString(section, key, "", buf.data(), static_cast<int>(buf.size()), file);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

void CopyMsg(char* msg, size_t size, const std::string& text) {
  if (msg == nullptr || size == 0) return;
  Format(msg, size, "%s", text.c_str());
}

}  // namespace

bool LogFilter(uint32_t o, LogCategory c) {
  const uint32_t debugBits = LOG_DEBUG | LOG_MX | LOG_POP3_DEBUG;
  if ((o & LOG_DEBUG) && (c & LOG_DEBUG)) return true;
  if ((o & LOG_MX) && (c & LOG_MX)) return true;
  if ((o & LOG_POP3_DEBUG) && (c & LOG_POP3_DEBUG)) return true;
  if ((o & LOG_ALL) && !(c & debugBits)) return true;
  if (c & LOG_ALWAYS) return true;
  return (o & c) != 0;
}

bool LogWanted(LogCategory categories) {
  LogState& s = L();
  return LogFilter(s.windowOptions, categories) || (s.fd >= 0 && LogFilter(s.fileOptions, categories));
}

size_t LogMakeVisible(const char* in, char* out, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
    bool control = *p < 0x20 || *p == 0x7f;
    size_t need = control ? 2 : 1;
    if (n + need >= size) break;
    if (control) {
      out[n++] = '^';
      out[n++] = static_cast<char>(*p ^ 0x40);
    } else {
      out[n++] = static_cast<char>(*p);
    }
  }
  out[n] = '\0';
  return n;
}

size_t LocalTimeFormat(const char* pattern, char* buf, size_t size) {
  if (size == 0) return 0;
  time_t now = static_cast<time_t>(WallClockNow());
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  size_t n = strftime(buf, size, pattern, &local);
  if (n == 0) buf[0] = '\0';
  return n;
}

void LogWriteV(LogCategory categories, const char* fmt, va_list ap) {
  if (!LogWanted(categories)) return;
  char text[kTextMax];
  FormatV(text, sizeof text, fmt, ap);
  Emit(categories, text);
}

void LogWrite(LogCategory categories, const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  LogWriteV(categories, text, ap);
  va_end(ap);
}

void LogWrite(LogCategory categories, unsigned id, ...) {
  if (!LogWanted(categories)) return;
  char text[kTextMax];
  va_list ap;
  va_start(ap, id);
  FormatIdV(text, sizeof text, id, ap);
  va_end(ap);
  Emit(categories, text);
}

namespace {
int BoxText(const char* caption, int conservative, const char* text) {
  // No person is there to answer: the box becomes a log line and the caller's safe answer.
  LogWrite(LOG_ALWAYS, "%s: %s", caption ? caption : "Torvane", text);
  return conservative;
}
}  // namespace

int LogBox(uintptr_t, unsigned id, const char* caption, unsigned, int conservative, ...) {
  char text[kTextMax];
  va_list ap;
  va_start(ap, conservative);
  FormatIdV(text, sizeof text, id, ap);
  va_end(ap);
  return BoxText(caption, conservative, text);
}

int LogBox(uintptr_t, const char* fmt, const char* caption, unsigned, int conservative, ...) {
  char text[kTextMax];
  va_list ap;
  va_start(ap, conservative);
  FormatV(text, sizeof text, fmt, ap);
  va_end(ap);
  return BoxText(caption, conservative, text);
}

int FormatText(char* buf, size_t size, unsigned id, ...) {
  va_list ap;
  va_start(ap, id);
  int n = FormatIdV(buf, size, id, ap);
  va_end(ap);
  return n;
}

int FormatText(char* buf, size_t size, const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  int n = FormatV(buf, size, text, ap);
  va_end(ap);
  return n;
}

int ResolveText(unsigned id, char* buf, size_t size) {
  if (size == 0) return 0;
  char text[kResourceMax];
  if (LoadString(id, text, sizeof text) <= 0) return Format(buf, size, "Unknown string resource: %u", id);
  return Format(buf, size, "%s", text);
}

int LogOpen(const char* configPath, char* err, size_t errSize) {
  LogState& s = L();
  CloseFile();
  s.windowOptions =
      static_cast<uint32_t>(GETPRIVATEPROFILELONG("Torvane", "LogWindowOptions", 1, configPath));
  s.fileOptions = static_cast<uint32_t>(GETPRIVATEPROFILELONG("Torvane", "LogFileOptions", 1, configPath));
  s.fileName = ProfileText("Torvane", "LogFile", 200, configPath);
  if (s.fileName.empty()) s.fileName = DirOf(configPath) + "maillog.txt";
  if (!OpenFile()) {
    // The log runs without a file; lines still reach the view.
    int e = errno;
    char text[kTextMax];
    FormatText(text, sizeof text, 5137u);
    CopyMsg(err, errSize, text);
    LogWrite(LOG_ALWAYS, "%s  %s: %s", text, s.fileName.c_str(), strerror(e));
    return 1;
  }
  LogWrite(LOG_ALWAYS, 5138u);
  return 1;
}

void LogClose() {
  if (L().fd < 0) return;
  LogWrite(LOG_ALL, 5139u);
  CloseFile();
}

void LogReopen() {
  if (L().fd < 0) return;
  CloseFile();
  OpenFile();
}

void LogSetShown(bool shown) { L().shown = shown; }
uint64_t LogViewSerial() { return L().viewSerial; }
int LogViewCount() { return static_cast<int>(L().view.size()); }
const char* LogViewLine(int index) {
  LogState& s = L();
  if (index < 0 || index >= static_cast<int>(s.view.size())) return nullptr;
  return s.view[static_cast<size_t>(index)].c_str();
}

void LogSetOptions(uint32_t windowOptions, uint32_t fileOptions) {
  L().windowOptions = windowOptions;
  L().fileOptions = fileOptions;
}

void LogGetOptions(uint32_t* windowOptions, uint32_t* fileOptions) {
  if (windowOptions) *windowOptions = L().windowOptions;
  if (fileOptions) *fileOptions = L().fileOptions;
}

const char* LogFileName() { return L().fileName.c_str(); }
bool LogFileIsOpen() { return L().fd >= 0; }

int LogBackupName(const char* name, char* out, size_t size) {
  std::string base = name ? name : "";
  // The counter replaces the extension of the file name itself; a dot in a directory name
  // above it is not an extension.
  size_t slash = base.rfind('/');
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    base += '.';
  } else {
    base.resize(dot + 1);
  }
  for (unsigned counter = 0; counter < kBackupLimit; counter++) {
    char candidate[512];
    Format(candidate, sizeof candidate, "%s%03x", base.c_str(), counter);
    if (!FileExists(candidate) && !DirExists(candidate)) {
      if (std::strlen(candidate) + 1 > size) return 0;
      Format(out, size, "%s", candidate);
      return 1;
    }
  }
  if (size) out[0] = '\0';
  return 0;
}

int SwitchMainLogTo(const char* newName, char* msg, size_t msgSize) {
  LogState& s = L();
  bool wasOpen = s.fd >= 0;
  if (newName == nullptr || *newName == '\0' || s.fileName.empty() || s.fileName == newName) {
    CopyMsg(msg, msgSize, "Unable to rename log file.");
    return 0;
  }
  CloseFile();
  std::remove(newName);
  if (std::rename(s.fileName.c_str(), newName) != 0) {
    // Keep logging into the old file rather than losing every later line.
    if (wasOpen) OpenFile();
    CopyMsg(msg, msgSize, "Unable to rename log file.");
    return 0;
  }
  if (!OpenFile()) {
    CopyMsg(msg, msgSize, "Unable to reopen log file.");
    return 0;
  }
  CopyMsg(msg, msgSize, "Log file changed successfully.");
  return 1;
}

int SwitchMainLog(bool, char* msg, size_t msgSize) {
  // The manual switch's save-file dialog belongs to the window; until it offers a choice, the
  // proposed backup name is taken as if accepted.
  char name[512];
  if (!LogBackupName(L().fileName.c_str(), name, sizeof name)) {
    CopyMsg(msg, msgSize, "Not switching files as cannot find suitable new name.");
    return 0;
  }
  return SwitchMainLogTo(name, msg, msgSize);
}

int BackupAccountLog(const char* account, int kind, const char* accountConfig, const char* newName, char* msg,
                     size_t msgSize) {
  if (msg && msgSize) msg[0] = '\0';
  const char* flagKey;
  const char* fileKey;
  if (kind == 3) {
    flagKey = "ListStats";
    fileKey = "ListStatsFile";
  } else if (kind == 4) {
    flagKey = "DoAutoResponseLog";
    fileKey = "AutoResponseLog";
  } else {
    return 1;
  }
  if (!GETPRIVATEPROFILEBOOLEAN("Configuration", flagKey, 0, accountConfig)) return 1;
  std::string file = ProfileText("Configuration", fileKey, 200, accountConfig);
  if (file.empty() || !FileExists(file.c_str())) return 1;
  char target[512];
  bool named = newName != nullptr && *newName != '\0';
  bool ok;
  if (named) {
    ok = std::rename(file.c_str(), newName) == 0;
  } else {
    ok = LogBackupName(file.c_str(), target, sizeof target) && std::rename(file.c_str(), target) == 0;
  }
  char text[kTextMax];
  if (ok) {
    Format(text, sizeof text, "Backup log file for '%s' created.", account);
  } else {
    Format(text, sizeof text, "Error renaming response file for '%s'.", account);
  }
  LogWrite(LOG_ALWAYS, "%s", text);
  CopyMsg(msg, msgSize, text);
  return ok ? 1 : 0;
}

namespace {
void BackupOneAccount(const char* account, int kind, const char* configFile, void*) {
  if (kind != 3 && kind != 4) return;
  char msg[kTextMax];
  BackupAccountLog(account, kind, configFile, nullptr, msg, sizeof msg);
}
}  // namespace

void LogMaintenance() {
  static const char* const kPatterns[4] = {"%y%j", "%y%j", "%y%W", "%y%m"};
  int which = CfgIntRange("AutoLogWhich", 0, 0, 1);
  for (int pass = 1; pass <= (which == 0 ? 2 : 1); pass++) {
    bool mainLog = pass == 1;
    int period = CfgIntRange(mainLog ? "AutoLogDuration" : "AutoLogOtherDur", 0, 0, 3);
    const char* checkKey = mainLog ? "AutoLogCheck" : "AutoLogOtherCheck";
    char stamp[16];
    LocalTimeFormat(kPatterns[period], stamp, sizeof stamp);
    std::string old = CfgText(checkKey, "", 10);
    LogWrite(LOG_DEBUG, "old = %s, new = %s", old.c_str(), stamp);
    if (period == 0 || old == stamp) continue;
    if (mainLog) {
      char msg[kTextMax];
      msg[0] = '\0';
      SwitchMainLog(true, msg, sizeof msg);
      if (msg[0]) LogWrite(LOG_ALWAYS, "%s", msg);
      LogWrite(LOG_ALWAYS, "Backed up main log file.");
    } else {
      LogForEachAccount(BackupOneAccount, nullptr);
    }
    CfgWriteText(checkKey, stamp);
  }
}

namespace {
AccountLogWalk& Walk() {
  static AccountLogWalk walk = nullptr;
  return walk;
}
}  // namespace

void LogSetAccountWalk(AccountLogWalk walk) { Walk() = walk; }
int LogForEachAccount(AccountLogProc fn, void* ctx) { return Walk() ? Walk()(fn, ctx) : 0; }
