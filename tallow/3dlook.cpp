// The 3-D drawing pair: nested recessed or raised frames, and text with a shadow. Drawing goes
// to the target's line and text procedures. TWPAINTRECESSEDRECT returns 1 when drawn (0 for
// bad arguments); TWPAINT3DTEXT returns the background mode set before.
#include "tallow/tallow.h"

namespace {

void Line(TwDC* dc, int x1, int y1, int x2, int y2, uint32_t colour) {
  if (dc->line) dc->line(dc->ctx, x1, y1, x2, y2, colour);
}

}  // namespace

extern "C" {

int16_t TWPAINTRECESSEDRECT(TwDC* hDC, const TwRect* lprRect, int16_t nDepth, int16_t fRecessed) {
  if (!hDC || !lprRect || nDepth < 0) return 0;
  const uint32_t topLeft = fRecessed ? TW_COLOUR_GREY : TW_COLOUR_WHITE;
  const uint32_t bottomRight = fRecessed ? TW_COLOUR_WHITE : TW_COLOUR_GREY;
  for (int i = 0; i < nDepth; ++i) {
    const int l = lprRect->left + i, t = lprRect->top + i;
    const int r = lprRect->right - 1 - i, b = lprRect->bottom - 1 - i;
    // Left and top edges from the bottom-left corner, then right and bottom back to it.
    Line(hDC, l, b, l, t, topLeft);
    Line(hDC, l, t, r, t, topLeft);
    Line(hDC, r, t, r, b, bottomRight);
    Line(hDC, r, b, l, b, bottomRight);
  }
  return 1;
}

int TWPAINT3DTEXT(TwDC* hDC, int nX, int nY, const char* lpszString, uint32_t dwText,
                  uint32_t dwShadow) {
  if (!hDC) return 0;
  const int old = hDC->bkMode;
  hDC->bkMode = TW_TRANSPARENT;
  if (lpszString && hDC->text) {
    hDC->text(hDC->ctx, nX + 1, nY + 1, lpszString, dwShadow);
    hDC->text(hDC->ctx, nX, nY, lpszString, dwText);
  }
  hDC->bkMode = old;
  return old;
}

}  // extern "C"
