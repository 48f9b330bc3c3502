// The command line of torpost: `--config FILE`, then options (-f file, -r, -s sender, -ttext or
// -t"text", -v, upper or lower case), then recipients separated by blanks, optionally "<" and the
// input file (everything after "<" and its blanks). The arguments are taken as the shell split
// them: a quoted -t text arrives as one argument, a "<" that the shell did not take arrives as
// an argument of its own or at the start of one. A repeated -f or -s is refused, as is an
// unknown letter. Returns 1 for a usable line, 0 with the reason.
#include "injector/torpost.h"

#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) b++;
  while (e > b && IsBlank(s[e - 1])) e--;
  return s.substr(b, e - b);
}

// The argument of -f or -s: the rest of this word, or the next word.
bool TakeArgument(int argc, char** argv, int& i, const char* rest, std::string& out) {
  while (IsBlank(*rest)) rest++;
  if (*rest) {
    out = rest;
    return true;
  }
  if (i + 1 >= argc) return false;
  out = argv[++i];
  return true;
}

}  // namespace

int ParsePostCommandLine(int argc, char** argv, PostOptions& opt, std::string& err) {
  int i = 1;
  // The configuration file, as torvane takes it.
  for (; i < argc; i++) {
    if (std::strcmp(argv[i], "--config") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        err = "Option '--config' needs a file.";
        return 0;
      }
      opt.configFile = argv[++i];
    } else if (std::strncmp(argv[i], "--config=", 9) == 0 && argv[i][9] != '\0') {
      opt.configFile = argv[i] + 9;
    } else {
      break;
    }
  }
  bool haveFile = false;
  for (; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') break;
    char letter = a[1];
    char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter + 32) : letter;
    const char* rest = a + 2;
    switch (lower) {
      case 'f':
        if (haveFile) {
          err = "Option '-f' given twice.";
          return 0;
        }
        if (!TakeArgument(argc, argv, i, rest, opt.inputFile) || opt.inputFile.empty()) {
          err = "Option '-f' needs a file.";
          return 0;
        }
        haveFile = true;
        break;
      case 's':
        if (opt.haveSender) {
          err = "Option '-s' given twice.";
          return 0;
        }
        if (!TakeArgument(argc, argv, i, rest, opt.sender)) {
          err = "Option '-s' needs a sender.";
          return 0;
        }
        opt.haveSender = true;
        break;
      case 't': {
        std::string text = rest;
        if (!text.empty() && text[0] == '"') {
          // Quotes the shell did not take: the text runs to the closing quote, which may be in a
          // later argument.
          text.erase(0, 1);
          while (text.find('"') == std::string::npos && i + 1 < argc) text += std::string(" ") + argv[++i];
          size_t q = text.find('"');
          if (q != std::string::npos) text.resize(q);
        }
        opt.subject = text;
        break;
      }
      case 'r':
      case 'v':
        if (*rest != '\0') {
          err = std::string("Unknown option '") + rest[0] + "'.";
          return 0;
        }
        if (lower == 'r') opt.headersInFile = false;
        else opt.verbose = true;
        break;
      default:
        err = std::string("Unknown option '") + letter + "'.";
        return 0;
    }
  }
  // Recipients, and "<" with the input file.
  std::string line;
  for (; i < argc; i++) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  size_t lt = line.find('<');
  if (lt != std::string::npos) {
    std::string file = Trim(line.substr(lt + 1));
    line.resize(lt);
    if (haveFile) {
      err = "The input file is named twice.";
      return 0;
    }
    if (file.empty()) {
      err = "Do not have the name of a file to send.";
      return 0;
    }
    opt.inputFile = file;
  }
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && IsBlank(line[pos])) pos++;
    size_t end = pos;
    while (end < line.size() && !IsBlank(line[end])) end++;
    if (end > pos) opt.recipients.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return 1;
}
