// Plug-in mailboxes (plugins.h): the slot list of [LoadCustomDlls], loading a library in a child
// process to learn its title, configure it or hand it one message, and the router's hand-off of
// a user-defined entry's message (its "From:" header found and normalised, the library called,
// its forward address checked). A library is loaded only after DynPathIsSafe has passed its path.
#include "server/router/plugins.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/profile.h"
#include "plugins/torvane_mailext.h"
#include "server/core/log.h"
#include "server/msgfiles/address.h"
#include "server/router/router.h"
#include "server/router/router_internal.h"
#include "server/router/router_special.h"
#include "server/users/users.h"

namespace {

const char kSection[] = "LoadCustomDlls";
constexpr int kUnsafe = -1;  // Run: the path was refused and nothing was loaded
int gCallMs = PLUGIN_CALL_MS;

// What a child sends back.
struct Answer {
  int32_t stage = 0;  // 0 not loaded, 1 loaded, 2 entry points found, 3 title given, 4 called
  int32_t rc = 0;
  int32_t forward = 0;
  char why[256] = "";
  char title[PLUGIN_TITLE_MAX] = "";
  char id[USER_RECORD_MAX] = "";
  char err[PLUGIN_ERROR_SIZE] = "";
};

void Copy(char* buf, size_t size, const std::string& text) {
  if (buf && size) Format(buf, size, "%s", text.c_str());
}

// Loads `path` in the child and fills the first stages of *a; the library handle, or null.
void* ChildLoad(const char* path, Answer* a, bool wantTitle) {
  std::string why;
  void* lib = DynOpen(path, &why);
  if (!lib) {
    Copy(a->why, sizeof a->why, why);
    return nullptr;
  }
  a->stage = 1;
  auto info = reinterpret_cast<fMailExt_Info_t>(DynSymbol(lib, "fMailExt_Info"));
  if (!info) {
    Copy(a->why, sizeof a->why, "the library has no fMailExt_Info");
    return nullptr;
  }
  a->stage = 2;
  if (wantTitle) {
    char reserved[4] = {0, 0, 0, 0};
    char title[PLUGIN_TITLE_MAX] = "";
    int ok = info(title, (int)sizeof title, reserved);
    title[sizeof title - 1] = '\0';
    if (!ok || !title[0]) {
      Copy(a->why, sizeof a->why, "the library gives no title");
      return nullptr;
    }
    Copy(a->title, sizeof a->title, title);
    a->stage = 3;
  }
  return lib;
}

// Runs `body` for the library at `path` in a child; a path that is not safe is refused first.
int Run(const char* path, int fd, Answer* a, const std::function<void(int, Answer*)>& body,
        std::string* why) {
  if (!DynPathIsSafe(path, why)) return kUnsafe;
  return DynRunIsolated(fd, a, sizeof *a, gCallMs,
                        [&](int childFd, void* p) { body(childFd, static_cast<Answer*>(p)); }, why);
}

bool HasControl(const char* s) {
  for (; *s; s++)
    if ((unsigned char)*s < 32 || *s == 127) return true;
  return false;
}

}  // namespace

long PluginSlotCount(const char* cfg) {
  long n = GetPrivateProfileLong(kSection, "NumLoadDlls", 0, cfg);
  return n < 0 ? 0 : n;
}

long PluginSlotsInUse(const char* cfg) {
  long n = GetPrivateProfileLong(kSection, "NumActualLoadDlls", 0, cfg);
  return n < 0 ? 0 : n;
}

std::string PluginSlotPath(long slot, const char* cfg) {
  if (slot < 1 || slot > PluginSlotCount(cfg)) return std::string();
  char key[32], buf[512] = "";
  Format(key, sizeof key, "CustomDll%ld", slot);
  GetPrivateProfileString(kSection, key, "", buf, sizeof buf, cfg);
  return buf;
}

std::string PluginListFor(const char* cfg, const char* mainCfg) {
  return PluginSlotCount(cfg) > 0 ? std::string(cfg ? cfg : "") : std::string(mainCfg ? mainCfg : "");
}

void PluginSetCallTimeout(int ms) { gCallMs = ms > 0 ? ms : PLUGIN_CALL_MS; }

int LoadPlugin(const char* path, char* title, size_t titleSize, char* why, size_t whySize) {
  if (!path || !path[0]) {
    Copy(why, whySize, "no library");
    return 0;
  }
  Answer a;
  std::string text;
  bool wantTitle = title != nullptr;
  int r = Run(path, -1, &a, [&](int, Answer* out) { ChildLoad(path, out, wantTitle); }, &text);
  if (r != DYN_RUN_OK) {
    Copy(why, whySize, text);
    return 0;
  }
  if (a.stage < (wantTitle ? 3 : 2)) {
    Copy(why, whySize, a.why);
    return 0;
  }
  if (title) Copy(title, titleSize, a.title);
  return 1;
}

long ListPlugins(long* cursor, char* title, size_t titleSize, const char* cfg) {
  long count = PluginSlotCount(cfg);
  for (long slot = cursor && *cursor > 0 ? *cursor : 1; slot <= count; slot++) {
    std::string path = PluginSlotPath(slot, cfg);
    if (path.empty()) continue;
    if (!LoadPlugin(path.c_str(), title, titleSize)) continue;
    if (cursor) *cursor = slot + 1;
    return slot;
  }
  if (cursor) *cursor = count + 1;
  return -1;
}

int ConfigurePlugin(long slot, uintptr_t owner, const char* cfg, const char* listCfg) {
  std::string path = PluginSlotPath(slot, listCfg ? listCfg : cfg);
  if (path.empty()) return 0;
  std::string configPath = cfg ? cfg : "";
  Answer a;
  std::string why;
  int r = Run(path.c_str(), -1, &a,
              [&](int, Answer* out) {
                void* lib = ChildLoad(path.c_str(), out, false);
                if (!lib) return;
                auto configure =
                    reinterpret_cast<fMailExt_Configure_t>(DynSymbol(lib, "fMailExt_Configure"));
                if (!configure) {
                  Copy(out->why, sizeof out->why, "the library has no fMailExt_Configure");
                  return;
                }
                out->rc = configure(owner, configPath.c_str());
                out->stage = 4;
              },
              &why);
  if (r != DYN_RUN_OK || a.stage < 4) {
    LogWrite(LOG_ALWAYS, "Unable to configure custom mailbox %ld (%s): %s", slot, path.c_str(),
             r == DYN_RUN_OK ? a.why : why.c_str());
    return 0;
  }
  return 1;
}

int HandleByPlugin(long slot, PluginMessage& msg) {
  msg.forward = false;
  std::string path = PluginSlotPath(slot, msg.listPath.empty() ? msg.configPath.c_str() : msg.listPath.c_str());
  if (path.empty()) {
    msg.detail = "no library in slot " + std::to_string(slot);
    return PLUGIN_REFUSED;
  }
  Answer a;
  std::string why;
  int r = Run(path.c_str(), msg.fd, &a,
              [&](int fd, Answer* out) {
                void* lib = ChildLoad(path.c_str(), out, true);
                if (!lib) return;
                auto handle = reinterpret_cast<fMailExt_Handle_t>(DynSymbol(lib, "fMailExt_Handle"));
                if (!handle) {
                  out->stage = 2;
                  Copy(out->why, sizeof out->why, "the library has no fMailExt_Handle");
                  return;
                }
                char id[USER_RECORD_MAX];
                Copy(id, sizeof id, msg.id);
                int handled = 1, forward = 0;
                int16_t reserved = 0;
                char err[PLUGIN_ERROR_SIZE] = "";
                out->rc = handle(fd, msg.offset, id, (int)sizeof id, msg.domain.c_str(), &handled,
                                 &forward, err, (int)sizeof err, msg.incomingDir.c_str(),
                                 msg.outgoingDir.c_str(), msg.configPath.c_str(),
                                 msg.recipient.c_str(), msg.from.c_str(),
                                 msg.fromNormalised.c_str(), &reserved);
                id[sizeof id - 1] = '\0';
                err[sizeof err - 1] = '\0';
                out->forward = forward;
                Copy(out->id, sizeof out->id, id);
                Copy(out->err, sizeof out->err, err);
                out->stage = 4;
              },
              &why);
  if (r == DYN_RUN_OK && a.stage < 4) {
    // Absent, broken or without an entry point: treated as absent.
    msg.detail = path + " unusable: " + a.why;
    return PLUGIN_REFUSED;
  }
  if (r != DYN_RUN_OK) {
    msg.detail = path + ": " + why;
    // A path that is not safe is never loaded: a delivery error like a missing library. A crash,
    // a hang or a failure to start the child is passing.
    return r == kUnsafe ? PLUGIN_REFUSED : PLUGIN_LATER;
  }
  a.err[sizeof a.err - 1] = '\0';
  a.id[sizeof a.id - 1] = '\0';
  if (!a.rc) {
    msg.error = a.err;
    msg.detail = "the library refused the message";
    return PLUGIN_REFUSED;
  }
  if (a.forward) {
    // The address becomes a "To:" line of a new queue file: it must be one plain address.
    if (!a.id[0] || HasControl(a.id) || std::strchr(a.id, ' ')) {
      msg.error = "The custom mailbox gave no usable address to forward to.";
      msg.detail = "the library's forward address is not one plain address";
      return PLUGIN_REFUSED;
    }
    msg.forward = true;
    msg.id = a.id;
  }
  return PLUGIN_TAKEN;
}

bool PluginFromHeader(const char* text, size_t len, std::string* value) {
  len = std::min(len, (size_t)PLUGIN_HEAD_BYTES);
  size_t pos = 0;
  bool in = false;
  std::string v;
  while (pos < len) {
    const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', len - pos));
    size_t end = nl ? (size_t)(nl - text) : len;
    size_t n = end - pos;
    if (n > 0 && text[pos + n - 1] == '\r') n--;
    if (n == 0) break;  // the end of the header block
    const char* line = text + pos;
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (in && !continuation) break;
    if (in) {
      v += ' ';
      v.append(line, n);
    } else if (!continuation && n >= 5 && strncasecmp(line, "From:", 5) == 0) {
      in = true;
      v.assign(line + 5, n - 5);
    }
    if (!nl) break;
    pos = end + 1;
  }
  if (!in) return false;
  size_t b = v.find_first_not_of(" \t");
  v = b == std::string::npos ? std::string() : v.substr(b);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  if (v.size() > PLUGIN_FROM_MAX) v.resize(PLUGIN_FROM_MAX);
  *value = v;
  return true;
}

int RouterDeliverToPlugin(const SpecialCall& call, int number, char* idBuf, size_t idSize,
                          bool* forward) {
  if (forward) *forward = false;
  const RouterSettings& s = RouterCurrentSettings();
  bool secondary = s.configPath != call.configPath;
  auto fail = [&](const std::string& text) {
    Copy(call.err, call.errSize, text);
    return SPECIAL_FAILED;
  };
  std::string head = RouterReadHead(call.fd, call.messageOffset);
  PluginMessage msg;
  if (!PluginFromHeader(head.data(), head.size(), &msg.from))
    return fail("The message has no From: header.");
  bool local = false;
  std::string node = secondary ? call.domainName
                               : (s.outgoingAlias.empty() ? s.localNode : s.outgoingAlias);
  if (!NormaliseAddress(msg.from.c_str(), msg.fromNormalised, node.c_str(), s.localIP.c_str(),
                        &local, false, true, false, true, secondary ? "" : s.aliasList.c_str(),
                        secondary ? "" : s.outgoingAlias.c_str(), nullptr))
    return fail("The message's From: header cannot be read.");
  msg.fd = call.fd;
  msg.offset = call.messageOffset;
  msg.id = idBuf ? idBuf : call.id;
  msg.domain = call.domainName;
  msg.incomingDir = call.incomingDir;
  msg.outgoingDir = call.outgoingDir;
  msg.configPath = call.configPath;
  // A secondary domain's entries made in the users dialog name slots of the main list.
  msg.listPath = secondary ? PluginListFor(call.configPath, s.configPath.c_str()) : call.configPath;
  msg.recipient = call.recipient ? call.recipient : "";
  LogWrite(LOG_ROUTING, "Handing '%s' to custom mailbox %d for '%s'.", call.queueName, number,
           call.id);
  int r = HandleByPlugin(number, msg);
  if (r == PLUGIN_LATER) {
    LogWrite(LOG_ROUTING, "Custom mailbox %d did not take '%s': %s; it stays queued.", number,
             call.queueName, msg.detail.c_str());
    return SPECIAL_LATER;
  }
  if (r == PLUGIN_REFUSED) {
    // The sender learns the library's own reason; where the library lies and why it could not be
    // used goes to the log only.
    LogWrite(LOG_ROUTING, "Custom mailbox %d refused '%s': %s. %s", number, call.queueName,
             msg.detail.c_str(), msg.error.c_str());
    return fail(msg.error);
  }
  if (msg.forward) {
    Copy(idBuf, idSize, msg.id);
    if (forward) *forward = true;
  }
  return SPECIAL_HANDLED;
}
