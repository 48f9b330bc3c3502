// Mailing lists: a list is an entry of kind list in the user directory plus its configuration
// file (".cfl", an INI file) with the sections [Configuration] (the settings), [Users] (the
// members), [AddUsers] (members waiting for the owner's approval) and [FilesPending] (the count
// of held postings). A member is stored as "User%d=letters;address;name".
//
// This header offers the operations on that file, the posting of a message to a list (called by
// the router through its hand-off), the digests and bulk files (the spine's daily job), and the
// names of the list's files in the incoming directory:
//   IIIINNNN.ml   posting held for approval      IIIINNNN.mla  approved posting
//   IIIINNNN.blk  bulk posting                   IIII.md1 / IIII.md2  digest topics / articles
// (IIII the list number "%04x", NNNN four hex digits from the tick count, moved on until free).
//
// Functions returning int return non-zero for success; texts go into (buf, size) callers' buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// ---- Settings -------------------------------------------------------------------------------
enum : size_t {
  LIST_PATH_MAX = 199,      // file fields of the configuration
  LIST_BUFFER = 16384,      // the working buffers of a posting
  LIST_NAME_TRIES = 65536,  // names tried before a free file name is given up
  LIST_ID_MAX = 0xffff,     // list numbers are four hex digits
};

// The eight list switches, with their defaults.
struct ListSettings {
  bool closedList = true;
  bool sendWelcome = false;
  bool moderated = false;
  bool moderatedAdd = false;
  bool sendFooter = false;
  bool listBulked = false;
  bool listDigested = false;
  bool listStats = false;
};
// Always succeeds: a missing file or key gives the default.
ListSettings ReadListSettings(const char* cfl);

// Every key of [Configuration] as one record (the list dialog reads and writes these).
struct ListConfig {
  bool closedList = true;
  bool moderated = false;
  bool moderatedAdd = false;
  bool sendWelcome = false;
  std::string welcomeFile;
  bool sendFooter = false;
  std::string footerFile;
  bool sendCopyToOwner = false;
  bool listOnlyOwner = false;
  bool listSendMods = false;
  bool listAutoReject = false;
  std::string listAutoRejectFile;
  bool listBulked = false;
  bool listDigested = false;
  bool listStats = false;
  std::string listStatsFile;
  bool listRepro = true;
  bool listAck = false;
  bool listConceal = false;
  bool listDefDigest = false;
  int listDigestVolume = 0;  // 0: the key is missing
  int listDigestNumber = 0;
  std::string listId;        // "%04x", empty when missing
  std::string listName;
};
ListConfig ReadListConfig(const char* cfl);
// Writes every key of the record (ListId and ListName only when not empty; ListDigestVolume
// only when above 0).
int WriteListConfig(const char* cfl, const ListConfig& c);

// ---- Members --------------------------------------------------------------------------------
enum : unsigned {
  MEMBER_REPRO = 1,    // r: receives the list's copy of its own postings
  MEMBER_ACK = 2,      // a: acknowledged when its posting is distributed
  MEMBER_CONCEAL = 4,  // c: left out of membership listings
  MEMBER_NOMAIL = 8,   // m: receives no list mail
  MEMBER_DIGEST = 16,  // d: receives the digest instead of single messages
};
typedef unsigned MemberOptions;

// The letters in the order r, a, c, m, d.
std::string FormatOptionLetters(MemberOptions o);
// The letters of an entry up to its first ";" (any order, any case).
MemberOptions ParseOptionLetters(const char* entry);

// How addresses are normalised for matching: the domain is the local node (OutgoingAlias when
// set, else LocalNode, or a secondary domain's name), and `userConfig` the user directory whose
// alias chains are followed (null: the ConfigFile).
struct ListDomain {
  std::string domain;
  std::string localIP;
  std::string aliasList;
  std::string outgoingAlias;
  std::string userConfig;
};
// The primary domain's, from the server's settings.
ListDomain ListDomainFromServer();
// `address` normalised as the lists compare it: qualify off, normalise and map-aliases on; a
// local address becomes the end of its alias chain. Empty when it cannot be parsed.
std::string ListMatchAddress(const char* address, const ListDomain& d);

// The slot (from 1) of the first entry of [Users] (or [AddUsers] when pending) whose address
// matches `address`, or -1; the entry goes to *entry when given. Entries without ";" are passed
// over.
int FindMember(const char* cfl, const char* address, bool pending, const ListDomain& d,
               std::string* entry = nullptr);
// With an address: its slot and letters in [Users] (slot -1 and no options when not a member).
// With a null address: the options of a new member (ListRepro, ListAck, ListConceal,
// ListDefDigest) and slot -1.
MemberOptions ReadMemberOptions(const char* cfl, const char* address, const ListDomain& d,
                                int* slot = nullptr);
// Rewrites the slot's letters, keeping the entry from its first ";" on.
int SetMemberOptions(const char* cfl, int slot, MemberOptions o);

// Adds `address` (with `name`) to [Users], or to [AddUsers] when the list has ModeratedAdd and
// the request is not the operator's. The reply for the requester goes to (reply, replySize);
// when a welcome file is to be sent its path goes to *welcome. An address or name that holds
// control characters, ";" or "=" is refused (a name has them replaced by blanks).
int AddMember(const char* cfl, const char* list, const char* address, const char* name,
              bool byOperator, const ListDomain& d, char* reply, size_t replySize,
              std::string* welcome = nullptr);
// Removes the member with `address`, or the slot given when address is null, from [Users] or
// [AddUsers] (pending).
int RemoveMember(const char* cfl, const char* list, const char* address, int slot, bool pending,
                 const ListDomain& d, char* reply, size_t replySize);
// ActualUsers of the section = its non-empty slots 1..NumUsers.
int RecountMembers(const char* cfl, const char* section);
// [FilesPending] NumFiles = the ".ml" files of the list in the incoming directory.
int CountPendingMessages(const char* cfl, const char* incomingDir);

// ---- List numbers and file names --------------------------------------------------------------
// Gives the new configuration file the smallest free list number over the lists of the main
// ConfigFile `mainConfig` and of every secondary domain's directory. Returns the number (0 when
// none is free or the file cannot be written).
unsigned AssignListId(const char* cfl, const char* mainConfig);
// The list number of a configuration file (0 when missing or malformed).
unsigned ListNumberOf(const char* cfl);
// "%s%04x%04x.%s": a free name in `dir` for list `number`, NNNN starting at the tick count.
// Empty when none is free.
std::string ListFileName(const std::string& dir, unsigned number, const char* ext);
// "%s%04x.md1" / "%s%04x.md2".
std::string DigestFileName(const std::string& dir, unsigned number, bool articles);

// ---- Notices ----------------------------------------------------------------------------------
// Queues a list or responder notice as a new ".in" file. With both recipient and senderName the
// envelope and the "From:"/"To:" (and "Subject:") header are written first; otherwise the text
// carries them itself. Logs "Responder response file sent '%s'.".
int QueueNotice(const char* text, const char* incomingDir, const char* outgoingDir,
                const char* recipient, const char* senderName, const char* subject,
                const char* domain);

// ---- Posting ----------------------------------------------------------------------------------
struct ListPosting {
  const char* list = "";            // the list's entry name
  const char* envelopeSender = "";  // as the router normalised it ("" for the null sender)
  int fd = -1;                      // the queue file and the offset of its message
  uint32_t messageOffset = 0;
  const char* userConfig = "";      // the user directory's configuration file
  const char* incomingDir = "";
  const char* outgoingDir = "";
  const char* domain = "";          // the domain of every address built here
  const char* localIP = "";
  const char* aliasList = "";
  const char* outgoingAlias = "";
  bool newMessage = true;           // an ".in" file (false: an approved ".mla")
  bool useFromField = true;
  bool fourDigitYear = true;
  int receivedMax = 40;             // more "Received:" lines than this: a mail loop
  char* reply = nullptr;            // the reason of a refusal
  size_t replySize = 0;
};
// Checks the posting against the list's rules and holds it (".ml"), parks it (".blk") or queues
// the distributed copy (".in"). Fails with the reason in reply.
int PostToList(const ListPosting& p);

// The router's hand-off (declared with a weak default beside the router): 1 when the list took
// the message, 0 when it refused it (the reason in err).
int RouterPostToList(const char* list, const char* sender, int fd, uint32_t messageOffset,
                     bool newMessage, const char* userConfig, const char* domain,
                     const char* incomingDir, const char* outgoingDir, const char* localIP,
                     const char* aliasList, const char* outgoingAlias, bool useFromField,
                     bool fourDigitYear, int receivedMax, char* err, size_t errSize);

// ---- Digests and bulk files -------------------------------------------------------------------
// Appends the posting at `messageOffset` of `source` to the list's topics and articles files.
int AddToDigest(unsigned number, const char* incomingDir, int source, uint32_t messageOffset);
// The daily jobs (in this order): the bulk files go out, the due digests are built and queued.
void ReleaseBulkFiles();
void ScanDigests();
// Builds and queues the digest of the list whose ListId is `numberText` from its topics file.
int BuildDigest(const char* topicsPath, const char* numberText);
// The same two jobs on explicit directories (tests).
int ReleaseBulkFilesIn(const char* incomingDir);
int ScanDigestsIn(const char* incomingDir, const char* outgoingDir, const char* mainConfig,
                  const char* localNode);

// ---- The list server --------------------------------------------------------------------------
// Mail to the responder entry "listserver" (and its aliases) carries commands, one per body line.
// Every answer text ends with CR LF. Changes of a membership asked by mail (subscribe,
// unsubscribe, set) take effect only once the address concerned answers "confirm TOKEN" with the
// token mailed to it; a token is good for LIST_CONFIRM_DAYS days and for one use.
enum : int {
  LIST_CONFIRM_DAYS = 7,
  LIST_CONFIRM_MAX = 1000,   // requests waiting for confirmation on one list at most
  LIST_TRANSCRIPT_MAX = 16384,
};

// One request message.
struct ListServerRequest {
  std::string requester;       // the normalised "From:" address, or the envelope sender
  std::string envelopeSender;  // where the transcript goes
  const char* userConfig = "";  // the user directory the list server was found through
  const char* incomingDir = "";
  const char* outgoingDir = "";
  ListDomain d;                // the domain of every address built here
  std::string transcript;      // the answer's lines so far (without its head and closing lines)
  bool cut = false;            // a text did not fit into the transcript
  int filesSent = 0;
  bool replyRequired = false;
};
// One body line (up to its CR or LF). Zero ends the processing of the request.
int ListServerCommand(ListServerRequest& r, const char* line);

// The router's hand-off for the list server (declared with a weak default beside the router):
// reads the request, runs its lines and mails the transcript to the envelope sender. 1 when it
// took the message (also when no answer may be sent), 0 with a reason in err.
int RouterAnswerListServer(const char* sender, int fd, uint32_t messageOffset,
                           const char* userConfig, const char* domain, const char* incomingDir,
                           const char* outgoingDir, const char* localIP, const char* aliasList,
                           const char* outgoingAlias, bool useFromField, char* err, size_t errSize);
// Whether an automatic answer may go to `address` (the no-response patterns of `iniPath`); the
// spine installs the responder's check. Without one every address may be answered.
typedef bool (*ListAnswerCheck)(const char* address, const char* iniPath);
void ListServerSetAnswerCheck(ListAnswerCheck check);
// The clock of the confirmations, seconds since the epoch (tests set it; null: the real clock).
void ListServerSetClock(int64_t (*now)());
