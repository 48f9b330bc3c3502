// ListServerCommand: one body line of a request to the list server. The line is echoed into the
// transcript ("> " and the line), its command word looked up and run; every text it produces is
// appended to the transcript, each ending with CR LF. A failure (a refusal, an unknown command,
// "end") ends the request's processing.
//
// Commands: subscribe, unsubscribe, set, query, review, info, help, subs, end, and confirm.
// subscribe, unsubscribe and set change nothing at once: the request is stored under a token
// that is mailed to the address concerned, and "confirm TOKEN" from that address carries it out
// (a "From:" line can be forged; the token cannot). review answers only a member or the owner;
// the answers of query and subs, and every file, go to the requester's own address: when that
// is not the envelope sender (who gets the transcript), they are mailed to it on their own.
// Lists, responders and owner- addresses of this server are never subscribed.
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "server/core/log.h"
#include "server/lists/list_internal.h"
#include "server/lists/lists.h"
#include "server/msgfiles/address.h"
#include "server/msgfiles/queuefile.h"
#include "server/users/users.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Line ends and the closing NUL count as word ends, so Word cannot run on into the next body line.
bool EndsWord(char c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next word from *p on (blanks skipped); *p moves past it.
std::string Word(const char** p) {
  const char* s = *p;
  while (IsBlank(*s)) s++;
  // At the end of the line b equals s and the result is empty, however often Word is called. From
  // "  set news ack" the first call returns "set" and leaves *p on the blank before "news".
  const char* b = s;
  while (!EndsWord(*s)) s++;
  *p = s;
  return std::string(b, s);
}

// Fills up to three %s; arguments not given are passed as empty strings. Text from the request
// goes in as an argument and not as fmt, where a % in it would be read as a conversion.
std::string Fmt(const char* fmt, const std::string& a = "", const std::string& b = "",
                const std::string& c = "") {
  char text[1400];
  Format(text, sizeof text, fmt, a.c_str(), b.c_str(), c.c_str());
  return text;
}

const char* Dom(const ListServerRequest& r) { return r.d.domain.c_str(); }

// Compares the two addresses in the form ListMatchAddress gives them, ignoring case. An empty
// result matches nothing, so two addresses that both come out empty are not taken for the same
// one.
bool SameAddress(const ListServerRequest& r, const std::string& a, const std::string& b) {
  std::string x = ListMatchAddress(a.c_str(), r.d), y = ListMatchAddress(b.c_str(), r.d);
  return !x.empty() && TextEqualsNoCase(x, y);
}

// Answers that are for the requester alone: in the transcript when the transcript goes to the
// requester, else mailed to it on their own.
struct PrivateAnswer {
  // Collect with Add, then call Send once: the text is not cleared, so a second Send would deliver
  // it again. When the answer is mailed, the transcript gets only a line saying where it went, not
  // the text.
  ListServerRequest& r;
  std::string what;
  std::string text;
  PrivateAnswer(ListServerRequest& req, std::string command) : r(req), what(std::move(command)) {}
  void Add(const std::string& t) { text += t; }
  void Send() {
    if (SameAddress(r, r.requester, r.envelopeSender)) return ListAppend(r, text);
    std::string subject = "Answer to '" + what + "' from listserver@" + r.d.domain;
    if (QueueNotice(text.c_str(), r.incomingDir, r.outgoingDir, r.requester.c_str(), "listserver",
                    subject.c_str(), Dom(r)))
      ListAppend(r, Fmt("The answer has been mailed to %s.\r\n", r.requester));
    else
      ListAppend(r, "Problem mailing the answer.\r\n");
  }
};

// The list named by the word: its entry name (lower case) and configuration file.
struct ListRef {
  std::string name;
  std::string cfl;
};

// Whether the address is one of this server's lists, responders or plug-in mailboxes, or an
// owner- address of a list: such addresses never become members and get no confirmation.
bool IsServiceAddress(const ListServerRequest& r, const std::string& address) {
  std::string out;
  bool local = false;
  // A failure here counts as a service address, so callers refuse it. Otherwise local tells
  // whether the address belongs to this server; foreign ones need no further look.
  if (!NormaliseAddress(address.c_str(), out, Dom(r), r.d.localIP.c_str(), &local, false, true,
                        false, true, r.d.aliasList.c_str(), r.d.outgoingAlias.c_str(), nullptr))
    return true;  // what cannot be read is not mailed either
  if (!local) return false;
  std::string id = TextLower(out);
  char end[USER_RECORD_MAX];
  // Follows an alias to the user it stands for, so an alias of a list counts as the list. If
  // nothing resolves, the lower-case address itself is looked up.
  if (ResolveUserId(id.c_str(), end, sizeof end, r.userConfig)) id = end;
  int kind = GetUserKind(id.c_str(), r.userConfig);
  if (kind == USER_KIND_LIST || kind == USER_KIND_RESPONDER || kind == USER_KIND_PLUGIN) return true;
  // For "owner-news" the first six characters match and "news" is looked up; only if that is a
  // list is the address refused. A plain user called "owner-x" is not affected when no list "x"
  // exists.
  return id.compare(0, 6, "owner-") == 0 &&
         GetUserKind(id.substr(6).c_str(), r.userConfig) == USER_KIND_LIST;
}

bool IsOwner(const ListServerRequest& r, const ListRef& l) {
  // A list without an owner record, or with an empty one, has no owner, and nobody passes as such.
  char owner[USER_RECORD_MAX] = "";
  if (!GetListOwner(l.name.c_str(), owner, sizeof owner, r.userConfig) || !owner[0]) return false;
  return SameAddress(r, owner, r.requester);
}

// ---- Confirmations ---------------------------------------------------------------------------

// Stores the change and mails its token to the requester.
int AskConfirmation(ListServerRequest& r, const ListRef& l, const std::string& command,
                    const std::string& argument, const std::string& what) {
  // An address that could not be stored as it stands (";" would split the stored request) is
  // refused like the addresses of this server's services.
  if (!ListFieldIsClean(r.requester) || IsServiceAddress(r, r.requester)) {
    ListAppend(r, Fmt("Address %s cannot be subscribed to a list.\r\n", r.requester));
    // Failures set replyRequired so that the transcript goes out even when the server is set to
    // keep successful answers to itself.
    r.replyRequired = true;
    return 0;
  }
  // What is stored here is all that Confirm has to work with later: the command word must be one
  // it knows, and argument carries the name for subscribe or the option word for set.
  ListConfirmation c;
  c.list = l.name;
  c.cfl = l.cfl;
  c.address = r.requester;
  c.command = command;
  c.argument = argument;
  std::string token = ListConfirmCreate(c, r.d);
  // An empty token means that nothing was stored, so there is nothing to undo. After this point a
  // failure must remove the stored request.
  if (token.empty()) {
    ListAppend(r, Fmt("Unable to store the request for list %s; please try again later.\r\n", l.name));
    r.replyRequired = true;
    return 0;
  }
  char text[2400];
  Format(text, sizeof text,
         "The list server at %s was asked to %s.\r\n\r\n"
         "If you asked for this, send a message to listserver@%s whose body is this line:\r\n\r\n"
         "confirm %s\r\n\r\n"
         "The request expires after %d days. If you did not ask for it, ignore this message:\r\n"
         "nothing changes without the confirmation.\r\n",
         Dom(r), what.c_str(), Dom(r), token.c_str(), (int)LIST_CONFIRM_DAYS);
  std::string subject = "Confirm your request to list " + l.name;
  if (!QueueNotice(text, r.incomingDir, r.outgoingDir, r.requester.c_str(), "listserver",
                   subject.c_str(), Dom(r))) {
    // A null value deletes the key. The token never reached its address, so the request must not
    // stay behind in the list's file.
    WritePrivateProfileString("Confirm", token.c_str(), nullptr, l.cfl.c_str());
    ListAppend(r, "Problem mailing the confirmation request.\r\n");
    r.replyRequired = true;
    return 0;
  }
  LogWrite(LOG_ROUTING, "Listserver: %s on list %s for %s waits for its confirmation.", command.c_str(),
           l.name.c_str(), r.requester.c_str());
  ListAppend(r, Fmt("A confirmation request has been mailed to %s; the change takes effect when it is\r\n"
                    "answered within 7 days.\r\n", r.requester));
  return 1;
}

// ---- The commands, carried out ---------------------------------------------------------------

int DoSubscribe(ListServerRequest& r, const ListRef& l, const std::string& name) {
  char reply[1200];
  // Filled by AddMember with the path of the welcome file; empty means that there is none to send.
  std::string welcome;
  int ok = AddMember(l.cfl.c_str(), l.name.c_str(), r.requester.c_str(), name.c_str(), false, r.d,
                     reply, sizeof reply, &welcome);
  std::string text = reply;
  // AddMember's reply may lack its line end, which the transcript needs before the next line. An
  // empty reply stays empty.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  ListAppend(r, text);
  if (!ok) {
    r.replyRequired = true;
    return 0;
  }
  // The membership already stands at this point. A welcome file that cannot be sent is reported by
  // ListSendTextFile and not counted, but the command still succeeds.
  if (!welcome.empty() && ListSendTextFile(r, welcome, "Welcome File", "Welcome File")) {
    r.filesSent++;
    ListAppend(r, Fmt("Welcome file for '%s' has been sent.\r\n", l.name));
  }
  return 1;
}

int DoUnsubscribe(ListServerRequest& r, const ListRef& l) {
  char reply[1200];
  int ok = RemoveMember(l.cfl.c_str(), l.name.c_str(), r.requester.c_str(), -1, false, r.d, reply,
                        sizeof reply);
  // The same result picks the text and is returned, so a failed removal also ends the request.
  ListAppend(r, Fmt(ok ? "User %s removed from list %s\r\n" : "User %s was not able to be removed from list %s\r\n",
                    r.requester, l.name));
  return ok;
}

// The option word applied to the letters; false for an unknown word.
bool ApplyOption(const std::string& word, MemberOptions* o, bool* digestWord) {
  // Each pair of opposite words shares one bit, and set tells whether the word turns it on or off.
  // MAIL, for example, clears MEMBER_NOMAIL.
  struct Opt { const char* word; MemberOptions bit; bool set; };
  static const Opt kOpts[] = {
      {"REPRO", MEMBER_REPRO, true},     {"NOREPRO", MEMBER_REPRO, false},
      {"ACK", MEMBER_ACK, true},         {"NOACK", MEMBER_ACK, false},
      {"CONCEAL", MEMBER_CONCEAL, true}, {"NOCONCEAL", MEMBER_CONCEAL, false},
      {"NOMAIL", MEMBER_NOMAIL, true},   {"MAIL", MEMBER_NOMAIL, false},
      {"DIGEST", MEMBER_DIGEST, true},   {"NODIGEST", MEMBER_DIGEST, false},
  };
  // Changes one bit and leaves the rest: with REPRO and ACK on, "noack" leaves REPRO. Case is
  // ignored. For an unknown word neither output is touched. digestWord is true for both DIGEST and
  // NODIGEST, since callers must then check that the list has digests.
  for (const auto& k : kOpts)
    if (TextEqualsNoCase(word, k.word)) {
      *digestWord = k.bit == MEMBER_DIGEST;
      *o = k.set ? (*o | k.bit) : (*o & ~k.bit);
      return true;
    }
  return false;
}

int DoSet(ListServerRequest& r, const ListRef& l, const std::string& word) {
  int slot = -1;
  // The options are read when the confirmation arrives, not when the change was asked for, so
  // other options changed in the meantime are kept. Slots count from 1; a smaller one means that
  // the requester is not a member.
  MemberOptions o = ReadMemberOptions(l.cfl.c_str(), r.requester.c_str(), r.d, &slot);
  if (slot < 1) {
    ListAppend(r, Fmt("No user '%s' on list '%s'.\r\n", r.requester, l.name));
    return 0;
  }
  bool digestWord = false;
  if (!ApplyOption(word, &o, &digestWord)) {
    ListAppend(r, Fmt("Command '%s' not recognized by listserver.\r\n", word));
    return 0;
  }
  // Set made this check too, but days may lie between request and confirmation and the list's
  // settings can have changed. It returns 1, so the lines after it are still processed.
  if (digestWord && !ReadListSettings(l.cfl.c_str()).listDigested) {
    ListAppend(r, "Digests not activated for this list.\r\n");
    return 1;
  }
  if (!SetMemberOptions(l.cfl.c_str(), slot, o)) {
    ListAppend(r, Fmt("Unable to set user flags for '%s'.\r\n", r.requester));
    return 0;
  }
  ListAppend(r, Fmt("Option '%s' set for user '%s' on list '%s'.\r\n", word, r.requester, l.name));
  return 1;
}

// ---- The commands, as asked ------------------------------------------------------------------

int Subscribe(ListServerRequest& r, const ListRef& l, const char* rest) {
  ListConfig cfg = ReadListConfig(l.cfl.c_str());
  // An automatic rejection stores no request and mails no token. It returns 1, because the command
  // was dealt with and further lines may follow. The rejection file is not sent to a service
  // address, which could answer it in turn.
  if (cfg.listAutoReject) {
    ListAppend(r, Fmt("Membership to list %s automatically rejected by owner.\r\n", l.name));
    if (!cfg.listAutoRejectFile.empty() && !IsServiceAddress(r, r.requester)) {
      std::string title = "Automatic rejection for list " + l.name + ".";
      if (ListSendTextFile(r, cfg.listAutoRejectFile, "rejection", title.c_str())) r.filesSent++;
    }
    return 1;
  }
  while (IsBlank(*rest)) rest++;
  const char* e = rest;
  while (*e && *e != '\r' && *e != '\n') e++;
  // Everything after the list name is the member's name, inner blanks included: "subscribe news
  // Mail Desk " gives "Mail Desk". An empty name is allowed.
  std::string name(rest, e);
  while (!name.empty() && IsBlank(name.back())) name.pop_back();
  // This phrase completes the sentence "The list server at ... was asked to" in the confirmation
  // mail, so it must start with a verb and have no full stop.
  std::string what = "subscribe " + r.requester + " to list " + l.name;
  if (!name.empty()) what += " with the name '" + name + "'";
  return AskConfirmation(r, l, "subscribe", name, what);
}

int Set(ListServerRequest& r, const ListRef& l, const char* rest) {
  std::string word = Word(&rest);
  if (word.empty()) {
    ListAppend(r, "No set command found.\r\n");
    return 0;
  }
  // A throwaway value: ApplyOption is called only to learn whether the word is known and concerns
  // digests. The member's real options are changed in DoSet, after the confirmation.
  MemberOptions o = 0;
  bool digestWord = false;
  if (!ApplyOption(word, &o, &digestWord)) {
    ListAppend(r, Fmt("Command '%s' not recognized by listserver.\r\n", word));
    return 0;
  }
  if (digestWord && !ReadListSettings(l.cfl.c_str()).listDigested) {
    ListAppend(r, "Digests not activated for this list.\r\n");
    return 1;
  }
  std::string what = "set the option " + TextLower(word) + " for " + r.requester + " on list " + l.name;
  return AskConfirmation(r, l, "set", word, what);
}

int Query(ListServerRequest& r, const ListRef& l) {
  // Bound to the requester's address, so a request with a foreign "From:" does not show that
  // member's options to the envelope sender.
  PrivateAnswer a(r, "query " + l.name);
  int slot = -1;
  MemberOptions o = ReadMemberOptions(l.cfl.c_str(), r.requester.c_str(), r.d, &slot);
  int ok = 1;
  if (slot < 1) {
    a.Add(Fmt("No user '%s' on list '%s'.\r\n", r.requester, l.name));
    ok = 0;
  } else {
    std::string t = "Options enabled:\r\n    ";
    if (o == 0) t += "None";
    if (o & MEMBER_REPRO) t += "REPRO ";
    if (o & MEMBER_ACK) t += "ACK ";
    if (o & MEMBER_CONCEAL) t += "CONCEAL ";
    if (o & MEMBER_NOMAIL) t += "NOMAIL ";
    a.Add(t + "\r\n");
  }
  // Sent in both cases, so the "No user" text reaches the requester as well. The 0 returned after
  // it then ends the request.
  a.Send();
  return ok;
}

// Writes the membership listing as a message to the requester.
int Review(ListServerRequest& r, const ListRef& l) {
  // Checked before a queue file is created. The owner need not be a member; for everyone else
  // FindMember must give a slot from 1 up.
  if (!IsOwner(r, l) && FindMember(l.cfl.c_str(), r.requester.c_str(), false, r.d) < 1) {
    ListAppend(r, Fmt("The membership listing of list %s is sent to its members and its owner only.\r\n", l.name));
    return 0;
  }
  QueueFile qf;
  char err[256] = "";
  // The listing is written straight into a message of its own, so the transcript's size limit does
  // not cut it. The transcript only says whether it was created.
  if (!QueueFileCreate(qf, true, r.incomingDir, r.outgoingDir, err, sizeof err)) {
    ListAppend(r, "Problem creating output file.\r\n");
    return 0;
  }
  char head[1400];
  const char* dom = Dom(r);
  const char* to = r.requester.c_str();
  Format(head, sizeof head,
         "From: %s@%s\r\nTo: %s\r\n\r\nFrom: %s@%s\r\nTo: %s\r\nSubject: Membership list for %s@%s\r\n\r\n"
         "List of Members:\r\n",
         "listserver", dom, to, "listserver", dom, to, l.name.c_str(), dom);
  bool ok = QueueFileWriteText(qf, head);
  const char* cfl = l.cfl.c_str();
  long num = GetPrivateProfileLong("Users", "NumUsers", 0, cfl);
  int concealed = 0;
  // NumUsers is the highest slot looked at, not a head count, and LIST_SLOTS_MAX caps it should
  // the file hold a larger number. Empty slots are skipped: with NumUsers 5 and slot 3 empty, at
  // most four members are listed.
  for (long i = 1; ok && i <= num && i <= LIST_SLOTS_MAX; i++) {
    std::string entry = ListProfileText("Users", ListSlotKey((int)i).c_str(), cfl, 1000);
    if (entry.empty()) continue;
    ListMember m;
    // One entry that cannot be split gives up the whole listing. The message is aborted below, so
    // the requester gets no partial list that looks complete.
    if (!ListSplitEntry(entry, &m)) {
      ListAppend(r, Fmt("Problem with member data = '%s'.\r\n", entry));
      ok = false;
      break;
    }
    // Concealed members are counted and not named, and this holds for the owner's copy too.
    if (m.options & MEMBER_CONCEAL) {
      concealed++;
      continue;
    }
    if (!QueueFileWriteLine(qf, m.address.c_str())) {
      ListAppend(r, "Problem writing member data.\r\n");
      ok = false;
    }
  }
  if (ok) {
    char tail[64];
    Format(tail, sizeof tail, "\r\nNumber of concealed members: %d\r\n", concealed);
    if (!QueueFileWriteText(qf, tail)) {
      ListAppend(r, "Problem writing concealed data.\r\n");
      ok = false;
    }
  }
  if (!ok) {
    QueueFileAbort(qf);
    ListAppend(r, "Problem creating membership listing.\r\n");
    return 0;
  }
  if (!QueueFileCommit(qf, err, sizeof err)) {
    QueueFileAbort(qf);
    ListAppend(r, "Problem renaming output file.\r\n");
    return 0;
  }
  LogWrite(LOG_ROUTING, "Mailing list member file created: %s", BareFileName(qf.path).c_str());
  ListAppend(r, Fmt("Membership listing for %s created.\r\n", l.name));
  return 1;
}

// The list of lists, mailed to the requester.
void ListOfLists(ListServerRequest& r) {
  // Set here because the command table does not force a reply for info and help, which also lead
  // to this function.
  r.replyRequired = true;
  const char* dom = Dom(r);
  const char* to = r.requester.c_str();
  char head[1400];
  Format(head, sizeof head,
         "From: %s@%s\r\nTo: %s\r\n\r\nFrom: %s@%s\r\nTo: %s\r\nSubject: List of mailing lists for %s\r\n\r\n"
         "Listing of Mailing Lists:\r\n",
         "listserver", dom, to, "listserver", dom, to, dom);
  QueueFile qf;
  char err[256] = "";
  bool ok = QueueFileCreate(qf, true, r.incomingDir, r.outgoingDir, err, sizeof err) &&
            QueueFileWriteText(qf, head);
  // The user keys are opened only when the queue file stands. A failed write clears ok and ends
  // the loop, and FreeUserKeys comes before the commit, so it runs on success and failure alike.
  UserKeyList* keys = ok ? ReadUserKeys(r.userConfig) : nullptr;
  char id[USER_RECORD_MAX];
  int kind = 0;
  while (ok && keys && NextUserKey(keys, id, sizeof id, &kind)) {
    if (kind != USER_KIND_LIST) continue;
    char display[USER_RECORD_MAX] = "";
    GetDisplayName(id, display, sizeof display, r.userConfig);
    char line[2 * USER_RECORD_MAX + 40];
    Format(line, sizeof line, "List: %s, Description: %s", id, display);
    ok = QueueFileWriteLine(qf, line);
  }
  FreeUserKeys(keys);
  if (!ok || !QueueFileCommit(qf, err, sizeof err)) {
    QueueFileAbort(qf);
    ListAppend(r, "Problem creating membership listing.\r\n");
    return;
  }
  LogWrite(LOG_ROUTING, "Created mailing lists list %s", BareFileName(qf.path).c_str());
  ListAppend(r, Fmt("Mailing lists listing for %s created.\r\n", dom));
}

void Info(ListServerRequest& r, const char* rest) {
  std::string word = Word(&rest);
  if (word.empty() || TextEqualsNoCase(word, "Commands")) {
    // The command listing is a file kept in the same directory as the user configuration. If it
    // cannot be sent, ListSendTextFile has already put the reason into the transcript.
    std::string help = DirOf(r.userConfig) + "listrcrd.txt";
    if (ListSendTextFile(r, help, "listrcrd.txt", "Command listing")) {
      r.filesSent++;
      ListAppend(r, "Generated command listing.\r\n");
    }
    return;
  }
  // "help" comes here as well, so "help lists" works like "info lists". Nothing is returned: a
  // wrong subcommand does not end the request.
  if (TextEqualsNoCase(word, "lists")) return ListOfLists(r);
  ListAppend(r, "Invalid subcommand for info.\r\n");
}

void Subs(ListServerRequest& r) {
  PrivateAnswer a(r, "subs");
  a.Add(Fmt("Lists subscribed to on node %s:\r\n", r.d.domain));
  UserKeyList* keys = ReadUserKeys(r.userConfig);
  char id[USER_RECORD_MAX];
  int kind = 0;
  while (keys && NextUserKey(keys, id, sizeof id, &kind)) {
    if (kind != USER_KIND_LIST) continue;
    char file[256];
    // A list whose configuration cannot be found is left out without a word, so one broken list
    // does not spoil the answer. The empty path must be ruled out before FindMember is given it.
    if (!GetConfigFile(id, file, sizeof file, r.userConfig)) continue;
    std::string cfl = ListConfigPathOf(file, r.userConfig);
    if (cfl.empty() || FindMember(cfl.c_str(), r.requester.c_str(), false, r.d) < 1) continue;
    a.Add(Fmt("List: %s, Address: %s\r\n", id, std::string(id) + "@" + r.d.domain));
  }
  FreeUserKeys(keys);
  a.Add("end of list\r\n");
  a.Send();
}

int Confirm(ListServerRequest& r, const char* rest) {
  std::string token = Word(&rest);
  ListConfirmation c;
  // An empty token is not looked up but treated as unknown.
  int found = token.empty() ? CONFIRM_UNKNOWN : ListConfirmTake(r.userConfig, token, &c);
  r.replyRequired = true;
  if (found == CONFIRM_EXPIRED) {
    ListAppend(r, "The request for this confirmation has expired; please send it again.\r\n");
    return 0;
  }
  // An unknown token and one that belongs to another address get the same text, so the answer does
  // not show whether the token existed.
  if (found != CONFIRM_FOUND || !SameAddress(r, c.address, r.requester)) {
    // Taken by the wrong address it is spent all the same: the token was seen elsewhere.
    ListAppend(r, "No request waits for this confirmation from your address.\r\n");
    return 0;
  }
  // A confirm line names no list, so name and file come from what ListConfirmTake filled in.
  ListRef l{c.list, c.cfl};
  LogWrite(LOG_ROUTING, "Listserver: %s on list %s for %s confirmed.", c.command.c_str(), c.list.c_str(),
           r.requester.c_str());
  // These words must match the ones handed to AskConfirmation. A new command that needs
  // confirmation needs a branch here too, or its token ends in the refusal below.
  if (c.command == "subscribe") return DoSubscribe(r, l, c.argument);
  if (c.command == "unsubscribe") return DoUnsubscribe(r, l);
  if (c.command == "set") return DoSet(r, l, c.argument);
  ListAppend(r, "No request waits for this confirmation from your address.\r\n");
  return 0;
}

enum class Cmd { Subscribe, Unsubscribe, Set, Query, Review, Info, Subs, Help, End, Confirm };
// needsList makes ListServerCommand read and check a list name before the command runs.
// forcesReply sends the transcript even when successful answers are held back; subscribe, info,
// help and end leave that to their own code.
struct CmdDef { const char* word; Cmd cmd; bool needsList; bool forcesReply; };
const CmdDef kCommands[] = {
    {"subscribe", Cmd::Subscribe, true, false}, {"unsubscribe", Cmd::Unsubscribe, true, true},
    {"set", Cmd::Set, true, true},              {"query", Cmd::Query, true, true},
    {"review", Cmd::Review, true, true},        {"info", Cmd::Info, false, false},
    {"subs", Cmd::Subs, false, true},           {"help", Cmd::Help, false, false},
    {"end", Cmd::End, false, false},            {"confirm", Cmd::Confirm, false, true},
};

}  // namespace

int ListServerCommand(ListServerRequest& r, const char* line) {
  LogWrite(LOG_ROUTING, "Responding to mailing list responder.");
  const char* eol = line;
  while (*eol && *eol != '\r' && *eol != '\n') eol++;
  // The echo comes before parsing, so each error text in the transcript stands below the line it
  // is about.
  ListAppend(r, "> " + std::string(line, eol) + "\r\n");

  const char* p = line;
  std::string word = Word(&p);
  if (word.empty()) {
    ListAppend(r, "Error parsing body for data.\r\n");
    r.replyRequired = true;
    return 0;
  }
  const CmdDef* def = nullptr;
  for (const auto& c : kCommands)
    if (TextEqualsNoCase(word, c.word)) def = &c;
  if (!def) {
    ListAppend(r, Fmt("Unknown command: '%s'.\r\n", word));
    r.replyRequired = true;
    return 0;
  }
  LogWrite(LOG_ROUTING, "Listserver command: %s.", word.c_str());
  // Set before the list name is checked and the command run, so it holds for early returns as
  // well.
  if (def->forcesReply) r.replyRequired = true;

  ListRef l;
  if (def->needsList) {
    // After this p stands behind the list name, and the rest of the line is what Subscribe and Set
    // go on to read. For "set news ack" that is " ack".
    std::string name = TextLower(Word(&p));
    if (name.empty()) return 0;
    // The name comes from the mail, so its form is checked first and only then is it looked up in
    // the user configuration.
    if (!UserIdIsSafe(name.c_str()) || GetUserKind(name.c_str(), r.userConfig) != USER_KIND_LIST) {
      ListAppend(r, Fmt("List '%s' does not exist.\r\n", name));
      r.replyRequired = true;
      return 0;
    }
    char file[256] = "";
    if (GetConfigFile(name.c_str(), file, sizeof file, r.userConfig)) l.cfl = ListConfigPathOf(file, r.userConfig);
    // Covers both a list without a configuration file entry and one for which ListConfigPathOf
    // gives no path; commands run only with cfl filled.
    if (l.cfl.empty()) {
      ListAppend(r, Fmt("Unable to access mailing list: %s\r\n", name));
      r.replyRequired = true;
      return 0;
    }
    l.name = name;
  }

  int ok = 1;
  // The result decides whether RouterAnswerListServer goes on to the next line: 0 stops it. Info
  // and Subs return nothing and leave ok at 1, so they cannot end a request.
  switch (def->cmd) {
    case Cmd::Subscribe: ok = Subscribe(r, l, p); break;
    case Cmd::Unsubscribe:
      ok = AskConfirmation(r, l, "unsubscribe", "", "remove " + r.requester + " from list " + l.name);
      break;
    case Cmd::Set: ok = Set(r, l, p); break;
    case Cmd::Query: ok = Query(r, l); break;
    case Cmd::Review: ok = Review(r, l); break;
    case Cmd::Info:
    case Cmd::Help: Info(r, p); break;
    case Cmd::Subs: Subs(r); break;
    case Cmd::Confirm: ok = Confirm(r, p); break;
    // Returns 0 like a failure, but only to stop the loop; text below "end", such as a signature,
    // is not read as commands.
    case Cmd::End:
      ListAppend(r, "end of processing\r\n");
      ok = 0;
      break;
  }
  LogWrite(LOG_ROUTING, "Responded to mailing list responder.");
  return ok;
}
