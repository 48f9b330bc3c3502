// The ui model's rules that every dialog relies on: a person can act only on enabled, visible
// controls of the dialog on top while it has no question; radios of a group exclude each other;
// a procedure may end its dialog from inside a notification; a question's answer continues the
// procedure; a box nobody can answer goes to the log with the conservative answer.
#include <memory>
#include <string>
#include <vector>

#include "tests/console/fixture.h"

namespace {

const UiDialogDef kDef = {
    7000,
    "Test",
    {
        {10, UiKind::Edit, "Name:", 5},
        {11, UiKind::Check, "Flag"},
        {12, UiKind::Radio, "A", 0, 0, nullptr, 1},
        {13, UiKind::Radio, "B", 0, 0, nullptr, 1},
        {14, UiKind::Button, "Hidden", 0, UI_HIDDEN},
        {15, UiKind::List, "Items:", 0, UI_SORTED},
        {UI_IDOK, UiKind::Button, "OK"},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

struct Recorder : UiDialogProc {
  std::vector<std::string>* seen;
  explicit Recorder(std::vector<std::string>* s) : seen(s) {}
  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    seen->push_back(std::to_string(id) + ":" + std::to_string(static_cast<int>(note)));
    if (id == 11 && dlg.Checked(11)) dlg.Enable(UI_IDOK, false);
    if (id == UI_IDOK) {
      uint32_t h = dlg.handle;
      UiMessageBox(h, "Sure?", nullptr, UI_MB_YESNO, UI_IDNO, [this, h](int a) {
        seen->push_back(a == UI_IDYES ? "yes" : "no");
        if (a == UI_IDYES) UiFindDialog(h)->End(UI_IDOK);
      });
      return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(ConsoleTest, ActionsReachOnlyEnabledVisibleControlsOfTheTopDialog) {
  std::vector<std::string> seen;
  int ended = -1;
  uint32_t h = UiOpenDialog(kDef, std::make_unique<Recorder>(&seen), 0, [&](int r) { ended = r; });
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);

  EXPECT_TRUE(UiSetControlText(h, 10, "abcdefgh"));
  EXPECT_EQ(d->Text(10), "abcde") << "an edit takes at most its maximum";
  EXPECT_FALSE(UiClick(h, 14)) << "hidden";
  EXPECT_TRUE(UiClick(h, 11));
  EXPECT_FALSE(UiClick(h, UI_IDOK)) << "the procedure disabled OK";
  EXPECT_TRUE(UiClick(h, 11));
  d->Enable(UI_IDOK, true);

  EXPECT_TRUE(UiClick(h, 12));
  EXPECT_TRUE(UiClick(h, 13));
  EXPECT_FALSE(d->Checked(12));
  EXPECT_TRUE(d->Checked(13));

  d->AddItem(15, "pear");
  d->AddItem(15, "Apple");
  d->AddItem(15, "fig");
  EXPECT_EQ(d->ItemText(15, 0), "Apple");
  EXPECT_EQ(d->ItemText(15, 2), "pear");
  EXPECT_FALSE(UiSelect(h, 15, 3));
  EXPECT_TRUE(UiSelect(h, 15, 1));

  // A dialog over it takes the actions.
  uint32_t over = UiOpenDialog(kDef, std::make_unique<UiDialogProc>(), h);
  EXPECT_FALSE(UiClick(h, 11));
  EXPECT_TRUE(UiClick(over, UI_IDCANCEL)) << "unhandled Cancel ends the dialog";
  EXPECT_EQ(UiFindDialog(over), nullptr);

  // OK asks; while asked, the dialog takes nothing; No keeps it open, Yes ends it.
  EXPECT_TRUE(UiClick(h, UI_IDOK));
  ASSERT_EQ(Question(), "Sure?");
  EXPECT_FALSE(UiClick(h, 11));
  EXPECT_FALSE(UiAnswer(UiQuestions()[0]->id, UI_IDOK)) << "a button the box does not have";
  Answer(UI_IDNO);
  EXPECT_NE(UiFindDialog(h), nullptr);
  EXPECT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDYES);
  EXPECT_EQ(UiFindDialog(h), nullptr);
  EXPECT_EQ(ended, UI_IDOK);
  EXPECT_EQ(seen.back(), "yes");
}

TEST_F(ConsoleTest, BoxWithNobodyThereIsLoggedAndTakesTheConservativeAnswer) {
  static std::string logged;
  UiSetLogSink([](const char* caption, const char* text) { logged = std::string(caption) + ": " + text; });
  int answer = 0;
  UiMessageBox(0, "Really?", nullptr, UI_MB_YESNO, UI_IDNO, [&](int a) { answer = a; });
  EXPECT_EQ(answer, UI_IDNO);
  EXPECT_EQ(logged, "Torvane: Really?");
  EXPECT_TRUE(UiQuestions().empty());

  UiSetPersonPresent(true);
  answer = 0;
  UiMessageBox(0, "Really?", "Caption", UI_MB_YESNO, UI_IDNO, [&](int a) { answer = a; });
  EXPECT_EQ(answer, 0) << "a person is there: the box waits";
  Answer(UI_IDYES);
  EXPECT_EQ(answer, UI_IDYES);
}
