// The double's test CA and certificates, made fresh at every start.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace kolv::fake {

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

struct Tls {
  KeyCert ca;        // the test CA that a test tells the app to trust
  KeyCert server;    // signed by ca, for localhost, 127.0.0.1 and ::1
  KeyCert stranger;  // self-signed for the same names: a TLS peer no one trusts
  std::string caPem;
};

// Lives for the whole run. Throws std::runtime_error when OpenSSL fails.
const Tls& makeTls();

}  // namespace kolv::fake
