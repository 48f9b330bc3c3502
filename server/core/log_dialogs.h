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
// The file chosen for Edit Log or Print Log, by the number in its view address ("/view/<n>").
// Returns "" for a number that was never handed out.
std::string LogViewPath(uint32_t number);
