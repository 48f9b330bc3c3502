// The auto-responder: for now its no-response patterns. Before a responder or the list server
// answers a request, the sender's address is matched against the patterns of [NoResponding] in
// the program's INI file (NumItems, NoRespond1..NoRespondN, up to 99 characters each; with none,
// the one built-in pattern "mailer-daemon@*"); a match means another mail daemon sent it and no
// answer goes out. The dialog "Edit Responder No Response List..." edits the patterns and tests
// a text against them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

enum : int {
  NORESPOND_PATTERN_MAX = 99,  // characters of one pattern
  NORESPOND_ITEMS_MAX = 10000, // patterns read at most
};

// Pattern language, after lower-casing both: a character other than "*" must equal the one at
// the same place; a "*" that ends the pattern matches whatever follows; a "*" followed by more
// pattern text lines that text (its length as written) up with the end of the address (no match
// when fewer characters are left); once the pattern ends the address matches, whatever follows.
bool MatchNoResponsePattern(const char* address, const char* pattern);
// True when no pattern matches (an answer may be sent). Lower-cases `address` in place.
bool MayAutoRespond(char* address, const char* iniPath);
// The patterns in force: the non-empty items in key order, or the built-in one.
std::vector<std::string> ReadNoResponsePatterns(const char* iniPath);

// The dialog, opened by the main menu's "No Autoresponding List..." (its weak default beside
// the spine says the feature is not available). Returns its handle.
enum : int {
  NR_LIST = 2601, NR_PATTERN = 2602, NR_ADD = 2603, NR_DELETE = 2604, NR_TEST = 2605,
};
extern const UiDialogDef kNoResponseDialog;
uint32_t OpenNoResponseDialog(uint32_t owner = 0, const char* iniPath = nullptr);
