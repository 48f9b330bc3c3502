// The log's dialogs, opened from the main window's menu: Logging Options (130), automatic log
// switching (2400), switching the main and the other log files (2500), and opening or printing a
// log. Each Open* call opens its dialog in the ui model (platform/ui/ui.h) over `owner` and
// returns its handle. Their templates are exported for the tests.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ui/ui.h"

// Logging Options (FSMTPLOG_DIALOG): the scope combo 3000 and the check boxes 3001..3009.
enum : int { LO_SCOPE = 3000, LO_FIRST_BIT = 3001, LO_HELP = 998 };
extern const UiDialogDef kLoggingOptionsDialog;
uint32_t OpenLoggingOptions(uint32_t owner = 0);

// Setup Automatic Logfile Changing (FSMTPMAINTAIN_DIALOG): radios 2401..2410.
enum : int { AL_ALL = 2401, AL_MAIN_ONLY = 2402, AL_MAIN_NEVER = 2403, AL_OTHER_NEVER = 2407, AL_HELP = 998 };
extern const UiDialogDef kAutoLogDialog;
uint32_t OpenAutoLogSwitching(uint32_t owner = 0);

// Switch Main Log File, Switch Other Log File ("Select User Id...", 2500 with list 2501), and
// Edit Log / Print Log (a chosen file shown or printed by the page).
enum : int { SU_LIST = 2501 };
extern const UiDialogDef kSelectUserIdDialog;
void StartSwitchMainLog();
void StartSwitchOtherLog();
void StartOpenLog(bool print);
// What the log's file choices may name, so that the console's password never turns into reading
// or replacing any file the server's user can reach: Edit Log and Print Log (VIEW) the log file,
// its backups ("maillog.000", ...) and the account logs with their backups, in the log file's
// own directory; the main switch (MAIN_BACKUP) a backup name of the log file there; the switch
// of an account's log (ACCOUNT_BACKUP) a backup name of `accountLog` in that log's directory.
// Never a symbolic link or anything but a regular file (a missing one is allowed by the name:
// the switches create it, the views then report the error 2 of a missing file).
enum : int { LOG_CHOICE_VIEW = 0, LOG_CHOICE_MAIN_BACKUP = 1, LOG_CHOICE_ACCOUNT_BACKUP = 2 };
bool LogChoiceAllowed(const std::string& path, int choice, const std::string& accountLog = "");
// Whether `name` (a bare file name) is a backup name of `logName`: its stem, ".", and three or
// more hex digits.
bool LogIsBackupName(const std::string& name, const std::string& logName);
extern const char* const kLogChoiceRefused;
// The file chosen for Edit Log or Print Log, by the number in its view address ("/view/<n>").
// Returns "" for a number that was never handed out.
std::string LogViewPath(uint32_t number);
