// The message-loop yields. The program's event loop delivers every event itself and never
// re-enters a handler, and long work resumes on its next event instead of pumping messages, so
// there is never anything for a yield to take: each returns at once (0, "nothing waiting").
#include "tallow/tallow.h"

extern "C" {

int16_t TWNEWYIELD(void) { return 0; }

int16_t TWYIELD(TwWindow* /*hwndParent*/) { return 0; }

int16_t TWYIELDEX(void) { return 0; }

}  // extern "C"
