// The line transformation of RETR and TOP (see pop_stream.h). The middle of a line is copied in
// bulk up to the next CR or LF; only the first bytes of a line are looked at one by one, to
// dot-stuff it or to take off the first ">" of a quoted "From " line. Returns what it sent
// through the caller's string.
#include "server/pop3/pop_stream.h"

#include <cstring>

namespace {

const char kFrom[] = "From ";

// A line ended: TOP's header and budget rules. Returns false when sending stops here.
bool LineEnded(PopSendState* st) {
  bool empty = st->lineEmpty;
  bool blank = st->lineBlank;
  st->atLineStart = true;
  st->afterEmpty = empty;
  st->lineEmpty = true;
  st->lineBlank = true;
  if (st->budget < 0) return true;
  if (st->inHeaders) {
    if (!blank) return true;
    st->inHeaders = false;
  }
  if (st->budget == 0) {
    st->done = true;
    return false;
  }
  st->budget--;
  return true;
}

// Gives back what a quoted-line check held: the first ">" and the part of "From " matched.
void ReleaseQuote(PopSendState* st, std::string& out) {
  if (st->quote == 0) return;
  out += '>';
  if (st->quote == 2) out.append(kFrom, static_cast<size_t>(st->matched));
  st->quote = 0;
  st->matched = 0;
}

void MarkChars(PopSendState* st, const char* p, size_t n) {
  if (n == 0) return;
  st->lineEmpty = false;
  if (st->lineBlank && st->budget >= 0) {
    for (size_t i = 0; i < n; i++)
      if (p[i] != ' ' && p[i] != '\t') {
        st->lineBlank = false;
        break;
      }
  }
}

}  // namespace

void PopSendStart(PopSendState* st, int budget) {
  *st = PopSendState();
  st->budget = budget;
}

size_t PopSendBytes(PopSendState* st, const char* data, size_t length, std::string& out) {
  size_t i = 0;
  while (i < length && !st->done) {
    char c = data[i];
    if (st->pendingCR) {
      st->pendingCR = false;
      if (c == '\n') {
        i++;
        continue;
      }
    }
    if (c == '\r' || c == '\n') {
      ReleaseQuote(st, out);
      out += "\r\n";
      i++;
      if (c == '\r') {
        if (i < length) {
          if (data[i] == '\n') i++;
        } else {
          st->pendingCR = true;
        }
      }
      if (!LineEnded(st)) break;
      continue;
    }
    if (st->atLineStart) {
      st->atLineStart = false;
      if (c == '.') {
        out += "..";
        MarkChars(st, &c, 1);
        i++;
        continue;
      }
      if (c == '>' && st->afterEmpty) {
        st->quote = 1;  // held: dropped if "From " follows the ">" characters
        MarkChars(st, &c, 1);
        i++;
        continue;
      }
    }
    if (st->quote == 1) {
      if (c == '>') {
        out += '>';  // every ">" is alike: the held one is the one given back or dropped
        i++;
        continue;
      }
      if (c == kFrom[0]) {
        st->quote = 2;
        st->matched = 1;
        i++;
        continue;
      }
      ReleaseQuote(st, out);
    } else if (st->quote == 2) {
      if (c == kFrom[st->matched]) {
        i++;
        if (++st->matched == 5) {
          out.append(kFrom, 5);
          st->quote = 0;
          st->matched = 0;
        }
        continue;
      }
      ReleaseQuote(st, out);
    }
    // The middle of a line: copy up to the next CR or LF.
    const char* p = data + i;
    size_t rest = length - i;
    const char* nl = static_cast<const char*>(memchr(p, '\n', rest));
    size_t seg = nl ? static_cast<size_t>(nl - p) : rest;
    const char* cr = static_cast<const char*>(memchr(p, '\r', seg));
    if (cr) seg = static_cast<size_t>(cr - p);
    out.append(p, seg);
    MarkChars(st, p, seg);
    i += seg;
  }
  return i;
}

void PopSendFinish(PopSendState* st, std::string& out) {
  if (st->done) return;
  ReleaseQuote(st, out);
  if (!st->atLineStart) {
    out += "\r\n";
    LineEnded(st);
  }
}
