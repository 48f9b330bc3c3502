// The service access dialogs: "System Access Options" (132) for the services the system offers,
// those a user has by default, their ports and the finger and forced-connection texts; and
// "User Access Attributes..." (133) for one user's services, finger file and finger address.
// Both keep the edits of a service when another is chosen and write everything on OK through
// server/users/rights.h. A port is a whole number from 1 to 65535: any other text is not taken
// and says so, and OK then stays in the dialog.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "platform/format.h"
#include "server/core/log.h"
#include "server/users/rights.h"
#include "server/users/users.h"
#include "server/users/users_dialogs.h"

namespace {

// Two dialog procedures edit the access settings in memory, and one set of controls serves
// whichever service is chosen in the list. OnInit loads the settings and fills the list from
// ServiceTable(), with each row carrying its table index as item data. ShowService copies one
// service into the controls and records its index in shown_; Keep copies the controls back to that
// same service. Keep must therefore run before ShowService moves shown_, and again on OK before
// the save. Nothing is written until OK, so closing the dialog any other way drops the edits.
char* ExtraField(SystemAccessSettings& s, const char* key) {
  if (key == nullptr) return nullptr;
  if (strcmp(key, "SysOptFgrNoUser") == 0) return s.fingerNoUser;
  if (strcmp(key, "SysOptFgrErr") == 0) return s.fingerError;
  if (strcmp(key, "SysOptForceName") == 0) return s.forceName;
  return nullptr;
}

// Accepts digits only, so a sign, a space or an empty text fails, and *value is written only on
// success. Leading zeros pass: "0025" gives 25.
bool WholeNumber(const std::string& text, unsigned* value) {
  // Six digits keep v at 999999 or less, so the sum below cannot overflow.
  if (text.empty() || text.size() > 6) return false;
  unsigned v = 0;
  for (char c : text) {
    // The cast matters because isdigit is undefined for a negative char, which a byte above 127
    // may be.
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *value = v;
  return true;
}

// The 201 is the room dst must have: the 200 characters the edit fields allow plus the NUL.
// Passing the text through "%s" keeps a percent sign in it from being read as a format.
void Put(char* dst, const std::string& text) { Format(dst, 201, "%s", text.c_str()); }

const char kBadPort[] = "The port must be a whole number from 1 to 65535.";

// Adds the port range to WholeNumber: "65535" passes, while "0" and "65536" are digits but fail
// here. *value stays untouched on failure.
bool PortText(const std::string& text, unsigned* value) {
  unsigned v = 0;
  if (!WholeNumber(text, &v) || v < 1 || v > 65535) return false;
  *value = v;
  return true;
}

class SystemAccessProc : public UiDialogProc {
 public:
  explicit SystemAccessProc(const char* cfg) : cfg_(cfg ? cfg : "") {}

  void OnInit(UiDialog& dlg) override {
    LoadSystemAccessSettings(&s_, Cfg());
    const ServiceInfo* t = ServiceTable();
    // The table index travels as item data, so a selection is turned back into a service without
    // relying on its row number.
    for (int i = 0; i < SVC_COUNT; i++) dlg.AddItem(SA_OPTION, t[i].name, i);
    dlg.SetSel(SA_OPTION, 0);
    ShowService(dlg, 0);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    const ServiceInfo& svc = ServiceTable()[shown_];
    if (id == SA_OPTION && note == UiNote::SelChange) {
      // Keep comes first because the controls still hold the service in shown_, which ShowService
      // is about to change.
      bool portTaken = Keep(dlg);
      int sel = dlg.Sel(SA_OPTION);
      if (sel >= 0) ShowService(dlg, static_cast<int>(dlg.ItemData(SA_OPTION, sel)));
      // The switch goes ahead even when the port was refused. If 70000 is typed over a stored 25,
      // the service keeps 25 and shows it when chosen again.
      if (!portTaken) UiMessageBox(dlg.handle, kBadPort, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
      return true;
    }
    if (note != UiNote::Clicked) return false;
    // Only the edit field changes here; s_.port follows at the next Keep, so Cancel still undoes
    // it.
    if (id == SA_DEFAULT_PORT) {
      char port[16];
      Format(port, sizeof port, "%u", svc.defaultPort);
      dlg.SetText(SA_PORT, port);
      return true;
    }
    if (id == SA_BROWSE1 || id == SA_BROWSE2) {
      int field = id == SA_BROWSE1 ? SA_EXTRA1 : SA_EXTRA2;
      const char* title = id == SA_BROWSE1 ? svc.extraTitle1 : svc.extraTitle2;
      // The chooser answers through a callback, so it captures the handle and looks the dialog up
      // again instead of holding a reference to one that may have closed.
      uint32_t h = dlg.handle;
      UiChooseFile(h, title ? title : "", dlg.Text(field), false, [h, field](bool ok, const std::string& path) {
        if (UiDialog* d = UiFindDialog(h); d && ok) d->SetText(field, path);
      });
      return true;
    }
    if (id == UI_IDOK) {
      // Only the service on show needs its port tested here, as the others passed through Keep
      // when they were left.
      if (!Keep(dlg)) {
        UiMessageBox(dlg.handle, kBadPort, nullptr, MB_OK | MB_ICONEXCLAMATION, IDOK);
        dlg.SetFocus(SA_PORT);
        return true;
      }
      char err[300] = "";
      // A failed save leaves the dialog open with s_ intact, so OK can be tried again.
      if (!SaveSystemAccessSettings(&s_, err, sizeof err, Cfg())) {
        UiMessageBox(dlg.handle, err[0] ? err : "Unable to save the settings.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
        return true;
      }
      dlg.End(IDOK);
      return true;
    }
    return false;
  }

 private:
  // Turns the empty string that the constructor stores for a null cfg back into null.
  const char* Cfg() const { return cfg_.empty() ? nullptr : cfg_.c_str(); }

  void ShowService(UiDialog& dlg, int index) {
    shown_ = index;
    const ServiceInfo& svc = ServiceTable()[index];
    dlg.SetText(SA_DESCRIPTION, svc.description);
    dlg.SetCheck(SA_ACCESSIBLE, (s_.access & svc.bit) != 0);
    dlg.SetCheck(SA_DEFAULT, (s_.accessDefault & svc.bit) != 0);
    // Keep tests the same two flags, so a service whose boxes are greyed here keeps its bits
    // unchanged. The port depends on disabled alone and stays editable when only the bits are
    // fixed.
    bool bits = !svc.bitsFixed && !svc.disabled;
    dlg.Enable(SA_ACCESSIBLE, bits);
    dlg.Enable(SA_DEFAULT, bits);
    char port[16];
    Format(port, sizeof port, "%u", s_.port[index]);
    dlg.SetText(SA_PORT, port);
    dlg.Enable(SA_PORT, !svc.disabled);
    dlg.Enable(SA_DEFAULT_PORT, !svc.disabled);
    const char* keys[2] = {svc.extraKey1, svc.extraKey2};
    const char* labels[2] = {svc.extraLabel1, svc.extraLabel2};
    const char* titles[2] = {svc.extraTitle1, svc.extraTitle2};
    const int fields[2] = {SA_EXTRA1, SA_EXTRA2};
    const int browse[2] = {SA_BROWSE1, SA_BROWSE2};
    for (int i = 0; i < 2; i++) {
      // A key that ExtraField does not know gives null, which hides the field and its button.
      // Browse also needs a title, so a plain text field appears without it.
      char* value = ExtraField(s_, keys[i]);
      dlg.Show(fields[i], value != nullptr);
      dlg.Show(browse[i], value != nullptr && titles[i] != nullptr);
      dlg.SetLabel(fields[i], labels[i] ? labels[i] : "");
      dlg.SetText(fields[i], value ? value : "");
    }
  }

  // Keeps the edits of the service shown; false when its port text was not a port (not taken).
  bool Keep(UiDialog& dlg) {
    const ServiceInfo& svc = ServiceTable()[shown_];
    if (!svc.bitsFixed && !svc.disabled) {
      // Sets or clears just this service's bit: with access 5 and a bit of 4, unchecking gives 1
      // and checking leaves 5.
      s_.access = dlg.Checked(SA_ACCESSIBLE) ? (s_.access | svc.bit) : (s_.access & ~svc.bit);
      s_.accessDefault = dlg.Checked(SA_DEFAULT) ? (s_.accessDefault | svc.bit) : (s_.accessDefault & ~svc.bit);
    }
    unsigned port = 0;
    // A disabled service counts as having a good port without its text being read, so it cannot
    // block OK.
    bool portOk = svc.disabled || PortText(dlg.Text(SA_PORT), &port);
    if (!svc.disabled && portOk) s_.port[shown_] = port;
    // The extra texts, like the bits above, are kept even when the port was refused.
    if (char* v = ExtraField(s_, svc.extraKey1)) Put(v, dlg.Text(SA_EXTRA1));
    if (char* v = ExtraField(s_, svc.extraKey2)) Put(v, dlg.Text(SA_EXTRA2));
    return portOk;
  }

  std::string cfg_;
  SystemAccessSettings s_{};
  // Table index of the service whose values are in the controls, not the list row.
  int shown_ = 0;
};

// Edits one user's access bits and two finger texts. The texts belong to the user and not to a
// service, so they are loaded into their fields once and ShowService only shows or hides them.
class UserAccessProc : public UiDialogProc {
 public:
  UserAccessProc(const char* id, const char* cfg) : id_(id ? id : ""), cfg_(cfg ? cfg : "") {}

  void OnInit(UiDialog& dlg) override {
    bits_ = GetUserAccess(id_.c_str(), Cfg());
    char buf[201] = "";
    GetUserExtraText(id_.c_str(), 0, buf, sizeof buf, Cfg());
    address_ = buf;
    // Emptied between the calls so that the address cannot pass for the file name if the second
    // call writes nothing.
    buf[0] = '\0';
    GetUserExtraText(id_.c_str(), 1, buf, sizeof buf, Cfg());
    file_ = buf;
    const ServiceInfo* t = ServiceTable();
    for (int i = 0; i < SVC_COUNT; i++) dlg.AddItem(UA_ATTRIBUTE, t[i].name, i);
    dlg.SetSel(UA_ATTRIBUTE, 0);
    dlg.SetText(UA_FILE, file_);
    dlg.SetText(UA_ADDRESS, address_);
    ShowService(dlg, 0);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (id == UA_ATTRIBUTE && note == UiNote::SelChange) {
      Keep(dlg);
      int sel = dlg.Sel(UA_ATTRIBUTE);
      if (sel >= 0) ShowService(dlg, static_cast<int>(dlg.ItemData(UA_ATTRIBUTE, sel)));
      return true;
    }
    if (note != UiNote::Clicked) return false;
    if (id == UA_BROWSE) {
      uint32_t h = dlg.handle;
      UiChooseFile(h, "Select name of finger file...", dlg.Text(UA_FILE), false,
                   [h](bool ok, const std::string& path) {
                     if (UiDialog* d = UiFindDialog(h); d && ok) d->SetText(UA_FILE, path);
                   });
      return true;
    }
    if (id == UI_IDOK) {
      Keep(dlg);
      char err[300] = "";
      if (!WriteUserAccess(id_.c_str(), bits_, address_.c_str(), file_.c_str(), err, sizeof err, Cfg())) {
        UiMessageBox(dlg.handle, err[0] ? err : "Unable to save the settings.", nullptr, MB_OK | MB_ICONSTOP, IDOK);
        return true;
      }
      uint32_t h = dlg.handle;
      // The dialog ends only when this notice is answered, and it is looked up again by handle
      // because it may be gone by then.
      UiMessageBox(h, "Access methods enabled or disabled will not take effect until the program is restarted.",
                   nullptr, MB_OK | MB_ICONINFORMATION, IDOK, [h](int) {
                     if (UiDialog* d = UiFindDialog(h)) d->End(IDOK);
                   });
      return true;
    }
    return false;
  }

 private:
  const char* Cfg() const { return cfg_.empty() ? nullptr : cfg_.c_str(); }

  void ShowService(UiDialog& dlg, int index) {
    shown_ = index;
    const ServiceInfo& svc = ServiceTable()[index];
    dlg.SetText(UA_DESCRIPTION, svc.description);
    dlg.SetCheck(UA_ENABLED, (bits_ & svc.bit) != 0);
    dlg.Show(UA_FILE, svc.bit == SVC_FINGER);
    dlg.Show(UA_BROWSE, svc.bit == SVC_FINGER);
    dlg.Show(UA_ADDRESS, svc.bit == SVC_REMOTE_FINGER);
  }

  // Reads both texts whichever service is shown; a hidden field still holds what OnInit or the
  // user put there. Runs before shown_ changes, since the check box belongs to that service.
  void Keep(UiDialog& dlg) {
    const ServiceInfo& svc = ServiceTable()[shown_];
    bits_ = dlg.Checked(UA_ENABLED) ? (bits_ | svc.bit) : (bits_ & ~svc.bit);
    file_ = dlg.Text(UA_FILE);
    address_ = dlg.Text(UA_ADDRESS);
  }

  std::string id_, cfg_;
  uint32_t bits_ = 0;
  std::string address_, file_;
  int shown_ = 0;
};

}  // namespace

// The limits match the code above: 6 characters for WholeNumber and 200 for the buffers Put fills.
// The extra fields have no label here because ShowService sets it for each service.
const UiDialogDef kSystemAccessDialog = {
    132,
    "System Access Options",
    {
        {SA_OPTION, UiKind::List, "Option:"},
        {SA_DESCRIPTION, UiKind::Static, ""},
        {SA_ACCESSIBLE, UiKind::Check, "Option Accessible"},
        {SA_DEFAULT, UiKind::Check, "Option Enabled By Default"},
        {SA_PORT, UiKind::Edit, "Port:", 6},
        {SA_DEFAULT_PORT, UiKind::Button, "Set To Default Port", 0, UI_BESIDE},
        {SA_EXTRA1, UiKind::Edit, "", 200},
        {SA_BROWSE1, UiKind::Button, "Browse", 0, UI_BESIDE},
        {SA_EXTRA2, UiKind::Edit, "", 200},
        {SA_BROWSE2, UiKind::Button, "Browse", 0, UI_BESIDE},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

// The 200 characters for the file fit the 201-byte buffer OnInit reads it with. File, Browse and
// address are shown or hidden by ShowService.
const UiDialogDef kUserAccessDialog = {
    133,
    "User Access Attributes...",
    {
        {UA_ATTRIBUTE, UiKind::List, "Attribute:"},
        {UA_DESCRIPTION, UiKind::Static, ""},
        {UA_ENABLED, UiKind::Check, "Option Enabled"},
        {UA_FILE, UiKind::Edit, "Finger File:", 200},
        {UA_BROWSE, UiKind::Button, "Browse...", 0, UI_BESIDE},
        {UA_ADDRESS, UiKind::Edit, "Finger Address:", 100},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
    },
};

// The procedure object passes to the ui model with the dialog, so each opening works on its own
// copy of the settings.
uint32_t OpenSystemAccess(uint32_t owner, const char* cfg) {
  return UiOpenDialog(kSystemAccessDialog, std::make_unique<SystemAccessProc>(cfg), owner);
}

uint32_t OpenUserAccess(uint32_t owner, const char* id, const char* cfg) {
  return UiOpenDialog(kUserAccessDialog, std::make_unique<UserAccessProc>(id, cfg), owner);
}
