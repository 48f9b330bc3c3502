// The scratch server directory of the fuzz targets and the input reader (fuzz_common.h).
#include "fuzz_common.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Cuts fuzz inputs into pieces and builds the scratch server that targets run against. The first
// FuzzServerSetUp call creates the directories, writes the configuration and registers the
// clean-up for process exit; later calls return the same static object, so a target can call it
// for each input.
std::string FuzzInput::Until(uint8_t stop) {
  const void* hit = left_ ? memchr(p_, stop, left_) : nullptr;
  size_t n = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p_) : left_;
  std::string s(reinterpret_cast<const char*>(p_), n);
  // The stop byte is consumed but not returned: with stop 0, "ab\0cd" gives "ab" and leaves "cd".
  size_t used = hit ? n + 1 : n;
  p_ += used;
  left_ -= used;
  return s;
}

void FuzzEmptyDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
      continue;
    // The directory must end in "/", since the name is simply appended. Subdirectories stay,
    // because unlink does not remove them.
    unlink((dir + e->d_name).c_str());
  }
  closedir(d);
}

const FuzzServer& FuzzServerSetUp() {
  static FuzzServer s;
  if (!s.root.empty()) return s;
  struct stat st;
  const char* scratch = getenv("FUZZ_SCRATCH");
  std::string base = scratch && *scratch ? scratch
                     : (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/tv-fuzz-XXXXXX";
  // mkdtemp writes the final name into its argument, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) abort();
  s.root = std::string(buf.data()) + "/";
  s.inDir = s.root + "in/";
  s.outDir = s.root + "out/";
  s.userDir = s.root + "users/";
  mkdir(s.inDir.c_str(), 0700);
  mkdir(s.outDir.c_str(), 0700);
  mkdir(s.userDir.c_str(), 0700);
  s.cfg = s.root + "torvane.ini";
  FILE* f = fopen(s.cfg.c_str(), "wb");
  if (!f) abort();
  fprintf(f,
          "[Torvane]\r\nUserDirectory=%s\r\nSystemIncoming=%s\r\nSystemOutgoing=%s\r\n"
          "LocalNode=mail.example.test\r\nLocalIP=127.0.0.1\r\nLogFileOptions=0\r\n"
          "[Users]\r\n"
          "root=u;root user;%sroot.mbx;;\r\n"
          "postmaster=a;root\r\n"
          "unknown=a;root\r\n"
          "alice=u;Alice Able;%salice.mbx;;\r\n"
          "bob=u;Bob \"B\" Baker;%sbob.mbx;;\r\n"
          "far=f;someone@far.example.org\r\n"
          "outside=a;joe@elsewhere.example.org\r\n"
          "staff=l;Staff List;%sstaff.cfl;alice\r\n",
          s.userDir.c_str(), s.inDir.c_str(), s.outDir.c_str(), s.userDir.c_str(),
          s.userDir.c_str(), s.userDir.c_str(), s.userDir.c_str());
  fclose(f);
  chmod(s.cfg.c_str(), 0600);
  // Nothing is left behind when the fuzzer ends normally (run-all.sh removes FUZZ_SCRATCH too).
  atexit([] {
    // The order matters, as rmdir takes only empty directories: files go first, then the three
    // subdirectories, then the root. The static s is still alive here, because it was constructed
    // before this handler was registered.
    FuzzEmptyDir(s.inDir);
    FuzzEmptyDir(s.outDir);
    FuzzEmptyDir(s.userDir);
    FuzzEmptyDir(s.root);
    rmdir(s.inDir.c_str());
    rmdir(s.outDir.c_str());
    rmdir(s.userDir.c_str());
    rmdir(s.root.c_str());
  });
  return s;
}
