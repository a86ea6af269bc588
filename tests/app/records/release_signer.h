// An Ed25519 key pair of a test's own that signs release lists the way the
// service does. sodium_init() must have run.
#pragma once

#include <sodium.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kolv::test {

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() { crypto_sign_keypair(pk, sk); }
  // The public key as a list reader is given it (base64).
  QString key() const {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toBase64());
  }
  QByteArray sig(const QByteArray& message) const {
    unsigned char s[crypto_sign_BYTES];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         quint64(message.size()), sk);
    return QByteArray(reinterpret_cast<const char*>(s), sizeof s);
  }
  // The envelope of text as the service writes it (or with another signature).
  QByteArray envelope(const QByteArray& text, std::optional<QByteArray> signature = {}) const {
    const QJsonObject e{{"signed", QString::fromUtf8(text)},
                        {"sig", QString::fromLatin1(signature.value_or(sig(text)).toBase64())}};
    return QJsonDocument(e).toJson(QJsonDocument::Compact);
  }
};

}  // namespace kolv::test
