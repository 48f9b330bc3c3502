/* tallow: the utility library (libtallow.so) that torvane and torpost load.
 *
 * It offers, as plain extern "C" functions with upper-case names:
 *  - typed profile (INI) readers and writers over the platform's profile engine: booleans written
 *    as words, integers and longs clamped to a range, longs, colours as three numbers;
 *  - string and memory routines (the "far" L* family with 16-bit counts, the "huge" H* family)
 *    and a small block allocator that keeps a handle in front of the caller's data;
 *  - decimal conversions, message-loop yields, DOS-style services mapped onto POSIX (one drive,
 *    C:, directory search with case-insensitive matching, rename, mkdir, disk space), DOS path
 *    string routines, and small window, dialog, scroll and 3-D drawing helpers over a minimal
 *    window record (TwWindow, TwDC) until the program's ui model takes their place;
 *  - read-only access to Program Manager group files (title, items, their tags).
 *
 * Results follow the house rules: booleans and status results are non-zero for success unless a
 * function says otherwise (the DOS wrappers return 0 or a DOS error code, as the services they
 * stand for). Every export also has an ordinal, listed in TwOrdinal below; TWORDINALNAME maps an
 * ordinal back to its export name so that a caller that binds by ordinal can use dlsym.
 */
#ifndef TALLOW_TALLOW_H
#define TALLOW_TALLOW_H

#include <stddef.h>
#include <stdint.h>

#define TW_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Ordinals of the exports. A program that binds by number looks the name up with TWORDINALNAME.
 * ------------------------------------------------------------------------------------------- */
typedef enum TwOrdinal {
  TW_ORD_TWNEWYIELD = 10,
  TW_ORD_TWCENTREWINDOW = 11,
  TW_ORD_TWATOI = 12,
  TW_ORD_TWYIELD = 13,
  TW_ORD_TWYIELDEX = 14,
  TW_ORD_TWDOESDOSOWNKEYBOARD = 15,
  TW_ORD_TWSETMAINWINDOWTITLE = 16,
  TW_ORD_TWATOIEX = 17,
  TW_ORD_TWATOLEX = 18,
  TW_ORD_TWVISIBLEDLGITEM = 19,

  TW_ORD_GETPRIVATEPROFILEBOOLEAN = 50,
  TW_ORD_GETPRIVATEPROFILEINTRANGE = 51,
  TW_ORD_GETPRIVATEPROFILERGB = 52,
  TW_ORD_GETPROFILEBOOLEAN = 53,
  TW_ORD_GETPROFILEINTRANGE = 54,
  TW_ORD_GETPROFILERGB = 55,
  TW_ORD_WRITEPRIVATEPROFILEBOOLEAN = 56,
  TW_ORD_WRITEPRIVATEPROFILEINT = 57,
  TW_ORD_WRITEPRIVATEPROFILELONG = 58,
  TW_ORD_WRITEPRIVATEPROFILERGB = 59,
  TW_ORD_WRITEPROFILEBOOLEAN = 60,
  TW_ORD_WRITEPROFILEINT = 61,
  TW_ORD_WRITEPROFILELONG = 62,
  TW_ORD_WRITEPROFILERGB = 63,
  TW_ORD_GETPROFILELONG = 65,
  TW_ORD_GETPROFILELONGRANGE = 66,
  TW_ORD_GETPRIVATEPROFILELONG = 67,
  TW_ORD_GETPRIVATEPROFILELONGRANGE = 68,

  TW_ORD_LMEMCPY = 100,
  TW_ORD_LMEMSET = 101,
  TW_ORD_LMEMMOVE = 102,
  TW_ORD_LMEMCMP = 103,
  TW_ORD_HMEMSET = 104,
  TW_ORD_HMEMMOVE = 105,
  TW_ORD_HMEMCMP = 106,

  TW_ORD_LSTREND = 120,
  TW_ORD_LSTRECPY = 121,
  TW_ORD_HSTRCPY = 122,
  TW_ORD_HSTRCMP = 123,
  TW_ORD_HSTRLEN = 124,
  TW_ORD_HSTRCMPI = 125,
  TW_ORD_LSTRNCPY = 126,
  TW_ORD_LSTRNCAT = 127,
  TW_ORD_LSTRNCMP = 128,
  TW_ORD_LSTRNCMPI = 129,
  TW_ORD_HSTRNCPY = 130,
  TW_ORD_LSTRCHR = 131,
  TW_ORD_LSTRRSCAN = 132,
  TW_ORD_LSTRSCAN = 133,
  TW_ORD_LSTRRCHR = 134,

  TW_ORD_ALLOCATEBUFFER = 140,
  TW_ORD_FREEBUFFER = 141,
  TW_ORD_REALLOCATEBUFFER = 142,
  TW_ORD_GETALLOCATEBUFFERHANDLE = 143,
  TW_ORD_GETALLOCATEBUFFERPOINTER = 144,

  TW_ORD_TWDOSCHANGEDIR = 150,
  TW_ORD_TWDOSGETCURRENTPATH = 151,
  TW_ORD_TWDOSSETCURRENTDRIVE = 152,
  TW_ORD_TWDOSGETCURRENTDRIVE = 153,
  TW_ORD_TWDOSGETCURRENTDIR = 154,
  TW_ORD_TWSPLITPATH = 155,
  TW_ORD_TWMAKEPATH = 156,
  TW_ORD_TWUNDOTPATH = 157,
  TW_ORD_TWQUALIFYPATHNAME = 158,
  TW_ORD_TWADDEXTENSION = 159,
  TW_ORD_TWDOSGETVOLUME = 160,
  TW_ORD_TWDOSFINDFIRST = 161,
  TW_ORD_TWDOSFINDNEXT = 162,
  TW_ORD_TWDOSRENAME = 163,
  TW_ORD_TWDOSDISKFREESPACE = 164,
  TW_ORD_TWDOSDISKTOTALSPACE = 165,
  TW_ORD_TWDOSDISKTOTAL = 166,
  TW_ORD_TWDOSGETFREESECTORS = 167,
  TW_ORD_TWDOSGETTOTALSECTORS = 168,
  TW_ORD_TWDOSMAKEDIR = 169,

  TW_ORD_TWENABLEDLGITEM = 200,
  TW_ORD_TWSETDLGITEMFOCUS = 201,
  TW_ORD_TWPAINTRECESSEDRECT = 300,
  TW_ORD_TWPAINT3DTEXT = 301,
  TW_ORD_TWHANDLESCROLL = 310,

  TW_ORD_TWLOADPROGMANGROUPFILE = 400,
  TW_ORD_TWGETTAGITEMSOFFSET = 401,
  TW_ORD_TWGETNUMGROUPITEMS = 402,
  TW_ORD_TWGETGROUPOFFSET = 403,
  TW_ORD_TWGETITEMNAME = 404,
  TW_ORD_TWGETITEMCOMMAND = 405,
  TW_ORD_TWGETNTHITEMSTRING = 406,
  TW_ORD_TWGETNTHITEMKEYS = 407,
  TW_ORD_TWGETNTHITEMMINIMIZED = 408,
  TW_ORD_TWGETNTHITEMINDEX = 409,
  TW_ORD_TWGETPROGMANTITLE = 410
} TwOrdinal;

/* The export name of an ordinal ("LSTRNCPY" for 126), or null when no export has that number. */
TW_EXPORT const char* TWORDINALNAME(unsigned ordinal);
/* The number of ordinals in the table, and the i-th of them in ascending order (0 past the end). */
TW_EXPORT unsigned TWORDINALCOUNT(void);
TW_EXPORT unsigned TWORDINALAT(unsigned index);

/* ---------------------------------------------------------------------------------------------
 * Profile helpers (module profile). Section, key and file name are NUL-terminated; the file name
 * goes to the platform unchanged. Only the first 19 characters of a value are examined.
 *   booleans: "True"/"Yes" -> 1, "False"/"No" -> 0 (any case); "0" or "1" followed only by
 *   spaces -> that digit; anything else, an empty value or a missing key -> fDefault unchanged.
 *   longs: spaces and tabs skipped, then a run of decimal digits (no sign: "-5" gives lDefault);
 *   a run too large for 32 bits reads as 2147483647.
 *   ranges: the lower bound is applied first, then the upper bound (min > max gives max).
 *   colours: red | green << 8 | blue << 16 from "r g b" (each field's low 8 bits).
 * Writers return non-zero when the platform wrote the key. The variants without PRIVATE work on
 * "win.ini".
 * ------------------------------------------------------------------------------------------- */
TW_EXPORT int16_t GETPRIVATEPROFILEBOOLEAN(const char* lpszAppName, const char* lpszKeyword,
                                           int16_t fDefault, const char* lpszFileName);
TW_EXPORT int16_t GETPRIVATEPROFILEINTRANGE(const char* lpszAppName, const char* lpszKeyword,
                                            int16_t nDefault, int16_t nMin, int16_t nMax,
                                            const char* lpszFileName);
TW_EXPORT uint32_t GETPRIVATEPROFILERGB(const char* lpszAppName, const char* lpszKeyword,
                                        uint32_t dwDefaultColor, const char* lpszFileName);
TW_EXPORT int32_t GETPRIVATEPROFILELONG(const char* lpszAppName, const char* lpszKeyword,
                                        int32_t lDefault, const char* lpszFileName);
TW_EXPORT int32_t GETPRIVATEPROFILELONGRANGE(const char* lpszAppName, const char* lpszKeyword,
                                             int32_t lDefault, int32_t lMin, int32_t lMax,
                                             const char* lpszFileName);
TW_EXPORT int16_t WRITEPRIVATEPROFILEBOOLEAN(const char* lpszAppName, const char* lpszKeyword,
                                             int16_t fValue, const char* lpszFileName);
TW_EXPORT int16_t WRITEPRIVATEPROFILEINT(const char* lpszAppName, const char* lpszKeyword,
                                         int16_t nValue, const char* lpszFileName);
TW_EXPORT int16_t WRITEPRIVATEPROFILELONG(const char* lpszAppName, const char* lpszKeyword,
                                          int32_t lValue, const char* lpszFileName);
TW_EXPORT int16_t WRITEPRIVATEPROFILERGB(const char* lpszAppName, const char* lpszKeyword,
                                         uint32_t dwColor, const char* lpszFileName);

TW_EXPORT int16_t GETPROFILEBOOLEAN(const char* lpszAppName, const char* lpszKeyword,
                                    int16_t fDefault);
TW_EXPORT int16_t GETPROFILEINTRANGE(const char* lpszAppName, const char* lpszKeyword,
                                     int16_t nDefault, int16_t nMin, int16_t nMax);
TW_EXPORT uint32_t GETPROFILERGB(const char* lpszAppName, const char* lpszKeyword,
                                 uint32_t dwDefaultColor);
TW_EXPORT int32_t GETPROFILELONG(const char* lpszAppName, const char* lpszKeyword,
                                 int32_t lDefault);
TW_EXPORT int32_t GETPROFILELONGRANGE(const char* lpszAppName, const char* lpszKeyword,
                                      int32_t lDefault, int32_t lMin, int32_t lMax);
TW_EXPORT int16_t WRITEPROFILEBOOLEAN(const char* lpszAppName, const char* lpszKeyword,
                                      int16_t fValue);
TW_EXPORT int16_t WRITEPROFILEINT(const char* lpszAppName, const char* lpszKeyword,
                                  int16_t nValue);
TW_EXPORT int16_t WRITEPROFILELONG(const char* lpszAppName, const char* lpszKeyword,
                                   int32_t lValue);
TW_EXPORT int16_t WRITEPROFILERGB(const char* lpszAppName, const char* lpszKeyword,
                                  uint32_t dwColor);

/* ---------------------------------------------------------------------------------------------
 * Memory routines (modules lmem, hmem). Comparisons are on unsigned bytes. Mind the signs:
 * LMEMCMP returns byte2 - byte1 at the first difference, HMEMCMP byte1 - byte2.
 * ------------------------------------------------------------------------------------------- */
TW_EXPORT int LMEMCMP(const void* lpvBuffer1, const void* lpvBuffer2, int16_t nCompareSize);
TW_EXPORT void* LMEMCPY(void* lpvDestination, const void* lpvSource, uint16_t nSize);
/* A negative size does nothing and returns null. */
TW_EXPORT void* LMEMSET(void* lpvData, int cFill, int16_t nSize);
TW_EXPORT void* LMEMMOVE(void* lpvDestination, const void* lpvSource, uint16_t nSize);
/* A negative size does nothing and returns null. */
TW_EXPORT void* HMEMSET(void* hpvData, int cFill, int32_t lSize);
/* Overlap-safe; a negative size copies nothing. Returns the destination. */
TW_EXPORT void* HMEMMOVE(void* hpvDestination, const void* hpvSource, int32_t lSize);
/* 0 when equal (also for a count <= 0). */
TW_EXPORT int HMEMCMP(const void* hpvMemory1, const void* hpvMemory2, int16_t nCompareAmount);

/* ---------------------------------------------------------------------------------------------
 * String routines (modules lstr, strings). Case-insensitive forms fold A-Z to a-z byte by byte
 * (the system's character set on Linux is UTF-8, whose bytes above 127 are never folded).
 * ------------------------------------------------------------------------------------------- */
/* First/last occurrence of the character; null when absent or when nChar is NUL. */
TW_EXPORT char* LSTRCHR(const char* lpszSearch, int nChar);
TW_EXPORT char* LSTRRCHR(const char* lpszSearch, int nChar);
/* First/last character of lpszSearch that occurs in the set lpszMatchString, or null. */
TW_EXPORT char* LSTRSCAN(const char* lpszSearch, const char* lpszMatchString);
TW_EXPORT char* LSTRRSCAN(const char* lpszSearch, const char* lpszMatchString);
/* At most nMaxLength characters; 0 when equal that far (or nMaxLength <= 0), else the character
 * of string 2 minus the character of string 1 at the first difference. */
TW_EXPORT int LSTRNCMP(const char* lpszString1, const char* lpszString2, int16_t nMaxLength);
TW_EXPORT int LSTRNCMPI(const char* lpszString1, const char* lpszString2, int16_t nMaxLength);
/* The terminating NUL; null for null. */
TW_EXPORT char* LSTREND(const char* lpszString);
/* Copies with the NUL and returns the NUL in the destination (for chaining); null when either
 * pointer is null. */
TW_EXPORT char* LSTRECPY(char* lpszDest, const char* lpszSrc);
/* Copies up to and including the NUL, at most nLength bytes; a truncated copy is NOT terminated
 * (set the last byte yourself). Returns 0. */
TW_EXPORT int LSTRNCPY(char* lpszDest, const char* lpszSrc, int16_t nLength);
/* Appends lpszSrc to lpszDest, whose whole size is nLength bytes: at most nLength - 1 characters
 * end up in the destination, which is always terminated when it was so before; nLength <= 0
 * appends nothing. Returns 0. */
TW_EXPORT int LSTRNCAT(char* lpszDest, const char* lpszSrc, int16_t nLength);
/* Copy with the NUL; returns the destination, null when either pointer is null. */
TW_EXPORT char* HSTRCPY(char* hpszDestination, const char* hpszSource);
/* At most nLength characters up to and including the NUL, unterminated when cut; returns the
 * destination, null when either pointer is null. */
TW_EXPORT char* HSTRNCPY(char* hpszDestination, const char* hpszSource, int16_t nLength);
/* Character of string 1 minus character of string 2 at the first difference (0 when equal). */
TW_EXPORT int HSTRCMP(const char* hpszCompare1, const char* hpszCompare2);
TW_EXPORT int HSTRCMPI(const char* hpszCompare1, const char* hpszCompare2);
/* 0 for null. */
TW_EXPORT int32_t HSTRLEN(const char* hpszString);

/* ---------------------------------------------------------------------------------------------
 * Block allocator (module buffer). A block is malloc'd TW_BUFFER_HEADER bytes longer than asked;
 * the header holds the block's handle (its start address) and length, and the caller's pointer
 * points just behind it. Blocks are at most TW_BUFFER_MAX bytes.
 * ------------------------------------------------------------------------------------------- */
#define TW_BUFFER_HEADER 16
#define TW_BUFFER_MAX 0x7FFFFFF0u
#define TW_GMEM_FIXED 0x0000
#define TW_GMEM_MOVEABLE 0x0002
#define TW_GMEM_ZEROINIT 0x0040 /* new bytes (also those added by a growth) are zero */
typedef void* TwHandle;

/* Null on failure. */
TW_EXPORT void* ALLOCATEBUFFER(uint32_t dwLength, uint16_t wFlags);
/* Frees the block; returns null when it was freed (or lpvData was null), as the platform free
 * does, and lpvData itself when it does not lead a live block (nothing is freed then). */
TW_EXPORT TwHandle FREEBUFFER(void* lpvData);
/* Null data allocates. On failure null is returned and the old block stays valid and unchanged. */
TW_EXPORT void* REALLOCATEBUFFER(void* lpvData, uint32_t dwLength, uint16_t wFlags);
/* The handle in front of the data (null for null or a pointer that leads no block). */
TW_EXPORT TwHandle GETALLOCATEBUFFERHANDLE(void* lpvData);
/* From a block's start (its handle) to its data: the address advanced by TW_BUFFER_HEADER. */
TW_EXPORT void* GETALLOCATEBUFFERPOINTER(void* lpvData);

/* ---------------------------------------------------------------------------------------------
 * Conversions (module convert): leading decimal digits only, no sign, no blanks skipped. A value
 * too large for its width reads as the largest one (65535, 2147483647).
 * ------------------------------------------------------------------------------------------- */
TW_EXPORT uint16_t TWATOI(const char* lpszConvert);
/* Store the value and return the first character after the digits; null when a pointer is null.
 * fSigned is accepted and not used. */
TW_EXPORT const char* TWATOIEX(const char* lpszConvert, int16_t fSigned, uint16_t* lpwData);
TW_EXPORT const char* TWATOLEX(const char* lpszConvert, int16_t fSigned, int32_t* lplData);

/* ---------------------------------------------------------------------------------------------
 * Yields (module yield). Torvane's loop delivers every event itself and a handler is never
 * re-entered, so there is never a message for a yield to take: TWNEWYIELD and TWYIELD return 0
 * at once and TWYIELDEX reports that nothing is waiting.
 * ------------------------------------------------------------------------------------------- */
TW_EXPORT int16_t TWNEWYIELD(void);
struct TwWindow;
TW_EXPORT int16_t TWYIELD(struct TwWindow* hwndParent);
TW_EXPORT int16_t TWYIELDEX(void);

/* ---------------------------------------------------------------------------------------------
 * Windows, dialog items, scroll bars and 3-D drawing (modules windows, utils, scroll, 3dlook),
 * over a minimal window record. A dialog's controls are its children, found by their id.
 * ------------------------------------------------------------------------------------------- */
#define TW_TITLE_SIZE 100
enum { TW_SB_HORZ = 0, TW_SB_VERT = 1, TW_SB_CTL = 2 };
enum {
  TW_SB_LINEUP = 0, TW_SB_LINEDOWN = 1, TW_SB_PAGEUP = 2, TW_SB_PAGEDOWN = 3,
  TW_SB_THUMBPOSITION = 4, TW_SB_THUMBTRACK = 5, TW_SB_TOP = 6, TW_SB_BOTTOM = 7,
  TW_SB_ENDSCROLL = 8
};

typedef struct TwWindow {
  int id;                     /* control number inside its parent; 0 for a top-level window */
  char title[TW_TITLE_SIZE];  /* caption or control text, always terminated */
  int x, y, cx, cy;           /* position and size in screen pixels */
  int visible, enabled;
  unsigned paints;            /* how often the window was redrawn */
  int scrollPos[3];           /* positions of its scroll bars (TW_SB_HORZ, _VERT, _CTL) */
  struct TwWindow* parent;
  struct TwWindow* firstChild;
  struct TwWindow* nextSibling;
  struct TwWindow* focus;     /* on a top-level window: the control that has the focus */
} TwWindow;

/* Links child as the last child of parent (not an export: a helper for building records). */
static inline void TwWindowAttach(TwWindow* parent, TwWindow* child) {
  TwWindow** link = &parent->firstChild;
  while (*link) link = &(*link)->nextSibling;
  child->parent = parent;
  child->nextSibling = 0;
  *link = child;
}

/* The screen that TWCENTREWINDOW centres on (640 by 480 until set). */
TW_EXPORT void TWSETSCREENSIZE(int cx, int cy);
/* The control with that id among the window's children, or null. */
TW_EXPORT TwWindow* TWGETDLGITEM(TwWindow* hwndParent, int nId);

/* Centres the window on the screen keeping its size; non-zero when moved (0 for null). */
TW_EXPORT int16_t TWCENTREWINDOW(TwWindow* hwndWindow);
/* Title: the application name, then " - [ " file (or "untitled") " ]" when fHasFile; cut to
 * TW_TITLE_SIZE - 1 characters. */
TW_EXPORT void TWSETMAINWINDOWTITLE(TwWindow* hwndWindow, const char* lpszAppName,
                                    int16_t fHasFile, const char* lpszFileName);
TW_EXPORT void TWVISIBLEDLGITEM(TwWindow* hwndParent, int wControlId, int16_t fIsVisible);
/* Non-zero when done, 0 when the control does not exist. */
TW_EXPORT int16_t TWENABLEDLGITEM(TwWindow* hwndParent, int nId, int16_t fEnable);
TW_EXPORT int16_t TWSETDLGITEMFOCUS(TwWindow* hwndParent, int nId);

/* Applies a scroll notification (wParam, TW_SB_*) to *lpnItemPos and clamps it to
 * [nItemMin, nItemMax]; returns non-zero when the position changed (then the bar nScrollItem of
 * hwndScrollBar, if given, is moved and redrawn). The thumb codes take the low word of lParam. */
TW_EXPORT int16_t TWHANDLESCROLL(TwWindow* hwndScrollBar, int nScrollItem, int16_t* lpnItemPos,
                                 int16_t nItemMin, int16_t nItemMax, int16_t nItemDec,
                                 int16_t nItemInc, int16_t nItemPageDec, int16_t nItemPageInc,
                                 uint16_t wParam, int32_t lParam);

/* A drawing target: lines and text are handed to its procedures (either may be null). */
typedef struct TwRect { int left, top, right, bottom; } TwRect;
enum { TW_TRANSPARENT = 1, TW_OPAQUE = 2 };
#define TW_COLOUR_GREY 0x7F7F7Fu
#define TW_COLOUR_WHITE 0xFFFFFFu
typedef struct TwDC {
  int bkMode; /* TW_TRANSPARENT or TW_OPAQUE */
  void (*line)(void* ctx, int x1, int y1, int x2, int y2, uint32_t colour);
  void (*text)(void* ctx, int x, int y, const char* text, uint32_t colour);
  void* ctx;
} TwDC;

/* nDepth nested frames inside the rectangle, grey top-left and white bottom-right when recessed
 * (the other way round when raised); 0 for a negative depth or a null rectangle or target. */
TW_EXPORT int16_t TWPAINTRECESSEDRECT(TwDC* hDC, const TwRect* lprRect, int16_t nDepth,
                                      int16_t fRecessed);
/* Text in the shadow colour one pixel right and down, then in the text colour; returns the
 * background mode that was set before. */
TW_EXPORT int TWPAINT3DTEXT(TwDC* hDC, int nX, int nY, const char* lpszString, uint32_t dwText,
                            uint32_t dwShadow);

/* ---------------------------------------------------------------------------------------------
 * DOS services over POSIX (modules dosdir, dosprocs). There is one drive, C: (number 2 counting
 * from A: = 0, number 3 counting from A: = 1 with 0 meaning current); C: is the root of the
 * file system, "\" and "/" both separate names. Other drive letters are invalid drives. Results
 * are 0 for success or a DOS error code.
 * ------------------------------------------------------------------------------------------- */
#define TW_CURRENT_DRIVE 2 /* C: */
enum {
  TW_DOSERR_FILE_NOT_FOUND = 2,
  TW_DOSERR_PATH_NOT_FOUND = 3,
  TW_DOSERR_ACCESS_DENIED = 5,
  TW_DOSERR_INVALID_DRIVE = 15,
  TW_DOSERR_NOT_SAME_DEVICE = 17,
  TW_DOSERR_NO_MORE_FILES = 18,
  TW_DOSERR_BUFFER_OVERFLOW = 111 /* the answer does not fit the DOS-sized buffer */
};
enum {
  TW_ATTR_READONLY = 0x01, TW_ATTR_HIDDEN = 0x02, TW_ATTR_SYSTEM = 0x04, TW_ATTR_VOLUME = 0x08,
  TW_ATTR_DIRECTORY = 0x10, TW_ATTR_ARCHIVE = 0x20
};

/* The 43-byte DOS search record; the found name is at offset 30. Names longer than 12
 * characters cannot be returned in it and are passed over by the search. */
#pragma pack(push, 1)
typedef struct TwFindData {
  uint8_t reserved[21]; /* the search's own state */
  uint8_t attrib;       /* TW_ATTR_* */
  uint16_t wrTime;      /* hours << 11 | minutes << 5 | seconds / 2, local time */
  uint16_t wrDate;      /* (year - 1980) << 9 | month << 5 | day */
  uint32_t size;        /* bytes (4294967295 for larger files) */
  char name[13];
} TwFindData;
#pragma pack(pop)

/* 1 on success, 0 when the directory cannot be entered, -1 when the drive cannot be selected. */
TW_EXPORT int16_t TWDOSCHANGEDIR(const char* lpszPath);
TW_EXPORT int16_t TWDOSGETCURRENTDRIVE(void);
/* Non-zero when the drive is current afterwards. */
TW_EXPORT int16_t TWDOSSETCURRENTDRIVE(int16_t nDrive);
/* Writes "\" and the current directory (separators "\") into a buffer of at least
 * TW_DOS_CURDIR_SIZE bytes; 0 or a DOS error (TW_DOSERR_BUFFER_OVERFLOW when the directory is
 * longer than DOS allows: 63 characters). */
#define TW_DOS_CURDIR_SIZE 65
TW_EXPORT int16_t TWDOSGETCURRENTDIR(int16_t nDrive, char* lpszBuf);
/* "C:" and the current directory; 0 when wLen is below 68 or the directory cannot be read. */
TW_EXPORT int16_t TWDOSGETCURRENTPATH(char* lpszBuf, uint16_t wLen);
/* Case-insensitive search for a file pattern such as "C:\dir\*.in": "*" and "?" in the name
 * and in the extension (matched apart, split at the last "."), "*.*" matches every name. Normal
 * files always match; hidden (names beginning "."), system (neither file nor directory) and
 * directory entries only when their bit is in wAttrib. Entries come in name order. */
TW_EXPORT int16_t TWDOSFINDFIRST(TwFindData* lpFind, const char* lpszFileSpec, uint16_t wAttrib);
TW_EXPORT int16_t TWDOSFINDNEXT(TwFindData* lpFind);
/* Never replaces an existing file (access denied then). */
TW_EXPORT int16_t TWDOSRENAME(const char* lpszOldPath, const char* lpszNewPath);
TW_EXPORT int16_t TWDOSMAKEDIR(const char* lpszPath);
/* Disk space of the file system that holds the current directory: bytes (at most 2147483647),
 * -1 for an invalid drive. Geometry: 512-byte sectors, a cluster per file-system block. */
TW_EXPORT int32_t TWDOSDISKFREESPACE(int16_t nDrive);
TW_EXPORT int32_t TWDOSDISKTOTALSPACE(int16_t nDrive);
/* Low word sectors per cluster, high word total clusters (at most 65535). */
TW_EXPORT int32_t TWDOSDISKTOTAL(int16_t nDrive);
TW_EXPORT int32_t TWDOSGETFREESECTORS(int16_t nDrive);
TW_EXPORT int32_t TWDOSGETTOTALSECTORS(int16_t nDrive);
/* The volume label of the drive (chDrive a letter, 0 for current) copied into lpszBuf (13
 * bytes): 1 when found, else 0. Linux file systems carry no DOS volume label, so this is 0. */
TW_EXPORT int16_t TWDOSGETVOLUME(char chDrive, char* lpszBuf);
/* There is no DOS keyboard device here: -3 (no device entry point). */
TW_EXPORT int16_t TWDOESDOSOWNKEYBOARD(void);

/* ---------------------------------------------------------------------------------------------
 * Path strings (module dospath), in DOS form: "X:", a directory ending in "\", an 8-character
 * name and a 3-character extension. Buffers: drive TW_MAXDRIVE, directory TW_MAXDIR, name
 * TW_MAXFNAME, extension TW_MAXEXT, whole path TW_MAXPATH bytes.
 * ------------------------------------------------------------------------------------------- */
#define TW_MAXDRIVE 3
#define TW_MAXDIR 130
#define TW_MAXFNAME 9
#define TW_MAXEXT 5
#define TW_MAXPATH 144
/* Any output may be null; missing parts come back empty; parts are cut to their buffers. */
TW_EXPORT void TWSPLITPATH(const char* lpszPath, char* lpszDrive, char* lpszDir, char* lpszFname,
                           char* lpszExt);
/* Builds drive, directory (with "\" separators and a final "\"), name (up to any ".") and
 * extension into lpPath (TW_MAXPATH bytes, cut to fit). Returns the position after the
 * directory. */
TW_EXPORT char* TWMAKEPATH(char* lpPath, const char* lpDrive, const char* lpDir,
                           const char* lpFname, const char* lpExt);
/* Drops "." components and lets ".." remove the one before (at the root it stays "\"); in
 * place; returns the path. */
TW_EXPORT char* TWUNDOTPATH(char* szPath);
/* Upper-cases the name and makes it absolute and canonical in place, in a buffer of TW_MAXPATH
 * bytes. Non-zero on success; 0 (path unchanged) for an invalid drive or a result too long. */
TW_EXPORT int16_t TWQUALIFYPATHNAME(char* lpszFile);
/* Appends "." and the extension of lpszExt (after its first ".", up to any ";", so "*.txt;*.log"
 * gives "txt") when the name has no "." and the buffer of wBufLen bytes holds it; 1 when added. */
TW_EXPORT int16_t TWADDEXTENSION(char* lpszPath, const char* lpszExt, uint16_t wBufLen);

/* ---------------------------------------------------------------------------------------------
 * Program Manager group files (module loadgrp), read only. A group is loaded whole into a block
 * of the allocator (free it with FREEBUFFER); offsets are 16-bit byte offsets from the file's
 * start. Header: "PMCC" at 0, the tag section's offset at 6, the title's offset at 22, the
 * number of item slots at 32 and the slots' item offsets from 34 (0: an empty slot). An item
 * record holds the offsets of its name (at 18) and command line (at 20). The tag section opens
 * with tag 8000h and ends with a tag whose item index is FFFFh; a tag is its identifier, item
 * index and total size (header included), then its data; 8101h holds the working directory,
 * 8102h the hot key, 8103h marks an item that starts minimised.
 * Every offset, string and tag size is checked against the loaded file: whatever does not lie
 * inside it (a string without its terminator, a tag smaller than its header or running past the
 * end, a slot table longer than the file) reads as absent, and no walk can loop. Every accessor
 * gives 0 or null for a null buffer or a slot beyond the count.
 * ------------------------------------------------------------------------------------------- */
/* The loaded group, or null for a missing or unreadable file or one that does not begin with
 * "PMCC" (its buffer freed). *lpdwSize (may be null) gets the size, 0 on failure. */
TW_EXPORT void* TWLOADPROGMANGROUPFILE(const char* lpszFileName, uint32_t* lpdwSize);
TW_EXPORT const char* TWGETPROGMANTITLE(const void* lpGroup);
/* The number of item slots (those whose entries of the slot table lie inside the file). */
TW_EXPORT uint16_t TWGETNUMGROUPITEMS(const void* lpGroup);
/* The slot's item offset; 0 for an empty slot, one beyond the count, or an item record that does
 * not lie inside the file. */
TW_EXPORT uint16_t TWGETGROUPOFFSET(const void* lpGroup, uint16_t nSlot);
/* The tag section's offset; 0 when its first tag header does not lie inside the file. */
TW_EXPORT uint16_t TWGETTAGITEMSOFFSET(const void* lpGroup);
TW_EXPORT const char* TWGETITEMNAME(const void* lpGroup, uint16_t nSlot);
TW_EXPORT const char* TWGETITEMCOMMAND(const void* lpGroup, uint16_t nSlot);
/* The offset, relative to the tag section at wTagOffset, of the item's first tag; 0 when the
 * section does not open with tag 8000h or the item has no tag. */
TW_EXPORT uint16_t TWGETNTHITEMINDEX(const void* lpGroup, uint16_t wTagOffset, uint16_t nSlot);
/* From the item's first tag (wRelOffset, as TWGETNTHITEMINDEX gives it), among that item's tags:
 * the working directory (null when absent or empty), the hot key (0 when absent), and whether
 * it starts minimised. */
TW_EXPORT const char* TWGETNTHITEMSTRING(const void* lpGroup, uint16_t wTagOffset,
                                         uint16_t wRelOffset);
TW_EXPORT uint16_t TWGETNTHITEMKEYS(const void* lpGroup, uint16_t wTagOffset, uint16_t wRelOffset);
TW_EXPORT int16_t TWGETNTHITEMMINIMIZED(const void* lpGroup, uint16_t wTagOffset,
                                        uint16_t wRelOffset);

#ifdef __cplusplus
}
#endif

#endif /* TALLOW_TALLOW_H */
