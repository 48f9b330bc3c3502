// Conversions, the scroll helper, the window and dialog helpers, the 3-D drawing pair, and the
// export table of the shared library (every ordinal resolves; nothing else is exported).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tallow/tallow.h"

namespace {

// Every row goes through all three converters, so they must agree on where a digit run ends. The
// end column is checked through the returned pointer, which must be the input plus the digits
// consumed, as in 3 for "123abc".
TEST(TallowConvert, DigitRunsTable) {
  struct {
    const char* text;
    uint16_t word;    // TWATOI and TWATOIEX
    int32_t value;    // TWATOLEX
    size_t end;       // digits consumed
  } cases[] = {
      {"123abc", 123, 123, 3},
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},       // no sign is read
      {" 7", 0, 0, 0},       // no blanks are skipped
      {"007x", 7, 7, 3},
      {"65535", 65535, 65535, 5},
      {"65536", 65535, 65536, 5},                 // too large for 16 bits: the largest
      {"4294967297", 65535, 2147483647, 10},      // never wraps to a small number
      {"99999999999999999999", 65535, 2147483647, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TWATOI(c.text), c.word) << c.text;
    // Both results start at 1 so that the rows expecting 0 prove a zero was stored, not that the
    // variable was left alone.
    uint16_t w = 1;
    int32_t l = 1;
    EXPECT_EQ(TWATOIEX(c.text, 1, &w), c.text + c.end) << c.text;
    EXPECT_EQ(w, c.word) << c.text;
    EXPECT_EQ(TWATOLEX(c.text, 0, &l), c.text + c.end) << c.text;
    EXPECT_EQ(l, c.value) << c.text;
  }
  int32_t l;
  uint16_t w;
  // A null text or a null result pointer gives a null return. TWATOI has no pointer to return, so
  // null reads 0, the same as text without digits.
  EXPECT_EQ(TWATOLEX(nullptr, 0, &l), nullptr);
  EXPECT_EQ(TWATOLEX("1", 0, nullptr), nullptr);
  EXPECT_EQ(TWATOIEX(nullptr, 0, &w), nullptr);
  EXPECT_EQ(TWATOI(nullptr), 0);
}

TEST(TallowScroll, NotificationsTable) {
  struct {
    int16_t pos, min, max;
    uint16_t code;
    int32_t lParam;
    int16_t expectPos;
    bool changed;
  } cases[] = {
      {60, 1, 60, TW_SB_LINEDOWN, 0, 60, false},   // already at the bottom
      {10, 1, 60, TW_SB_LINEDOWN, 0, 12, true},    // inc 2
      {10, 1, 60, TW_SB_LINEUP, 0, 9, true},       // dec 1
      {55, 1, 60, TW_SB_PAGEDOWN, 0, 60, true},    // page inc 10, clamped
      {5, 1, 60, TW_SB_PAGEUP, 0, 1, true},        // page dec 5, clamped
      {30, 1, 60, TW_SB_TOP, 0, 1, true},
      {30, 1, 60, TW_SB_BOTTOM, 0, 60, true},
      {30, 1, 60, TW_SB_THUMBTRACK, 0x00070025, 0x25, true},  // the low word only
      {30, 1, 60, TW_SB_THUMBPOSITION, 100, 60, true},
      {30, 1, 60, TW_SB_ENDSCROLL, 5, 30, false},
      {32000, -32768, 32767, TW_SB_PAGEDOWN, 0, 32767, true},  // no 16-bit wrap
      {-32000, -32768, 32767, TW_SB_PAGEUP, 0, -32768, true},
  };
  for (const auto& c : cases) {
    TwWindow bar{};
    int16_t pos = c.pos;
    // The two rows with a negative minimum need a page of 1000 to cross the 16-bit limits: 32000 +
    // 1000 = 33000 must stop at 32767, and -32000 - 1000 at -32768. The other rows page by 5 up
    // and 10 down, so 55 + 10 = 65 is clamped to 60.
    const int16_t page = c.min < 0 ? 1000 : 0;
    // The four steps go in as line up, line down, page up, page down. They differ in the ordinary
    // rows so that a swapped pair would show.
    const int16_t changed = TWHANDLESCROLL(&bar, TW_SB_CTL, &pos, c.min, c.max, 1, 2,
                                           static_cast<int16_t>(page ? page : 5),
                                           static_cast<int16_t>(page ? page : 10), c.code,
                                           c.lParam);
    EXPECT_EQ(changed != 0, c.changed) << "pos " << c.pos << " code " << c.code;
    EXPECT_EQ(pos, c.expectPos) << "pos " << c.pos << " code " << c.code;
    // The bar starts zeroed, so a 0 here shows that an unchanged position is not stored in the
    // window either, even when the caller's position is 60.
    EXPECT_EQ(bar.scrollPos[TW_SB_CTL], c.changed ? c.expectPos : 0);
    EXPECT_EQ(bar.paints, c.changed ? 1u : 0u);
  }
  EXPECT_EQ(TWHANDLESCROLL(nullptr, TW_SB_VERT, nullptr, 0, 10, 1, 1, 1, 1, TW_SB_TOP, 0), 0);
}

// The lookups return the addresses of these members, so a Dialog should be used where it was built
// and not copied.
struct Dialog {
  TwWindow dlg{}, edit{}, check{};
  Dialog() {
    edit.id = 100;
    check.id = 101;
    // Both controls start enabled and visible, which makes a later 0 the work of the helper and a
    // remaining 1 proof that the neighbour was not touched.
    edit.enabled = check.enabled = edit.visible = check.visible = 1;
    TwWindowAttach(&dlg, &edit);
    TwWindowAttach(&dlg, &check);
  }
};

TEST(TallowWindows, DialogItemHelpers) {
  Dialog d;
  EXPECT_EQ(TWGETDLGITEM(&d.dlg, 101), &d.check);
  EXPECT_NE(TWENABLEDLGITEM(&d.dlg, 101, 0), 0);
  EXPECT_EQ(d.check.enabled, 0);
  EXPECT_EQ(d.edit.enabled, 1);
  EXPECT_EQ(TWENABLEDLGITEM(&d.dlg, 999, 0), 0);
  EXPECT_NE(TWSETDLGITEMFOCUS(&d.dlg, 100), 0);
  EXPECT_EQ(d.dlg.focus, &d.edit);
  // An unknown id reports 0 and must leave the earlier focus in place.
  EXPECT_EQ(TWSETDLGITEMFOCUS(&d.dlg, 999), 0);
  EXPECT_EQ(d.dlg.focus, &d.edit);
  TWVISIBLEDLGITEM(&d.dlg, 100, 0);
  EXPECT_EQ(d.edit.visible, 0);
  EXPECT_GE(d.edit.paints, 1u);  // repainted
  TWVISIBLEDLGITEM(&d.dlg, 999, 0);  // no such control: nothing happens
  EXPECT_EQ(TWENABLEDLGITEM(nullptr, 100, 1), 0);
}

TEST(TallowWindows, TitleTable) {
  // Longer than the title buffer, so the expected text is cut to TW_TITLE_SIZE - 1 characters,
  // leaving room for the terminator and losing the closing bracket.
  const std::string longName(200, 'n');
  struct {
    const char* app;
    int16_t hasFile;
    const char* file;
    std::string expect;
  } cases[] = {
      {"Torvane", 0, "torvane.ini", "Torvane"},
      {"Torvane", 1, nullptr, "Torvane - [ untitled ]"},
      {"Torvane", 1, "torvane.ini", "Torvane - [ torvane.ini ]"},
      {"Torvane", 1, longName.c_str(), ("Torvane - [ " + longName).substr(0, TW_TITLE_SIZE - 1)},
  };
  for (const auto& c : cases) {
    TwWindow w{};
    TWSETMAINWINDOWTITLE(&w, c.app, c.hasFile, c.file);
    EXPECT_EQ(std::string(w.title), c.expect);
  }
  TwWindow w{};
  // Source and destination are the same buffer here, so the name has to survive until it has been
  // used; clearing or overwriting the title first would lose "App".
  std::strcpy(w.title, "App");
  TWSETMAINWINDOWTITLE(&w, w.title, 1, nullptr);  // the title itself as the name
  EXPECT_STREQ(w.title, "App - [ untitled ]");
}

TEST(TallowWindows, CentreKeepsTheSize) {
  // Centring works from this size, so it must be set first. The window starts at 5, 7 to show that
  // the old position does not enter the result.
  TWSETSCREENSIZE(640, 480);
  TwWindow w{};
  w.x = 5;
  w.y = 7;
  w.cx = 101;
  w.cy = 51;
  EXPECT_NE(TWCENTREWINDOW(&w), 0);
  EXPECT_EQ(w.x, 269);  // (640 - 101) / 2
  EXPECT_EQ(w.y, 214);  // (480 - 51) / 2
  EXPECT_EQ(w.cx, 101);
  EXPECT_EQ(w.cy, 51);
  // A window wider than the screen is not held at the left edge: (640 - 800) / 2 = -80.
  w.cx = 800;
  EXPECT_NE(TWCENTREWINDOW(&w), 0);
  EXPECT_EQ(w.x, -80);
  EXPECT_EQ(TWCENTREWINDOW(nullptr), 0);
}

// Takes the place of a drawing surface. The callbacks are static because the device context holds
// plain function pointers, and they find their recorder through ctx, so it must outlive the
// context that points to it.
struct Recorder {
  struct Line {
    int x1, y1, x2, y2;
    uint32_t colour;
    // Lets whole vectors be compared, which checks the drawing order as well as the coordinates
    // and colours.
    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines;
  std::vector<std::string> texts;
  static void OnLine(void* ctx, int x1, int y1, int x2, int y2, uint32_t colour) {
    static_cast<Recorder*>(ctx)->lines.push_back({x1, y1, x2, y2, colour});
  }
  static void OnText(void* ctx, int x, int y, const char* text, uint32_t colour) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%d,%d,%s,%06x", x, y, text, static_cast<unsigned>(colour));
    static_cast<Recorder*>(ctx)->texts.push_back(buf);
  }
};

TEST(Tallow3d, RecessedFramesAndShadowedText) {
  Recorder rec;
  TwDC dc{TW_OPAQUE, Recorder::OnLine, Recorder::OnText, &rec};
  TwRect r{0, 0, 10, 10};
  const uint32_t g = TW_COLOUR_GREY, w = TW_COLOUR_WHITE;
  ASSERT_EQ(TWPAINTRECESSEDRECT(&dc, &r, 2, 1), 1);
  // Right and bottom are exclusive, so a 10 by 10 rectangle has its outer ring at 0 and 9, and the
  // second ring, one pixel further in, at 1 and 8. In each ring the left and top lines come first
  // in grey, then right and bottom in white.
  const std::vector<Recorder::Line> recessed = {
      {0, 9, 0, 0, g}, {0, 0, 9, 0, g}, {9, 0, 9, 9, w}, {9, 9, 0, 9, w},
      {1, 8, 1, 1, g}, {1, 1, 8, 1, g}, {8, 1, 8, 8, w}, {8, 8, 1, 8, w},
  };
  EXPECT_EQ(rec.lines, recessed);
  // The callbacks only append, so the list is emptied before the next drawing is checked.
  rec.lines.clear();
  ASSERT_EQ(TWPAINTRECESSEDRECT(&dc, &r, 1, 0), 1);  // raised: the colours swap
  ASSERT_EQ(rec.lines.size(), 4u);
  EXPECT_EQ(rec.lines[0].colour, w);
  EXPECT_EQ(rec.lines[3].colour, g);
  rec.lines.clear();
  // A negative width or a null argument fails with 0, while width 0 succeeds and draws nothing.
  // The empty list at the end covers all four calls.
  EXPECT_EQ(TWPAINTRECESSEDRECT(&dc, &r, -1, 1), 0);
  EXPECT_EQ(TWPAINTRECESSEDRECT(nullptr, &r, 1, 1), 0);
  EXPECT_EQ(TWPAINTRECESSEDRECT(&dc, nullptr, 1, 1), 0);
  EXPECT_EQ(TWPAINTRECESSEDRECT(&dc, &r, 0, 1), 1);
  EXPECT_TRUE(rec.lines.empty());

  EXPECT_EQ(TWPAINT3DTEXT(&dc, 10, 20, "Hi", 0x000000, 0x808080), TW_OPAQUE);
  EXPECT_EQ(dc.bkMode, TW_OPAQUE);  // restored
  // The shadow comes first, one pixel right and down, so that the text itself is drawn over it.
  const std::vector<std::string> texts = {"11,21,Hi,808080", "10,20,Hi,000000"};
  EXPECT_EQ(rec.texts, texts);
}

TEST(TallowYield, NothingIsEverWaiting) {
  EXPECT_EQ(TWNEWYIELD(), 0);
  EXPECT_EQ(TWYIELD(nullptr), 0);
  EXPECT_EQ(TWYIELDEX(), 0);
}

// The library exports exactly its API: every ordinal names a symbol that resolves in
// libtallow.so, and nothing of the platform layer or of C++ leaks out of it.
TEST(TallowExports, OrdinalTableAndNothingElse) {
  Dl_info info{};
  // Finds the loaded object that holds TWATOI, so the checks run on the library this test is
  // linked to. Unlike many C calls, dladdr returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&TWATOI), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string lib = info.dli_fname;
  ASSERT_NE(lib.find("libtallow.so"), std::string::npos) << lib;
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so no second copy can be
  // examined. The reference it adds is dropped by dlclose.
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);

  std::set<std::string> names;
  // Starting at 0 and demanding a strict rise proves the ordinals are nonzero, sorted and free of
  // duplicates.
  unsigned previous = 0;
  ASSERT_EQ(TWORDINALCOUNT(), 91u);
  for (unsigned i = 0; i < TWORDINALCOUNT(); ++i) {
    const unsigned ord = TWORDINALAT(i);
    EXPECT_GT(ord, previous);
    previous = ord;
    const char* name = TWORDINALNAME(ord);
    ASSERT_NE(name, nullptr) << ord;
    // The insert fails on a repeated name. The filled set later serves as the list of permitted
    // exports.
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
  EXPECT_STREQ(TWORDINALNAME(TW_ORD_GETPRIVATEPROFILEBOOLEAN), "GETPRIVATEPROFILEBOOLEAN");
  EXPECT_STREQ(TWORDINALNAME(TW_ORD_LSTRNCPY), "LSTRNCPY");
  EXPECT_STREQ(TWORDINALNAME(TW_ORD_TWDOSFINDFIRST), "TWDOSFINDFIRST");
  // An ordinal that is not in the table gives null, and an index past the end gives 0, which the
  // loop has shown is no valid ordinal.
  EXPECT_EQ(TWORDINALNAME(64), nullptr);
  EXPECT_EQ(TWORDINALAT(TWORDINALCOUNT()), 0u);

  // Functions exported by name only, without an ordinal.
  const std::set<std::string> model = {"TWORDINALNAME", "TWORDINALCOUNT", "TWORDINALAT",
                                       "TWSETSCREENSIZE", "TWGETDLGITEM"};
  FILE* nm = popen(("nm -D --defined-only '" + lib + "'").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  char line[512];
  int exported = 0;
  while (fgets(line, sizeof line, nm)) {
    // The widths in sscanf are one less than each buffer, for the terminator. Lines without three
    // fields are skipped.
    char addr[64], type[8], sym[400];
    if (std::sscanf(line, "%63s %7s %399s", addr, type, sym) != 3) continue;
    if (type[0] != 'T') continue;  // functions defined in the library
    const std::string s = sym;
    if (s == "_init" || s == "_fini") continue;
    EXPECT_TRUE(names.count(s) || model.count(s)) << "unexpected export " << s;
    ++exported;
  }
  pclose(nm);
  // The loop rejects unknown names; the total, 91 + 5 = 96, also catches a known one that is
  // missing.
  EXPECT_EQ(exported, 91 + static_cast<int>(model.size()));
  dlclose(handle);
}

}  // namespace
