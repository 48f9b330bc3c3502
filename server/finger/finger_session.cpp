// The finger connection's state machine (finger_session.h): each step reports whether it made
// progress, and FingerRun repeats steps until one does not.
#include "server/finger/finger_session.h"

#include <string>

#include "platform/tick.h"
#include "server/core/log.h"
#include "server/finger/finger_reply.h"

namespace {

// Moves a finger connection through its states, with all I/O going through the FingerIo callbacks.
// A daemon session reads, sends and closes; a reverse finger queries, listens and closes, while a
// forced connection goes from query straight to close. Step returns true to be run again at once,
// and false to wait for another event or because the session is over.
bool Step(FingerSession* s, const FingerIo* io, const char* cfg) {
  switch (s->state) {
    case FINGER_ST_READ: {
      char line[FINGER_LINE_MAX + 2];
      int n = io->readLine(io->ctx, line, FINGER_LINE_MAX);
      // No line yet: the state stays, and the next event tries again. Other negative results take
      // the over-long path.
      if (n == -1) return false;
      // An over-long line names no user.
      static const char kTooLong[] = "?";
      s->reply = n >= 0 ? FingerBuildReply(s->number, line, static_cast<size_t>(n), cfg, &s->outcome)
                        : FingerBuildReply(s->number, kTooLong, 1, cfg, &s->outcome);
      s->replySent = 0;
      s->state = FINGER_ST_SEND;
      return true;
    }
    case FINGER_ST_SEND: {
      if (s->replySent >= s->reply.size()) {
        s->state = FINGER_ST_CLOSE;
        return true;
      }
      size_t left = s->reply.size() - s->replySent;
      int piece = left > FINGER_SEND_PIECE ? FINGER_SEND_PIECE : static_cast<int>(left);
      int r = io->write(io->ctx, s->reply.data() + s->replySent, piece);
      // Nothing was taken; replySent is unchanged, so the same piece is offered again.
      if (r == 0) return false;
      if (r < 0) {
        // Marks the end as expected, so FingerNodeClosed does not log an unexpected close.
        s->closing = true;
        s->state = FINGER_ST_CLOSED;
        return false;
      }
      s->replySent += static_cast<size_t>(piece);
      return true;
    }
    case FINGER_ST_CLOSE:
      s->closing = true;
      // Set before the close call, so a later step finds nothing to do.
      s->state = FINGER_ST_CLOSED;
      io->close(io->ctx, FINGER_CLOSE_DRAIN_SECONDS);
      return false;
    case FINGER_ST_QUERY: {
      if (!s->reverse) {
        LogWrite(LOG_ALL, "Fgr-%04x: Forced connection to %s successful, closing.", s->number, s->host);
        s->state = FINGER_ST_CLOSE;
        return true;
      }
      std::string q = std::string(s->query) + "\r\n";
      int r = io->write(io->ctx, q.data(), static_cast<int>(q.size()));
      if (r == 0) return false;
      if (r < 0) {
        s->closing = true;
        s->state = FINGER_ST_CLOSED;
        return false;
      }
      s->querySentAt = GetTickCount();
      s->state = FINGER_ST_LISTEN;
      return true;
    }
    case FINGER_ST_LISTEN:
      io->discard(io->ctx);
      // The answer is thrown away; this time limit is tested only when an event runs the session.
      if (GetTickCount() - s->querySentAt > static_cast<uint32_t>(FINGER_LISTEN_MS)) {
        s->state = FINGER_ST_CLOSE;
        return true;
      }
      return false;
    default:  // connecting, or closed
      return false;
  }
}

}  // namespace

void FingerRun(FingerSession* s, const FingerIo* io, const char* cfg) {
  // The cap bounds the work done for one event.
  for (int i = 0; i < 1000 && Step(s, io, cfg); i++) {
  }
}
