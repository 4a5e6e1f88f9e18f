/*
 * Builds a throwaway certificate chain with OpenSSL and serves it from an httplib HTTPS server on
 * the loopback address. TestPki issues the certificates from the root down, and TlsTestServer
 * loads a leaf with its key plus the intermediate into the TLS context. The port is bound in the
 * constructor, handlers are added next, and start() then runs the listener on its own thread until
 * stop() or the destructor ends it. Handshake and request callbacks run on server threads, so what
 * they record is kept under mutexes.
 */
#include "integration/tls_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "common/crypto.h"

namespace varnok::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The shared_ptr frees the key through EVP_PKEY_free, so copies of a TestCert can share one key.
std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return {key, EVP_PKEY_free};
}

// The context carries both certificates because values such as "hash" and "keyid:always" are
// computed from them. X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The pin computed from the key itself (not the certificate), so it checks the client's reading of it.
std::string pinOf(EVP_PKEY* key) {
  // With a null pointer i2d_PUBKEY allocates the buffer itself, which is why it goes back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  check(size > 0, "public key");
  std::string pin = "sha256/" + base64Encode(sha256(std::string_view(reinterpret_cast<char*>(der), size)));
  OPENSSL_free(der);
  return pin;
}

// Times are offsets from now. The defaults run from an hour ago to a day ahead, and a negative
// untilSeconds gives a certificate that has already expired.
struct CertProfile {
  std::string name;
  bool ca = false;
  std::string altNames;  // leaves only
  long fromSeconds = -3600;
  long untilSeconds = 86400;
};

// A null issuer makes a self-signed certificate. The public key is set before the extensions
// because the subject key identifier is a hash of it, and signing comes last because the signature
// covers everything set before.
TestCert makeCert(const CertProfile& profile, const TestCert* issuer) {
  static long serial = 1;
  TestCert out;
  out.key = newKey();
  out.cert.reset(X509_new(), X509_free);
  X509* cert = out.cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), profile.fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), profile.untilSeconds);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.name.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  X509_set_pubkey(cert, out.key.get());
  addExtension(cert, issuerCert, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert, issuerCert, NID_key_usage,
               profile.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  // The identifier is copied from the issuer's subject key identifier, so the issuer must already
  // carry one; makeCert adds it to every certificate.
  if (issuer) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!profile.altNames.empty()) {
    addExtension(cert, issuerCert, NID_subject_alt_name, profile.altNames.c_str());
    addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminator, so it is copied by length before
  // BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, size);
  BIO_free(bio);
  out.pin = pinOf(out.key.get());
  return out;
}

// The client's list is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" the index goes 0,
// 3, 12, the log gets "h2,http/1.1" and h2 is chosen. chosen points at the length byte, so the
// result is its value and the bytes after it.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
                   void* arg) {
  std::string offered;
  const unsigned char* chosen = nullptr;
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    std::string name(reinterpret_cast<const char*>(in + i + 1), len);
    offered += (offered.empty() ? "" : ",") + name;
    // Prefers HTTP/2 whenever a client offers it, as many servers do.
    if (name == "h2" || (name == "http/1.1" && !chosen)) chosen = in + i;
    i += 1 + len;
  }
  auto* log = static_cast<TlsTestServer::ProtocolLog*>(arg);
  {
    std::lock_guard lock(log->mutex);
    log->offered.push_back(offered);
  }
  // No name fits, so the handshake goes on without an agreed protocol.
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  *outLen = chosen[0];
  *out = chosen + 1;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Issuers are made before what they sign. leaf and otherLeaf have equal profiles but separate
// keys, so their own pins differ while the intermediate's pin fits both.
TestPki::TestPki() {
  const std::string names = "DNS:localhost,IP:127.0.0.1";
  root = makeCert({.name = "Varnok Test Root", .ca = true, .altNames = ""}, nullptr);
  intermediate = makeCert({.name = "Varnok Test Intermediate", .ca = true, .altNames = ""}, &root);
  leaf = makeCert({.name = "localhost", .altNames = names}, &intermediate);
  otherLeaf = makeCert({.name = "localhost", .altNames = names}, &intermediate);
  // Valid from three days ago until one day ago.
  expiredLeaf = makeCert({.name = "localhost", .altNames = names, .fromSeconds = -3 * 86400, .untilSeconds = -86400},
                         &intermediate);
  wrongHostLeaf = makeCert({.name = "other.example", .altNames = "DNS:other.example"}, &intermediate);
}

TlsTestServer::TlsTestServer(const TestCert& leaf, const TestCert& intermediate, int port) {
  server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    // With the session cache and tickets off, no connection can resume an earlier session, so each
    // one goes through a full handshake and presents the certificates again.
    SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(&ctx, 0);
    SSL_CTX_set_alpn_select_cb(&ctx, &selectProtocol, &protocols_);
    return SSL_CTX_use_certificate(&ctx, leaf.cert.get()) == 1 && SSL_CTX_use_PrivateKey(&ctx, leaf.key.get()) == 1 &&
           SSL_CTX_add1_chain_cert(&ctx, intermediate.cert.get()) == 1;
  });
  if (!server_->is_valid()) throw std::runtime_error("test server: TLS context");
  server_->set_keep_alive_max_count(1000);  // the client decides when a connection is reused
  server_->set_keep_alive_timeout(2);       // and stopping waits no longer than this for idle ones
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    // Requests on one kept-alive connection share a remote port, so the set holds it once.
    // Returning Unhandled lets normal routing continue.
    remotePorts_.insert(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("test server: bind");
}

void TlsTestServer::start() {
  // listen_after_bind blocks until the server is stopped, hence the separate thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Until it runs, a stop would not reach it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set and waiters are woken first; a handler stuck in stallUntilStopped() would
// otherwise keep the listener from finishing and the join would hang. The joinable check allows
// repeated calls, as when a test stops the server and the destructor follows.
void TlsTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

TlsTestServer::~TlsTestServer() { stop(); }

std::size_t TlsTestServer::connections() {
  std::lock_guard lock(mutex_);
  return remotePorts_.size();
}

std::vector<std::string> TlsTestServer::offeredProtocols() {
  std::lock_guard lock(protocols_.mutex);
  return protocols_.offered;
}

// stopped_ is not reset, so a handler that arrives here after the stop returns at once.
void TlsTestServer::stallUntilStopped() {
  std::unique_lock lock(mutex_);
  stopping_.wait(lock, [this] { return stopped_; });
}

}  // namespace varnok::testing
