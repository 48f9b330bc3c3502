// The connection-mode dialogs of the outgoing delivery, opened from the main window's menu: System
// Mode (2300) over the dial-up settings and the local nodes, and Connection Modes (600) over the
// global routing, the resolver's record limit and the [Exceptions] records, with its Other
// Options... sub-dialog (700). Each Open function opens its dialog in the ui model
// (platform/ui/ui.h) over `owner` and returns its handle. The templates are exported for the tests.
#pragma once
#include <cstdint>

#include "platform/ui/ui.h"

extern const UiDialogDef kModeDialog;
uint32_t OpenSystemMode(uint32_t owner = 0);

extern const UiDialogDef kRoutingDialog;
const UiDialogDef& RoutingOptionsDialog();
uint32_t OpenConnectionModes(uint32_t owner = 0);
