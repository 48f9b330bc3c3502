// Add, modify and delete entries of a user directory with the checks of the "System Users"
// dialog, and load an entry's fields for display. Each operation returns non-zero for success;
// a refusal copies the dialog's message into (msg, msgSize) and changes nothing.
#include "server/users/useradmin.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/log.h"
#include "server/users/users.h"

namespace {

// Validates and carries out edits of directory entries, working on a UserEntryFields and an
// optional UserAdminContext that supplies the configuration, the user directory and a way to ask
// questions. UserAdd and UserModify lower-case the ID, check the texts, settle the target or file,
// and only then write the record through WriteEntry. UserLoadFields fills the same struct for
// display and hands back a keepPassword flag instead of the password; UserModify uses that flag to
// retain the stored one. Nothing is cached between calls: each one reads the directory again.
const char kBadId[] =
    "Invalid user name: it may not contain blanks, control characters, \"..\" or any of "
    "/ \\ = ; [ ] @ ! % \" , < > : * ? |";
const char kBadText[] = "A field may not contain control characters or \";\".";
const char kAliasLoop[] = "Aliased user leads back to this user.";
const char kOutside[] = "The file must lie inside the user directory.";
const char kRootPassword[] =
    "root's password cannot be removed: without it nobody could log in to the console.";

// Returns 0 so that a caller can refuse in one statement, "return Fail(...)". The numbered text is
// looked up only if there is a buffer to take it.
int Fail(char* msg, size_t size, unsigned id) {
  if (msg && size) ResolveText(id, msg, size);
  return 0;
}

int FailText(char* msg, size_t size, const char* text) {
  CopyText(msg, size, text);
  return 0;
}

// The context's callback, when set, replaces the message box. Anything but IDYES counts as a
// refusal. The question goes in as an argument of "%s", so a percent sign in it is not read as a
// format.
bool Ask(const UserAdminContext* ctx, const char* question) {
  if (ctx && ctx->ask) return ctx->ask(ctx->askCtx, question) == IDYES;
  return LogBox(ctx ? ctx->owner : 0, "%s", nullptr, MB_YESNO | MB_ICONQUESTION, IDNO, question) == IDYES;
}

bool AskId(const UserAdminContext* ctx, unsigned id) {
  char text[400];
  ResolveText(id, text, sizeof text);
  return Ask(ctx, text);
}

const char* Cfg(const UserAdminContext* ctx) { return ctx ? ctx->cfg : nullptr; }

// A directory from the context gets a trailing slash if it has none, as UserDefaultFile appends
// the file name directly. An empty result means that no directory is known, and the path helpers
// below then refuse.
std::string UserDir(const UserAdminContext* ctx) {
  if (ctx && ctx->userDir && ctx->userDir[0]) {
    std::string d(ctx->userDir);
    if (d.back() != '/') d += '/';
    return d;
  }
  char buf[300];
  if (!UserDirectoryOf(Cfg(ctx), buf, sizeof buf)) return std::string();
  return buf;
}

// Either mark makes an address remote. UserFieldsComplete uses this to keep the kinds apart: an
// alias target must not be remote, a forward target must be.
bool Remote(const char* s) { return strchr(s, '@') || strchr(s, '!'); }

// The absolute form of a file field inside the user directory, or empty when it lies outside.
std::string Inside(const UserAdminContext* ctx, const char* path) {
  char buf[400];
  std::string dir = UserDir(ctx);
  if (dir.empty() || !UserPathInside(dir.c_str(), path, buf, sizeof buf)) return std::string();
  return buf;
}

// The absolute form of a mailbox path the administrator typed: relative ones lie in the user
// directory, absolute ones may lie anywhere. Empty when it is not usable.
std::string MailboxAbsolute(const UserAdminContext* ctx, const char* path) {
  char buf[400];
  std::string dir = UserDir(ctx);
  if (dir.empty() || !UserPathAbsolute(dir.c_str(), path, buf, sizeof buf)) return std::string();
  return buf;
}

// Every entry (other than `except`) whose record names `path` as its mailbox (users) or its
// configuration file (lists, responders), compared in absolute form.
bool FileNamedByOther(const UserAdminContext* ctx, const std::string& path, bool mailbox,
                      const std::string& except) {
  UserKeyList* list = ReadUserKeys(Cfg(ctx));
  char id[USER_ID_MAX + 1];
  int kind;
  bool found = false;
  std::string dir = UserDir(ctx);
  while (!found && NextUserKey(list, id, sizeof id, &kind)) {
    // The entry being edited may keep its own file. IDs are compared exactly, so `except` has to
    // be in the lower-case form that the callers pass.
    if (except == id) continue;
    // Mailboxes are compared with mailboxes and configuration files with configuration files; a
    // path shared across the two groups is not reported.
    bool wanted = mailbox ? kind == USER_KIND_USER : (kind == USER_KIND_LIST || kind == USER_KIND_RESPONDER);
    if (!wanted) continue;
    UserRecord r;
    if (!UserFind(id, &r, false, Cfg(ctx)) || !r.file[0]) continue;
    char abs[400];
    bool known = mailbox ? UserPathAbsolute(dir.c_str(), r.file, abs, sizeof abs)
                         : UserPathInside(dir.c_str(), r.file, abs, sizeof abs);
    // A stored path that cannot be made absolute is compared as written, so an identical spelling
    // still counts as a clash.
    std::string other = known ? std::string(abs) : std::string(r.file);
    found = other == path;
  }
  FreeUserKeys(list);
  return found;
}

// The four texts are checked whatever the kind, so a bad character left in a field that the kind
// does not use also refuses the entry.
bool FieldsSafe(const UserEntryFields* f) {
  bool last = f->kind == USER_KIND_FORWARD;
  return UserFieldIsSafe(f->text1, last) && UserFieldIsSafe(f->file, false) &&
         UserFieldIsSafe(f->text3, false) && UserFieldIsSafe(f->password, true);
}

// Follows the alias chain from `target`; true when it comes back to `id`.
bool AliasLeadsTo(const std::string& id, const char* target, const UserAdminContext* ctx) {
  // With a -> b and b -> c, pointing c at a walks a, b, c and meets the ID: a loop. Pointing c at
  // an ordinary user d stops at d and is accepted.
  std::string cur = TextLower(target);
  for (int step = 0; step <= USER_ALIAS_DEPTH; ++step) {
    // Compared before the lookup, so an entry pointing at itself is caught in the first step.
    if (cur == id) return true;
    UserRecord r;
    if (!UserFind(cur.c_str(), &r, false, Cfg(ctx)) || r.kind != USER_KIND_ALIAS) return false;
    cur = TextLower(r.target);
  }
  // A chain longer than USER_ALIAS_DEPTH counts as a loop. The limit also ends the walk when the
  // chain circles among other aliases without reaching `id`.
  return true;
}

// The record as the dialog writes it; the user's clear password is scrambled with the ID.
bool WriteEntry(const std::string& id, const UserEntryFields* f, const std::string& file,
                const UserAdminContext* ctx, bool keep) {
  const char* cfg = Cfg(ctx);
  switch (f->kind) {
    case USER_KIND_USER: {
      char enc[USER_SCRAMBLED_LEN + 1];
      UserRecord old;
      // The stored password is copied in its scrambled form, which stays valid because the ID it
      // was scrambled with does not change here. If there is no such user record, the password in
      // the fields is encoded instead.
      if (keep && UserFind(id.c_str(), &old, false, cfg) && old.kind == USER_KIND_USER) {
        CopyText(enc, sizeof enc, old.password);
        memset(old.password, 0, sizeof old.password);
      } else if (!EncodePassword(id.c_str(), f->password, enc, sizeof enc)) {
        return false;
      }
      // The path written is `file`, as settled by the caller, and not the text in f->file. The
      // scrambled copy is cleared whether or not the write worked.
      bool ok = WriteUserRecord(id.c_str(), f->text1, file.c_str(), enc, f->text3, cfg) != 0;
      memset(enc, 0, sizeof enc);
      return ok;
    }
    case USER_KIND_ALIAS: return WriteAliasRecord(id.c_str(), f->text1, cfg) != 0;
    case USER_KIND_FORWARD: return WriteForwardRecord(id.c_str(), f->text1, cfg) != 0;
    case USER_KIND_LIST: return WriteListRecord(id.c_str(), f->text1, file.c_str(), f->text3, cfg) != 0;
    case USER_KIND_RESPONDER: return WriteResponderRecord(id.c_str(), f->text1, file.c_str(), cfg) != 0;
    case USER_KIND_PLUGIN: return WritePluginRecord(id.c_str(), f->text1, f->plugin, cfg) != 0;
    default: return false;
  }
}

// The exact word "null" as a mailbox skips the path checks and file creation in UserAdd and
// UserModify, and is stored as it stands.
bool IsNull(const char* path) { return strcmp(path, "null") == 0; }

}  // namespace

// Compares in lower case, so "Root" counts too. UserDelete refuses these IDs.
bool UserIsBuiltIn(const char* id) {
  std::string k = TextLower(id);
  return k == "root" || k == "postmaster" || k == "listserver" || k == "unknown" || k == "mail-daemon";
}

// Tells whether the required fields of the kind are filled in plausibly; clashes and loops are
// left to UserAdd and UserModify. A user may have an empty password, but one that is given must be
// valid.
bool UserFieldsComplete(const UserEntryFields* f, const UserAdminContext* ctx) {
  if (!f->id[0]) return false;
  switch (f->kind) {
    case USER_KIND_USER:
      return f->text1[0] && f->file[0] && (!f->password[0] || IsValidPassword(f->password));
    case USER_KIND_LIST: {
      if (!f->text1[0] || !f->file[0] || !f->text3[0]) return false;
      // text3 is the list's owner here. It must name an existing entry, and a responder is not
      // accepted.
      int k = GetUserKind(f->text3, Cfg(ctx));
      return k != USER_KIND_NONE && k != USER_KIND_RESPONDER;
    }
    case USER_KIND_RESPONDER: return f->text1[0] && f->file[0];
    case USER_KIND_PLUGIN: return f->text1[0] != 0;
    case USER_KIND_ALIAS: return f->text1[0] && !Remote(f->text1);
    case USER_KIND_FORWARD: return f->text1[0] && Remote(f->text1);
    default: return false;
  }
}

int UserDefaultFile(int kind, const char* id, const UserAdminContext* ctx, char* buf, size_t size) {
  const char* ext = kind == USER_KIND_USER ? ".mbx"
                  : kind == USER_KIND_LIST ? ".cfl"
                  : kind == USER_KIND_RESPONDER ? ".cfr" : nullptr;
  CopyText(buf, size, "");
  if (!ext) return 0;
  // The name is cut to eight characters: "Administrator" as a list gives "administ.cfl" in the
  // user directory. IDs that share their first eight characters get the same suggestion, and
  // UserAdd then checks for the clash.
  std::string name = TextLower(id).substr(0, 8);
  std::string path = UserDir(ctx) + name + ext;
  // The size must also hold the terminating zero. A path that does not fit leaves the buffer empty
  // instead of cut short.
  if (path.size() >= size) return 0;
  CopyText(buf, size, path.c_str());
  return 1;
}

// Gives the list file the lowest ID that no other list uses, stores it there and returns it in
// buf. With 0001 and 0003 taken, the result is 0002.
int UserAssignListId(const char* newFile, const UserAdminContext* ctx, char* buf, size_t size) {
  std::set<std::string> used;
  UserKeyList* list = ReadUserKeys(Cfg(ctx));
  char id[USER_ID_MAX + 1];
  int kind;
  while (NextUserKey(list, id, sizeof id, &kind)) {
    if (kind != USER_KIND_LIST) continue;
    char file[300], listId[40];
    // UserAdd writes the record before calling this, so the new list is already among the keys;
    // its own file is passed over so that it does not block a number.
    if (!GetConfigFile(id, file, sizeof file, Cfg(ctx)) || strcmp(file, newFile) == 0) continue;
    GetPrivateProfileString("Configuration", "ListId", "", listId, sizeof listId, file);
    // Lower-cased because "%04x" produces lower-case digits: a stored "000A" must match the
    // candidate "000a". An empty ID from a file without one matches no candidate.
    used.insert(TextLower(listId));
  }
  FreeUserKeys(list);
  char text[16] = "";
  for (unsigned n = 1; n <= 0xffff; ++n) {
    Format(text, sizeof text, "%04x", n);
    if (!used.count(text)) break;
  }
  if (!WritePrivateProfileString("Configuration", "ListId", text, newFile)) return 0;
  CopyText(buf, size, text);
  return 1;
}

namespace {

// The target of an alias (an existing entry, not leading back to `id`) or of a forward (a
// remote address), alike for a new entry and a changed one. Returns 0 with the message set.
int TargetAccepted(const UserEntryFields* f, const std::string& id, const UserAdminContext* ctx, char* msg,
                   size_t msgSize) {
  if (f->kind == USER_KIND_FORWARD) return Remote(f->text1) ? 1 : Fail(msg, msgSize, 5276);
  // Existence is tested before the loop, so a new alias that names itself is refused as an unknown
  // target: its own entry does not exist yet.
  if (GetUserKind(f->text1, Cfg(ctx)) == USER_KIND_NONE) return Fail(msg, msgSize, 5148);
  if (AliasLeadsTo(id, f->text1, ctx)) return FailText(msg, msgSize, kAliasLoop);
  return 1;
}

}  // namespace

int UserAdd(const UserEntryFields* f, const UserAdminContext* ctx, char* msg, size_t msgSize) {
  CopyText(msg, msgSize, "");
  // Lower-cased before any check or lookup, as the later comparisons with `id` are exact.
  std::string id = TextLower(f->id);
  if (!UserIdIsSafe(id.c_str())) return FailText(msg, msgSize, kBadId);
  if (!FieldsSafe(f)) return FailText(msg, msgSize, kBadText);
  if (!UserFieldsComplete(f, ctx)) return Fail(msg, msgSize, 5149);
  const char* cfg = Cfg(ctx);
  if (GetUserKind(id.c_str(), cfg) != USER_KIND_NONE) return Fail(msg, msgSize, 5144);
  std::string file = f->file;
  bool newListFile = false;
  switch (f->kind) {
    case USER_KIND_USER:
      if (IsNull(f->file)) break;
      file = MailboxAbsolute(ctx, f->file);
      if (file.empty() || !DirExists(DirOf(file).c_str())) return Fail(msg, msgSize, 5145);
      // Two users may not share a mailbox, and this is refused without a question. A file that
      // exists but belongs to no other user can be taken over after confirmation.
      if (FileNamedByOther(ctx, file, true, id)) return Fail(msg, msgSize, 5146);
      if (FileExists(file.c_str())) {
        if (!Ask(ctx, "Mailbox currently exists.  Are you sure that you wish to use it?"))
          return Fail(msg, msgSize, 5149);
      } else if (!FileProbeCreate(file.c_str())) {
        return Fail(msg, msgSize, 5149);
      }
      break;
    case USER_KIND_ALIAS:
    case USER_KIND_FORWARD:
      if (!TargetAccepted(f, id, ctx, msg, msgSize)) return 0;
      break;
    case USER_KIND_LIST:
    case USER_KIND_RESPONDER: {
      file = Inside(ctx, f->file);
      if (file.empty()) return FailText(msg, msgSize, kOutside);
      bool overwrite = false;
      // A configuration file named by another entry may be reused if the administrator agrees, and
      // only that answer sets `overwrite`. An existing file that no entry names is refused below.
      if (FileNamedByOther(ctx, file, false, id)) {
        if (!AskId(ctx, 5277)) return Fail(msg, msgSize, 5149);
        overwrite = true;
      }
      if (FileExists(file.c_str()) && !overwrite) return Fail(msg, msgSize, 5278);
      if (!FileCreateEmpty(file.c_str(), overwrite)) return Fail(msg, msgSize, 5278);
      // Only lists need a ListId; a responder's new file is left without one.
      newListFile = f->kind == USER_KIND_LIST;
      break;
    }
    case USER_KIND_PLUGIN:
      break;
    default:
      return Fail(msg, msgSize, 5149);
  }
  // The record comes before the list ID, so a failure in UserAssignListId returns 0 with the entry
  // and its file already in place.
  if (!WriteEntry(id, f, file, ctx, false)) return Fail(msg, msgSize, 5149);
  if (newListFile) {
    char listId[16];
    if (!UserAssignListId(file.c_str(), ctx, listId, sizeof listId)) return Fail(msg, msgSize, 5149);
  }
  return 1;
}

int UserModify(const UserEntryFields* f, const UserAdminContext* ctx, char* msg, size_t msgSize) {
  CopyText(msg, msgSize, "");
  std::string id = TextLower(f->id);
  const char* cfg = Cfg(ctx);
  UserRecord cur;
  if (!UserIdIsSafe(id.c_str())) return FailText(msg, msgSize, kBadId);
  if (!UserFind(id.c_str(), &cur, false, cfg)) return Fail(msg, msgSize, 5150);
  // The kind of an entry is fixed; changing it takes a delete and a new add.
  if (cur.kind != f->kind) return Fail(msg, msgSize, 5151);
  if (!FieldsSafe(f)) return FailText(msg, msgSize, kBadText);
  if (!UserFieldsComplete(f, ctx)) return Fail(msg, msgSize, 5155);
  // root keeps a password once it has one.
  if (f->kind == USER_KIND_USER && id == "root" && !f->password[0] && !f->keepPassword && cur.password[0]) {
    memset(cur.password, 0, sizeof cur.password);
    return FailText(msg, msgSize, kRootPassword);
  }
  std::string file = f->file;
  switch (f->kind) {
    case USER_KIND_USER:
      if (IsNull(f->file)) break;
      file = MailboxAbsolute(ctx, f->file);
      if (file.empty() || !DirExists(DirOf(file).c_str())) return Fail(msg, msgSize, 5152);
      if (FileNamedByOther(ctx, file, true, id)) return Fail(msg, msgSize, 5153);
      // Unlike UserAdd, an existing mailbox raises no question here. The false flag asks for no
      // overwriting, so saving an entry again does not replace its mail.
      if (!FileCreateEmpty(file.c_str(), false)) return Fail(msg, msgSize, 5154);
      break;
    case USER_KIND_ALIAS:
    case USER_KIND_FORWARD:
      if (!TargetAccepted(f, id, ctx, msg, msgSize)) return 0;
      break;
    case USER_KIND_LIST:
    case USER_KIND_RESPONDER: {
      file = Inside(ctx, f->file);
      if (file.empty()) return FailText(msg, msgSize, kOutside);
      // The stored path is brought to the same absolute form as the new one before they are
      // compared, so a relative and an absolute spelling of one file count as unchanged.
      std::string current = cur.file[0] ? Inside(ctx, cur.file) : std::string();
      bool known = file == current || FileNamedByOther(ctx, file, false, id);
      // A path that no entry names yet is taken as a new file, but never over a stray one.
      if (!known && FileExists(file.c_str())) return Fail(msg, msgSize, 5278);
      if (!FileCreateEmpty(file.c_str(), false)) return Fail(msg, msgSize, 5278);
      break;
    }
    case USER_KIND_PLUGIN:
      break;
    default:
      return Fail(msg, msgSize, 5155);
  }
  // A newly typed password wins over keepPassword. With neither, the empty password is encoded and
  // stored, which for root is refused above if it has one.
  if (!WriteEntry(id, f, file, ctx, f->keepPassword && !f->password[0])) return Fail(msg, msgSize, 5155);
  return 1;
}

int UserDelete(const char* rawId, const UserAdminContext* ctx, char* msg, size_t msgSize) {
  CopyText(msg, msgSize, "");
  std::string id = TextLower(rawId);
  const char* cfg = Cfg(ctx);
  UserRecord r;
  // Built-in IDs are refused before the directory is read.
  if (UserIsBuiltIn(id.c_str()) || !UserFind(id.c_str(), &r, false, cfg)) return Fail(msg, msgSize, 5157);
  // Any alias naming the ID keeps it.
  UserKeyList* list = ReadUserKeys(cfg);
  char other[USER_ID_MAX + 1];
  int kind;
  bool used = false;
  while (!used && NextUserKey(list, other, sizeof other, &kind)) {
    char target[USER_RECORD_MAX];
    // Only direct aliases count, and the ID's own entry is left out, so an alias pointing at
    // itself can still be deleted. The target is lower-cased: an alias to "Bob" blocks deleting
    // "bob".
    if (kind == USER_KIND_ALIAS && id != other && GetAliasTarget(other, target, sizeof target, cfg))
      used = TextLower(target) == id;
  }
  FreeUserKeys(list);
  if (used) {
    char a[200], b[200];
    ResolveText(5156, a, sizeof a);
    ResolveText(5157, b, sizeof b);
    // Both reasons go into one message on two lines: that the ID is in use, and that the entry
    // cannot be deleted.
    std::string text = std::string(a) + "\n" + b;
    return FailText(msg, msgSize, text.c_str());
  }
  // Asked only after the alias check has passed, so a refused delete never touches the file. A
  // user's mailbox is not offered and stays on disk.
  if ((r.kind == USER_KIND_LIST || r.kind == USER_KIND_RESPONDER) && r.file[0] &&
      Ask(ctx, "Should the configuration file for this account be deleted as well?")) {
    // The stored path goes through Inside again, so a record naming a file outside the user
    // directory loses its entry but not that file. A failed file delete does not stop the record's
    // removal.
    std::string file = Inside(ctx, r.file);
    if (!file.empty() && FileExists(file.c_str())) FileDelete(file.c_str());
  }
  if (!DeleteRecord(id.c_str(), cfg)) return Fail(msg, msgSize, 5157);
  return 1;
}

int UserLoadFields(const char* rawId, UserEntryFields* f, const UserAdminContext* ctx, char* msg,
                   size_t msgSize) {
  CopyText(msg, msgSize, "");
  // Clearing the struct first leaves fields that the kind does not use empty, and f->password is
  // never filled below.
  memset(f, 0, sizeof(*f));
  std::string id = TextLower(rawId);
  UserRecord r;
  if (!UserFind(id.c_str(), &r, false, Cfg(ctx))) return 0;
  f->kind = r.kind;
  CopyText(f->id, sizeof f->id, id.c_str());
  f->plugin = r.plugin;
  switch (r.kind) {
    case USER_KIND_USER:
      CopyText(f->text1, sizeof f->text1, r.name);
      CopyText(f->file, sizeof f->file, r.file);
      CopyText(f->text3, sizeof f->text3, r.carbonCopy);
      if (id != "null" && r.password[0]) {
        char clear[USER_PASSWORD_MAX + 1];
        // Decoding is just a test that the stored password is readable; the clear text is wiped
        // and not handed out. If it fails, the function still returns 1 with a message set, so the
        // caller has to look at msg on success too.
        if (DecodePassword(id.c_str(), r.password, clear, sizeof clear)) f->keepPassword = 1;
        else ResolveText(5143, msg, msgSize);
        memset(clear, 0, sizeof clear);
      }
      break;
    case USER_KIND_ALIAS:
    case USER_KIND_FORWARD:
      CopyText(f->text1, sizeof f->text1, r.target);
      break;
    case USER_KIND_LIST:
      CopyText(f->text1, sizeof f->text1, r.name);
      CopyText(f->file, sizeof f->file, r.file);
      CopyText(f->text3, sizeof f->text3, r.owner);
      break;
    case USER_KIND_RESPONDER:
    case USER_KIND_PLUGIN:
      CopyText(f->text1, sizeof f->text1, r.name);
      if (r.kind == USER_KIND_RESPONDER) CopyText(f->file, sizeof f->file, r.file);
      break;
    default:
      return 0;
  }
  // The record's scrambled password is cleared before returning, as the caller needs no more than
  // the keepPassword flag.
  memset(r.password, 0, sizeof r.password);
  return 1;
}
