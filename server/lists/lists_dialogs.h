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
