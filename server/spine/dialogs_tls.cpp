// The TLS and Authentication dialog (2900), opened from Configuration: the server's certificate
// and key files (empty: the self-signed one made at the first start), the SMTPS and POP3S ports
// (0 off), the networks that may authenticate without TLS, clear text for exchangers without
// TLS, and the smart host's port, required TLS, user and password. OK stays disabled until the
// ports are numbers from 0 to 65535 and the certificate and key are both given or both empty.
// The stored password is never shown: an empty field keeps it, "Clear Password" removes it.
// The changes wait for a restart (the certificate files are read again on SIGHUP too).
#include <cctype>
#include <memory>
#include <string>

#include "platform/format.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/spine/system_dialogs.h"

namespace {

struct PortKey {
  int id;
  const char* key;
  int def;
};
const PortKey kPorts[] = {{TL_SMTPS_PORT, "SmtpsPort", 465}, {TL_POP3S_PORT, "Pop3sPort", 995},
                          {TL_SMART_PORT, "SmartHostPort", 0}};

struct TextKey {
  int id;
  const char* key;
  const char* def;
  size_t max;
};
const TextKey kTexts[] = {{TL_CERT, "TlsCertificate", "", 500},
                          {TL_KEY, "TlsKey", "", 500},
                          {TL_CLEAR_AUTH, "ClearTextAuthNetworks", "127.0.0.0/8;::1", 1000},
                          {TL_SMART_USER, "SmartHostUser", "", 200}};

struct BoolKey {
  int id;
  const char* key;
  bool def;
};
const BoolKey kBools[] = {{TL_PLAIN_FALLBACK, "OutgoingPlainFallback", true},
                          {TL_SMART_TLS, "SmartHostTls", false}};

// A port field: a whole number from 0 to 65535 (blanks around allowed).
bool PortValid(const std::string& text, long* value) {
  size_t i = 0, end = text.size();
  while (i < end && text[i] == ' ') i++;
  while (end > i && text[end - 1] == ' ') end--;
  if (i == end || end - i > 5) return false;
  long v = 0;
  for (size_t k = i; k < end; k++) {
    if (!isdigit(static_cast<unsigned char>(text[k]))) return false;
    v = v * 10 + (text[k] - '0');
  }
  if (v > 65535) return false;
  if (value) *value = v;
  return true;
}

class TlsProc : public UiDialogProc {
 public:
  void OnInit(UiDialog& dlg) override {
    for (const PortKey& p : kPorts) {
      char text[16];
      Format(text, sizeof text, "%d", CfgIntRange(p.key, p.def, 0, 65535));
      dlg.SetText(p.id, text);
    }
    for (const TextKey& t : kTexts) dlg.SetText(t.id, CfgText(t.key, t.def, t.max));
    for (const BoolKey& b : kBools) dlg.SetCheck(b.id, CfgBool(b.key, b.def));
    stored_ = !CfgText("SmartHostPassword", "", 200).empty();
    dlg.Enable(TL_CLEAR_PASSWORD, stored_);
    UpdateOk(dlg);
  }

  bool OnCommand(UiDialog& dlg, int id, UiNote note) override {
    if (note == UiNote::Changed) {
      UpdateOk(dlg);
      return true;
    }
    if (note != UiNote::Clicked) return false;
    if (id == TL_HELP) {
      UiHelp(dlg.handle, "contents");
      return true;
    }
    if (id == UI_IDOK) {
      if (OkAllowed(dlg)) Save(dlg);
      return true;
    }
    return false;
  }

 private:
  static bool OkAllowed(const UiDialog& dlg) {
    for (const PortKey& p : kPorts)
      if (!PortValid(dlg.Text(p.id), nullptr)) return false;
    return dlg.Text(TL_CERT).empty() == dlg.Text(TL_KEY).empty();
  }

  static void UpdateOk(UiDialog& dlg) { dlg.Enable(UI_IDOK, OkAllowed(dlg)); }

  void Save(UiDialog& dlg) {
    for (const PortKey& p : kPorts) {
      long v = 0;
      PortValid(dlg.Text(p.id), &v);
      CfgWriteLong(p.key, v);
    }
    for (const TextKey& t : kTexts) CfgWriteText(t.key, dlg.Text(t.id).c_str());
    for (const BoolKey& b : kBools) CfgWriteBool(b.key, dlg.Checked(b.id));
    std::string password = dlg.Text(TL_SMART_PASSWORD);
    if (!password.empty()) {
      CfgWriteText("SmartHostPassword", password.c_str());
      LogWrite(LOG_ALWAYS, "The smart host's password was changed.");
    } else if (stored_ && dlg.Checked(TL_CLEAR_PASSWORD)) {
      CfgWriteText("SmartHostPassword", nullptr);
      LogWrite(LOG_ALWAYS, "The smart host's password was removed.");
    }
    if (!password.empty()) dlg.SetText(TL_SMART_PASSWORD, "");
    if (!dlg.changed) {
      dlg.End(IDOK);
      return;
    }
    char text[400];
    ResolveText(5178u, text, sizeof text);
    uint32_t h = dlg.handle;
    UiMessageBox(h, text, nullptr, MB_OK | MB_ICONINFORMATION, IDOK, [h](int) {
      if (UiDialog* d = UiFindDialog(h)) d->End(IDOK);
    });
  }

  bool stored_ = false;
};

}  // namespace

const UiDialogDef kTlsDialog = {
    2900,
    "TLS and Authentication",
    {
        {TL_CERT, UiKind::Edit, "&Certificate file (PEM):", 500, 0, "This server"},
        {TL_KEY, UiKind::Edit, "&Key file (PEM):", 500, 0, "This server"},
        {TL_SMTPS_PORT, UiKind::Edit, "SMTP with &TLS port (0 off):", 5, 0, "This server"},
        {TL_POP3S_PORT, UiKind::Edit, "&POP3 with TLS port (0 off):", 5, 0, "This server"},
        {TL_CLEAR_AUTH, UiKind::Edit, "&AUTH without TLS from:", 1000, 0, "This server"},
        {TL_PLAIN_FALLBACK, UiKind::Check, "&Deliver in clear text where TLS fails", 0, 0, "Outgoing"},
        {TL_SMART_PORT, UiKind::Edit, "Smart host p&ort (0: remote port):", 5, 0, "Outgoing"},
        {TL_SMART_TLS, UiKind::Check, "Smart host requires &verified TLS", 0, 0, "Outgoing"},
        {TL_SMART_USER, UiKind::Edit, "Smart host &user:", 200, 0, "Outgoing"},
        {TL_SMART_PASSWORD, UiKind::Edit, "Smart host pass&word (empty keeps it):", 200, UI_PASSWORD, "Outgoing"},
        {TL_CLEAR_PASSWORD, UiKind::Check, "C&lear Password", 0, UI_DISABLED, "Outgoing"},
        {UI_IDOK, UiKind::Button, "OK", 0, UI_DEFAULT},
        {UI_IDCANCEL, UiKind::Button, "Cancel"},
        {TL_HELP, UiKind::Button, "Help"},
    },
    0,
};

uint32_t OpenTlsOptions(uint32_t owner) {
  return UiOpenDialog(kTlsDialog, std::make_unique<TlsProc>(), owner);
}
