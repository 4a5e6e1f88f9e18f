/*
 * Provides the service's lasting key material: a TLS chain of root, intermediate and leaf with the
 * pins of their keys, and an Ed25519 key for signing. Each set is made in its own subfolder of the
 * data folder when absent and loaded from there afterwards. The derived files, pins.txt and
 * public.hex, are recomputed on each call and rewritten only when they differ. Keys and
 * certificates become PEM text in memory first and reach the disk through writeFileAtomic.
 */
#include "keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include "common/crypto.h"
#include "files.h"

namespace varnok::devservice {

namespace fs = std::filesystem;

namespace {

// The freeing function is part of the type, so the deleter has no state and needs no argument when
// a pointer is made.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Reports the earliest queued OpenSSL error and clears the rest, so that a leftover is not blamed
// on a later failure. With an empty queue, as when a key loads well but is of the wrong type,
// `what` stands alone.
Error opensslError(std::string what) {
  unsigned long code = ERR_get_error();
  std::array<char, 256> text{};
  if (code != 0) ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return Error(std::move(what) + (code != 0 ? std::string(": ") + text.data() : std::string()));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the caller's BIO
  // is freed.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(opensslError("cannot encode certificate"));
  return bioText(bio.get());
}

Result<std::string> privateKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(opensslError("cannot encode private key"));
  return bioText(bio.get());
}

Result<Cert> loadCert(const fs::path& file) {
  auto pem = readFile(file);
  if (!pem) return fail(pem.error());
  // The BIO reads straight from `pem` without copying it, so `pem` must outlive it.
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(opensslError("cannot read certificate " + file.string()));
  return cert;
}

// Hashes the DER form of the public key info rather than the whole certificate, so a certificate
// reissued for the same key keeps its pin. Given a null pointer, i2d_X509_PUBKEY allocates the
// buffer, which has to be freed here.
std::string spkiPin(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return "sha256/" + base64Encode(sha256(spki));
}

enum class CertKind { Root, Intermediate, Leaf };

Status addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (!ext) return fail(opensslError(std::string("cannot make extension ") + value));
  // The certificate stores its own copy, so the extension is freed whether or not this succeeds;
  // -1 appends it at the end.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(opensslError("cannot add extension"));
  return {};
}

// A certificate for `key`, issued by `issuer` (signed with `issuerKey`), or self-signed when `issuer` is null.
Result<Cert> makeCert(CertKind kind, const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) return fail(opensslError("cannot make certificate"));
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);

  auto serialBytes = randomBytes(16);
  if (!serialBytes) return fail(serialBytes.error());
  (*serialBytes)[0] &= 0x7F;  // a positive serial
  BIGNUM* serial = BN_bin2bn(serialBytes->data(), static_cast<int>(serialBytes->size()), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  constexpr long kDay = 24 * 60 * 60;
  // Starting a day back lets a client whose clock runs slightly behind accept a new certificate.
  // The end is 3650 × 86,400 = 315,360,000 seconds ahead, which also fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650 * kDay);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Varnok development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Must equal the issuer's subject name, as chains are linked by it. A self-signed certificate
  // takes its own name, which therefore has to be complete by now.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Tells the extension code whose keys "hash" and "keyid" refer to, so the public key must
  // already be set.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // pathlen:0 lets the intermediate issue leaves but no further authority below it.
  const char* constraints = kind == CertKind::Root           ? "critical,CA:TRUE"
                            : kind == CertKind::Intermediate ? "critical,CA:TRUE,pathlen:0"
                                                             : "critical,CA:FALSE";
  const char* usage = kind == CertKind::Leaf ? "critical,digitalSignature" : "critical,keyCertSign,cRLSign";
  // The order matters for the root: it is its own issuer, so its subject key identifier must be in
  // place before the authority key identifier is taken from it.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, constraints}, std::pair{NID_key_usage, usage},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto ok = addExtension(cert.get(), &ctx, nid, value); !ok) return fail(ok.error());
  }
  if (kind == CertKind::Leaf) {
    if (auto ok = addExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"); !ok)
      return fail(ok.error());
    if (auto ok = addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"); !ok) return fail(ok.error());
  }
  // Comes last because the signature covers all the fields and extensions above; a later change
  // would invalidate it.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return fail(opensslError("cannot sign certificate"));
  return cert;
}

Result<PKey> newEcKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(opensslError("cannot make EC key"));
  return key;
}

// Makes three fresh keys and signs downwards: the root signs itself and the intermediate, and the
// intermediate signs the leaf.
Status generateChain(const fs::path& dir) {
  auto rootKey = newEcKey();
  auto intermediateKey = newEcKey();
  auto leafKey = newEcKey();
  if (!rootKey) return fail(rootKey.error());
  if (!intermediateKey) return fail(intermediateKey.error());
  if (!leafKey) return fail(leafKey.error());

  auto root = makeCert(CertKind::Root, "Varnok Development Root", rootKey->get(), nullptr, rootKey->get());
  if (!root) return fail(root.error());
  auto intermediate = makeCert(CertKind::Intermediate, "Varnok Development Intermediate", intermediateKey->get(),
                               root->get(), rootKey->get());
  if (!intermediate) return fail(intermediate.error());
  auto leaf = makeCert(CertKind::Leaf, "localhost", leafKey->get(), intermediate->get(), intermediateKey->get());
  if (!leaf) return fail(leaf.error());

  struct Output {
    const char* name;
    Result<std::string> text;
    fs::perms perms;
  };
  auto leafPem = certPem(leaf->get());
  auto intermediatePem = certPem(intermediate->get());
  // chain.pem holds the leaf first and then its issuer, the order a TLS server sends them in; the
  // root is left out because a client must already have it. In a new folder leaf.key is written
  // last, so an interrupted run leaves the set incomplete and ensureTlsFiles makes a new one.
  Output outputs[] = {
      {"root.pem", certPem(root->get()), fs::perms(0644)},
      {"intermediate.pem", certPem(intermediate->get()), fs::perms(0644)},
      {"leaf.pem", leafPem, fs::perms(0644)},
      {"chain.pem",
       leafPem && intermediatePem ? Result<std::string>(*leafPem + *intermediatePem) : leafPem, fs::perms(0644)},
      {"root.key", privateKeyPem(rootKey->get()), kOwnerOnly},
      {"intermediate.key", privateKeyPem(intermediateKey->get()), kOwnerOnly},
      {"leaf.key", privateKeyPem(leafKey->get()), kOwnerOnly},
  };
  for (auto& out : outputs) {
    if (!out.text) return fail(out.text.error());
    if (auto ok = writeFileAtomic(dir / out.name, *out.text, out.perms); !ok) return ok;
  }
  return {};
}

Status ensureDir(const fs::path& dir) {
  std::error_code ec;
  // An existing directory is not an error here, so this can run on each start.
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<TlsFiles> ensureTlsFiles(const fs::path& dataDir) {
  fs::path dir = dataDir / "tls";
  if (auto ok = ensureDir(dir); !ok) return fail(ok.error());
  // The files fit only each other, so one missing file replaces the whole chain, and the pins
  // change with it. root.key and intermediate.key are not looked for, as nothing here reads them
  // back.
  bool complete = true;
  for (const char* name : {"root.pem", "intermediate.pem", "leaf.pem", "chain.pem", "leaf.key"})
    complete = complete && fs::exists(dir / name);
  if (!complete) {
    if (auto ok = generateChain(dir); !ok) return fail(ok.error());
  }

  TlsFiles files{dir / "root.pem", dir / "chain.pem", dir / "leaf.key", {}};
  std::string pinsText;
  // Pins are taken from the certificates on disk, so they follow a chain that was replaced by
  // hand. Their order is leaf, intermediate, root, both in the result and in pins.txt.
  for (const char* name : {"leaf.pem", "intermediate.pem", "root.pem"}) {
    auto cert = loadCert(dir / name);
    if (!cert) return fail(cert.error());
    files.pins.push_back(spkiPin(cert->get()));
    pinsText += files.pins.back() + "\n";
  }
  auto current = readFile(dir / "pins.txt");
  // A missing or unreadable file counts as different and is written anew.
  if (!current || *current != pinsText) {
    if (auto ok = writeFileAtomic(dir / "pins.txt", pinsText); !ok) return fail(ok.error());
  }
  return files;
}

Result<Signer> Signer::loadOrCreate(const fs::path& dataDir) {
  fs::path dir = dataDir / "signing";
  if (auto ok = ensureDir(dir); !ok) return fail(ok.error());
  fs::path privatePem = dir / "private.pem";

  PKey key;
  // An existing file that cannot be read or holds another kind of key is an error, not a reason to
  // make a new one: signatures from a new key would fail for clients holding the old public key.
  if (fs::exists(privatePem)) {
    auto pem = readFile(privatePem);
    if (!pem) return fail(pem.error());
    Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
      return fail(opensslError("not an Ed25519 private key: " + privatePem.string()));
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return fail(opensslError("cannot make Ed25519 key"));
    auto pem = privateKeyPem(key.get());
    if (!pem) return fail(pem.error());
    // Saved before the signer is returned, so nothing gets signed with a key that would be lost on
    // restart.
    if (auto ok = writeFileAtomic(privatePem, *pem, kOwnerOnly); !ok) return fail(ok.error());
  }

  Bytes publicKey(32);
  std::size_t size = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) != 1 || size != 32)
    return fail(opensslError("cannot read Ed25519 public key"));

  Signer signer;
  signer.publicKeyHex_ = toHex(publicKey);
  // release() gives up the first owner's claim, so the key is freed once, by the function handed
  // over with it.
  signer.key_.reset(key.release(), EVP_PKEY_free);
  auto current = readFile(dir / "public.hex");
  if (!current || *current != signer.publicKeyHex_) {
    if (auto ok = writeFileAtomic(dir / "public.hex", signer.publicKeyHex_); !ok) return fail(ok.error());
  }
  return signer;
}

Result<std::string> Signer::signHex(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t size = signature.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL takes the message for it
  // in a single call rather than in pieces. The 64-byte signature becomes 128 hex digits.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1)
    return fail(opensslError("cannot sign"));
  signature.resize(size);
  return toHex(signature);
}

}  // namespace varnok::devservice
