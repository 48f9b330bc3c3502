// The TLS and Authentication dialog through the ui model: the stored values and defaults, OK
// following the port fields and the certificate/key pair, the keys written on OK, and the smart
// host's password never shown, kept by an empty field and removed only by "Clear Password".
#include <string>

#include "server/core/config.h"
#include "server/spine/system_dialogs.h"
#include "tests/console/fixture.h"

TEST_F(ConsoleTest, TlsDialogShowsTheStoredValuesButNeverThePassword) {
  // Several keys are left out on purpose, so that the checks below cover defaults as well as
  // stored values: the POP3S port, the clear-text address list and the plain fallback.
  WriteConfig("SmtpsPort=0\r\nSmartHostPort=587\r\nSmartHostTls=True\r\nSmartHostUser=relay\r\n"
              "SmartHostPassword=s3cret-pw\r\n");
  uint32_t h = OpenTlsOptions();
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 2900);
  // A stored 0 is a value in its own right and must not be replaced by the default, as an absent
  // key is.
  EXPECT_EQ(d->Text(TL_SMTPS_PORT), "0");
  EXPECT_EQ(d->Text(TL_POP3S_PORT), "995") << "an absent key shows its default";
  EXPECT_EQ(d->Text(TL_SMART_PORT), "587");
  EXPECT_EQ(d->Text(TL_CLEAR_AUTH), "127.0.0.0/8;::1");
  EXPECT_TRUE(d->Checked(TL_SMART_TLS));
  EXPECT_TRUE(d->Checked(TL_PLAIN_FALLBACK));
  EXPECT_EQ(d->Text(TL_SMART_USER), "relay");
  EXPECT_EQ(d->Text(TL_SMART_PASSWORD), "");
  EXPECT_TRUE(d->Ctl(TL_SMART_PASSWORD)->flags & UI_PASSWORD);
  // The password field is empty although one is stored; the enabled Clear Password is what tells
  // the user so.
  EXPECT_TRUE(d->Enabled(TL_CLEAR_PASSWORD));
  EXPECT_TRUE(d->Enabled(UI_IDOK));
}

// A port may be 0 to 65535 here, with spaces around it ignored, but not empty. A certificate
// without its key, or a key without its certificate, also blocks OK.
TEST_F(ConsoleTest, TlsDialogOkFollowsThePortsAndTheCertificatePair) {
  struct Case {
    int id;
    const char* text;
    bool ok;
  } cases[] = {
      {TL_SMTPS_PORT, "0", true},      {TL_SMTPS_PORT, "65535", true}, {TL_SMTPS_PORT, "65536", false},
      {TL_SMTPS_PORT, "", false},      {TL_POP3S_PORT, "99x", false},  {TL_SMART_PORT, "-1", false},
      {TL_SMART_PORT, " 587 ", true},  {TL_CERT, "/etc/c.pem", false}, {TL_KEY, "/etc/k.pem", false},
  };
  for (const Case& c : cases) {
    // A new dialog for each row puts the other fields back to their stored values, so OK depends
    // on the one field changed.
    uint32_t h = OpenTlsOptions();
    ASSERT_TRUE(UiSetControlText(h, c.id, c.text));
    EXPECT_EQ(UiFindDialog(h)->Enabled(UI_IDOK), c.ok) << c.id << " = '" << c.text << "'";
    // Closed without OK, so nothing is written and no dialog stays on top of the next one.
    UiCloseAllDialogs();
  }
  uint32_t h = OpenTlsOptions();
  ASSERT_TRUE(UiSetControlText(h, TL_CERT, "/etc/c.pem"));
  ASSERT_TRUE(UiSetControlText(h, TL_KEY, "/etc/k.pem"));
  EXPECT_TRUE(UiFindDialog(h)->Enabled(UI_IDOK)) << "both given";
  UiCloseAllDialogs();
}

// Three rounds work on the same configuration, each starting from the password the one before
// left: kept, replaced, then cleared. OK ends the dialog, hence the new handle each time.
TEST_F(ConsoleTest, TlsDialogWritesTheKeysAndKeepsOrClearsThePassword) {
  WriteConfig("SmartHostPassword=old-pw\r\n");
  uint32_t h = OpenTlsOptions();
  ASSERT_TRUE(UiSetControlText(h, TL_SMTPS_PORT, "4650"));
  ASSERT_TRUE(UiSetControlText(h, TL_SMART_USER, "relay"));
  // A click toggles the box; with no stored key it starts unchecked, so one click gives True.
  ASSERT_TRUE(UiClick(h, TL_SMART_TLS));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Question(), "Changes will not take effect until the program is restarted.");
  Answer(UI_IDOK);
  EXPECT_EQ(Key("SmtpsPort"), "4650");
  EXPECT_EQ(Key("SmartHostUser"), "relay");
  EXPECT_EQ(Key("SmartHostTls"), "True");
  EXPECT_EQ(Key("SmartHostPassword"), "old-pw") << "an empty field keeps the password";

  h = OpenTlsOptions();
  ASSERT_TRUE(UiSetControlText(h, TL_SMART_PASSWORD, "new-pw"));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDOK);
  EXPECT_EQ(Key("SmartHostPassword"), "new-pw");

  h = OpenTlsOptions();
  // The password field stays empty as in the first round, so only the check box makes the
  // difference between keeping and removing.
  ASSERT_TRUE(UiClick(h, TL_CLEAR_PASSWORD));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  Answer(UI_IDOK);
  EXPECT_EQ(Key("SmartHostPassword"), "");
  h = OpenTlsOptions();
  EXPECT_FALSE(UiFindDialog(h)->Enabled(TL_CLEAR_PASSWORD)) << "nothing left to clear";
  UiCloseAllDialogs();
}
