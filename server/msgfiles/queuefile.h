// Queue files: one message per file in the incoming or outgoing directory, written under a
// temporary ".wrm" name and published under a fresh final name:
//   "%s%08lx.wrm"  being written (in the directory it will be committed to, or in its
//                  "reserve/" folder); never read
//   "%s%08lx.in"   incoming, for the router        "%s%08lx.out"  outgoing, for delivery
//   stem ".our"    outgoing, in the retry queue    "%s%04x%04x.mla" released list message
//   "%08lx.err"    in the incoming directory: could neither be routed nor bounced
// Stems are eight hex digits of a 32-bit counter that starts at the tick count. Temporary files
// are created with O_CREAT|O_EXCL and held under an exclusive flock while written; a commit
// fsyncs the file, renames it without replacing any existing file (a taken name moves the
// counter on) and fsyncs the directory, so two writers with the same clock never overwrite.
//
// A commit can be split for group commit: QueueFileSync (flush + fsync the data) for each file,
// then QueueFilePublish(.., false) (rename) for each and one QueueSyncDir per directory; a file's
// publication is durable only after its directory's sync.
//
// Functions returning int return non-zero on success; failure texts go to (err, errSize).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QueueWriterState;

enum : uint32_t {
  QUEUE_NAME_TRIES = 65536,      // counter values tried before naming gives up
  QUEUE_WRITE_BUFFER = 65536,    // bytes a QueueFile gathers before it writes them
};

// "%s%08lx.%s": dir (ending in "/"), counter, extension without the dot.
std::string QueueFileName(const std::string& dir, uint32_t counter, const char* ext);
// "%s%04x%04x.mla".
std::string MlaFileName(const std::string& dir, unsigned high, unsigned low);

// Called on the loop thread after every successful publication into the outgoing directory
// (path = final name; local is false), e.g. to hand the file to a delivery scan under way. Files
// published into the incoming directory do not call it (the SMTP committer publishes them on
// its own thread; whoever commits them asks for an incoming scan). Null clears it.
typedef void (*QueueCommitHook)(const char* path, bool local);
void SetQueueCommitHook(QueueCommitHook hook);
// Forgets the last counter value drawn, so that naming starts at the tick count again (tests).
void QueueNameCounterReset();

// A queue file being written. Not copyable; destroying one that was not published closes and
// deletes its temporary file.
struct QueueFile {
  int fd = -1;
  bool local = true;        // committed as ".in" in the incoming directory, else ".out"
  std::string dir;          // the directory, ending in "/"
  std::string tempPath;     // the ".wrm" name while written
  std::string path;         // the final name once published
  int64_t keepMTime = -1;   // when >= 0, the modification time the file gets before its sync
  bool reused = false;      // taken from the reserve: it may hold an earlier message's bytes
  bool failed = false;      // a write failed: the file cannot be committed
  bool synced = false;
  bool published = false;
  std::string pending;      // written bytes not yet handed to the file
  std::shared_ptr<QueueWriterState> writes;  // bytes handed to the writer thread, not yet written

  QueueFile() = default;
  QueueFile(const QueueFile&) = delete;
  QueueFile& operator=(const QueueFile&) = delete;
  QueueFile(QueueFile&& other) noexcept;
  QueueFile& operator=(QueueFile&& other) noexcept;
  ~QueueFile();
};

// The writer thread (the running server): while it runs, the bytes a queue file gathers are
// written by it, so that whoever fills the file does not wait for the disk; every call below
// that hands over, syncs, publishes or aborts a file first waits for its writes (and a failed one
// makes the file fail). Stopping writes out what is queued.
void QueueWriterStart();
void QueueWriterStop();
// Waits until the writer thread has written what it was given of the file: 0 when a write
// failed (the file is then failed), so that the writer of a message can tell a full disk at once.
int QueueFileWaitWrites(QueueFile& qf);

// Creates "%s%08lx.wrm" in the incoming directory (local) or the outgoing one.
int QueueFileCreate(QueueFile& qf, bool local, const char* inDir, const char* outDir,
                    char* err, size_t errSize);
// Work files made ahead of need (the running server): up to `size` empty files kept ready (by
// name; no descriptor stays open) by a thread in the folder "reserve/" of queue directory `dir`,
// so that QueueFileCreate only opens one, and the message is written in it where it lies (its
// work name is then "<dir>reserve/%08lx.wrm"). QueueReserveStart returns non-zero when the
// reserve is set up (the folder exists); QueueReserveStop removes the ready files.
// QueueReserveTake (QueueFileCreate's): 1 with a ready file's path in *path and its descriptor
// (locked) in *fd, 0 when none is ready. QueueReserveReady tells how many are ready (tests).
int QueueReserveStart(const char* dir, int size);
void QueueReserveStop();
int QueueReserveTake(const std::string& dir, std::string* path, int* fd);
size_t QueueReserveReady(const char* dir);
// Recycling a queue file that is done with instead of deleting it. QueueReserveFolder: the reserve
// folder of queue directory `dir` (ending in "/"), empty when it has none (loop thread).
// QueueRecycleFile (any thread): renames the file at `path` (open as `fd`, which its owner closes
// as ever, or -1 for a file nobody holds) into `folder`, where its next writer overwrites it
// (QueueFileHandle and the sync cut off what is left of the old bytes); 1 with the new path in
// *newPath when the file is out of the queue, 0 when it was not moved (delete it as ever; so are
// files over 64 KB, which the reserve does not keep). QueueReserveGive (loop thread): the recycled
// file joins the reserve of `dir`, or is deleted (on the reserve's thread) when that is full.
std::string QueueReserveFolder(const std::string& dir);
int QueueRecycleFile(int fd, const std::string& path, const std::string& folder, std::string* newPath);
void QueueReserveGive(const std::string& dir, const std::string& path);
// Buffered writes; a failure is remembered and makes the commit fail.
int QueueFileWrite(QueueFile& qf, const void* data, size_t len);
int QueueFileWriteText(QueueFile& qf, const char* text);
int QueueFileWriteLine(QueueFile& qf, const char* text);  // text + CR LF
// The envelope: "From: " + sender ("<>" for a null or empty sender), one "To: " line per
// recipient, the empty line. Refuses (and marks the file failed) an address holding CR, LF or
// NUL, or an empty recipient.
int QueueFileWriteEnvelope(QueueFile& qf, const char* sender, const std::vector<std::string>& rcpts);
// Hands buffered bytes to the file and returns its descriptor (for CopyMessage and other writers
// that take a handle), or -1 when the file has failed.
int QueueFileHandle(QueueFile& qf);
// Step one of a commit: flush, apply keepMTime, fsync the data.
int QueueFileSync(QueueFile& qf, char* err, size_t errSize);
// Writes what is buffered and starts the file's writeback without waiting, so that the fsyncs of
// a batch that follow share their journal commits. Failures are left for QueueFileSync to report.
void QueueFileStartSync(QueueFile& qf);
// Step two: rename to a fresh "%s%08lx.in" / ".out" without replacing anything, close the file,
// and (with syncDir) fsync the directory. qf.path holds the final name.
// QueueFilePublish without the directory sync and without the commit hook, for any thread (the
// router's): the caller syncs the directory, then tells the hook on the loop thread with
// QueueNotePublished.
int QueueFilePublishQuiet(QueueFile& qf, char* err, size_t errSize);
void QueueNotePublished(const std::string& path, bool local);
int QueueFilePublish(QueueFile& qf, bool syncDir, char* err, size_t errSize);
// Step two under a name the caller chose (for example an ".mla" name); fails when it exists.
int QueueFilePublishAs(QueueFile& qf, const char* finalPath, bool syncDir, char* err, size_t errSize);
// Group commit of received messages: the rename of step two, keeping the file locked (no reader
// takes it yet) until the caller has synced the directory. Then QueueFileRelease hands it to its
// readers, or, when the directory sync failed, QueueFileWithdraw removes it again, so that a
// message that is not acknowledged is never delivered either.
int QueueFilePublishHeld(QueueFile& qf, char* err, size_t errSize);
void QueueFileRelease(QueueFile& qf);
void QueueFileWithdraw(QueueFile& qf);
int QueueSyncDir(const char* dir);
// Both steps.
int QueueFileCommit(QueueFile& qf, char* err, size_t errSize);
// Closes and deletes the temporary file (nothing after a publication).
void QueueFileAbort(QueueFile& qf);

// The same in the handle style of the old interface. CreateQueueTemp returns the descriptor
// (exclusively locked) and the ".wrm" path. CommitQueueFile fsyncs the file (opening the path
// when fd is -1), publishes it under a fresh name, closes fd and fsyncs the directory; on success
// path holds the final name, on failure the temporary file stays (start-up removes it).
int CreateQueueTemp(char* path, size_t pathSize, bool local, const char* inDir, const char* outDir);
int CommitQueueFile(int fd, char* path, size_t pathSize, bool local, const char* inDir,
                    const char* outDir);

// Renames a queue file to the same stem with another extension (".out" -> ".our"), never
// replacing an existing file: when that name is taken, to a fresh name with the extension. The
// new path goes to (out, outSize).
int QueueChangeExtension(const char* path, const char* ext, char* out, size_t outSize);
// Renames a file the router gave up on to "%08lx.err" in inDir, the counter starting at 0.
int QueueRenameToErr(const char* path, const char* inDir, char* out, size_t outSize);

// Start-up work. CleanTempFiles deletes the ".wrm" files of `dir` that no writer holds (a file
// still locked by its writer is left alone) and logs each and the count. RequeueOutgoing copies
// every ".our" and then ".out" file of the outgoing directory into a new ".in" file, keeping the
// file's modification time, deletes the original once the copy is durable and logs the count.
// Both return non-zero unless the directory cannot be read.
int CleanTempFiles(const char* dir);
int RequeueOutgoing();  // the directories of Srv()
int RequeueOutgoingDirs(const char* inDir, const char* outDir);
