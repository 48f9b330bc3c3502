// Service access rights: which optional services the system offers ([Torvane] SysAccess), which a
// user has by default (SysAccessDef), the TCP port of each service, and per-user sets with the two
// finger texts ([UserExtra] "<id>" = "%lu;%s;%s", the key being the ID with aliases resolved).
// ReadAccessRights (the spine's start-up step) loads the system set, the default set and the ports.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  SVC_POP3 = 1,
  SVC_PASSWORD = 2,
  SVC_CONTROL = 4,
  SVC_RMCP = 8,
  SVC_FINGER = 16,
  SVC_REMOTE_FINGER = 32,
  SVC_FORCE = 64,
};
enum : int { SVC_COUNT = 7 };
enum : uint32_t {
  ACCESS_START_DEFAULT = 19,   // SysAccess / SysAccessDef missing at start-up
  ACCESS_DIALOG_DEFAULT = 63,  // ... missing when the System Access Options dialog opens
};

// One service as the dialogs show it.
struct ServiceInfo {
  uint32_t bit;
  const char* name;         // "Pop3 Mailbox Access", ...
  const char* description;
  const char* portKey;      // "SysOptPop", ...
  unsigned defaultPort;
  // Extra texts of the system dialog (null when the service has none).
  const char* extraKey1;
  const char* extraLabel1;
  const char* extraTitle1;  // browse title, null for a plain text
  const char* extraKey2;
  const char* extraLabel2;
  const char* extraTitle2;
  bool bitsFixed;           // the access bits cannot be changed in the dialog
  bool disabled;            // all controls disabled in the dialog
};
const ServiceInfo* ServiceTable();  // SVC_COUNT entries, in bit order
const ServiceInfo* ServiceByBit(uint32_t bit);

// Loads SysAccess, SysAccessDef (19 when missing) and the ports from `cfg` (null: ConfigFile)
// and returns the system set.
uint32_t ReadAccessRightsFrom(const char* cfg);
// The same from the ConfigFile at start: the system set in *bits.
int ReadAccessRights(uint32_t* bits, char* err, size_t errSize);
uint32_t GetSystemAccess();   // as last loaded
uint32_t GetDefaultAccess();  // as last loaded
// The port of a single service bit (the default when unset or 0), 0 for anything else.
unsigned GetServicePort(uint32_t bit);

// The user's set: the number at the start of its [UserExtra] value, or the default set when the
// value is missing, empty or the number is followed by anything but ";" or the end.
uint32_t GetUserAccess(const char* id, const char* cfg = nullptr);
// Field 0: the finger notification address; 1: the finger file. Empty when absent.
int GetUserExtraText(const char* id, int field, char* buf, size_t size, const char* cfg = nullptr);
// Writes "%lu;%s;%s" for the user (aliases resolved). Refuses texts with ";" or control
// characters, an address over 100 or a file over 200 characters.
int WriteUserAccess(const char* id, uint32_t bits, const char* fingerAddress, const char* fingerFile,
                    char* err, size_t errSize, const char* cfg = nullptr);

// What the "System Access Options" dialog edits (defaults 63 for missing sets).
struct SystemAccessSettings {
  uint32_t access;
  uint32_t accessDefault;
  unsigned port[SVC_COUNT];
  char fingerNoUser[201];  // SysOptFgrNoUser
  char fingerError[201];   // SysOptFgrErr
  char forceName[201];     // SysOptForceName
};
void LoadSystemAccessSettings(SystemAccessSettings* s, const char* cfg = nullptr);
int SaveSystemAccessSettings(const SystemAccessSettings* s, char* err, size_t errSize,
                             const char* cfg = nullptr);
