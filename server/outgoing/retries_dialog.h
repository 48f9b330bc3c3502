// The outgoing delivery's dialog, opened from the main window's menu: the current retries (400)
// over the retry queue. OpenRetries opens it in the ui model (platform/ui/ui.h) over `owner` and
// returns its handle. Its template is exported for the tests.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ui/ui.h"

// Current Retries... (DISPLAYRETRIESDLGPROC): shows 5001 while nothing is being retried.
extern const UiDialogDef kRetriesDialog;
uint32_t OpenRetries(uint32_t owner = 0);
