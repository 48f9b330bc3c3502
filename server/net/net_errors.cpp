// Error texts: the classic socket-layer error numbers (10004..10093 as texts 1004..1093, the
// name-service errors 11001..11004 as texts 1094..1097, the node limit as 1098), errno values
// mapped onto those numbers, and the texts of the close reasons.
#include <cerrno>
#include <cstring>

#include "platform/format.h"
#include "platform/strtable.h"
#include "server/net/net.h"
#include "server/net/net_internal.h"

// Translates system errno values into the classic socket numbering and turns error numbers and
// close reasons into readable text. NetErrorText accepts either numbering: it passes small values
// through NetErrnoToCode first, then looks the result up in the string table. NetCloseReasonText
// stands apart and uses fixed strings. No state is kept between calls.
int NetErrnoToCode(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return NET_EINTR;
    case EBADF: return NET_EBADF;
    case EACCES: case EPERM: return NET_EACCES;
    case EFAULT: return NET_EFAULT;
    case EINVAL: return NET_EINVAL;
    case EMFILE: case ENFILE: return NET_EMFILE;
#if EAGAIN != EWOULDBLOCK
    // On Linux both names have the same value, and a duplicate case label would not compile, so
    // this one exists only where they differ.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return NET_EWOULDBLOCK;
    case EINPROGRESS: return NET_EINPROGRESS;
    case EALREADY: return NET_EALREADY;
    case ENOTSOCK: return NET_ENOTSOCK;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return NET_EMSGSIZE;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return NET_EAFNOSUPPORT;
    case EADDRINUSE: return NET_EADDRINUSE;
    case EADDRNOTAVAIL: return NET_EADDRNOTAVAIL;
    case ENETDOWN: return NET_ENETDOWN;
    case ENETUNREACH: return NET_ENETUNREACH;
    case ENETRESET: return 10052;
    case ECONNABORTED: return NET_ECONNABORTED;
    // A write after the connection has gone gives EPIPE, so callers see one code for both; the
    // mapping cannot be reversed.
    case ECONNRESET: case EPIPE: return NET_ECONNRESET;
    case ENOBUFS: case ENOMEM: return NET_ENOBUFS;
    case EISCONN: return NET_EISCONN;
    case ENOTCONN: return NET_ENOTCONN;
    case ESHUTDOWN: return NET_ESHUTDOWN;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return NET_ETIMEDOUT;
    case ECONNREFUSED: return NET_ECONNREFUSED;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return NET_EHOSTDOWN;
    case EHOSTUNREACH: return NET_EHOSTUNREACH;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return 10000 + e;  // no classic number: keeps the value visible in "#%d"
  }
}

// A null or zero-sized buffer is left untouched.
void NetErrorText(int error, char* buf, size_t size) {
  if (!buf || size == 0) return;
  // Only 1 to 9999 counts as errno; zero, negative values and classic numbers pass through
  // unchanged.
  int code = error > 0 && error < 10000 ? NetErrnoToCode(error) : error;
  unsigned id = 0;
  // For example, ETOOMANYREFS becomes 10059 above and so picks text 1059.
  if (code >= 10000 && code <= 10093) id = static_cast<unsigned>(code - 9000);
  else if (code >= NET_HOST_NOT_FOUND && code <= NET_NO_DATA)
    id = static_cast<unsigned>(1094 + (code - NET_HOST_NOT_FOUND));
  else if (code == NET_ELIMIT) id = 1098;
  // An id of 0 means no range matched; that and a missing table entry both end in the numbered
  // message, which shows the translated code.
  const char* text = id ? StringTableText(id) : nullptr;
  if (text) Format(buf, size, "%s", text);
  else Format(buf, size, "WinSock Error #%d.", code);
}

// Never returns null; the results are string literals, so callers must not free or change them.
const char* NetCloseReasonText(int reason) {
  switch (reason) {
    case NET_REASON_TERMINATING: return "System terminating.";
    case NET_REASON_USER: return "User requested connection close.";
    case NET_REASON_TIMEOUT: return "Timeout occured with connection";
    case NET_REASON_REMOTE: return "Remote closing of connection.";
    case NET_REASON_REFUSED: return "Connection refused by local node.";
    default: return "Unknown disconnect reason.";
  }
}
