// The scroll-bar helper: applies one scroll notification to a position, clamps it to its range
// and, when it changed, stores it and moves the scroll box. Returns whether it changed.
#include "tallow/tallow.h"

extern "C" {

int16_t TWHANDLESCROLL(TwWindow* hwndScrollBar, int nScrollItem, int16_t* lpnItemPos,
                       int16_t nItemMin, int16_t nItemMax, int16_t nItemDec, int16_t nItemInc,
                       int16_t nItemPageDec, int16_t nItemPageInc, uint16_t wParam,
                       int32_t lParam) {
  if (!lpnItemPos) return 0;
  const int p = *lpnItemPos;
  int n = p;  // computed in int so that a step never wraps
  switch (wParam) {
    case TW_SB_LINEUP: n = p - nItemDec; break;
    case TW_SB_LINEDOWN: n = p + nItemInc; break;
    case TW_SB_PAGEUP: n = p - nItemPageDec; break;
    case TW_SB_PAGEDOWN: n = p + nItemPageInc; break;
    case TW_SB_TOP: n = nItemMin; break;
    case TW_SB_BOTTOM: n = nItemMax; break;
    case TW_SB_THUMBPOSITION:
    case TW_SB_THUMBTRACK: n = static_cast<int16_t>(lParam & 0xFFFF); break;
    default: break;
  }
  if (n < nItemMin) n = nItemMin;
  if (n > nItemMax) n = nItemMax;
  if (n == p) return 0;
  *lpnItemPos = static_cast<int16_t>(n);
  if (hwndScrollBar && nScrollItem >= TW_SB_HORZ && nScrollItem <= TW_SB_CTL) {
    hwndScrollBar->scrollPos[nScrollItem] = n;
    ++hwndScrollBar->paints;
  }
  return 1;
}

}  // extern "C"
