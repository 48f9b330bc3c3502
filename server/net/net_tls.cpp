// TLS on a node: the OpenSSL contexts (the server's certificate and key, a client context that
// verifies against the system's CA store and one that does not), starting TLS on a connected node
// (NetStartTls) and the node's traffic through the engine: the handshake and every read and write
// are non-blocking and resumed by the node's socket events, clear text goes through the same
// rings as plain connections. A failed handshake or a broken record ends the connection with its
// reason in the log. Returns as net.h says.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/format.h"
#include "platform/loop.h"
#include "platform/tick.h"
#include "server/core/log.h"
#include "server/net/net_internal.h"

struct NetTls {
  SSL* ssl = nullptr;
  bool server = false;
  bool established = false;
  bool wantWrite = false;       // the handshake waits for the socket to take bytes
  bool readWantsWrite = false;  // a read waits for the socket to take bytes
  bool writeWantsRead = false;  // a write waits for input
  uint32_t plainLeft = 0;       // bytes at the head of the send ring that go out in clear text
  std::string host;
};

namespace {

SSL_CTX* g_server = nullptr;
SSL_CTX* g_clientVerify = nullptr;
SSL_CTX* g_clientPlain = nullptr;

SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close_notify ends its input as a plain close would: SMTP and
  // POP3 carry their own ends, so a cut cannot pass for a complete message.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               (server ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  return ctx;
}

SSL_CTX* ClientContext(bool verify) {
  SSL_CTX*& slot = verify ? g_clientVerify : g_clientPlain;
  if (slot) return slot;
  slot = NewContext(false);
  if (!slot) return nullptr;
  if (verify) {
    SSL_CTX_set_default_verify_paths(slot);
    SSL_CTX_set_verify(slot, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(slot, SSL_VERIFY_NONE, nullptr);
  }
  return slot;
}

// The engine's queued errors as one text (and the queue emptied).
std::string ErrorsText() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// The connection cannot go on: the reason to the log, then the node ends as after a reset.
void Fail(NetNode* n, const char* what, int sslError) {
  NetTls* t = n->tls;
  std::string why = ErrorsText();
  if (!t->server && !t->established) {
    long v = SSL_get_verify_result(t->ssl);
    if (v != X509_V_OK) {
      if (!why.empty()) why += "; ";
      why += "certificate: ";
      why += X509_verify_cert_error_string(v);
    }
  }
  if (why.empty()) {
    if (sslError == SSL_ERROR_SYSCALL && errno != 0) why = strerror(errno);
    else why = sslError == SSL_ERROR_SYSCALL ? "connection closed" : "protocol error";
  }
  LogWrite(LOG_ALL, "TLS %s with %s failed: %s", what, n->peer.address, why.c_str());
  n->inputEnded = true;
  if (n->phase == NET_PHASE_CONNECTED || n->phase == NET_PHASE_NEW) n->phase = NET_PHASE_PEER_CLOSED;
  NetFatal(n);
}

// One step of the handshake. True once it has completed.
bool Handshake(NetNode* n) {
  NetTls* t = n->tls;
  if (t->established) return true;
  if (t->plainLeft > 0 || n->sendFailed) return false;
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(t->ssl);
  if (r == 1) {
    t->established = true;
    t->wantWrite = false;
    n->writable = true;
    n->lastActivity = GetTickCount();
    if (LogWanted(LOG_DEBUG))
      LogWrite(LOG_DEBUG, "TLS with %s: %s %s", n->peer.address, SSL_get_version(t->ssl),
               SSL_get_cipher_name(t->ssl));
    if (!n->sendEmpty) NetMarkDirty(n);  // what waited for the handshake goes now
    return true;
  }
  int e = SSL_get_error(t->ssl, r);
  if (e == SSL_ERROR_WANT_READ) {
    t->wantWrite = false;
    return false;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    t->wantWrite = true;
    n->writable = false;
    return false;
  }
  Fail(n, "handshake", e);
  return false;
}

void Ended(NetNode* n) {
  n->inputEnded = true;
  if (n->phase == NET_PHASE_CONNECTED || n->phase == NET_PHASE_NEW) n->phase = NET_PHASE_PEER_CLOSED;
}

}  // namespace

bool NetTlsReceive(NetNode* n) {
  NetTls* t = n->tls;
  if (!t->established) {
    Handshake(n);
    if (!NetLive(n) || n->sock < 0) return false;
    if (!t->established) {
      NetUpdateMask(n);
      return false;
    }
  }
  bool got = false;
  t->readWantsWrite = false;
  for (;;) {
    uint32_t pending = RecvPending(n);
    if (pending == n->recvSize) {
      if (!got) n->recvStalled = true;
      // Records the engine has decrypted already would not wake the loop again.
      if (SSL_has_pending(t->ssl)) n->checkReadable = true;
      break;
    }
    if (n->recvEmpty) n->recvRead = n->recvWrite = 0;
    uint32_t space = n->recvWrite >= n->recvRead ? n->recvSize - n->recvWrite
                                                 : n->recvRead - n->recvWrite;
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(t->ssl, n->recvBuf + n->recvWrite, static_cast<int>(space));
    if (r > 0) {
      n->recvWrite = (n->recvWrite + static_cast<uint32_t>(r)) % n->recvSize;
      n->recvEmpty = false;
      n->lastActivity = GetTickCount();
      got = true;
      if (t->writeWantsRead) {
        t->writeWantsRead = false;
        NetMarkDirty(n);
      }
      continue;
    }
    int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      n->checkReadable = false;
      break;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      t->readWantsWrite = true;
      break;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
      Ended(n);
      break;
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // A reset: what was received is still handed over; nothing can be sent.
      Ended(n);
      NetFatal(n);
      break;
    }
    Fail(n, "read", e);
    break;
  }
  if (NetLive(n)) NetUpdateMask(n);
  return got;
}

void NetTlsFlush(NetNode* n) {
  NetTls* t = n->tls;
  bool idle = n->sock < 0 || n->sendFailed || n->phase == NET_PHASE_CONNECTING;
  if (!idle) {
    n->lastActivity = GetTickCount();
    // The clear-text head: the reply that announced TLS.
    while (t->plainLeft > 0 && !n->sendEmpty) {
      uint32_t len = n->sendWrite > n->sendRead ? n->sendWrite - n->sendRead : n->sendSize - n->sendRead;
      if (len > t->plainLeft) len = t->plainLeft;
      ssize_t r = send(n->sock, n->sendBuf + n->sendRead, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        n->sendRead = (n->sendRead + static_cast<uint32_t>(r)) % n->sendSize;
        n->sendQueued -= static_cast<uint32_t>(r);
        t->plainLeft -= static_cast<uint32_t>(r);
        if (n->sendQueued == 0) {
          n->sendEmpty = true;
          n->sendRead = n->sendWrite = 0;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        n->writable = false;
        break;
      }
      NetFatal(n);
      return;
    }
    if (t->plainLeft == 0 && Handshake(n)) {
      while (!n->sendEmpty && !t->writeWantsRead) {
        uint32_t len = n->sendWrite > n->sendRead ? n->sendWrite - n->sendRead : n->sendSize - n->sendRead;
        ERR_clear_error();
        errno = 0;
        int r = SSL_write(t->ssl, n->sendBuf + n->sendRead, static_cast<int>(len));
        if (r > 0) {
          n->sendRead = (n->sendRead + static_cast<uint32_t>(r)) % n->sendSize;
          n->sendQueued -= static_cast<uint32_t>(r);
          if (n->sendQueued == 0) {
            n->sendEmpty = true;
            n->sendRead = n->sendWrite = 0;
          }
          continue;
        }
        int e = SSL_get_error(t->ssl, r);
        if (e == SSL_ERROR_WANT_WRITE) {
          n->writable = false;
          break;
        }
        if (e == SSL_ERROR_WANT_READ) {
          t->writeWantsRead = true;
          break;
        }
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          NetFatal(n);  // broken pipe, reset
          return;
        }
        Fail(n, "write", e);
        return;
      }
    }
    if (!NetLive(n)) return;
    NetUpdateMask(n);
  }
  if (n->closing && !n->doomed && (n->sendEmpty || n->sendFailed || n->sock < 0))
    NetFinishClose(n, n->sendFailed);
}

bool NetTlsWantsWrite(const NetNode* n) {
  return n->tls && (n->tls->wantWrite || n->tls->readWantsWrite);
}

uint32_t NetTlsMask(const NetNode* n, uint32_t want) {
  const NetTls* t = n->tls;
  if (!t || want == 0) return want;
  bool read = want & LOOP_READ;
  if (t->plainLeft > 0) return (n->sendEmpty ? 0u : LOOP_WRITE);  // the handshake has not begun
  if (!t->established) return (read ? LOOP_READ : 0u) | (t->wantWrite ? LOOP_WRITE : 0u);
  if (t->writeWantsRead) want &= ~static_cast<uint32_t>(LOOP_WRITE);
  if (t->readWantsWrite) want |= LOOP_WRITE;
  return want;
}

void NetTlsCloseNotify(NetNode* n) {
  if (!n->tls || !n->tls->established || n->sendFailed) return;
  ERR_clear_error();
  SSL_shutdown(n->tls->ssl);
  ERR_clear_error();
}

void NetTlsFree(NetNode* n) {
  if (!n->tls) return;
  SSL_free(n->tls->ssl);
  delete n->tls;
  n->tls = nullptr;
}

int NetStartTls(NetNode* node, bool server, const char* host, bool verify) {
  if (!NetLive(node) || node->tls || node->sock < 0 || node->datagram || node->listening ||
      node->sendFailed)
    return 0;
  SSL_CTX* ctx = server ? g_server : ClientContext(verify);
  if (!ctx) return 0;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return 0;
  if (!SSL_set_fd(ssl, node->sock)) {
    SSL_free(ssl);
    return 0;
  }
  NetTls* t = new NetTls;
  t->ssl = ssl;
  t->server = server;
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    if (host && host[0]) {
      t->host = host;
      // SNI carries names only, never an address; an address is checked as an address.
      bool numeric = strchr(host, ':') || strspn(host, "0123456789.") == strlen(host);
      if (!numeric) SSL_set_tlsext_host_name(ssl, host);
      if (verify) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (numeric) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
        else SSL_set1_host(ssl, host);
      }
    }
  }
  NetGuard guard;
  // Bytes that came before the handshake were sent in clear text by whoever sent them.
  node->recvRead = node->recvWrite = 0;
  node->recvEmpty = true;
  node->discarding = false;
  node->recvStalled = false;
  t->plainLeft = node->sendQueued;
  node->tls = t;
  NetMarkDirty(node);  // the clear-text reply goes, then the client's hello
  NetUpdateMask(node);
  return 1;
}

bool NetTlsActive(const NetNode* node) { return NetIsNode(node) && node->tls != nullptr; }

bool NetTlsEstablished(const NetNode* node) {
  return NetIsNode(node) && node->tls != nullptr && node->tls->established;
}

void NetTlsDescribe(const NetNode* node, char* buf, size_t size) {
  if (size == 0) return;
  buf[0] = 0;
  if (!NetTlsEstablished(node)) return;
  Format(buf, size, "%s %s", SSL_get_version(node->tls->ssl), SSL_get_cipher_name(node->tls->ssl));
}

int NetTlsLoadServer(const char* certPath, const char* keyPath, char* err, size_t errSize) {
  SSL_CTX* ctx = NewContext(true);
  if (!ctx) {
    Format(err, errSize, "TLS: no context: %s", ErrorsText().c_str());
    return 0;
  }
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, certPath) != 1) {
    Format(err, errSize, "TLS: certificate %s not usable: %s", certPath, ErrorsText().c_str());
    SSL_CTX_free(ctx);
    return 0;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyPath, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    Format(err, errSize, "TLS: key %s not usable with %s: %s", keyPath, certPath, ErrorsText().c_str());
    SSL_CTX_free(ctx);
    return 0;
  }
  if (g_server) SSL_CTX_free(g_server);  // sessions under way hold their own reference
  g_server = ctx;
  return 1;
}

bool NetTlsServerReady() { return g_server != nullptr; }
