// Record texts of the user directory: the kind letter, the fields of each kind, and the checks
// that an ID or a field may be stored (IDs become INI keys and file names).
#include "server/users/users.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Cuts `src` to `size` - 1 bytes and always terminates the result; a size of 0 writes nothing.
void CopyCut(char* dst, size_t size, const std::string& src) {
  if (size == 0) return;
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// Field `index` (0 = the kind letter) of a ";"-separated text; empty when absent.
std::string Field(const char* text, int index) {
  const char* p = text;
  for (int i = 0; i < index; ++i) {
    p = strchr(p, ';');
    if (!p) return std::string();
    ++p;
  }
  // The field stops at the next ';', so surplus fields are ignored: in "l;News;news.cfg" index 2
  // gives "news.cfg" and index 3 an empty string.
  const char* end = strchr(p, ';');
  return end ? std::string(p, end) : std::string(p);
}

}  // namespace

int UserRecordKind(const char* text) {
  // Testing for the empty text first keeps the read of text[1] within the terminator.
  if (!text || !text[0] || text[1] != ';') return USER_KIND_NONE;
  switch (text[0]) {
    case 'u': case 'U': return USER_KIND_USER;
    case 'a': case 'A': return USER_KIND_ALIAS;
    case 'f': case 'F': return USER_KIND_FORWARD;
    case 'l': case 'L': return USER_KIND_LIST;
    case 'r': case 'R': return USER_KIND_RESPONDER;
    case 'd': case 'D': return USER_KIND_PLUGIN;
    default: return USER_KIND_NONE;
  }
}

int UserParseRecord(const char* text, UserRecord* rec) {
  // Clearing everything first leaves the fields a kind does not use as empty strings, which the
  // look-ups test for.
  memset(rec, 0, sizeof(*rec));
  rec->plugin = -1;
  std::string t(text ? text : "");
  if (t.size() >= USER_RECORD_MAX) t.resize(USER_RECORD_MAX - 1);
  const char* s = t.c_str();
  rec->kind = UserRecordKind(s);
  switch (rec->kind) {
    case USER_KIND_USER:
      CopyCut(rec->name, sizeof rec->name, Field(s, 1));
      CopyCut(rec->file, sizeof rec->file, Field(s, 2));
      CopyCut(rec->password, sizeof rec->password, Field(s, 3));
      CopyCut(rec->carbonCopy, sizeof rec->carbonCopy, Field(s, 4));
      break;
    case USER_KIND_ALIAS:
      CopyCut(rec->target, sizeof rec->target, Field(s, 1));
      break;
    case USER_KIND_FORWARD:
      // The address is all that follows "f;", not just one field, because WriteForwardRecord lets
      // it contain ';'. Skipping two characters is valid since a kind is only recognised with ';'
      // in second place.
      CopyCut(rec->target, sizeof rec->target, std::string(s + 2));
      break;
    case USER_KIND_LIST:
      CopyCut(rec->name, sizeof rec->name, Field(s, 1));
      CopyCut(rec->file, sizeof rec->file, Field(s, 2));
      CopyCut(rec->owner, sizeof rec->owner, Field(s, 3));
      break;
    case USER_KIND_RESPONDER:
      CopyCut(rec->name, sizeof rec->name, Field(s, 1));
      CopyCut(rec->file, sizeof rec->file, Field(s, 2));
      break;
    case USER_KIND_PLUGIN: {
      CopyCut(rec->name, sizeof rec->name, Field(s, 1));
      std::string num = Field(s, 2);
      CopyCut(rec->file, sizeof rec->file, num);
      char* end = nullptr;
      long v = num.empty() ? -1 : strtol(num.c_str(), &end, 10);
      // `end` is set only when `num` is not empty, so that test must come first. "7" gives 7,
      // while "7x" and "-2" give -1.
      rec->plugin = (num.empty() || *end || v < 0 || v > 0x7fffffffL) ? -1 : static_cast<int>(v);
      break;
    }
    default:
      break;
  }
  return rec->kind;
}

bool UserIdIsSafe(const char* id) {
  if (!id || !id[0]) return false;
  size_t n = strlen(id);
  if (n > USER_ID_MAX) return false;
  // Two dots in a row are refused anywhere, so "a..b" fails while "a.b" passes.
  if (strcmp(id, ".") == 0 || strstr(id, "..")) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p; ++p) {
    if (*p <= 32 || *p >= 127) return false;
    // '=', ';' and the brackets have a meaning in INI text, the slashes in paths; KeyOf would cut
    // an ID at '@'.
    if (strchr("/\\=;[]@!%\",<>:*?|", *p)) return false;
  }
  return true;
}

// Null passes because the writers store it as an empty field.
bool UserFieldIsSafe(const char* text, bool lastField) {
  if (!text) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // Line breaks fall under this test and would split the INI entry; bytes from 128 up are
    // accepted.
    if (*p < 32 || *p == 127) return false;
    if (!lastField && *p == ';') return false;
  }
  return true;
}

// Yields the lower-case part before '@' and its length: "Ann@host" gives "ann" and 3. A longer
// name is cut to fit, and null gives 0.
int UserKeyOf(const char* name, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  size_t n = 0;
  if (name) {
    for (const char* p = name; *p && *p != '@' && n + 1 < size; ++p) {
      char c = *p;
      buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  buf[n] = 0;
  return static_cast<int>(n);
}
