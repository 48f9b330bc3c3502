// Reads the SMTP settings at the start of the support layers and keeps them for every session.
// SmtpReadSettings returns non-zero on success; a bad RelayNetworks entry is logged and skipped.
#include "server/smtp/smtp_settings.h"

#include <cstring>

#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/smtp/smtp.h"

namespace {
// Keeps one settings object for the whole process and hands it out by const reference. It can be
// filled from the configuration, by a caller's own structure, or by its member defaults on first
// use. Each way ends in the same finishing step, which computes the keyword set and the parsed
// network lists from the plain fields, and only then is the ready flag set.
SmtpSettings g_settings;
bool g_ready = false;

// The derived fields are overwritten here, so whatever a caller put into them is lost. To change a
// network list, change its text.
void Finish(SmtpSettings& s) {
  s.extensions = SmtpServerExtensions(s);
  s.relayNetworks = SmtpParseNetworks(s.relayNetworksText.c_str(), nullptr);
  s.clearAuthNetworks = SmtpParseNetworks(s.clearAuthNetworksText.c_str(), nullptr);
}
}  // namespace

uint16_t SmtpServerExtensions(const SmtpSettings& s) {
  if (!s.useEsmtp) return 0xFF;
  // With both options on the result is 0x8F | 0x10 | 0x40 = 0xDF. Without EXPN and VRFY it is
  // 0xCF, and with neither option it stays 0x8F.
  uint16_t ext = 0x8F;
  if (s.doExpnAndVrfy) ext |= 0x10;
  if (s.doEsmtpSize) ext |= 0x40;
  return ext;
}

const SmtpSettings& SmtpCfg() {
  // A caller that comes before any settings were read or set gets the structure's defaults,
  // finished once.
  if (!g_ready) {
    Finish(g_settings);
    g_ready = true;
  }
  return g_settings;
}

void SmtpSetSettings(const SmtpSettings& s) {
  g_settings = s;
  Finish(g_settings);
  g_ready = true;
}

int SmtpReadSettings(char* err, size_t errSize) {
  SmtpSettings s;
  s.doExpnAndVrfy = CfgBool("DoExpnAndVrfy", true);
  s.verifyIncoming = CfgBool("VerifyIncoming", true);
  s.replyWithForward = CfgBool("ReplyWithForward", false);
  s.allowUnknown = CfgBool("AllowUnknown", false);
  s.useEsmtp = CfgBool("UseEsmtpProtocol", true);
  s.doEsmtpSize = CfgBool("DoEsmtpSize", true);
  s.broadcastSize = CfgBool("BroadcastSize", true);
  s.maxEsmtpSize = CfgLongRange("MaxEsmtpSize", 100000000L, 1000L, 100000000L);
  s.forceEsmtp = CfgBool("ForceEsmtpProtocol", true);
  s.useFourDigitYear = CfgBool("UseFourDigitYear", true);
  s.notifyPartialRcv = CfgBool("NotifyPartialRcv", false);
  s.immediateRouting = CfgBool("ImmediateRouting", true);
  s.smtpPort = CfgIntRange("SmtpPort", 25, 1, 65535);
  s.smtpsPort = CfgIntRange("SmtpsPort", 465, 0, 65535);
  s.clearAuthNetworksText = CfgText("ClearTextAuthNetworks", "127.0.0.0/8;::1", 1000);
  s.listenAddress = CfgText("ListenAddress", "", 100);
  s.relayNetworksText = CfgText("RelayNetworks", "127.0.0.0/8;::1", 1000);
  s.maxSessions = CfgIntRange("MaxSmtpSessions", 100, 1, 10000);
  s.maxPerAddress = CfgIntRange("MaxSmtpSessionsPerAddress", 10, 1, 10000);
  s.commandSeconds = CfgIntRange("SmtpCommandTimeout", 300, 1, 86400);
  s.dataBlockSeconds = CfgIntRange("SmtpDataBlockTimeout", 180, 1, 86400);
  s.messageSeconds = CfgIntRange("SmtpMessageTimeout", 600, 1, 864000);
  s.maxRecipients = CfgIntRange("MaxRecipients", 1000, 1, 100000);
  const ServerGlobals& g = Srv();
  s.localNode = g.localNode;
  s.localIP = g.localIP;
  s.incomingAlias = g.incomingAliases;
  s.outgoingAlias = g.outgoingAlias;
  s.incomingDir = g.incomingDir;
  // An empty directory stays empty, because adding the slash would turn it into the root
  // directory.
  if (!s.incomingDir.empty() && s.incomingDir.back() != '/') s.incomingDir += '/';
  std::string bad;
  // This parse is there to collect the entries that were not understood. Finish parses the same
  // text again without asking for them.
  s.relayNetworks = SmtpParseNetworks(s.relayNetworksText.c_str(), &bad);
  if (!bad.empty()) LogWrite(LOG_ALWAYS, "RelayNetworks: entries not understood and ignored: %s", bad.c_str());
  g_settings = s;
  Finish(g_settings);
  g_ready = true;
  (void)err;
  (void)errSize;
  return 1;
}
