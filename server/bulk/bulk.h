// Bulk user additions and reports: users or list members added from a prepared text file, and
// the user directory or a list's members written out as a report. The four menu commands run
// through the ui model: the directory choice ("Select User Id...", 2500, when secondary domains
// are loaded), the list choice (2500), the input file (an upload on the console) and, for the
// reports, a download; the outcome of an addition is shown in a message box.
//
// The work itself is offered apart from the dialogs (for the commands and the tests): reading a
// bulk text, the user and member lines, and the two reports.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Called once in the support layer's start: keeps the local identity and the queue directories
// for the commands and notes the loaded secondary domains. Always succeeds.
int BulkInit(const char* localNode, const char* localIP, const char* inDir, const char* outDir);

// The menu commands (124, 126, 127, 128). Each returns at once; the dialogs carry it on.
int BulkAddUsers(uintptr_t owner);
int BulkAddMembers(uintptr_t owner);
void ReportUsers(uintptr_t owner);
void ReportMembers(uintptr_t owner);

// A user directory to work on: the primary one (slot -1) or a secondary domain's.
struct BulkDirectory {
  std::string name;     // "Primary Domain" or the domain's symbolic name
  std::string cfg;      // its configuration file
  int slot = -1;
  std::string domain;   // the domain name (the local node for the primary domain)
};
// The primary directory, then each secondary domain noted at BulkInit.
std::vector<BulkDirectory> BulkDirectories();

enum : size_t {
  BULK_LINE_MAX = 99,       // characters a line may hold before its line end
  BULK_UPLOAD_MAX = 524288, // bytes of an uploaded bulk file
};

// Reads a bulk text line by line: a line ends at CR, LF or CR LF, or at the end of the text; a
// Ctrl-Z as the last byte is ignored and a NUL where a line would begin ends the text. A line
// longer than BULK_LINE_MAX stops the reading with "Line %d: Line cannot be more than %d
// characters."; blanks and tabs at its start are skipped, and a line with nothing left is passed
// over (it still counts). `handler` gets each other line with its number and returns 1 when it
// added an item, 2 when the line held nothing to add (only a comment), or 0 with its error text,
// which stops the reading. Returns 1 when the whole text was read; *count is the items added.
using BulkLineHandler = int (*)(void* ctx, int number, const std::string& line, std::string& err);
int BulkReadText(const std::string& text, BulkLineHandler handler, void* ctx, int* count, std::string& err);
// The comment rule: the line cut at its first "#", with the blanks and tabs before it removed.
std::string BulkStripComment(const std::string& line);
// A message text: `fmt` with the line number and one string. BulkShown: a text taken from the
// file as it may be shown, its control characters as "?".
std::string BulkLineText(const char* fmt, int number, const std::string& arg);
std::string BulkShown(std::string s);

// Adds the users of a bulk text to the directory: each line "ID;password;full name;mailbox"
// (an empty full name makes the ID the full name), with the checks of the users dialog. Returns
// the text for the message box: "Number of items added: %d", or the error that stopped it.
std::string BulkAddUsersFromText(const std::string& text, const BulkDirectory& dir);
// Adds the members of a bulk text ("address;name" lines) to list `listId` of the directory, as
// the operator's additions; a welcome file the list sends goes to each new member. Returns the
// message box's text as above (empty when the list has no configuration file).
std::string BulkAddMembersFromText(const std::string& text, const BulkDirectory& dir, const std::string& listId);

// The reports, each line ended by CR LF. Users: "%d,%s,%s" (kind, ID, display name; empty for a
// forward) for every entry NextUserKey gives, in key order. Members: "%s,%s" (address in lower
// case, name) for every slot 1..NumUsers of the list's [Users] holding two ";".
std::string BulkUsersReport(const std::string& cfg);
std::string BulkMembersReport(const std::string& cfl);

// The IDs of the directory's mailing lists whose configuration file is known.
std::vector<std::string> BulkListIds(const std::string& cfg);
