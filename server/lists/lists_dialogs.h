// The list configuration dialog (1300 "Configure Mailing List...", FSMTPML_DIALOG), opened from
// the users dialog for a list entry through OpenListConfigDialog (server/users/users_dialogs.h).
// Its template and control numbers are exported for the tests.
#pragma once
#include <cstdint>

#include "platform/ui/ui.h"

enum : int {
  ML_CLOSED = 1301, ML_MODERATED = 1302, ML_MODADD = 1303, ML_BULK = 1304, ML_COPYOWNER = 1305,
  ML_ONLYOWNER = 1306, ML_SENDMODS = 1307, ML_REJECT = 1308, ML_REJECT_FILE = 1309,
  ML_REJECT_BROWSE = 1310, ML_STATS = 1311, ML_STATS_FILE = 1312, ML_STATS_BROWSE = 1313,
  ML_DIGEST = 1314, ML_VOLUME = 1315, ML_INCVOL = 1316, ML_WELCOME = 1317, ML_WELCOME_FILE = 1318,
  ML_WELCOME_BROWSE = 1319, ML_FOOTER = 1320, ML_FOOTER_FILE = 1321, ML_FOOTER_BROWSE = 1322,
  ML_REPRO = 1323, ML_ACK = 1324, ML_CONCEAL = 1325, ML_DEFDIGEST = 1326, ML_VERIFY = 1327,
  ML_COPYFROM = 1328,
};
extern const UiDialogDef kListConfigDialog;
// The program-wide "Verify Existance Of Mailing List Files" switch (in memory, on at start).
bool ListVerifyFiles();

// List maintenance, from the main menu's "&Mailing List Maintenance": dialog 1400 "Mailing
// Lists" (every list of the user directory with its counts) leads to 1500 "Pending
// Memberships..." (FSMTPMLPS_DIALOG), 1700 "List Members" (FSMTPMLEM_DIALOG) and 1800 "Process
// Messages..." (FSMTPMLMESS_DIALOG) for the list selected. Each returns its handle (0 when it
// cannot open).
enum : int {
  MLM_LISTS = 1401, MLM_PENDING_SUBS = 1402, MLM_PROCESS_SUBS = 1403, MLM_PENDING_MSGS = 1404,
  MLM_PROCESS_MSGS = 1405, MLM_MEMBERS = 1406, MLM_EDIT = 1407, MLM_RESCAN = 1408,
  MLP_LIST = 1501, MLP_ADDRESS = 1502, MLP_NAME = 1503, MLP_APPROVE = 1504, MLP_REJECT = 1505,
  MLE_LIST = 1701, MLE_ADDRESS = 1702, MLE_NAME = 1703, MLE_REPRO = 1704, MLE_ACK = 1705,
  MLE_CONCEAL = 1706, MLE_NOMAIL = 1707, MLE_DIGEST = 1708, MLE_ADD = 1709, MLE_MODIFY = 1710,
  MLE_DELETE = 1711, MLE_AUTOSEARCH = 1712, MLE_SEARCH = 1713,
  MLH_LIST = 1801, MLH_TEXT = 1802, MLH_APPROVE = 1803, MLH_REJECT = 1804, MLH_DELETE = 1805,
  MLH_FORWARD = 1806,
};
extern const UiDialogDef kListMaintDialog, kPendingDialog, kMembersDialog, kHeldDialog;
uint32_t OpenListMaintenance(uint32_t owner = 0);
// The working dialogs on one list: its entry name and configuration file.
uint32_t OpenPendingMembers(uint32_t owner, const char* list, const char* cfl);
uint32_t OpenListMembers(uint32_t owner, const char* list, const char* cfl);
uint32_t OpenHeldPostings(uint32_t owner, const char* list, const char* cfl);
