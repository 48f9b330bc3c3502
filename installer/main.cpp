// The itorvane program: installs the suite from the directory it is started from into a
// directory the user chooses. Its questions are asked on the terminal, or answered beforehand by
// options for a scripted install; an answer that neither an option nor the terminal gives (the
// input ended) is the one that changes nothing: No, or Cancel where Cancel is offered. Exits 0
// when the installation succeeded (and for --help), 1 when it did not, 2 for a bad command line.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "installer/install.h"
#include "platform/files.h"

namespace {

struct Options {
  std::optional<std::string> dir;
  bool yes = false;                        // proceed, and create a missing directory
  std::optional<InstallAnswer> config;     // Yes: replace, No: keep
  std::optional<InstallAnswer> backup;
  std::optional<InstallAnswer> aliases;
};

void Usage() {
  std::fprintf(stderr,
               "usage: itorvane [--yes] [--dir DIR] [--config keep|replace] [--backup|--no-backup]\n"
               "                [--aliases|--no-aliases]\n"
               "  --yes                 proceed, and create the directory when it is missing\n"
               "  --dir DIR             install into DIR (an absolute path)\n"
               "  --config keep         keep an existing torvane.ini; replace: install the new one\n"
               "  --backup              copy the replaced torvane.ini to torvane.inb first\n"
               "  --aliases             add the aliases listserv, listproc and majordomo\n"
               "Questions that no option answers are asked on the terminal.\n");
}

// The terminal's text for a message: line ends of the message box become plain ones.
std::string Plain(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return text;
}

// One line of the terminal; false at the end of the input.
bool ReadLine(const std::string& prompt, std::string& line) {
  std::cout << prompt << std::flush;
  if (!std::getline(std::cin, line)) {
    std::cout << "\n";
    return false;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  size_t start = line.find_first_not_of(' ');
  line = start == std::string::npos ? std::string() : line.substr(start);
  return true;
}

InstallAnswer AskTerminal(const std::string& text, bool withCancel, InstallAnswer preselected) {
  const char* choices = withCancel ? "yes/no/cancel" : "yes/no";
  const char* def = preselected == InstallAnswer::kYes ? "yes" : preselected == InstallAnswer::kNo ? "no" : "cancel";
  std::cout << "\n" << Plain(text) << "\n";
  for (;;) {
    std::string line;
    if (!ReadLine(std::string("[") + choices + ", Enter for " + def + "] ", line))
      return withCancel ? InstallAnswer::kCancel : InstallAnswer::kNo;
    if (line.empty()) return preselected;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    if (c == 'y') return InstallAnswer::kYes;
    if (c == 'n') return InstallAnswer::kNo;
    if (c == 'c' && withCancel) return InstallAnswer::kCancel;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a == "--yes" || a == "-y") {
      opt.yes = true;
    } else if ((a == "--dir" || a == "-d") && i + 1 < argc) {
      opt.dir = argv[++i];
    } else if (a == "--config" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "keep") opt.config = InstallAnswer::kNo;
      else if (v == "replace") opt.config = InstallAnswer::kYes;
      else return Usage(), 2;
    } else if (a == "--backup" || a == "--no-backup") {
      opt.backup = a == "--backup" ? InstallAnswer::kYes : InstallAnswer::kNo;
    } else if (a == "--aliases" || a == "--no-aliases") {
      opt.aliases = a == "--aliases" ? InstallAnswer::kYes : InstallAnswer::kNo;
    } else {
      Usage();
      return 2;
    }
  }
  // The source directory is the directory of this program's own file.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "itorvane: cannot find its own program file\n");
    return 1;
  }
  self[n] = '\0';
  const std::string source = DirOf(self);

  InstallUi ui;
  ui.ask = [&](InstallQuestion which, const std::string& text, bool withCancel,
               InstallAnswer preselected) {
    std::optional<InstallAnswer> given;
    switch (which) {
      case InstallQuestion::kProceed:
      case InstallQuestion::kCreateDir:
        if (opt.yes) given = InstallAnswer::kYes;
        break;
      case InstallQuestion::kOverwriteConfig: given = opt.config; break;
      case InstallQuestion::kBackupConfig: given = opt.backup; break;
      case InstallQuestion::kAliases: given = opt.aliases; break;
    }
    if (given) {
      std::cout << "\n" << Plain(text) << "\n["
                << (*given == InstallAnswer::kYes ? "yes" : *given == InstallAnswer::kNo ? "no" : "cancel")
                << "]\n";
      return *given;
    }
    return AskTerminal(text, withCancel, preselected);
  };
  ui.askDirectory = [&](std::string& dir) {
    if (opt.dir) {
      dir = *opt.dir;
      std::cout << "\nInstallation Directory...\nEnter directory to install program to: " << dir << "\n";
      return true;
    }
    std::cout << "\nInstallation Directory...\n";
    for (;;) {
      std::string line;
      if (!ReadLine("Enter directory to install program to: [" + dir + "] ", line)) return false;
      if (line.empty()) line = dir;
      if (InstallDirAcceptable(line)) {
        dir = line;
        return true;
      }
      std::cout << "An absolute directory is needed, such as " << DefaultInstallDir() << "\n";
    }
  };
  ui.show = [](const std::string& text) { std::cout << "\n" << Plain(text) << "\n"; };
  ui.progress = [](const std::string& text, int position, int range) {
    if (position < 0) return;
    if (range == 0) range = 1;
    int shown = position > range ? range : position;
    std::cout << "\n" << Plain(text) << "\n";
    std::printf("%3d%%\n", shown * 100 / range);
    std::fflush(stdout);
  };
  std::cout << kInstallTitle << "\n";
  return RunInstall(source, ui) ? 0 : 1;
}
