// The installation steps, in their order: the question to proceed, the install directory (made
// when missing), the refusal to install over a running server, the old configuration kept or
// replaced (with its backup to ".inb"), the copy and expansion of the distribution files, the
// seeded configuration, the list server's aliases, and the final message. Everything the
// installation writes is first put together in a staging directory inside the install
// directory and only then moved into place, file by file, each old file kept aside until all are
// in; a failure before or during that move leaves the old installation as it was.
#include "installer/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "installer/szdd.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"

const char* const kInstallTitle = "Install - Torvane v1.07 daemon";

namespace {

const char* const kProceed =
    "This program will install a copy of the Torvane v1.07 daemon to a given directory on your "
    "computer.  Care will be taken with respect to older versions of the program.  Are you sure "
    "you wish to proceed?";
const char* const kNoDirectory = "Unable to get install directory.  Aborting installation.";
const char* const kCreate =
    "The directory you specified does not exist.  Would you like to create it?";
const char* const kCannotCreate = "Unable to create install directory.  Aborting installation.";
const char* const kOverwrite =
    "An old version has been detected in the same directory.  Do you wish to overwrite the "
    "configuration with the new configuration?";
const char* const kBackup =
    "Do you wish to create a backup copy of the torvane.ini file before possible changes occur "
    "with it? (New file name will be torvane.inb)";
const char* const kCopying = "Copying files\r\nFrom: %s\r\nTo: %s";
const char* const kFileFailed = "Unable to install file: %s. Installation aborted.";
const char* const kAliases = "Add aliases for the mailing list responder 'listserver'?";
const char* const kSucceeded = "Torvane v1.07 daemon was installed successfully.";
const char* const kFailed = "Torvane v1.07 daemon was not installed successfully.";
const char* const kRunning =
    "A Torvane server is running on %s (it holds %s).  Stop it before installing over it.  "
    "Aborting installation.";

const char* const kConfigName = "torvane.ini";
const char* const kBackupName = "torvane.inb";
const char* const kConfigDist = "torvane.ini_";
const char* const kHelpDist = "listrcrd.txt_";
const char* const kHelpName = "listrcrd.txt";
const char* const kLockName = "torvane.lck";
constexpr size_t kBlock = 4096;
constexpr int kConfigMode = 0600;

std::string Printf(const char* fmt, const std::string& a, const std::string& b = std::string()) {
  char text[1024];
  Format(text, sizeof text, fmt, a.c_str(), b.c_str());
  return text;
}

// Creates every missing component of `dir` from the left.
bool MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (DirExists(prefix.c_str())) continue;
    if (mkdir(prefix.c_str(), 0755) != 0 && !DirExists(prefix.c_str())) return false;
  }
  return DirExists(dir.c_str());
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// ---- The running server -------------------------------------------------------------------
// A running torvane holds "torvane.lck" in each of its data directories with an exclusive
// flock. The installer takes the lock of the install directory itself (creating the file) and
// keeps it until it ends, so that no server starts there while files are replaced; the data
// directories that an existing configuration names are only tested (no file is created there).

// The directories named by the configuration in `dir`, following its Redirect chain.
std::vector<std::string> ConfiguredDataDirs(const std::string& dir) {
  std::vector<std::string> dirs;
  std::string file = dir + kConfigName;
  std::set<std::string> seen;
  for (int hops = 0; hops < 16 && FileExists(file.c_str()) && seen.insert(file).second; ++hops) {
    char next[301] = "";
    GetPrivateProfileString("Torvane", "Redirect", "", next, sizeof next, file.c_str());
    if (!*next) break;
    file = next;
  }
  if (!FileExists(file.c_str())) return dirs;
  for (const char* key : {"UserDirectory", "SystemIncoming", "SystemOutgoing"}) {
    char value[201] = "";
    GetPrivateProfileString("Torvane", key, "", value, sizeof value, file.c_str());
    if (*value) dirs.push_back(WithSlash(value));
  }
  return dirs;
}

// Takes the install directory's lock into *held; false with the text of the refusal when a
// server holds it or the lock of a data directory of the existing configuration.
bool NoServerRunning(const std::string& dir, int* held, std::string& refusal) {
  const std::string lock = dir + kLockName;
  *held = FileOpenLocked(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600, true);
  if (*held < 0) {
    const bool taken = errno == EWOULDBLOCK;
    refusal = taken ? Printf(kRunning, dir, lock) : Printf(kFileFailed, kLockName);
    return false;
  }
  for (const std::string& data : ConfiguredDataDirs(dir)) {
    const std::string other = data + kLockName;
    if (data == dir || !FileExists(other.c_str())) continue;
    int fd = FileOpenLocked(other.c_str(), O_RDONLY | O_CLOEXEC, 0, true);
    if (fd < 0 && errno == EWOULDBLOCK) {
      refusal = Printf(kRunning, data, other);
      return false;
    }
    if (fd >= 0) close(fd);
  }
  return true;
}

// ---- Staging --------------------------------------------------------------------------------

// Writes `data` to a new file `path` with `mode` and syncs it.
bool WriteNew(const std::string& path, const std::string& data, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = FileWriteAll(fd, data.data(), data.size()) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  close(fd);
  return ok;
}

// Copies a file unchanged in blocks of 4096 bytes.
bool CopyPlain(const std::string& from, const std::string& to, int mode) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool ok = out >= 0;
  char block[kBlock];
  while (ok) {
    ssize_t n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = FileWriteAll(out, block, static_cast<size_t>(n)) != 0;
  }
  if (ok) ok = fchmod(out, mode) == 0 && fsync(out) == 0;
  if (out >= 0) close(out);
  close(in);
  return ok;
}

struct Stage {
  std::string dir;                 // the staging directory, ending in "/"
  std::vector<std::string> files;  // bare names, as they go into the install directory
  ~Stage() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return dir + name; }
  void Add(const std::string& name) {
    for (const std::string& f : files)
      if (f == name) return;
    files.push_back(name);
  }
};

bool MakeStage(const std::string& target, Stage& stage) {
  std::string pattern = target + ".itorvane-XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  stage.dir = pattern + "/";
  return true;
}

// Moves every staged file into the install directory. An old file of the same name is first
// linked aside; when a move fails, the files already moved are put back as they were and
// `failed` names the file that could not be moved.
bool Commit(const std::string& target, Stage& stage, std::string& failed) {
  const std::string aside = stage.dir + ".old/";
  failed = stage.files.empty() ? std::string() : stage.files.front();
  if (mkdir(aside.c_str(), 0700) != 0) return false;
  struct Moved {
    std::string name;
    bool hadOld;
  };
  std::vector<Moved> moved;
  bool ok = true;
  for (const std::string& name : stage.files) {
    failed = name;
    const std::string final = target + name;
    const bool hadOld = FileExists(final.c_str());
    if (hadOld && link(final.c_str(), (aside + name).c_str()) != 0) {
      ok = false;
      break;
    }
    if (rename(stage.Path(name).c_str(), final.c_str()) != 0) {
      if (hadOld) unlink((aside + name).c_str());
      ok = false;
      break;
    }
    moved.push_back({name, hadOld});
  }
  if (!ok) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      const std::string final = target + it->name;
      if (it->hadOld)
        rename((aside + it->name).c_str(), final.c_str());
      else
        unlink(final.c_str());
    }
  }
  FileSyncDir(target.c_str());
  return ok;
}

// Expands or copies one distribution file into the stage; `to` gets the installed name.
bool StageFile(const std::string& source, const DistFile& f, Stage& stage, std::string& to) {
  const std::string from = source + f.name;
  const std::string name = f.name;
  if (name.empty() || name.back() != '_') {
    to = name;
    if (!CopyPlain(from, stage.Path(to), f.mode)) return false;
    stage.Add(to);
    return true;
  }
  std::string packed, plain, err;
  if (!FileReadAll(from.c_str(), packed) || !SzddIsCompressed(packed)) return false;
  to = SzddExpandedName(BareFileName(from), packed);
  if (to.empty() || !SzddExpand(packed, plain, err)) return false;
  if (!WriteNew(stage.Path(to), plain, f.mode)) return false;
  stage.Add(to);
  return true;
}

// A copy of the install directory's file `name` in the stage under `as`, in 4096-byte blocks,
// with the mode of the original.
bool StageCopyOf(const std::string& target, const char* name, const char* as, Stage& stage) {
  struct stat st {};
  const int mode = stat((target + name).c_str(), &st) == 0 ? (st.st_mode & 07777) : kConfigMode;
  if (!CopyPlain(target + name, stage.Path(as), mode)) return false;
  stage.Add(as);
  return true;
}

bool WriteKey(const char* section, const char* key, const std::string& value, const std::string& file) {
  return WritePrivateProfileString(section, key, value.c_str(), file.c_str()) != 0;
}

// The directories and the built-in users of a new configuration.
bool Seed(const std::string& target, const std::string& ini) {
  bool ok = true;
  for (const char* key : {"SystemIncoming", "SystemOutgoing", "UserDirectory"})
    ok = ok && WriteKey("Torvane", key, target, ini);
  ok = ok && WriteKey("Users", "root", "u;System Root;" + target + "root.mbx;", ini);
  for (const char* alias : {"unknown", "mail-daemon", "postmaster"})
    ok = ok && WriteKey("Users", alias, "a;root", ini);
  return ok;
}

// The three aliases of the list server, each only where no entry of that name exists.
bool AddAliases(const std::string& ini) {
  for (const char* alias : {"listserv", "listproc", "majordomo"}) {
    char value[8];
    const char* absent = "\x01";
    GetPrivateProfileString("Users", alias, absent, value, sizeof value, ini.c_str());
    if (std::strcmp(value, absent) != 0) continue;
    if (!WriteKey("Users", alias, "a;listserver", ini)) return false;
  }
  return true;
}

enum class Config { kNew, kKeep, kReplace };

bool Abort(const InstallUi& ui, const std::string& text) {
  if (!text.empty()) ui.show(text);
  ui.show(kFailed);
  return false;
}

}  // namespace

std::string DefaultInstallDir() {
  if (geteuid() == 0) return "/opt/torvane/";
  const char* home = getenv("HOME");
  return home && *home == '/' ? WithSlash(home) + "torvane/" : "/opt/torvane/";
}

const std::vector<DistFile>& DistributionFiles() {
  static const std::vector<DistFile> files = {
      {"manifest.txt_", 0644, false}, {"bugs.txt_", 0644, false},     {"startlst.txt_", 0644, false},
      {"listrcrd.txt_", 0644, false}, {"torvane_", 0755, false},      {"libtallow.so_", 0755, false},
      {"torpost_", 0755, true},       {"torvane.ini_", kConfigMode, false},
      {"readme.txt_", 0644, false},
  };
  return files;
}

bool InstallDirAcceptable(const std::string& dir) {
  if (dir.size() < 2 || dir[0] != '/' || dir.size() > 199) return false;
  for (unsigned char c : dir)
    if (c < 0x20 || c == 0x7F) return false;
  return dir.find_first_not_of('/') != std::string::npos;
}

bool RunInstall(const std::string& sourceDir, const InstallUi& ui) {
  // 2. Proceed?
  if (ui.ask(InstallQuestion::kProceed, kProceed, false, InstallAnswer::kYes) != InstallAnswer::kYes)
    return Abort(ui, "");
  // 3. The install directory.
  std::string target = DefaultInstallDir();
  if (!ui.askDirectory(target) || !InstallDirAcceptable(target)) return Abort(ui, kNoDirectory);
  target = WithSlash(target);
  // 4. Made when missing.
  if (!DirExists(target.c_str())) {
    if (ui.ask(InstallQuestion::kCreateDir, kCreate, false, InstallAnswer::kYes) != InstallAnswer::kYes)
      return Abort(ui, "");
    if (!MakeDirs(target)) return Abort(ui, kCannotCreate);
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(target, ec);
  if (!ec) target = WithSlash(canonical.string());
  // Never over a running server; the lock is held to the end.
  int lock = -1;
  std::string refusal;
  if (!NoServerRunning(target, &lock, refusal)) {
    if (lock >= 0) close(lock);
    return Abort(ui, refusal);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{lock};

  // 5. An old configuration: keep or replace it. 6. Its backup.
  const std::string oldIni = target + kConfigName;
  Config config = Config::kNew;
  if (FileExists(oldIni.c_str())) {
    switch (ui.ask(InstallQuestion::kOverwriteConfig, kOverwrite, true, InstallAnswer::kNo)) {
      case InstallAnswer::kYes: config = Config::kReplace; break;
      case InstallAnswer::kNo: config = Config::kKeep; break;
      case InstallAnswer::kCancel: return Abort(ui, "");
    }
  }
  Stage stage;
  if (!MakeStage(target, stage)) return Abort(ui, Printf(kFileFailed, target + ".itorvane-"));
  if (config == Config::kReplace) {
    switch (ui.ask(InstallQuestion::kBackupConfig, kBackup, true, InstallAnswer::kYes)) {
      case InstallAnswer::kYes:
        if (!StageCopyOf(target, kConfigName, kBackupName, stage))
          return Abort(ui, Printf(kFileFailed, kBackupName));
        break;
      case InstallAnswer::kNo: break;
      case InstallAnswer::kCancel: return Abort(ui, "");
    }
  }

  // 7. The distribution files, expanded or copied.
  const std::vector<DistFile>& files = DistributionFiles();
  const int range = static_cast<int>(files.size());
  for (int i = 0; i < range; ++i) {
    const DistFile& f = files[static_cast<size_t>(i)];
    const std::string from = sourceDir + f.name;
    if (config == Config::kKeep && std::strcmp(f.name, kConfigDist) == 0) continue;
    // The operator's list-server help file stays with the configuration it belongs to.
    if (config == Config::kKeep && std::strcmp(f.name, kHelpDist) == 0 &&
        FileExists((target + kHelpName).c_str()))
      continue;
    if (f.optional && !FileExists(from.c_str())) continue;
    std::string shown = f.name;
    if (shown.back() == '_') shown.pop_back();
    ui.progress(Printf(kCopying, from, target + shown), i, range);
    std::string to;
    if (!StageFile(sourceDir, f, stage, to)) {
      ui.progress("", -1, range);
      return Abort(ui, Printf(kFileFailed, f.name));
    }
  }
  ui.progress("", -1, range);

  // 8. A new or replaced configuration gets the directories and the built-in users.
  const std::string ini = stage.Path(kConfigName);
  if (config != Config::kKeep) {
    if (!FileExists(ini.c_str()) || !Seed(target, ini))
      return Abort(ui, Printf(kFileFailed, kConfigName));
  }
  // 9. The list server's aliases, in the kept configuration too.
  if (ui.ask(InstallQuestion::kAliases, kAliases, false, InstallAnswer::kYes) == InstallAnswer::kYes) {
    if (config == Config::kKeep && !StageCopyOf(target, kConfigName, kConfigName, stage))
      return Abort(ui, Printf(kFileFailed, kConfigName));
    if (!AddAliases(ini)) return Abort(ui, Printf(kFileFailed, kConfigName));
  }
  // Everything is ready: into place.
  std::string failed;
  if (!Commit(target, stage, failed)) return Abort(ui, Printf(kFileFailed, failed));
  ProfileFlushCache();
  // 10.
  ui.show(kSucceeded);
  return true;
}
