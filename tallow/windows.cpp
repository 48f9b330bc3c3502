// Window helpers over the minimal window record: the screen size, finding a dialog's control by
// its id, centring a window on the screen and building the main window's title (in a buffer of
// TW_TITLE_SIZE bytes, cut to fit).
#include "tallow/tallow.h"

#include <cstdio>
#include <cstring>

namespace {
int gScreenCx = 640;
int gScreenCy = 480;
}  // namespace

extern "C" {

void TWSETSCREENSIZE(int cx, int cy) {
  if (cx > 0) gScreenCx = cx;
  if (cy > 0) gScreenCy = cy;
}

TwWindow* TWGETDLGITEM(TwWindow* hwndParent, int nId) {
  if (!hwndParent) return nullptr;
  for (TwWindow* w = hwndParent->firstChild; w; w = w->nextSibling)
    if (w->id == nId) return w;
  return nullptr;
}

int16_t TWCENTREWINDOW(TwWindow* hwndWindow) {
  if (!hwndWindow) return 0;
  hwndWindow->x = (gScreenCx - hwndWindow->cx) / 2;
  hwndWindow->y = (gScreenCy - hwndWindow->cy) / 2;
  ++hwndWindow->paints;
  return 1;
}

void TWSETMAINWINDOWTITLE(TwWindow* hwndWindow, const char* lpszAppName, int16_t fHasFile,
                          const char* lpszFileName) {
  if (!hwndWindow) return;
  char title[TW_TITLE_SIZE];
  const char* app = lpszAppName ? lpszAppName : "";
  if (fHasFile)
    std::snprintf(title, sizeof title, "%s - [ %s ]", app, lpszFileName ? lpszFileName : "untitled");
  else
    std::snprintf(title, sizeof title, "%s", app);
  std::memcpy(hwndWindow->title, title, sizeof title);
  ++hwndWindow->paints;
}

}  // extern "C"
