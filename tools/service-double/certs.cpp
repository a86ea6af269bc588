/*
 * Builds three P-256 key and certificate pairs in memory with OpenSSL: a CA, a localhost server
 * certificate signed by it, and a self-signed one for the same names. makeTls runs make for each,
 * the CA first because its key signs the server's certificate, and then turns the CA certificate
 * into PEM text. The set lives in a function static, so the process keeps one set from the first
 * call on.
 */
#include "certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kolv::fake {

namespace {

// Takes the oldest entry of OpenSSL's error queue and adds it to what.
void check(bool ok, const char* what) {
  if (ok) return;
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string(what) + ": " + buf);
}

// value uses the syntax of OpenSSL's configuration files. X509_add_ext stores a copy, so ext is
// freed here.
void extend(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed.
KeyCert make(const char* cn, bool ca, const KeyCert* issuer) {
  KeyCert kc;
  kc.key = EVP_EC_gen("P-256");
  check(kc.key != nullptr, "key");
  X509* x = X509_new();
  check(x != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial at no more than 16 bytes in DER; a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Starting an hour in the past lets a peer with a slightly slow clock accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, kc.key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("KOLV service double"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A verifier finds the issuer by name, so this must equal the CA's subject exactly.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert) : name);

  // The "hash" and "keyid" values are computed from the certificates in this context, so the
  // public key must already be set.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : x, x, nullptr, nullptr, 0);
  extend(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) extend(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    extend(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    extend(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    extend(x, &ctx, NID_key_usage, "critical,digitalSignature");
    extend(x, &ctx, NID_ext_key_usage, "serverAuth");
    extend(x, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers every field and extension. It returns the
  // signature's size, so success is any value above zero.
  check(X509_sign(x, issuer ? issuer->key : kc.key, EVP_sha256()) > 0, "sign");
  kc.cert = x;
  return kc;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO, so the text is copied before BIO_free.
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

}  // namespace

const Tls& makeTls() {
  // The static is initialised once even when threads race. If the builder throws, the next call
  // tries again.
  static const Tls tls = [] {
    Tls t;
    t.ca = make("KOLV test CA", true, nullptr);
    t.server = make("localhost", false, &t.ca);
    t.stranger = make("localhost", false, nullptr);
    t.caPem = pem(t.ca.cert);
    return t;
  }();
  return tls;
}

}  // namespace kolv::fake
