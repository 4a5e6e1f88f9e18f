#include "service/pin_check.h"

#include <fmt/core.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "common/crypto.h"

namespace varnok {
namespace {

thread_local PinCheck::Outcome* currentOutcome = nullptr;

constexpr const char* kPinRefused = "сертификат не прошёл SSL pinning";

std::string openSslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "неизвестная ошибка OpenSSL";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

Result<std::string> certificatePin(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (size <= 0) return fail(openSslErrorText());
  Bytes digest = sha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return "sha256/" + base64Encode(digest);
}

PinCheck::PinCheck(std::vector<std::string> pins, const std::string& extraRootPem) : pins_(std::move(pins)) {
  if (extraRootPem.empty()) return;
  BIO* bio = BIO_new_mem_buf(extraRootPem.data(), static_cast<int>(extraRootPem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The roots are shared by the connections of every thread. OpenSSL decodes a certificate's extensions
    // (key identifiers among them) into the certificate itself on first use; doing that here, before any
    // connection exists, leaves the handshakes only reading it.
    X509_check_purpose(cert, -1, 0);
    extraRoots_.push_back(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  extraRootsValid_ = !extraRoots_.empty();
}

PinCheck::~PinCheck() {
  for (X509* cert : extraRoots_) X509_free(cert);
}

Status requirePinCallback(CURLcode functionSet, CURLcode dataSet) {
  if (functionSet == CURLE_OK && dataSet == CURLE_OK) return {};
  return fail(fmt::format("проверка ключей сервера недоступна ({}): запрос не отправлен",
                          curl_easy_strerror(functionSet != CURLE_OK ? functionSet : dataSet)));
}

bool PinCheck::install(void* sslCtx, const std::string& host) const {
  if (!extraRootsValid_ || host.empty()) return false;
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // libcurl checks the host name only after the handshake, that is after the pin check; set here, the check
  // is part of normal verification and comes first.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) {
    ERR_clear_error();  // not an address: a host name
    if (!X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())) return false;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* root : extraRoots_) {
    // Present already when the store is shared with an earlier connection.
    if (!X509_STORE_add_cert(store, root)) ERR_clear_error();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &PinCheck::verify, const_cast<PinCheck*>(this));
  return true;
}

int PinCheck::verify(X509_STORE_CTX* store, void* self) {
  int ok = X509_verify_cert(store);
  if (ok <= 0) return ok;  // normal verification failed; its own error stands
  auto pinned = static_cast<const PinCheck*>(self)->matches(store);
  if (pinned) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  if (currentOutcome) *currentOutcome = Outcome{true, pinned.error().text()};
  return 0;
}

Status PinCheck::matches(X509_STORE_CTX* store) const {
  if (pins_.empty()) return {};
  // The certificates exactly as the server sent them, leaf first.
  std::vector<X509*> sent;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) sent.push_back(sk_X509_value(chain, i));
  }
  if (sent.empty()) sent.push_back(X509_STORE_CTX_get0_cert(store));
  for (X509* cert : sent) {
    auto pin = certificatePin(cert);
    if (!pin) return fail(pin.error());
    if (std::find(pins_.begin(), pins_.end(), *pin) != pins_.end()) return {};
  }
  return fail(kPinRefused);
}

PinCheck::Watch::Watch(Outcome& outcome) : previous_(currentOutcome) { currentOutcome = &outcome; }
PinCheck::Watch::~Watch() { currentOutcome = previous_; }

}  // namespace varnok
