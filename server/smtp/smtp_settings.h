// The SMTP settings, read once at start from [Torvane] of the ConfigFile (SmtpReadSettings), and
// the server's own ESMTP keyword set computed from them. Sessions read them through SmtpCfg();
// tests fill the structure themselves with SmtpSetSettings.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/smtp/smtp_relay.h"

struct SmtpSettings {
  bool doExpnAndVrfy = true;      // DoExpnAndVrfy
  bool verifyIncoming = true;     // VerifyIncoming
  bool replyWithForward = false;  // ReplyWithForward
  bool allowUnknown = false;      // AllowUnknown
  bool useEsmtp = true;           // UseEsmtpProtocol
  bool doEsmtpSize = true;        // DoEsmtpSize
  bool broadcastSize = true;      // BroadcastSize
  long maxEsmtpSize = 100000000;  // MaxEsmtpSize, 1000..100000000
  bool forceEsmtp = true;         // ForceEsmtpProtocol (client)
  bool useFourDigitYear = true;   // UseFourDigitYear
  bool notifyPartialRcv = false;  // NotifyPartialRcv
  bool immediateRouting = true;   // ImmediateRouting: ask for an incoming scan after a commit
  int smtpPort = 25;              // SmtpPort
  int smtpsPort = 465;            // SmtpsPort: submission with TLS from the first byte; 0 off
  // ClearTextAuthNetworks: clients that may authenticate without TLS (others must STARTTLS).
  std::string clearAuthNetworksText = "127.0.0.0/8;::1";
  std::vector<SmtpNetwork> clearAuthNetworks;
  std::string listenAddress;      // ListenAddress; empty: every address
  std::string relayNetworksText = "127.0.0.0/8;::1";  // RelayNetworks
  std::vector<SmtpNetwork> relayNetworks;
  int maxSessions = 100;          // MaxSmtpSessions: concurrent incoming sessions
  int maxPerAddress = 10;         // MaxSmtpSessionsPerAddress: of those, from one client address
  // Deadlines of a session's own, in seconds, whatever trickles in meanwhile: a command line from
  // the moment the server is ready for it (SmtpCommandTimeout), each block of message data, a
  // line or 64 KiB, after the one before it (SmtpDataBlockTimeout), and the whole message from
  // its 354 to its final "." (SmtpMessageTimeout; one second more for each 8 KiB it has brought,
  // so that a large message on a steady link is never cut off).
  int commandSeconds = 300;
  int dataBlockSeconds = 180;
  int messageSeconds = 600;
  int maxRecipients = 1000;       // MaxRecipients: accepted RCPTs per message
  uint16_t extensions = 0;        // the server's ESMTP keyword set
  // The local identity the sessions use (LocalNode, LocalIP, IncomingAlias, OutgoingAlias)
  // and the incoming directory (ending in "/").
  std::string localNode;
  std::string localIP;
  std::string incomingAlias;
  std::string outgoingAlias;
  std::string incomingDir;
};

const SmtpSettings& SmtpCfg();
// Replaces the settings (tests); computes the keyword set and parses the relay networks.
void SmtpSetSettings(const SmtpSettings& s);
// The keyword set for these settings: all bits with ESMTP off, else 0x8F plus EXPN and SIZE.
uint16_t SmtpServerExtensions(const SmtpSettings& s);
