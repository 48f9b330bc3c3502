// The string table: the numbered texts of platform/strings.tbl, embedded in the program by
// strtable_data.S and parsed once, on first use. Lines are "number<TAB>text"; empty lines and
// lines starting with "#" are skipped; the escapes \n \r \t \\ are decoded; when a number appears
// twice the first line wins. LoadString copies a text; StringTableText returns it (or nullptr).
#include "platform/strtable.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

extern "C" const char tv_strings_tbl_begin[];
extern "C" const char tv_strings_tbl_end[];

namespace {

std::once_flag g_once;
std::unordered_map<unsigned, std::string>* g_table = nullptr;

std::string Unescape(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\\' && i + 1 < n) {
      char c = s[i + 1];
      char r = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == '\\' ? '\\' : 0;
      if (r) {
        out += r;
        i++;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void Parse() {
  // Never freed: texts are handed out as pointers for the life of the program.
  g_table = new std::unordered_map<unsigned, std::string>();
  const char* p = tv_strings_tbl_begin;
  const char* end = tv_strings_tbl_end;
  while (p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (eol == nullptr) eol = end;
    const char* lineEnd = eol;
    if (lineEnd > p && lineEnd[-1] == '\r') lineEnd--;
    const char* q = p;
    if (q < lineEnd && *q != '#') {
      unsigned long id = 0;
      bool digits = false;
      while (q < lineEnd && *q >= '0' && *q <= '9') {
        id = id * 10 + static_cast<unsigned>(*q - '0');
        if (id > 0xFFFFFFFFul) break;
        digits = true;
        q++;
      }
      if (digits && q < lineEnd && *q == '\t' && id <= 0xFFFFFFFFul) {
        q++;
        g_table->emplace(static_cast<unsigned>(id), Unescape(q, static_cast<size_t>(lineEnd - q)));
      }
    }
    p = eol + 1;
  }
}

}  // namespace

const char* StringTableText(unsigned id) {
  std::call_once(g_once, Parse);
  auto it = g_table->find(id);
  return it == g_table->end() ? nullptr : it->second.c_str();
}

int LoadString(unsigned id, char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  buf[0] = '\0';
  const char* text = StringTableText(id);
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}
