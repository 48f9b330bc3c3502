// The string table: numbered texts built into the program from platform/strings.tbl
// (one "number<TAB>text" per line, C escapes \n \r \t \\ allowed in the text).
#pragma once

// Copies text `id` into buf (cut to size-1); returns its length, or 0 when there is no such text.
int LoadString(unsigned id, char* buf, int size);
// The text itself, or nullptr.
const char* StringTableText(unsigned id);
