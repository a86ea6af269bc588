#include "app/desktop/opener.h"
#include "app/service/log.h"
#include "app/link/spawn.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QUrlQuery>

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kolv::opener {

namespace {

// None when the recipients hide a field of their own ("a@b%3Fattach=…"),
// which some mail programs decode before they split the address.
std::optional<QUrl> mail(QUrl url) {
  const QString recipients = url.path(QUrl::FullyDecoded);
  if (recipients.contains(u'?') || recipients.contains(u'&')) return std::nullopt;
  static const QStringList kept{"to", "subject", "body"};
  const QUrlQuery query(url);
  QUrlQuery clean;
  for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded))
    if (kept.contains(key.toLower())) clean.addQueryItem(key, value);
  if (clean.isEmpty()) url.setQuery(QString());
  else url.setQuery(clean);
  return url;
}

// The service's support address: one recipient and at most a subject and a
// body, neither with a line break (which some mail programs take for a
// header of the sender's choosing, "Bcc: …"). Other fields, recipients
// among them, are dropped; a second recipient, a repeated field or a line
// break refuses the link.
std::optional<QUrl> contactMail(const QUrl& url) {
  static const QRegularExpression kAddress(QStringLiteral("^[A-Za-z0-9._+-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*$"));
  const QString to = url.path(QUrl::FullyDecoded);
  if (!kAddress.match(to).hasMatch() || url.hasFragment()) return std::nullopt;
  QByteArray query;
  QStringList seen;
  for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
    const QString field = key.toLower();
    if (field != QLatin1String("subject") && field != QLatin1String("body")) continue;
    if (seen.contains(field) || value.contains(u'\r') || value.contains(u'\n')) return std::nullopt;
    seen << field;
    // Written anew from the decoded text: a "%0D" that was "%250D" stays text.
    query += (query.isEmpty() ? "" : "&") + field.toLatin1() + '=' + QUrl::toPercentEncoding(value);
  }
  QUrl out;
  out.setScheme(QStringLiteral("mailto"));
  out.setPath(to);
  if (!query.isEmpty()) out.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  if (out.toString(QUrl::FullyEncoded).size() > kMaxLength) return std::nullopt;
  return out;
}

// The authority of a web address as written: after "//", up to the path,
// query or fragment.
QString authorityOf(const QString& text) {
  const qsizetype from = text.indexOf(QLatin1String("//"));
  if (from < 0) return {};
  qsizetype to = from + 2;
  while (to < text.size() && text.at(to) != u'/' && text.at(to) != u'?' && text.at(to) != u'#') ++to;
  return text.mid(from + 2, to - from - 2);
}

// A Telegram name: letters, digits and underscores.
bool plainName(const QString& name) {
  if (name.isEmpty() || name.size() > 64) return false;
  for (const QChar c : name)
    if (!(c.isDigit() || c == u'_' || (c.unicode() < 0x80 && c.isLetter()))) return false;
  return true;
}

// Only tg://resolve?domain=NAME: other forms of the scheme act in the
// messenger (join a group, send a message, add a proxy).
std::optional<QUrl> telegram(const QUrl& url) {
  if (url.host().toLower() != QLatin1String("resolve") || !url.path().isEmpty() || !url.userInfo().isEmpty() ||
      url.port() != -1 || url.hasFragment())
    return std::nullopt;
  const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
  if (items.size() != 1 || items.first().first != QLatin1String("domain") || !plainName(items.first().second))
    return std::nullopt;
  QUrl out;
  out.setScheme(QStringLiteral("tg"));
  out.setHost(QStringLiteral("resolve"));
  out.setQuery(QStringLiteral("domain=") + items.first().second);
  return out;
}

// Whichever comes first: the handler's end or the bound.
struct Outcome {
  std::optional<bool> opened;
  std::coroutine_handle<> waiting;
  void settle(bool value) {
    if (opened) return;
    opened = value;
    if (waiting) std::exchange(waiting, {}).resume();
  }
};

struct Settled {
  std::shared_ptr<Outcome> outcome;
  bool await_ready() const noexcept { return outcome->opened.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) { outcome->waiting = handle; }
  bool await_resume() const noexcept { return *outcome->opened; }
  ~Settled() { outcome->waiting = {}; }
};

}  // namespace

std::optional<QUrl> allowed(const QString& text, Source source) {
  if (text.size() > kMaxLength) return std::nullopt;
  // The service's rule is on the text as it came, before any parsing.
  const bool secure = text.startsWith(QLatin1String("https://"));
  if (source == Source::service && !secure) return std::nullopt;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.toString(QUrl::FullyEncoded).size() > kMaxLength) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  const bool web = scheme == QLatin1String("https") || scheme == QLatin1String("http");
  // What reads as the host before an "@" is not where it goes.
  if (web && (!url.userInfo().isEmpty() || authorityOf(text).contains(u'@'))) return std::nullopt;
  switch (source) {
    case Source::service:
      if (url.host().isEmpty()) return std::nullopt;
      return url;
    case Source::contact:
      if (secure) return url.host().isEmpty() ? std::nullopt : std::optional<QUrl>(url);
      if (scheme == QLatin1String("tg")) return telegram(url);
      if (scheme == QLatin1String("mailto")) return contactMail(url);
      return std::nullopt;
    case Source::own: {
      static const QStringList schemes{"https", "http", "tg", "mailto", "market"};
      if (!schemes.contains(scheme)) return std::nullopt;
      if (scheme == QLatin1String("mailto")) return mail(url);
      return url;
    }
    case Source::key: {
      const QString kind = url.host().toLower();
      if (scheme != QLatin1String("otpauth")) return std::nullopt;
      if (kind != QLatin1String("totp") && kind != QLatin1String("hotp")) return std::nullopt;
      return url;
    }
  }
  return std::nullopt;
}

Starts& starts() {
  static Starts* s = new Starts;  // lives as long as the run
  return *s;
}

QCoro::Task<bool> open(QUrl url, Clock& clock, std::chrono::milliseconds bound) {
  // Console runs of the model (tools, tests without a display) open nothing.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) co_return false;
  const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (program.isEmpty()) {
    qCWarning(logDesktop).noquote() << "link: no xdg-open on PATH";
    co_return false;
  }
  auto outcome = std::make_shared<Outcome>();
  // Spawned, not forked: the fork of a large GUI process would stand between
  // the tap and the browser. Owned by itself: it goes when the handler
  // ends, which may be long after this wait (a browser in front), and it
  // never kills what it started.
  Spawned* handler = nullptr;
  try {
    handler = new Spawned(program, {url.toString(QUrl::FullyEncoded)});
  } catch (const std::runtime_error&) {
    qCWarning(logDesktop).noquote() << "link: xdg-open did not start";
    co_return false;
  }
  emit starts().started(url);
  QObject::connect(handler, &Spawned::finished, handler, [handler, outcome] {
    const bool ok = handler->exited() && handler->exitCode() == 0;
    if (!ok && !outcome->opened)
      qCWarning(logDesktop).noquote() << "link: xdg-open failed with" << (handler->exited() ? handler->exitCode() : -1);
    handler->deleteLater();
    outcome->settle(ok);
  });
  std::unique_ptr<Timer> timer = clock.after(bound, [outcome] { outcome->settle(true); });
  Settled settled{outcome};
  const bool opened = co_await settled;
  co_return opened;
}

}  // namespace kolv::opener
