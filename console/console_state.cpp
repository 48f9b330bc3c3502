// The ui model as the page sees it: one JSON object with the window (title, menu, border, the
// node list lines, the log view's lines after the page's last), the open dialogs with their
// controls (only for the session that opened them), the pending questions, whether the menu is
// in the way of a dialog or question ("busy") and the actions not yet taken; and the person's actions sent back by the
// page, each handed to the model's action functions, which refuse anything a person could not do
// (a disabled or hidden control, a dialog under another, a button a question does not have).
#include <string>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "console/console_internal.h"
#include "platform/ui/ui.h"
#include "server/core/log.h"
#include "server/core/status.h"

using nlohmann::json;

namespace {

json Menu(const std::vector<UiMenuItem>& items) {
  json out = json::array();
  for (const UiMenuItem& m : items) {
    json j{{"text", m.text}};
    if (m.items.empty()) j["id"] = m.id;
    else j["items"] = Menu(m.items);
    out.push_back(j);
  }
  return out;
}

json Control(const UiControl& c) {
  json j{{"id", c.id},           {"kind", UiKindName(c.kind)}, {"label", c.label},
         {"enabled", c.enabled}, {"visible", c.visible}};
  if (!c.group.empty()) j["group"] = c.group;
  switch (c.kind) {
    case UiKind::Edit:
    case UiKind::MultiEdit:
      j["text"] = c.text;
      j["maxLen"] = c.maxLen;
      if (c.flags & UI_UPLOAD) {
        // The page sees the file's name, not its bytes.
        j["upload"] = true;
        j["text"] = c.text.substr(0, c.text.find('\n'));
      }
      if (c.flags & UI_PASSWORD) j["password"] = true;
      if (c.flags & UI_READONLY) j["readOnly"] = true;
      break;
    case UiKind::Static: j["text"] = c.text; break;
    case UiKind::Check:
    case UiKind::Radio: j["checked"] = c.checked; break;
    case UiKind::Scroll:
      j["min"] = c.min;
      j["max"] = c.max;
      j["pos"] = c.pos;
      break;
    case UiKind::List:
    case UiKind::Combo:
      j["items"] = c.items;
      j["sel"] = c.sel;
      break;
    case UiKind::Button:
      if (c.flags & UI_DEFAULT) j["default"] = true;
      if (c.flags & UI_BESIDE) j["beside"] = true;
      break;
    case UiKind::Group: break;
  }
  return j;
}

int Int(const json& j, const char* key, int def = 0) {
  auto it = j.find(key);
  return (it != j.end() && it->is_number_integer()) ? it->get<int>() : def;
}

}  // namespace

std::string ConsoleStateJson(const ConsoleSession& session, uint64_t actionsSince, uint64_t logSince) {
  if (ConsoleGetServices().refreshWindow) ConsoleGetServices().refreshWindow();
  UiWindow& w = UiMainWindow();
  json j;
  j["version"] = UiVersion();
  j["token"] = session.csrf;
  j["title"] = MainWindowTitle();
  j["menu"] = Menu(w.menu);
  j["border"] = w.border;
  j["bar"] = w.bar;
  if (UiListBox* nodes = w.List(ID_NODE_LIST)) j["nodes"] = nodes->items;
  else j["nodes"] = json::array();
  // The log view: the lines after the page's last one; all of them when some it lacks are gone.
  uint64_t serial = LogViewSerial();
  int count = LogViewCount();
  uint64_t first = serial - static_cast<uint64_t>(count) + 1;
  bool reset = logSince + 1 < first || logSince > serial;
  json log = json::array();
  for (int i = 0; i < count; i++)
    if (reset || first + static_cast<uint64_t>(i) > logSince) log.push_back(LogViewLine(i));
  j["log"] = log;
  j["logSerial"] = serial;
  j["logReset"] = reset;
  const std::string& owner = AuthDialogOwner();
  bool mine = owner.empty() || owner == session.id;
  j["busy"] = !UiDialogs().empty() || !UiQuestions().empty();
  j["elsewhere"] = !mine;
  json dialogs = json::array();
  for (UiDialog* d : mine ? UiDialogs() : std::vector<UiDialog*>()) {
    json controls = json::array();
    for (const UiControl& c : d->controls) controls.push_back(Control(c));
    dialogs.push_back(json{{"handle", d->handle}, {"number", d->number}, {"caption", d->caption},
                           {"focus", d->focus}, {"controls", controls}});
  }
  j["dialogs"] = dialogs;
  json questions = json::array();
  for (const UiQuestion* q : UiQuestions()) {
    if (!mine && q->owner != 0) continue;
    json buttons = json::array();
    for (int b : UiButtons(q->style)) buttons.push_back(json{{"id", b}, {"text", UiButtonText(b)}});
    questions.push_back(json{{"id", q->id}, {"owner", q->owner}, {"caption", q->caption}, {"text", q->text},
                             {"buttons", buttons}});
  }
  j["questions"] = questions;
  json actions = json::array();
  for (const UiAction& a : UiActionsSince(actionsSince))
    actions.push_back(json{{"seq", a.seq}, {"kind", a.kind}, {"arg", a.arg}});
  j["actions"] = actions;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ConsoleApplyEvent(const std::string& body, std::string* why) {
  json e = json::parse(body, nullptr, false);
  if (e.is_discarded() || !e.is_object() || !e.contains("t") || !e["t"].is_string()) {
    *why = "bad event";
    return false;
  }
  std::string t = e["t"].get<std::string>();
  uint32_t dlg = static_cast<uint32_t>(Int(e, "dlg"));
  int id = Int(e, "id");
  bool ok = false;
  if (t == "menu") ok = UiMenuCommand(id);
  else if (t == "text") ok = e.contains("text") && e["text"].is_string() &&
                             UiSetControlText(dlg, id, e["text"].get<std::string>());
  else if (t == "click") ok = UiClick(dlg, id);
  else if (t == "select") ok = UiSelect(dlg, id, Int(e, "index", -1));
  else if (t == "dblclk") ok = UiDoubleClick(dlg, id, Int(e, "index", -1));
  else if (t == "scroll") ok = UiScroll(dlg, id, Int(e, "code"), Int(e, "pos"));
  else if (t == "answer") ok = UiAnswer(static_cast<uint32_t>(Int(e, "q")), Int(e, "button"));
  else if (t == "size") {
    UiWindowSize(Int(e, "w"), Int(e, "h"));
    ok = true;
  } else if (t == "mouse") {
    std::string what = e.contains("what") && e["what"].is_string() ? e["what"].get<std::string>() : "";
    UiMouse m = what == "down" ? UiMouse::Down : what == "up" ? UiMouse::Up : UiMouse::Move;
    UiWindowMouse(m, Int(e, "x", -1), Int(e, "y", -1));
    ok = true;
  }
  if (!ok) *why = "refused";
  return ok;
}

bool ConsoleHelpTopic(const std::string& topic, std::string* page) {
  for (char c : topic)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  if (topic.empty()) return false;
  const char* type = nullptr;
  return ConsoleAsset("help/" + topic + ".html", page, &type);
}

void ConsoleInstallHelp() {
  UiSetHelpHandler([](const std::string& topic) {
    std::string name = topic.rfind("search:", 0) == 0 ? std::string("search") : topic;
    std::string page;
    if (!ConsoleHelpTopic(name, &page)) return false;
    UiPushAction("open", "/help/" + name);
    return true;
  });
}
