// Turning the stored bytes of a message into what RETR and TOP send: every line ended by CR LF
// (whatever ended it in the file), a line that begins with "." sent with one more "." in front
// (dot-stuffing), and after an empty line, a line of one or more ">" followed by "From " sent
// with its first ">" taken off (the quoting the router adds when it stores the message). Lines of
// any length pass whole; a line may be split over any number of calls.
//
// TOP: the header lines and the line that ends them (empty or only blanks and tabs) are sent,
// then `budget` more lines. RETR sends everything (budget -1).
#pragma once
#include <cstddef>
#include <string>

struct PopSendState {
  int budget = -1;         // TOP: body lines still to send; -1 for RETR
  bool inHeaders = true;   // TOP: still in the header lines
  bool done = false;       // TOP's budget ran out: nothing more is taken
  bool atLineStart = true;
  bool afterEmpty = false; // the previous line sent was empty
  bool pendingCR = false;  // the last byte taken was a CR: an LF that follows belongs to it
  bool lineEmpty = true;   // the current line has no characters so far
  bool lineBlank = true;   // ... or only blanks and tabs
  int quote = 0;           // 0 none; 1 after the first ">" of a possibly quoted line; 2 in "From "
  int matched = 0;         // characters of "From " matched while quote is 2
};

// Starts a message: budget -1 for RETR, the line count for TOP.
void PopSendStart(PopSendState* st, int budget);
// Takes raw bytes and appends what is sent to `out`. Returns the bytes taken: all of them unless
// TOP's budget ran out (st->done) inside them.
size_t PopSendBytes(PopSendState* st, const char* data, size_t length, std::string& out);
// The end of the stored message: ends a last line that had no line end. The caller then sends
// the terminating ".".
void PopSendFinish(PopSendState* st, std::string& out);
