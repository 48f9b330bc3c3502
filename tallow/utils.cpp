// Dialog-control helpers (show or hide, enable or disable, focus a control found by its id) and
// the ordinal table of the library's exports.
#include "tallow/tallow.h"

#include <cstddef>

namespace {

// Changes the state of a dialog's controls and answers questions about a fixed list of export
// ordinals. The three dialog calls each find the control with TWGETDLGITEM, which scans only the
// parent's direct children and gives null for a null parent or an unknown id; in that case they
// change nothing. The ordinal calls read one constant table and keep no state: a caller can walk
// the indexes from 0 up to TWORDINALCOUNT with TWORDINALAT and turn each ordinal into its name
// with TWORDINALNAME.
struct OrdinalName {
  unsigned ordinal;
  const char* name;
};

// Ascending by ordinal.
constexpr OrdinalName kOrdinals[] = {
    {10, "TWNEWYIELD"},
    {11, "TWCENTREWINDOW"},
    {12, "TWATOI"},
    {13, "TWYIELD"},
    {14, "TWYIELDEX"},
    {15, "TWDOESDOSOWNKEYBOARD"},
    {16, "TWSETMAINWINDOWTITLE"},
    {17, "TWATOIEX"},
    {18, "TWATOLEX"},
    {19, "TWVISIBLEDLGITEM"},
    {50, "GETPRIVATEPROFILEBOOLEAN"},
    {51, "GETPRIVATEPROFILEINTRANGE"},
    {52, "GETPRIVATEPROFILERGB"},
    {53, "GETPROFILEBOOLEAN"},
    {54, "GETPROFILEINTRANGE"},
    {55, "GETPROFILERGB"},
    {56, "WRITEPRIVATEPROFILEBOOLEAN"},
    {57, "WRITEPRIVATEPROFILEINT"},
    {58, "WRITEPRIVATEPROFILELONG"},
    {59, "WRITEPRIVATEPROFILERGB"},
    {60, "WRITEPROFILEBOOLEAN"},
    {61, "WRITEPROFILEINT"},
    {62, "WRITEPROFILELONG"},
    {63, "WRITEPROFILERGB"},
    {65, "GETPROFILELONG"},
    {66, "GETPROFILELONGRANGE"},
    {67, "GETPRIVATEPROFILELONG"},
    {68, "GETPRIVATEPROFILELONGRANGE"},
    {100, "LMEMCPY"},
    {101, "LMEMSET"},
    {102, "LMEMMOVE"},
    {103, "LMEMCMP"},
    {104, "HMEMSET"},
    {105, "HMEMMOVE"},
    {106, "HMEMCMP"},
    {120, "LSTREND"},
    {121, "LSTRECPY"},
    {122, "HSTRCPY"},
    {123, "HSTRCMP"},
    {124, "HSTRLEN"},
    {125, "HSTRCMPI"},
    {126, "LSTRNCPY"},
    {127, "LSTRNCAT"},
    {128, "LSTRNCMP"},
    {129, "LSTRNCMPI"},
    {130, "HSTRNCPY"},
    {131, "LSTRCHR"},
    {132, "LSTRRSCAN"},
    {133, "LSTRSCAN"},
    {134, "LSTRRCHR"},
    {140, "ALLOCATEBUFFER"},
    {141, "FREEBUFFER"},
    {142, "REALLOCATEBUFFER"},
    {143, "GETALLOCATEBUFFERHANDLE"},
    {144, "GETALLOCATEBUFFERPOINTER"},
    {150, "TWDOSCHANGEDIR"},
    {151, "TWDOSGETCURRENTPATH"},
    {152, "TWDOSSETCURRENTDRIVE"},
    {153, "TWDOSGETCURRENTDRIVE"},
    {154, "TWDOSGETCURRENTDIR"},
    {155, "TWSPLITPATH"},
    {156, "TWMAKEPATH"},
    {157, "TWUNDOTPATH"},
    {158, "TWQUALIFYPATHNAME"},
    {159, "TWADDEXTENSION"},
    {160, "TWDOSGETVOLUME"},
    {161, "TWDOSFINDFIRST"},
    {162, "TWDOSFINDNEXT"},
    {163, "TWDOSRENAME"},
    {164, "TWDOSDISKFREESPACE"},
    {165, "TWDOSDISKTOTALSPACE"},
    {166, "TWDOSDISKTOTAL"},
    {167, "TWDOSGETFREESECTORS"},
    {168, "TWDOSGETTOTALSECTORS"},
    {169, "TWDOSMAKEDIR"},
    {200, "TWENABLEDLGITEM"},
    {201, "TWSETDLGITEMFOCUS"},
    {300, "TWPAINTRECESSEDRECT"},
    {301, "TWPAINT3DTEXT"},
    {310, "TWHANDLESCROLL"},
    {400, "TWLOADPROGMANGROUPFILE"},
    {401, "TWGETTAGITEMSOFFSET"},
    {402, "TWGETNUMGROUPITEMS"},
    {403, "TWGETGROUPOFFSET"},
    {404, "TWGETITEMNAME"},
    {405, "TWGETITEMCOMMAND"},
    {406, "TWGETNTHITEMSTRING"},
    {407, "TWGETNTHITEMKEYS"},
    {408, "TWGETNTHITEMMINIMIZED"},
    {409, "TWGETNTHITEMINDEX"},
    {410, "TWGETPROGMANTITLE"},
};
constexpr size_t kOrdinalCount = sizeof kOrdinals / sizeof kOrdinals[0];

}  // namespace

extern "C" {

const char* TWORDINALNAME(unsigned ordinal) {
  // A linear scan, because the ordinals have gaps and cannot serve as indexes: 19 is followed by
  // 50, and 64 has no entry, so asking for it ends in null.
  for (const OrdinalName& o : kOrdinals)
    if (o.ordinal == ordinal) return o.name;
  return nullptr;
}

unsigned TWORDINALCOUNT(void) { return static_cast<unsigned>(kOrdinalCount); }

// Index 10 gives 50, the eleventh entry. An index past the end gives 0, which no entry uses as its
// ordinal.
unsigned TWORDINALAT(unsigned index) { return index < kOrdinalCount ? kOrdinals[index].ordinal : 0; }

void TWVISIBLEDLGITEM(TwWindow* hwndParent, int wControlId, int16_t fIsVisible) {
  TwWindow* item = TWGETDLGITEM(hwndParent, wControlId);
  if (!item) return;
  // Any nonzero flag is stored as 1. The paint count goes up even when the state was already the
  // one asked for.
  item->visible = fIsVisible ? 1 : 0;
  ++item->paints;
}

int16_t TWENABLEDLGITEM(TwWindow* hwndParent, int nId, int16_t fEnable) {
  TwWindow* item = TWGETDLGITEM(hwndParent, nId);
  if (!item) return 0;
  item->enabled = fEnable ? 1 : 0;
  ++item->paints;
  return 1;
}

int16_t TWSETDLGITEMFOCUS(TwWindow* hwndParent, int nId) {
  TwWindow* item = TWGETDLGITEM(hwndParent, nId);
  if (!item) return 0;
  // Focus is recorded on the outermost window, so climb until a window has no parent. hwndParent
  // cannot be null here, because the lookup would then have found no item.
  TwWindow* top = hwndParent;
  while (top->parent) top = top->parent;
  top->focus = item;
  return 1;
}

}  // extern "C"
