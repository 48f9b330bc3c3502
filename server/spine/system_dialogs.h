// The spine's settings dialogs, opened from the main window's menu: System Options (200),
// System Timings (800) and TLS and Authentication (2900). Each Open* call opens its dialog in the ui model (platform/ui/ui.h) over
// `owner` and returns its handle. Their templates are exported for the tests.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ui/ui.h"

// System Options (SYSTEMOPTIONSDLGPROC).
enum : int {
  SO_LOCAL_NODE = 201, SO_LOCAL_IP = 202, SO_SMART_HOST = 203, SO_SYSTEM_DIR = 204, SO_INCOMING_DIR = 205,
  SO_OUTGOING_DIR = 206, SO_VERIFY_INCOMING = 207, SO_EXPN_VRFY = 208, SO_FORWARD_REPLY = 209,
  SO_NAME_SERVER = 210, SO_SUBNETS = 211, SO_SHOW_ACTIVITY = 212, SO_USE_ESMTP = 213, SO_VERIFY_NODE = 214,
  SO_ESMTP_SIZE = 215, SO_SIZE = 216, SO_BROADCAST_SIZE = 217, SO_FORCE_ESMTP = 218, SO_OUT_ALIAS = 219,
  SO_IN_ALIAS = 220, SO_UNKNOWN = 221, SO_FROM_FIELD = 222, SO_FORWARD_LOCAL = 223, SO_FOUR_DIGIT = 224,
  SO_ROUTER = 3030, SO_DISABLE_SMARTHOST = 3035, SO_NOTIFY_PARTIAL = 3044, SO_3D = 3045, SO_BAD_ARS = 3046,
  SO_HELP = 998,
};
extern const UiDialogDef kSystemOptionsDialog;
uint32_t OpenSystemOptions(uint32_t owner = 0);

// System Timings (TIMINGOPTIONSDLGPROC).
enum : int { ST_IN_TEXT = 801, ST_IN_BAR = 802, ST_OUT_TEXT = 803, ST_OUT_BAR = 804, ST_CONN_TEXT = 805,
             ST_CONN_BAR = 806, ST_DEFAULTS = 807, ST_HELP = 998 };
extern const UiDialogDef kSystemTimingsDialog;
uint32_t OpenSystemTimings(uint32_t owner = 0);

// TLS and Authentication (dialogs_tls.cpp).
enum : int { TL_CERT = 2901, TL_KEY = 2902, TL_SMTPS_PORT = 2903, TL_POP3S_PORT = 2904, TL_CLEAR_AUTH = 2905,
             TL_PLAIN_FALLBACK = 2906, TL_SMART_PORT = 2907, TL_SMART_TLS = 2908, TL_SMART_USER = 2909,
             TL_SMART_PASSWORD = 2910, TL_CLEAR_PASSWORD = 2911, TL_HELP = 998 };
extern const UiDialogDef kTlsDialog;
uint32_t OpenTlsOptions(uint32_t owner = 0);
