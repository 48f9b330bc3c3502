// The installation of the suite from its distribution directory: the questions, the copy and
// expansion of the distribution files, the configuration kept, replaced (with its backup) or
// seeded, and the aliases of the list server. The questions and the progress go through an
// InstallUi, so that the terminal program and the tests drive the same steps.
#pragma once
#include <functional>
#include <string>
#include <vector>

// Title of every window and message box.
extern const char* const kInstallTitle;
// The default install directory.
std::string DefaultInstallDir();

enum class InstallAnswer { kYes, kNo, kCancel };
// The questions, in the order they may come.
enum class InstallQuestion { kProceed, kCreateDir, kOverwriteConfig, kBackupConfig, kAliases };

struct InstallUi {
  // A question: Yes/No, or Yes/No/Cancel with `withCancel`; `preselected` is the default answer.
  std::function<InstallAnswer(InstallQuestion which, const std::string& text, bool withCancel,
                              InstallAnswer preselected)>
      ask;
  // The "Installation Directory..." dialog: `dir` holds the preset; false for Cancel. The answer
  // is taken only when InstallDirAcceptable; the final "/" is added by the caller.
  std::function<bool(std::string& dir)> askDirectory;
  // A message box with only OK (failures and the final message).
  std::function<void(const std::string& text)> show;
  // The progress window: its text and the bar's position in its range; a position of -1 closes
  // the window.
  std::function<void(const std::string& text, int position, int range)> progress;
};

// One distribution file: its name in the distribution directory, the mode of the installed file,
// and whether a distribution may lack it (torpost is there only when the build has it).
struct DistFile {
  const char* name;
  int mode;
  bool optional;
};
// The distribution's files, in the order they are installed.
const std::vector<DistFile>& DistributionFiles();

// The directory entry is acceptable: an absolute path other than "/" of at most 199 characters
// (the final "/" then still fits in 200).
bool InstallDirAcceptable(const std::string& dir);

// Runs the installation from `sourceDir` (ending in "/"); returns true when it succeeded. Every
// failure has been shown through ui.show, followed by the final message.
bool RunInstall(const std::string& sourceDir, const InstallUi& ui);
