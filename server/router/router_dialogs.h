// The router's dialogs, opened from the main window's menu: "Load Custom Dlls..." (136), the
// list of plug-in mailbox libraries; "Edit Secondary Virtual Domains" (134); and "Select User
// Id..." (2500), the choice of the user directory that the users, list, responder and bulk
// dialogs work on. Each Open* call returns the dialog's handle. Templates are exported for tests.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/ui.h"

enum : int {
  CD_LIST = 1361, CD_TITLE = 1362, CD_PATH = 1363, CD_BROWSE = 1364, CD_ADD = 1365, CD_DELETE = 1366,
  VD_LIST = 1341, VD_SYMBOLIC = 1342, VD_DOMAIN = 1343, VD_ADD = 1344, VD_DELETE = 1345,
  SD_LIST = 2501,
  VD_NAME_MAX = 90,
};
extern const UiDialogDef kCustomDllsDialog;
extern const UiDialogDef kVirtualDomainsDialog;
extern const UiDialogDef kChooseDirectoryDialog;

// "Load Custom Dlls..." on the [LoadCustomDlls] of `cfg` (null: the ConfigFile). A new library
// never goes into a free slot that a user-defined entry of that directory still names.
uint32_t OpenCustomDllsDialog(uint32_t owner = 0, const char* cfg = nullptr);

// "Edit Secondary Virtual Domains" on the [VirtualDomains] of `cfg` (null: the ConfigFile), with
// new domains' directories under `userDir` (null: UserDirectory) and their root forwarded to
// root at `localNode` (null: LocalNode).
uint32_t OpenVirtualDomainsDialog(uint32_t owner = 0, const char* cfg = nullptr,
                                  const char* userDir = nullptr, const char* localNode = nullptr);

// The directory chosen: the configuration file, the domain's slot (-1: the primary domain) and
// the domain name (the default domain name for the primary one).
struct DirectoryChoice {
  std::string configPath;
  int slot = -1;
  std::string domain;
};
// Lets the person pick the primary domain or a loaded secondary domain, then calls
// then(true, choice), or then(false, {}) when cancelled. Without loaded secondary domains it
// calls then(true, primary) at once and asks nothing. Returns the dialog's handle (0: none).
uint32_t ChooseDirectory(uint32_t owner, const char* mainConfig, const char* defaultDomain,
                         std::function<void(bool ok, const DirectoryChoice& choice)> then);
