// Outside addresses to the desktop's handler: which ones may go there, and
// whether the handler took them.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

#include "app/service/clock.h"

namespace kolv::opener {

// Where an address came from decides what may open.
enum class Source {
  service,  // sent by the service: https only
  contact,  // the service's support, bot or channel address: https, a
            // tg://resolve?domain=NAME, or a mailto to one address with at
            // most a subject and a body
  own,      // built into the program: https, http, tg, mailto, market
  key,      // a two-factor key URI for an authenticator: otpauth totp or hotp
};

// The longest address handed on: about what browsers take.
inline constexpr qsizetype kMaxLength = 8 * 1024;

// The address as it is handed on, or none when it may not open. A mailto
// address keeps only its recipients and the to, subject and body fields:
// other fields (attach among them) would let a sender choose what is sent.
// A contact's mailto keeps only its one recipient, subject and body, and
// with a line break in them, or more recipients, it does not open.
// A web address with user information ("https://kolv.example@evil.example")
// reads as one host and opens another: it never opens; nor does an address
// longer than kMaxLength.
std::optional<QUrl> allowed(const QString& text, Source source);

// How long the handler may run before it counts as having opened: xdg-open
// that fails returns within moments, one that runs a browser in front may
// stay until the browser ends.
inline constexpr std::chrono::milliseconds kBound = std::chrono::seconds(5);

// Runs xdg-open (the first on PATH, without a shell) with url and gives true
// when it ended with 0 or still runs after bound on clock; false when it is
// missing, failed or was killed. A handler that outlives the wait is left
// running. Only a desktop (GUI) application opens anything.
QCoro::Task<bool> open(QUrl url, Clock& clock, std::chrono::milliseconds bound = kBound);

// Tells of each handler the moment it was started, before its outcome is
// known: when the desktop was asked to open the address. Benches time to it.
class Starts : public QObject {
  Q_OBJECT
 signals:
  void started(const QUrl& url);
};
Starts& starts();

}  // namespace kolv::opener
