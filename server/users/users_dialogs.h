// The user directory's dialogs, opened from the main window's menu: System Users (300) and the
// service access dialogs (132, 133). Each Open* call opens its dialog in the ui model
// (platform/ui/ui.h) over `owner` and returns its handle (0 when it showed a message instead).
// Their templates are exported for the tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

// System Users (USEROPTIONSDLGPROC).
enum : int {
  SU_ID = 301, SU_KIND = 302, SU_TEXT1 = 303, SU_PASSWORD = 304, SU_FILE = 305, SU_TEXT3 = 306,
  SU_PLUGIN = 307, SU_USERS = 308, SU_ADD = 310, SU_MODIFY = 311, SU_DELETE = 312, SU_CONFIGURE = 313,
  SU_OPTIONS = 314, SU_CLEAR_PASSWORD = 315, SU_CLOSE = 2,
};
extern const UiDialogDef kUsersDialog;
uint32_t OpenUsersDialog(uint32_t owner = 0, const char* cfg = nullptr);
// The users dialog reads a carbon-copy address as the router does, to warn of a copy to oneself:
// the reader normalises `address` into (out, size) and says whether it is local. The spine
// installs the message files' normaliser; without a reader the warning is left out.
using UsersAddressReader = bool (*)(const char* address, char* out, size_t size, bool* local);
void UsersDialogSetAddressReader(UsersAddressReader reader);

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

// The configuration dialog of a list entry (dialog 1300), opened by "Configure..." for a list:
// the lists give the strong definition; the weak default beside the users dialog shows that
// the dialog is not available. Returns the dialog's handle (0 when none was opened).
uint32_t OpenListConfigDialog(uint32_t owner, const char* listId, const char* cflPath);
// The same for a responder entry (dialog 1900), given the entry, its ".cfr" file and the user
// directory's file; the responders give the strong definition.
uint32_t OpenResponderDialog(uint32_t owner, const char* responder, const char* cfr,
                             const char* userConfig);

// The plug-in mailboxes of the main directory that load, offered under "Defined Process:" (slot
// and title), and the call of a library's own configuration with the dialog as owner and the
// directory being edited. The router gives the strong definitions; the weak defaults beside the
// users dialog list none and configure nothing.
struct UsersPluginChoice {
  long slot;
  std::string title;
};
std::vector<UsersPluginChoice> UsersListPlugins();
bool UsersConfigurePlugin(long slot, uint32_t owner, const char* cfg);
