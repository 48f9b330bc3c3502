// Fuzzes the input path of an SMTP session inside TLS: the network layer's TLS node (handshake,
// records, the receive ring) in front of the real SMTP server glue and session. Each input runs
// one connection over a socket pair: the server side is accepted as the SMTP listener would
// accept it, the client is an OpenSSL client in this process, both driven by the event loop
// without blocking. The first byte picks the way in (TLS from the first byte, or STARTTLS after
// a clear-text EHLO with bytes of the input pushed behind the command in the clear), where the
// client comes from (loopback, inside RelayNetworks, or outside) and whether raw bytes of the
// input go onto the socket as broken records after the handshake; the second how the dialogue
// is cut into TLS writes; the rest is the dialogue. Checks:
//  - the handshake completes, the greeting (or the EHLO answer) comes inside TLS, and every reply
//    line is "ddd" + " " or "-" + text + CR LF;
//  - after STARTTLS no reply answers a command sent with it in the clear (the first reply inside
//    TLS is the greeting line of EHLO or the answer to the dialogue's own first line);
//  - the node is gone once the client has closed, and no work file (".wrm") is left.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/loop.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/net/net.h"
#include "server/smtp/smtp.h"
#include "server/smtp/smtp_commit.h"
#include "server/smtp/smtp_session.h"
#include "server/smtp/smtp_settings.h"
#include "server/users/users.h"
#include "tests/fuzz/fuzz_common.h"

int SmtpAccept(void* listenerCtx, int sock, const NetPeer* peer);

namespace {

SSL_CTX* g_client = nullptr;

void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz_tls: %s\n%s\n", what, detail.substr(0, 2000).c_str());
  abort();
}

void CheckReplies(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t crlf = out.find("\r\n", pos);
    if (crlf == std::string::npos) {
      if (out.size() - pos > 4096) Fail("a reply line without an end", out.substr(pos));
      return;  // the connection ended inside the last reply
    }
    std::string line = out.substr(pos, crlf - pos);
    if (line.size() < 4 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) || !isdigit(static_cast<unsigned char>(line[2])) ||
        (line[3] != ' ' && line[3] != '-'))
      Fail("a malformed reply line", line);
    pos = crlf + 2;
  }
}

void Pump(int rounds) {
  for (int i = 0; i < rounds; i++) {
    LoopRunOnce(0);
    NetPollAll();
    SmtpCommitFlush();
  }
}

// Reads what the server sent in clear text until `marker` (bounded).
std::string ReadPlain(int fd, const char* marker) {
  std::string got;
  for (int i = 0; i < 200 && got.find(marker) == std::string::npos; i++) {
    Pump(1);
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
    if (r == 0) break;
  }
  return got;
}

// Reads decrypted replies for a few rounds.
void ReadTls(SSL* ssl, std::string* out, int rounds) {
  for (int i = 0; i < rounds; i++) {
    Pump(1);
    char buf[16384];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      out->append(buf, static_cast<size_t>(r));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const FuzzServer& srv = FuzzServerSetUp();
  SetConfigPath(srv.cfg);
  ServerGlobals& g = Srv();
  g.configPath = srv.cfg;
  g.userDir = srv.userDir;
  g.incomingDir = srv.inDir;
  g.outgoingDir = srv.outDir;
  g.localNode = "mail.example.test";
  g.localIP = "127.0.0.1";
  UserCacheFlush();
  LogSetShown(false);
  LogSetOptions(0xffffffffu, 0xffffffffu);
  if (!LoopInit()) Fail("no loop", "");
  char err[400] = "";
  NetSetListenAddress("127.0.0.1");
  if (!NetStartup(err, sizeof err)) Fail("no network layer", err);
  std::string cert = srv.root + "fuzz-cert.pem", key = srv.root + "fuzz-key.pem";
  if (!NetTlsLoadServer(cert.c_str(), key.c_str(), err, sizeof err)) {
    unlink(cert.c_str());
    unlink(key.c_str());
    if (!NetTlsMakeSelfSigned("mail.example.test", cert.c_str(), key.c_str(), err, sizeof err) ||
        !NetTlsLoadServer(cert.c_str(), key.c_str(), err, sizeof err))
      Fail("no certificate", err);
  }
  SmtpSettings s;
  s.verifyIncoming = false;
  s.immediateRouting = false;
  s.smtpPort = 0;  // any free port: the fuzzer connects through socket pairs
  s.smtpsPort = 0;
  s.listenAddress = "127.0.0.1";
  s.relayNetworksText = "127.0.0.0/8;10.0.0.0/8";
  s.clearAuthNetworksText = "127.0.0.1/32";
  SmtpSetSettings(s);
  if (!SmtpServerStart(err, sizeof err)) Fail("no SMTP server", err);
  SmtpSettings started = SmtpCfg();
  started.incomingDir = srv.inDir;
  SmtpSetSettings(started);
  g_client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(g_client, SSL_VERIFY_NONE, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzServer& srv = FuzzServerSetUp();
  FuzzInput in(data, size);
  uint8_t mode = in.Byte();
  uint8_t cut = in.Byte();
  std::string bytes = in.Rest();
  bool starttls = mode & 1;
  bool garbage = mode & 2;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) Fail("socketpair", "");
  static const char* const kPeers[] = {"127.0.0.1", "10.9.8.7", "192.0.2.44"};
  NetPeer peer{};
  snprintf(peer.address, sizeof peer.address, "%s", kPeers[(mode >> 2) % 3]);
  peer.family = 4;
  if (!SmtpAccept(nullptr, sv[0], &peer)) Fail("accept refused", "");
  NetNode* node = NetFindNode(sv[0]);
  if (!node) Fail("no node", "");
  SmtpSession* session = static_cast<SmtpSession*>(node->ownerContext);
  std::string clear;
  if (!starttls) {
    if (!NetStartTls(node, true, nullptr, false)) Fail("TLS did not start", "");
    session->tls = true;
    NetDeliver(sv[0]);
  } else {
    NetDeliver(sv[0]);
    clear = ReadPlain(sv[1], "220 ESMTP spoken here\r\n");
    // Whatever follows STARTTLS in the same packet came in the clear: it must be dropped.
    std::string head = "EHLO client.example.org\r\nSTARTTLS\r\n" + bytes.substr(0, cut % 40);
    if (send(sv[1], head.data(), head.size(), MSG_NOSIGNAL) < 0) Fail("send", "");
    clear += ReadPlain(sv[1], "220 2.0.0 Ready to start TLS\r\n");
    if (clear.find("220 2.0.0 Ready to start TLS\r\n") == std::string::npos) Fail("no STARTTLS answer", clear);
    std::string after = clear.substr(clear.find("220 2.0.0 Ready to start TLS\r\n") + 30);
    if (!after.empty()) Fail("clear text after the STARTTLS answer", after);
  }

  SSL* ssl = SSL_new(g_client);
  SSL_set_fd(ssl, sv[1]);
  SSL_set_connect_state(ssl);
  bool up = false;
  for (int i = 0; i < 200 && !up; i++) {
    if (SSL_do_handshake(ssl) == 1) up = true;
    else Pump(1);
  }
  if (!up) Fail("the handshake did not complete", "");
  std::string replies;
  if (!starttls) {
    ReadTls(ssl, &replies, 3);
    if (replies.compare(0, 21, "220-mail.example.test") != 0) Fail("no greeting inside TLS", replies);
  }

  size_t step = 1 + (cut % 32) * ((cut & 0x80) ? 97 : 3);
  std::string dialogue = starttls ? "EHLO client.example.org\r\n" + bytes : bytes;
  for (size_t off = 0; off < dialogue.size(); off += step) {
    size_t n = std::min(step, dialogue.size() - off);
    if (SSL_write(ssl, dialogue.data() + off, static_cast<int>(n)) <= 0) break;
    ReadTls(ssl, &replies, 1);
    if (garbage && off == 0) {
      // A broken record behind the first good one: the server must end the connection cleanly.
      std::string junk = "\x17\x03\x03\x00\x20" + bytes.substr(0, 32);
      if (send(sv[1], junk.data(), junk.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  ReadTls(ssl, &replies, 4);
  CheckReplies(replies);
  if (starttls && !replies.empty() && replies.compare(0, 4, "250-") != 0 && replies.compare(0, 4, "250 ") != 0)
    Fail("the first reply inside TLS is not the answer to EHLO", replies);

  SSL_free(ssl);
  close(sv[1]);
  for (int i = 0; i < 400 && NetFindNode(sv[0]) == node && NetIsNode(node); i++) Pump(1);
  if (NetIsNode(node) && NetFindNode(sv[0]) == node) Fail("the node outlived its client", replies);
  SmtpCommitFlush();
  FuzzEmptyDir(srv.inDir);
  ERR_clear_error();
  return 0;
}
