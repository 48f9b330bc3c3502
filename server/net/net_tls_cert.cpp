// The server's certificate: the settings TlsCertificate and TlsKey name its PEM files; without
// them a self-signed certificate for the local node is made once, beside the ConfigFile, with
// its key readable by the owner only. NetTlsStartup loads them at the start, NetTlsReload again
// on SIGHUP (a failed reload keeps the certificate in use). Returns as net.h says.
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "platform/files.h"
#include "platform/format.h"
#include "server/core/config.h"
#include "server/core/log.h"
#include "server/net/net.h"

namespace {

// Chooses a PEM certificate and key, makes the pair when it may, and hands both paths to
// NetTlsLoadServer. NetTlsStartup must run first: it stores the node name in g_node, which Load
// passes on when it makes a certificate. Startup and reload share Load, and its atStart flag
// decides whether missing files are made or reported. NetTlsMakeSelfSigned builds key and
// certificate in memory and writes them to disk through WriteNew.
const char kCertName[] = "torvane-cert.pem";
const char kKeyName[] = "torvane-key.pem";
// Counting 366 days a year gives 3660 days, or 316224000 seconds, so ten calendar years fit
// whatever their leap days, and the value still fits a 32-bit long.
const long kValidSeconds = 10L * 366 * 24 * 3600;

std::string g_node;

// Keeps the slash: "/etc/a/b.ini" gives "/etc/a/" plus the name. A config path without a slash
// gives the bare name, relative to the working directory.
std::string BesideConfig(const char* name) {
  const std::string& cfg = ConfigPath();
  size_t slash = cfg.rfind('/');
  return (slash == std::string::npos ? std::string() : cfg.substr(0, slash + 1)) + name;
}

// The bytes a memory BIO holds.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Writes a new file durably: a temporary name created with `mode`, then renamed into place
// without replacing anything.
bool WriteNew(const std::string& path, const std::string& text, int mode) {
  std::string tmp = path + ".new";
  // A temporary file left by an interrupted run would make the exclusive create fail.
  FileDelete(tmp.c_str());
  int fd = FileCreateExcl(tmp.c_str(), mode);
  if (fd < 0) return false;
  bool ok = FileWriteAll(fd, text.data(), text.size()) && FileCommit(fd, tmp.c_str(), path.c_str()) == 0;
  FileClose(fd);
  if (!ok) FileDelete(tmp.c_str());
  return ok;
}

// Has to run before X509_sign, because the signature covers the extensions. The certificate is
// passed as both issuer and subject since it signs itself.
bool AddName(X509* cert, const char* name) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::string san = std::string("DNS:") + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed on success and failure alike.
  X509_EXTENSION_free(ext);
  return ok;
}

// Loads the configured or the made certificate; makes it first when neither exists.
int Load(bool atStart, char* err, size_t errSize) {
  std::string cert = CfgText("TlsCertificate", "", 500);
  std::string key = CfgText("TlsKey", "", 500);
  // True when just one of the two settings is filled in; a lone certificate or key cannot be
  // paired with a made one.
  if (cert.empty() != key.empty()) {
    Format(err, errSize, "TLS: TlsCertificate and TlsKey must be set together.");
    return 0;
  }
  if (cert.empty()) {
    cert = BesideConfig(kCertName);
    key = BesideConfig(kKeyName);
    if (!FileExists(cert.c_str()) || !FileExists(key.c_str())) {
      if (!atStart) {
        Format(err, errSize, "TLS: %s or %s is missing.", cert.c_str(), key.c_str());
        return 0;
      }
      // One surviving file is of no use without its partner, and WriteNew does not replace an
      // existing file, so both go before a new pair is made.
      FileDelete(cert.c_str());
      FileDelete(key.c_str());
      if (!NetTlsMakeSelfSigned(g_node.c_str(), cert.c_str(), key.c_str(), err, errSize)) return 0;
      LogWrite(LOG_ALWAYS,
               "TLS: made a self-signed certificate for %s in %s (key in %s). To use a certificate "
               "of your own, set TlsCertificate and TlsKey in [Torvane] to its PEM files and send "
               "torvane SIGHUP (or restart it).",
               g_node.c_str(), cert.c_str(), key.c_str());
    }
  }
  if (!NetTlsLoadServer(cert.c_str(), key.c_str(), err, errSize)) return 0;
  LogWrite(LOG_ALL, "TLS: certificate %s loaded.", cert.c_str());
  return 1;
}

}  // namespace

int NetTlsMakeSelfSigned(const char* name, const char* certPath, const char* keyPath, char* err,
                         size_t errSize) {
  ERR_clear_error();
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  BIO* keyOut = BIO_new(BIO_s_mem());
  BIO* certOut = BIO_new(BIO_s_mem());
  bool ok = pkey && cert && keyOut && certOut;
  if (ok) {
    unsigned char serial[16];
    ok = RAND_bytes(serial, sizeof serial) == 1;
    // Clearing the top bit keeps the serial positive with 127 random bits: a first byte of 0xC5
    // becomes 0x45.
    serial[0] &= 0x7f;
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
  }
  if (ok) {
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    // Starting an hour back lets peers whose clocks run slightly behind accept the new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds);
    X509_NAME* subject = X509_get_subject_name(cert);
    // The chain stops at the first failure, and signing comes last because it covers every field
    // set before it. X509_sign returns the signature's length, hence the test for more than zero.
    ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(name), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, subject) == 1 && X509_set_pubkey(cert, pkey) == 1 &&
         AddName(cert, name) && X509_sign(cert, pkey, EVP_sha256()) > 0;
  }
  // No cipher is given, so the key is stored unencrypted and can be loaded without a passphrase.
  ok = ok && PEM_write_bio_PrivateKey(keyOut, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
       PEM_write_bio_X509(certOut, cert) == 1;
  std::string keyText = ok ? BioText(keyOut) : std::string();
  if (!ok) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    Format(err, errSize, "TLS: unable to make a certificate: %s", detail);
  } else if (!WriteNew(keyPath, keyText, 0600) || !WriteNew(certPath, BioText(certOut), 0644)) {
    Format(err, errSize, "TLS: unable to write %s and %s.", keyPath, certPath);
    ok = false;
  }
  // Freeing a string does not erase it, so the private key's text is wiped first. The free calls
  // below accept null, which lets every outcome share this cleanup.
  OPENSSL_cleanse(keyText.data(), keyText.size());
  BIO_free(keyOut);
  BIO_free(certOut);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return ok ? 1 : 0;
}

int NetTlsStartup(const char* localNode, char* err, size_t errSize) {
  g_node = localNode && localNode[0] ? localNode : "localhost";
  return Load(true, err, errSize);
}

int NetTlsReload() {
  char err[600] = "";
  // NetTlsLoadServer swaps contexts after its last check has passed, so a failure here leaves the
  // old one serving.
  if (!Load(false, err, sizeof err)) {
    LogWrite(LOG_ALWAYS, "%s The certificate in use stays.", err);
    return 0;
  }
  return 1;
}
