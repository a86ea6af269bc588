// Local notifications over the session bus's org.freedesktop.Notifications.
#include "app/service/notices.h"
#include "app/service/log.h"
#include "app/service/plain_text.h"

#include <qcoro/qcorodbuspendingcall.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace kolv {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The desktop's side: the ids it gave our notifications and their payloads.
class Client : public QObject {
  Q_OBJECT
 public:
  bool bus = false;          // the notification service answered
  bool markup = false;       // it reads bodies as markup
  bool taps = false;         // taps go to onTap
  QHash<int, uint> serverId;  // our id -> the service's
  QHash<uint, QString> payload;

 public slots:
  void actionInvoked(uint id, const QString& /*action*/) {
    if (!taps || !payload.contains(id)) return;
    Notices::tapped(payload.value(id));
  }
  void closed(uint id, uint /*reason*/) {
    payload.remove(id);
    for (auto it = serverId.begin(); it != serverId.end();) {
      if (it.value() == id) it = serverId.erase(it);
      else ++it;
    }
  }
};

bool g_ready = false;
std::unique_ptr<Client> g_client;
Notices::TrayMessage g_tray;
// Every show asks the bus again (a notification service may come later), but
// a failure is written once, not on every message.
QString g_toldFailure;

QDBusMessage call(const QString& method, const QVariantList& args = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  m.setArguments(args);
  return m;
}

QString failureOf(const QDBusMessage& reply) {
  return reply.errorName().isEmpty() ? reply.errorMessage()
                                     : reply.errorName() + ": " + reply.errorMessage();
}

}  // namespace

QString Notices::shown(const QString& text, bool markup, bool title) {
  // What could make a text read as another (a link, a sender) in the
  // desktop's popup, as on the app's own screens; and no more than a popup
  // shows.
  const QString cut = plain::bounded(plain::text(text), title ? kTitleMax : kBodyMax);
  QString out;
  out.reserve(cut.size());
  for (const QChar c : cut) {
    const char16_t u = c.unicode();
    if (u == u'\n' || u == 0x2028 || u == 0x2029) {
      out += title ? QChar(u' ') : QChar(u'\n');
      continue;
    }
    if (u == u'\t') {
      out += QChar(u' ');
      continue;
    }
    // A service text is shown as the plain text it is, title and body alike.
    if (markup && u == u'&') {
      out += QStringLiteral("&amp;");
    } else if (markup && u == u'<') {
      out += QStringLiteral("&lt;");
    } else if (markup && u == u'>') {
      out += QStringLiteral("&gt;");
    } else {
      out += c;
    }
  }
  return out;
}

std::function<void(QString)> Notices::onTap;
std::optional<QString> Notices::launchPayload;
int Notices::callTimeoutMs = 5000;

bool Notices::ready() { return g_ready; }

void Notices::setTrayMessage(TrayMessage show) { g_tray = std::move(show); }

void Notices::tapped(const QString& payload) {
  if (onTap) onTap(payload);
}

void Notices::reset() {
  g_ready = false;
  g_client.reset();
  g_tray = nullptr;
  g_toldFailure.clear();
  onTap = nullptr;
  launchPayload.reset();
}

namespace {

// Taps reach onTap from here on; once only, however many inits ask for them.
void attachTaps(Client* client) {
  if (client->taps) return;
  client->taps = true;
  if (!client->bus) return;  // the tray's messages are tapped through tapped()
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), client,
              SLOT(actionInvoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), client,
              SLOT(closed(uint, uint)));
}

}  // namespace

QCoro::Task<bool> Notices::init(bool taps) {
  // A show may have initialised without taps first (also while this start's
  // own init was still waiting for the service): the taps are added then.
  if (g_ready) {
    if (taps && g_client) attachTaps(g_client.get());
    co_return true;
  }
  if (!g_client) g_client = std::make_unique<Client>();
  Client* client = g_client.get();
  QString failure;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    failure = QStringLiteral("no session bus");
  } else {
    const QDBusMessage reply =
        co_await bus.asyncCall(call(QStringLiteral("GetCapabilities")), callTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      client->bus = true;
      client->markup = reply.arguments().first().toStringList().contains("body-markup");
    } else {
      failure = failureOf(reply);
    }
  }
  if (!g_client || g_client.get() != client) co_return g_ready;  // reset meanwhile
  if (client->bus || g_tray) {
    // Without a notification service, messages at the tray icon instead.
    if (taps) attachTaps(client);
    g_ready = true;
  } else if (failure != g_toldFailure) {
    g_toldFailure = failure;
    qCWarning(logApi).noquote() << "notices: no notifications here (" + failure + ")";
  }
  // Step of the launch tap: the notification service never starts us for a
  // notification, so there is none to take.
  co_return g_ready;
}

QCoro::Task<bool> Notices::allowed() { co_return true; }

QCoro::Task<> Notices::permit() {
  // The desktop asks nothing before a program may post notifications.
  co_return;
}

QCoro::Task<bool> Notices::show(int id, QString title, QString body, QString payload) {
  if (!co_await init(false)) co_return false;
  if (!co_await allowed()) co_return false;
  Client* client = g_client.get();
  if (!client->bus) {
    if (g_tray && g_tray(shown(title, false, true), shown(body, false, false), payload))
      co_return true;
    qCWarning(logApi).noquote() << "notices: not shown (no tray message)";
    co_return false;
  }
  const uint replaces = client->serverId.value(id, 0);
  QVariantMap hints{{"desktop-entry", QString::fromLatin1(kDesktopEntry)},
                    {"urgency", QVariant::fromValue<uchar>(1)}};
  const QVariantList args{QString::fromLatin1(kAppName), replaces, QStringLiteral("kolv"),
                          shown(title, client->markup, true), shown(body, client->markup, false),
                          QStringList{QStringLiteral("default"), QStringLiteral("Открыть")},
                          hints, -1};
  const QDBusMessage reply = co_await QDBusConnection::sessionBus().asyncCall(
      call(QStringLiteral("Notify"), args), callTimeoutMs);
  if (g_client.get() != client) co_return false;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    qCWarning(logApi).noquote() << "notices: not shown (" + failureOf(reply) + ")";
    co_return false;
  }
  const uint given = reply.arguments().first().toUInt();
  if (replaces != 0 && replaces != given) client->payload.remove(replaces);
  client->serverId.insert(id, given);
  client->payload.insert(given, payload);
  co_return true;
}

QCoro::Task<> Notices::hide(int id) {
  if (!g_ready || !g_client || !g_client->bus) co_return;
  Client* client = g_client.get();
  const auto it = client->serverId.constFind(id);
  if (it == client->serverId.constEnd()) co_return;
  const uint given = it.value();
  client->serverId.remove(id);
  client->payload.remove(given);
  // A notification that is gone already answers with an error: ignored.
  const QDBusMessage closing = call(QStringLiteral("CloseNotification"), QVariantList{given});
  co_await QDBusConnection::sessionBus().asyncCall(closing, callTimeoutMs);
}

}  // namespace kolv

#include "notices.moc"
