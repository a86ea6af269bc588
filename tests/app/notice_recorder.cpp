// A stand-in for the desktop's notification service on a private session bus:
// it owns org.freedesktop.Notifications, writes every call it gets as one JSON
// line on standard output, and on "click N" from standard input sends the
// tap of notification N ("close N": the person dismissed it).
//   notice_recorder [--markup]     prints "ready" once it owns the name
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void say(const QJsonObject& o) {
  // The compact form keeps an event on one line, since line breaks inside strings are escaped.
  std::fputs(QJsonDocument(o).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
  // Standard output into a pipe is buffered in blocks, so without the flush a reader would wait
  // for events already written.
  std::fflush(stdout);
}

// The class info sets the D-Bus interface name for the exported slots and signals; without it Qt
// would make one up from the class name and clients' calls would not match.
class Recorder : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  bool markup = false;
  // Starts at 1 because a replaces value of 0 means a new notification.
  uint next = 1;

 public slots:
  QStringList GetCapabilities() {
    QStringList caps{"body", "actions"};
    if (markup) caps << "body-markup";
    return caps;
  }
  // Qt sends the return value first and then the reference parameters, so the reply is "recorder",
  // "test", "1", "1.2".
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "test";
    version = "1";
    spec = "1.2";
    return "recorder";
  }
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    // A replacement keeps its id and uses up no number: after two new ones, 1 and 2, replacing 1
    // returns 1 and the next new one gets 3.
    const uint id = replaces != 0 ? replaces : next++;
    say({{"event", "notify"},
         {"id", int(id)},
         {"replaces", int(replaces)},
         {"app", app},
         {"icon", icon},
         {"title", summary},
         {"body", body},
         {"actions", QJsonArray::fromStringList(actions)},
         {"entry", hints.value("desktop-entry").toString()},
         {"timeout", timeout}});
    return id;
  }
  void CloseNotification(uint id) {
    say({{"event", "close"}, {"id", int(id)}});
    // Reason 3 means closed by a call, as against 2, dismissed by the person, which "close N"
    // sends.
    emit NotificationClosed(id, 3);
  }

 signals:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Recorder recorder;
  recorder.markup = app.arguments().contains("--markup");
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The object goes up before the name, so a client that sees the name finds the object there.
  if (!bus.registerObject("/org/freedesktop/Notifications", &recorder,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::cerr << "notice_recorder: the name is taken or there is no session bus\n";
    return 1;
  }
  say({{"event", "ready"}});
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    // End of input ends the process, so closing its standard input is enough to stop it.
    if (!std::getline(std::cin, line)) {
      app.quit();
      return;
    }
    const QStringList words = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
    if (words.size() == 2 && words[0] == "click") emit recorder.ActionInvoked(words[1].toUInt(), "default");
    if (words.size() == 2 && words[0] == "close") emit recorder.NotificationClosed(words[1].toUInt(), 2);
  });
  return app.exec();
}

#include "notice_recorder.moc"
