// Plug-in mailboxes: libraries listed in the [LoadCustomDlls] section of a configuration file
// (NumLoadDlls slots, NumActualLoadDlls of them in use, CustomDll%d the path of slot n) that take
// the messages of user-defined entries ("d;name;slot"). A library is never loaded into the
// server itself: every use (its title, its configuration, one message) loads it in a child
// process for that one call (platform/dynlib.h), and only from a file and directories that only
// the administrator can change. A crash, a hang or a missing answer of the library is a passing
// failure (the message stays queued); a library that is absent, unsafe or lacks an entry point,
// or that refuses the message, is a delivery error.
// Functions returning int return non-zero for success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
  PLUGIN_TITLE_MAX = 256,     // title buffer handed to fMailExt_Info
  PLUGIN_ERROR_SIZE = 200,    // error text buffer handed to fMailExt_Handle
  PLUGIN_FROM_MAX = 300,      // the "From:" header value handed over
  PLUGIN_HEAD_BYTES = 16383,  // bytes of the message searched for that header
  PLUGIN_PATH_MAX = 199,      // longest library path the dialog takes
  PLUGIN_CALL_MS = 30000,     // how long one call may take before it is stopped (the loop waits)
};

// The file whose library list serves the user-defined entries of the directory `cfg`: `cfg`
// itself when it lists libraries, else the main configuration file `mainCfg` (whose list the
// dialogs offer for every directory).
std::string PluginListFor(const char* cfg, const char* mainCfg);

// The slots of `cfg`.
long PluginSlotCount(const char* cfg);
long PluginSlotsInUse(const char* cfg);
// The path in slot n (empty for a free slot or one out of range).
std::string PluginSlotPath(long slot, const char* cfg);

// Loads the library at `path` (in a child) and, when title is given, asks it for its title. Fails
// (with the reason in why) when the path is not safe, the library does not load, lacks
// fMailExt_Info, or gives no title.
int LoadPlugin(const char* path, char* title, size_t titleSize, char* why = nullptr,
               size_t whySize = 0);
// The next listed library from slot *cursor on (start with 1) that loads, with its title; its slot
// is returned and *cursor moved past it. -1 when there are no more.
long ListPlugins(long* cursor, char* title, size_t titleSize, const char* cfg);
// Loads the library of `slot` in the list of `listCfg` (null: `cfg`) and calls its
// fMailExt_Configure with (owner, cfg). Returns whether that call was made.
int ConfigurePlugin(long slot, uintptr_t owner, const char* cfg, const char* listCfg = nullptr);

// One message for a plug-in mailbox.
struct PluginMessage {
  int fd = -1;                  // the queue file
  uint32_t offset = 0;          // first byte of the message after the envelope
  std::string id;               // in: the recipient's ID; out: the forward address
  std::string domain;           // the local node or the secondary domain's name
  std::string incomingDir, outgoingDir, configPath;
  std::string listPath;         // the file whose [LoadCustomDlls] names the slot ("": configPath)
  std::string recipient;        // as written in the envelope
  std::string from, fromNormalised;
  // Out.
  bool forward = false;
  std::string error;            // the library's own reason, for the bounce (may be empty)
  std::string detail;           // what went wrong around the library, for the log only
};
enum PluginOutcome : int {
  PLUGIN_TAKEN = 1,     // the library took the message (or asked for it to be forwarded)
  PLUGIN_REFUSED = 0,   // a delivery error: the message goes back with msg.error
  PLUGIN_LATER = 2,     // the call crashed, hung or could not be made: try again later
};
// Loads slot `slot` of msg.listPath (or msg.configPath), asks for its title and hands it the
// message.
int HandleByPlugin(long slot, PluginMessage& msg);

// Stops a call after `ms` milliseconds instead of PLUGIN_CALL_MS (tests; 0 restores it).
void PluginSetCallTimeout(int ms);

// The "From:" header of the message text (its header block): continuation lines joined, line
// ends turned into blanks, trailing blanks removed, at most PLUGIN_FROM_MAX characters. False when
// there is none.
bool PluginFromHeader(const char* text, size_t len, std::string* value);
