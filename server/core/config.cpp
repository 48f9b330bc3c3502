// The ConfigFile: following the Redirect chain from the starting file, and typed reads and
// writes of its keys through the utility library's profile helpers. Reads never fail (an absent
// file or key gives the default, ranges clamp silently, texts are cut at their size); writes
// return non-zero on success.
#include "server/core/config.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/format.h"
#include "platform/profile.h"
#include "tallow/tallow.h"

namespace {

constexpr int kChainLimit = 32;  // files followed before the chain is cut

std::string& Path() {
  static std::string path;
  return path;
}

std::string& Note() {
  static std::string note;
  return note;
}

// The name by which two spellings of one file compare equal (symbolic links resolved).
std::string Identity(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return path;
  return p.string();
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

bool FitsShort(long v) { return v >= INT16_MIN && v <= INT16_MAX; }

}  // namespace

// A chain that returns to a file already visited stops there: the file that named the repeated
// one is the ConfigFile, and the note says so for the log.
std::string ResolveConfigPath(const std::string& start) {
  Note().clear();
  std::string current = AbsolutePath(start);
  std::set<std::string> visited{Identity(current)};
  for (int step = 0;; step++) {
    char next[301];
    GetPrivateProfileString("Torvane", "Redirect", "", next, sizeof next, current.c_str());
    if (next[0] == '\0') break;
    std::string target = AbsolutePath(next);
    if (visited.count(Identity(target))) {
      char text[800];
      Format(text, sizeof text, "Redirect in '%s' returns to '%s'; using '%s'.", current.c_str(),
             target.c_str(), current.c_str());
      Note() = text;
      break;
    }
    if (step + 1 >= kChainLimit) {
      char text[800];
      Format(text, sizeof text, "Redirect chain longer than %d files; using '%s'.", kChainLimit,
             current.c_str());
      Note() = text;
      break;
    }
    visited.insert(Identity(target));
    current = target;
  }
  Path() = current;
  return current;
}

const std::string& ConfigPath() { return Path(); }
void SetConfigPath(const std::string& path) { Path() = path; }
const std::string& ConfigChainNote() { return Note(); }

std::string CfgText(const char* key, const char* def, size_t max, const char* section) {
  std::string buf(max + 1, '\0');
  int n = GetPrivateProfileString(section, key, def ? def : "", buf.data(), static_cast<int>(buf.size()),
                                  Path().c_str());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

bool CfgBool(const char* key, bool def, const char* section) {
  return GETPRIVATEPROFILEBOOLEAN(section, key, def ? 1 : 0, Path().c_str()) != 0;
}

int CfgIntRange(const char* key, int def, int min, int max, const char* section) {
  if (FitsShort(def) && FitsShort(min) && FitsShort(max)) {
    return GETPRIVATEPROFILEINTRANGE(section, key, static_cast<int16_t>(def), static_cast<int16_t>(min),
                                     static_cast<int16_t>(max), Path().c_str());
  }
  // Ranges beyond 16 bits (port numbers) use the 32-bit reader with the same clamping.
  return static_cast<int>(CfgLongRange(key, def, min, max, section));
}

long CfgLongRange(const char* key, long def, long min, long max, const char* section) {
  return GETPRIVATEPROFILELONGRANGE(section, key, static_cast<int32_t>(def), static_cast<int32_t>(min),
                                    static_cast<int32_t>(max), Path().c_str());
}

long CfgLong(const char* key, long def, const char* section) {
  return GETPRIVATEPROFILELONG(section, key, static_cast<int32_t>(def), Path().c_str());
}

int CfgInt(const char* key, int def, const char* section) {
  return static_cast<int>(GetPrivateProfileLong(section, key, def, Path().c_str()));
}

namespace {
unsigned g_writes = 0;
}  // namespace

unsigned CfgWriteCount() { return g_writes; }

int CfgWriteText(const char* key, const char* value, const char* section) {
  g_writes++;
  return WritePrivateProfileString(section, key, value, Path().c_str());
}

int CfgWriteBool(const char* key, bool value, const char* section) {
  g_writes++;
  return WRITEPRIVATEPROFILEBOOLEAN(section, key, value ? 1 : 0, Path().c_str());
}

int CfgWriteLong(const char* key, long value, const char* section) {
  g_writes++;
  return WRITEPRIVATEPROFILELONG(section, key, static_cast<int32_t>(value), Path().c_str());
}
