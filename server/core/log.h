// The one logging entry point and the texts it shares with message boxes and formatting.
// A line is formatted once ("%y/%m/%d %H:%M:%S " + text, at most 399 characters of text), control
// characters that came from outside are made visible, and the line goes to the window's view
// (and standard output while the window is shown) and to the log file, each by its own filter.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// LogCategory bits.
enum : uint32_t {
  LOG_ALL = 0x1,             // "All Options Enabled"
  LOG_ROUTING = 0x2,         // "Routing Information"
  LOG_POP3 = 0x4,            // "POP3 Sessions"
  LOG_SMTP = 0x8,            // "SMTP General"
  LOG_SMTP_PROGRESS = 0x10,  // "SMTP Session Progress"
  LOG_SMTP_EXTENDED = 0x20,  // "SMTP Extended Progress"
  LOG_DEBUG = 0x40,          // "General Debug"
  LOG_MX = 0x80,             // "MX Debug"
  LOG_POP3_DEBUG = 0x100,    // "POP3 Debug"
  LOG_ALWAYS = 0x80000000u,  // always written
};
typedef uint32_t LogCategory;

// `id` names a string-table text; `text` is the format itself (never outside text).
void LogWrite(LogCategory categories, unsigned id, ...);
void LogWrite(LogCategory categories, const char* text, ...) __attribute__((format(printf, 2, 3)));
void LogWriteV(LogCategory categories, const char* fmt, va_list ap);
// True when a line of these categories would reach either sink (callers may skip costly work).
bool LogWanted(LogCategory categories);

// Message boxes: style and results as the old platform's (MB_OK, MB_YESNO, IDYES, ...).
enum : unsigned { MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4, MB_ICONSTOP = 0x10,
                  MB_ICONQUESTION = 0x20, MB_ICONEXCLAMATION = 0x30, MB_ICONINFORMATION = 0x40 };
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };
// `owner` is a ui handle or 0; a null caption means "Torvane". With no person there, the text is
// logged and `conservative` is returned.
int LogBox(uintptr_t owner, unsigned id, const char* caption, unsigned style, int conservative, ...);
int LogBox(uintptr_t owner, const char* text, const char* caption, unsigned style, int conservative, ...);

// Formats like LogWrite into buf (size including the NUL); returns the length.
int FormatText(char* buf, size_t size, unsigned id, ...);
int FormatText(char* buf, size_t size, const char* text, ...) __attribute__((format(printf, 3, 4)));
// Resolves an id to its text ("Unknown string resource: %u" when missing) into buf.
int ResolveText(unsigned id, char* buf, size_t size);

int LogOpen(const char* configPath, char* err, size_t errSize);
void LogClose();
void LogReopen();  // SIGHUP
int SwitchMainLog(bool automatic, char* msg, size_t msgSize);
int BackupAccountLog(const char* account, int kind, const char* accountConfig, const char* newName,
                     char* msg, size_t msgSize);
void LogMaintenance();
// The mailing lists and auto-responders whose account logs the maintenance backs up and the
// switch dialog offers: a walk calls fn with each one's ID, kind (3 list, 4 responder) and
// configuration file and returns how many it visited. The user directory walks them; the spine
// installs its walk at start (until then there are no account logs).
using AccountLogProc = void (*)(const char* account, int kind, const char* configFile, void* ctx);
using AccountLogWalk = int (*)(AccountLogProc fn, void* ctx);
void LogSetAccountWalk(AccountLogWalk walk);
int LogForEachAccount(AccountLogProc fn, void* ctx);

// The window's log view (the last 300 lines) and whether lines also go to standard output.
void LogSetShown(bool shown);
int LogViewCount();
const char* LogViewLine(int index);
// How many lines ever reached the view: the line at index i (of LogViewCount) is number
// LogViewSerial() - LogViewCount() + 1 + i. A front end fetches only the lines after its last.
uint64_t LogViewSerial();

// The filter of one sink: true when a line of `categories` passes the option set `options`.
bool LogFilter(uint32_t options, LogCategory categories);
// The option sets in force (the options dialog applies its choice at once through these).
void LogSetOptions(uint32_t windowOptions, uint32_t fileOptions);
void LogGetOptions(uint32_t* windowOptions, uint32_t* fileOptions);
// The main log file's name ("" before LogOpen) and whether it is open.
const char* LogFileName();
bool LogFileIsOpen();
// The first free backup name of `name` ("maillog.txt" -> "maillog.000", "maillog.001", ...;
// the counter is "%03x" and grows to four digits after 0xfff). The search stops after 0x10000
// names. Returns non-zero with the name in out, or zero when every name is taken.
int LogBackupName(const char* name, char* out, size_t size);
// The switch itself to a chosen name (the manual switch's dialog calls this with its choice).
int SwitchMainLogTo(const char* newName, char* msg, size_t msgSize);
// Makes control characters visible in place of writing them raw: a byte below 0x20 becomes "^"
// followed by the byte + 0x40 ("\x07" -> "^G", "\r" -> "^M"), DEL becomes "^?". Returns the
// length written into out (always NUL-terminated, cut to fit).
size_t LogMakeVisible(const char* in, char* out, size_t size);
// The current local time (WallClockNow, so tests may pin it) formatted with a strftime pattern;
// returns the length.
size_t LocalTimeFormat(const char* pattern, char* buf, size_t size);
