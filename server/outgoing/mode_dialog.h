// The connection-mode dialog of the outgoing delivery, opened from the main window's menu: System
// Mode (2300) over the dial-up settings and the local nodes. OpenSystemMode opens it in the ui
// model (platform/ui/ui.h) over `owner` and returns its handle. Its template is exported for the
// tests.
#pragma once
#include <cstdint>

#include "platform/ui/ui.h"

extern const UiDialogDef kModeDialog;
uint32_t OpenSystemMode(uint32_t owner = 0);
