// The installation steps, driven by scripted answers against a small distribution made with the
// build's compressor, in temporary directories: the questions and what each answer leads to, a
// fresh install with its seeded configuration, a reinstall that keeps the configuration (with
// the aliases added only where missing and the operator's help file kept), one that replaces it
// with a backup, and the refusals that must leave an existing installation exactly as it was: a
// damaged distribution file and a server that holds the directory's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "installer/install.h"
#include "installer/szdd.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace fs = std::filesystem;

namespace {

const char* const kSucceeded = "Torvane v1.07 daemon was installed successfully.";
const char* const kFailed = "Torvane v1.07 daemon was not installed successfully.";

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string Read(const std::string& path) {
  std::string s;
  FileReadAll(path.c_str(), s);
  return s;
}

// Every file under a directory with its contents (the lock file aside).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel == "torvane.lck") continue;
    m[rel] = e.is_regular_file() ? Read(e.path().string()) : std::string("<dir>");
  }
  return m;
}

std::string Value(const std::string& ini, const char* section, const char* key) {
  char buf[400];
  ProfileFlushCache();
  GetPrivateProfileString(section, key, "<absent>", buf, sizeof buf, ini.c_str());
  return buf;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tv-inst-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = std::string(dir) + "/";
    source_ = root_ + "dist/";
    target_ = root_ + "opt/torvane/";
    fs::create_directories(source_);
    const std::map<std::string, std::string> plain = {
        {"manifest.txt", "manifest\r\n"},   {"bugs.txt", "bugs\r\n"},
        {"startlst.txt", "start\r\n"},      {"listrcrd.txt", "help of the distribution\r\n"},
        {"torvane", "\x7f" "ELF server"},   {"libtallow.so", "\x7f" "ELF library"},
        {"readme.txt", "read me\r\n"},
        {"torvane.ini", "[Torvane]\r\nSmtpPort=2525\r\n"},
    };
    for (const auto& [name, bytes] : plain) Write(source_ + name + "_", SzddCompress(bytes, '\0'));
    plain_ = plain;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the installation with the answers given in order, for the questions asked; the
  // directory dialog gets `dir` (nullopt: Cancel). Returns the success and the messages shown.
  bool Run(std::deque<InstallAnswer> answers, std::optional<std::string> dir) {
    shown_.clear();
    asked_.clear();
    positions_.clear();
    InstallUi ui;
    ui.ask = [&](InstallQuestion which, const std::string&, bool, InstallAnswer) {
      asked_.push_back(which);
      if (answers.empty()) {
        ADD_FAILURE() << "a question more than scripted";
        return InstallAnswer::kCancel;
      }
      InstallAnswer a = answers.front();
      answers.pop_front();
      return a;
    };
    ui.askDirectory = [&](std::string& d) {
      if (!dir) return false;
      d = *dir;
      return true;
    };
    ui.show = [&](const std::string& text) { shown_.push_back(text); };
    ui.progress = [&](const std::string&, int position, int range) {
      EXPECT_EQ(range, 9);
      positions_.push_back(position);
    };
    const bool ok = RunInstall(source_, ui);
    EXPECT_TRUE(answers.empty()) << "fewer questions than scripted";
    // The staging directory never stays behind.
    if (DirExists(target_.c_str())) {
      for (const auto& e : fs::directory_iterator(target_)) {
        EXPECT_EQ(e.path().filename().string().rfind(".itorvane-", 0), std::string::npos);
      }
    }
    return ok;
  }

  bool FreshInstall() {
    using A = InstallAnswer;
    return Run({A::kYes, A::kYes, A::kYes}, target_);
  }

  std::string root_, source_, target_;
  std::map<std::string, std::string> plain_;
  std::vector<std::string> shown_;
  std::vector<InstallQuestion> asked_;
  std::vector<int> positions_;
};

using A = InstallAnswer;
using Q = InstallQuestion;

TEST_F(Install, FreshDirectorySeedsTheConfiguration) {
  ASSERT_TRUE(Run({A::kYes, A::kYes, A::kNo}, root_ + "opt/torvane"));  // no final "/"
  EXPECT_EQ(shown_, std::vector<std::string>{kSucceeded});
  EXPECT_EQ(asked_, (std::vector<Q>{Q::kProceed, Q::kCreateDir, Q::kAliases}));
  EXPECT_EQ(positions_, (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 8, -1}));  // torpost is optional
  for (const auto& [name, bytes] : plain_) {
    if (name != "torvane.ini") {
      EXPECT_EQ(Read(target_ + name), bytes) << name;
    }
  }
  const std::string ini = target_ + "torvane.ini";
  for (const char* key : {"SystemIncoming", "SystemOutgoing", "UserDirectory"})
    EXPECT_EQ(Value(ini, "Torvane", key), target_) << key;
  EXPECT_EQ(Value(ini, "Torvane", "SmtpPort"), "2525");
  EXPECT_EQ(Value(ini, "Users", "root"), "u;System Root;" + target_ + "root.mbx;");
  for (const char* alias : {"unknown", "mail-daemon", "postmaster"})
    EXPECT_EQ(Value(ini, "Users", alias), "a;root") << alias;
  EXPECT_EQ(Value(ini, "Users", "listserv"), "<absent>");
  struct stat st {};
  ASSERT_EQ(stat((target_ + "torvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists((target_ + "torvane.inb").c_str()));
}

// The answers that end the installation, and what they leave.
TEST_F(Install, AnswersThatEndItTable) {
  ASSERT_TRUE(FreshInstall());
  const auto before = Snapshot(target_);
  struct {
    const char* what;
    std::deque<A> answers;
    std::optional<std::string> dir;
    std::vector<std::string> shown;
  } cases[] = {
      {"No to proceed", {A::kNo}, target_, {kFailed}},
      {"Cancel in the directory dialog", {A::kYes}, std::nullopt,
       {"Unable to get install directory.  Aborting installation.", kFailed}},
      {"a relative directory", {A::kYes}, std::string("opt/torvane"),
       {"Unable to get install directory.  Aborting installation.", kFailed}},
      {"No to creating a missing directory", {A::kYes, A::kNo}, root_ + "elsewhere/x", {kFailed}},
      {"Cancel at the old configuration", {A::kYes, A::kCancel}, target_, {kFailed}},
      {"Cancel at the backup", {A::kYes, A::kYes, A::kCancel}, target_, {kFailed}},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(Run(c.answers, c.dir)) << c.what;
    EXPECT_EQ(shown_, c.shown) << c.what;
    EXPECT_EQ(Snapshot(target_), before) << c.what;
  }
  EXPECT_FALSE(DirExists((root_ + "elsewhere").c_str()));
  // A directory that cannot be made: a file stands where a component would be.
  Write(root_ + "afile", "x");
  EXPECT_FALSE(Run({A::kYes, A::kYes}, root_ + "afile/sub/"));
  EXPECT_EQ(shown_, (std::vector<std::string>{
                        "Unable to create install directory.  Aborting installation.", kFailed}));
}

TEST_F(Install, KeepingTheConfigurationKeepsItAndTheHelpFile) {
  ASSERT_TRUE(FreshInstall());
  const std::string ini = target_ + "torvane.ini";
  // The operator's settings: other directories, a user, an entry named like an alias, and an
  // edited help file; the kept file must not be seeded again.
  WritePrivateProfileString("Torvane", "UserDirectory", "/srv/mail/", ini.c_str());
  WritePrivateProfileString("Users", "alice", "u;Alice;/srv/mail/alice.mbx;;", ini.c_str());
  WritePrivateProfileString("Users", "listserv", "f;lists@example.org", ini.c_str());
  WritePrivateProfileString("Users", "root", nullptr, ini.c_str());
  Write(target_ + "listrcrd.txt", "our own help\r\n");
  Write(target_ + "readme.txt", "stale\r\n");
  const std::string kept = Read(ini);

  // Keep, no aliases: the file stays byte for byte.
  ASSERT_TRUE(Run({A::kYes, A::kNo, A::kNo}, target_));
  EXPECT_EQ(asked_, (std::vector<Q>{Q::kProceed, Q::kOverwriteConfig, Q::kAliases}));
  EXPECT_EQ(Read(ini), kept);
  EXPECT_EQ(Read(target_ + "listrcrd.txt"), "our own help\r\n");
  EXPECT_EQ(Read(target_ + "readme.txt"), plain_["readme.txt"]);  // the other files are new

  // Keep with aliases: only the two missing ones are added.
  ASSERT_TRUE(Run({A::kYes, A::kNo, A::kYes}, target_));
  EXPECT_EQ(Value(ini, "Users", "listserv"), "f;lists@example.org");
  EXPECT_EQ(Value(ini, "Users", "listproc"), "a;listserver");
  EXPECT_EQ(Value(ini, "Users", "majordomo"), "a;listserver");
  EXPECT_EQ(Value(ini, "Users", "alice"), "u;Alice;/srv/mail/alice.mbx;;");
  EXPECT_EQ(Value(ini, "Users", "root"), "<absent>");  // the built-in users are not written again
  EXPECT_EQ(Value(ini, "Torvane", "UserDirectory"), "/srv/mail/");
  EXPECT_EQ(Read(target_ + "listrcrd.txt"), "our own help\r\n");
  EXPECT_FALSE(FileExists((target_ + "torvane.inb").c_str()));
}

TEST_F(Install, ReplacingTheConfigurationWithABackup) {
  ASSERT_TRUE(FreshInstall());
  const std::string ini = target_ + "torvane.ini";
  WritePrivateProfileString("Users", "alice", "u;Alice;x;;", ini.c_str());
  Write(target_ + "listrcrd.txt", "our own help\r\n");
  Write(target_ + "torvane.inb", "an older backup\r\n");
  const std::string old = Read(ini);
  ASSERT_TRUE(Run({A::kYes, A::kYes, A::kYes, A::kYes}, target_));
  EXPECT_EQ(asked_, (std::vector<Q>{Q::kProceed, Q::kOverwriteConfig, Q::kBackupConfig, Q::kAliases}));
  EXPECT_EQ(Read(target_ + "torvane.inb"), old);
  EXPECT_EQ(Value(ini, "Users", "alice"), "<absent>");
  EXPECT_EQ(Value(ini, "Users", "root"), "u;System Root;" + target_ + "root.mbx;");
  EXPECT_EQ(Value(ini, "Users", "listserv"), "a;listserver");
  EXPECT_EQ(Read(target_ + "listrcrd.txt"), plain_["listrcrd.txt"]);
  // Without the backup the older one stays.
  Write(target_ + "torvane.inb", "an older backup\r\n");
  ASSERT_TRUE(Run({A::kYes, A::kYes, A::kNo, A::kNo}, target_));
  EXPECT_EQ(Read(target_ + "torvane.inb"), "an older backup\r\n");
}

// A distribution file that cannot be installed stops the installation before anything of the
// old installation changed, wherever in the list it is.
TEST_F(Install, FailedCopyLeavesTheOldInstallation) {
  ASSERT_TRUE(FreshInstall());
  // The old installation differs from the distribution in every file, so that any file copied
  // before the failure would show.
  for (const auto& [name, bytes] : plain_) {
    if (name != "torvane.ini") Write(target_ + name, "the old " + name + "\r\n");
  }
  const auto before = Snapshot(target_);
  struct {
    const char* file;
    std::string contents;  // nullopt-like: empty means removed
  } cases[] = {
      {"readme.txt_", ""},                                              // missing, last
      {"torvane_", SzddCompress("short", '\0').substr(0, 16)},          // ends early
      {"manifest.txt_", "not compressed at all"},                       // first
      {"libtallow.so_", SzddCompress("x", '/')},                        // a name that is no file
  };
  for (const auto& c : cases) {
    const std::string path = source_ + c.file;
    const std::string saved = Read(path);
    if (c.contents.empty())
      unlink(path.c_str());
    else
      Write(path, c.contents);
    EXPECT_FALSE(Run({A::kYes, A::kYes, A::kYes}, target_)) << c.file;
    EXPECT_EQ(shown_, (std::vector<std::string>{
                          std::string("Unable to install file: ") + c.file + ". Installation aborted.",
                          kFailed}))
        << c.file;
    EXPECT_EQ(Snapshot(target_), before) << c.file;  // no backup either
    Write(path, saved);
  }
}

// A running server holds the lock of its directory (and of each data directory); the
// installation is refused with a text that says so, and nothing changes.
TEST_F(Install, RefusedOverARunningServer) {
  ASSERT_TRUE(FreshInstall());
  const std::string data = root_ + "data/";
  fs::create_directories(data);
  for (const std::string& locked : {target_, data}) {
    if (locked == data)
      WritePrivateProfileString("Torvane", "SystemIncoming", data.c_str(), (target_ + "torvane.ini").c_str());
    const auto snapshot = Snapshot(target_);
    int fd = open((locked + "torvane.lck").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(Run({A::kYes}, target_)) << locked;
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[0], "A Torvane server is running on " + locked + " (it holds " + locked +
                             "torvane.lck).  Stop it before installing over it.  Aborting installation.");
    EXPECT_EQ(Snapshot(target_), snapshot) << locked;
    close(fd);
  }
  // Once the server has stopped, the installation goes ahead.
  EXPECT_TRUE(Run({A::kYes, A::kNo, A::kNo}, target_));
}

}  // namespace
