// The configuration dialogs that the main window's menu opens: System Options (200), System
// Timings (800), Logging Options (130), automatic log switching (2400), switching the main and
// the other log files (2500), opening or printing a log, the System Users dialog (300), the
// service access dialogs (132, 133) and the current retries (400). Each Open* call opens its
// dialog in the ui model (platform/ui/ui.h) over `owner` and returns its handle (0 when it
// showed a message instead). Their templates are exported for the tests.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ui/ui.h"

// System Options (SYSTEMOPTIONSDLGPROC).
enum : int {
  SO_LOCAL_NODE = 201, SO_LOCAL_IP = 202, SO_SMART_HOST = 203, SO_SYSTEM_DIR = 204, SO_INCOMING_DIR = 205,
  SO_OUTGOING_DIR = 206, SO_VERIFY_INCOMING = 207, SO_EXPN_VRFY = 208, SO_FORWARD_REPLY = 209,
  SO_NAME_SERVER = 210, SO_SUBNETS = 211, SO_SHOW_ACTIVITY = 212, SO_USE_ESMTP = 213, SO_VERIFY_NODE = 214,
  SO_ESMTP_SIZE = 215, SO_SIZE = 216, SO_BROADCAST_SIZE = 217, SO_FORCE_ESMTP = 218, SO_OUT_ALIAS = 219,
  SO_IN_ALIAS = 220, SO_UNKNOWN = 221, SO_FROM_FIELD = 222, SO_FORWARD_LOCAL = 223, SO_FOUR_DIGIT = 224,
  SO_ROUTER = 3030, SO_DISABLE_SMARTHOST = 3035, SO_NOTIFY_PARTIAL = 3044, SO_3D = 3045, SO_BAD_ARS = 3046,
  SO_HELP = 998,
};
extern const UiDialogDef kSystemOptionsDialog;
uint32_t OpenSystemOptions(uint32_t owner = 0);

// System Timings (TIMINGOPTIONSDLGPROC).
enum : int { ST_IN_TEXT = 801, ST_IN_BAR = 802, ST_OUT_TEXT = 803, ST_OUT_BAR = 804, ST_CONN_TEXT = 805,
             ST_CONN_BAR = 806, ST_DEFAULTS = 807, ST_HELP = 998 };
extern const UiDialogDef kSystemTimingsDialog;
uint32_t OpenSystemTimings(uint32_t owner = 0);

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

// System Users (USEROPTIONSDLGPROC).
enum : int {
  SU_ID = 301, SU_KIND = 302, SU_TEXT1 = 303, SU_PASSWORD = 304, SU_FILE = 305, SU_TEXT3 = 306,
  SU_PLUGIN = 307, SU_USERS = 308, SU_ADD = 310, SU_MODIFY = 311, SU_DELETE = 312, SU_CONFIGURE = 313,
  SU_OPTIONS = 314, SU_CLOSE = 2,
};
extern const UiDialogDef kUsersDialog;
uint32_t OpenUsersDialog(uint32_t owner = 0, const char* cfg = nullptr);

// System Access Options (132) and User Access Attributes... (133).
enum : int {
  SA_OPTION = 1321, SA_DESCRIPTION = 1322, SA_ACCESSIBLE = 1323, SA_DEFAULT = 1324, SA_PORT = 1325,
  SA_DEFAULT_PORT = 1326, SA_EXTRA1 = 1327, SA_BROWSE1 = 1328, SA_EXTRA2 = 1329, SA_BROWSE2 = 1330,
  UA_ATTRIBUTE = 1331, UA_DESCRIPTION = 1332, UA_ENABLED = 1333, UA_FILE = 1334, UA_BROWSE = 1335,
  UA_ADDRESS = 1336,
};
extern const UiDialogDef kSystemAccessDialog;
extern const UiDialogDef kUserAccessDialog;
uint32_t OpenSystemAccess(uint32_t owner = 0, const char* cfg = nullptr);
uint32_t OpenUserAccess(uint32_t owner, const char* id, const char* cfg = nullptr);

// Current Retries... (DISPLAYRETRIESDLGPROC): shows 5001 while nothing is being retried.
extern const UiDialogDef kRetriesDialog;
uint32_t OpenRetries(uint32_t owner = 0);
