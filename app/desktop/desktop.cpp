/*
 * Turns window and tray operations into calls from the application's end of the channel, and keeps
 * the autostart entry on disk. Requests go out through callHost, which fails with ChannelError
 * when no channel is open; reports from the host come in through handlers registered with Vpn::on.
 * Start at login does not use the channel: its two methods check the autostart folder first, then
 * read, replace or remove one file whose text is built by the helpers at the end.
 */
#include "app/desktop/desktop.h"
#include "app/service/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "app/link/vpn.h"
#include "app/service/store.h"

namespace kolv {

namespace {

QCoro::Task<QVariant> callHost(QString method, QVariant argument = {}) {
  // Looked up for each call, so a channel opened later under the same name is used without any
  // setup here.
  Channel* channel = Channel::find();
  if (!channel) throw ChannelError(QStringLiteral("the channel %1 is not open").arg(kVpnChannel));
  co_return co_await channel->call(Channel::End::app, std::move(method), std::move(argument));
}

// Whether an autostart entry's text switches it off (the autostart rules'
// Hidden, or the switch GNOME writes).
bool switchedOff(const QByteArray& text) {
  bool inEntry = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line.startsWith('[')) {
      // Each group header resets this, so the same keys in another group, such as a desktop
      // action, do not count.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    // Splits at the first equals sign and trims both sides: "Hidden = true" gives "Hidden" and
    // "true" and switches the entry off. The comparison is exact, so "True" does not.
    const int eq = line.indexOf('=');
    if (eq < 0) continue;
    const QByteArray key = line.left(eq).trimmed();
    const QByteArray value = line.mid(eq + 1).trimmed();
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

}  // namespace

QCoro::Task<> Desktop::showWindow() { co_await callHost(QStringLiteral("showWindow")); }

QCoro::Task<> Desktop::quit() { co_await callHost(QStringLiteral("quit")); }

QCoro::Task<> Desktop::window(QString command) {
  co_await callHost(QStringLiteral("window"), std::move(command));
}

QCoro::Task<bool> Desktop::zoomed() {
  const QVariant answer = co_await callHost(QStringLiteral("window"), QStringLiteral("zoomed"));
  // The type is tested first because toBool() would also accept the text "true".
  co_return answer.typeId() == QMetaType::Bool && answer.toBool();
}

QCoro::Task<> Desktop::tray(QString action, QString line, QString state) {
  // Every value is text, as Channel::isValue refuses a map holding anything else.
  const QVariantMap map{{QStringLiteral("state"), state},
                        {QStringLiteral("line"), line},
                        {QStringLiteral("action"), action},
                        {QStringLiteral("open"), QStringLiteral("Открыть KOLV")},
                        {QStringLiteral("quit"), QStringLiteral("Выйти")}};
  try {
    co_await callHost(QStringLiteral("tray"), map);
  } catch (const ChannelError& e) {
    qCWarning(logDesktop).noquote() << "tray: " + e.message;
  }
}

void Desktop::onZoomed(std::function<void(bool)> callback) {
  Vpn::on(QStringLiteral("zoomed"), [callback](QVariant argument) -> QCoro::Task<> {
    callback(argument.typeId() == QMetaType::Bool && argument.toBool());
    co_return;
  });
}

void Desktop::onTray(std::function<void(QString)> callback) {
  Vpn::on(QStringLiteral("tray"), [callback](QVariant argument) -> QCoro::Task<> {
    // Unlike the zoomed report, the type is not checked: a null or a map reaches the callback as
    // an empty text.
    callback(argument.toString());
    co_return;
  });
}

QCoro::Task<bool> Desktop::startsAtLogin() {
  const QString path = desktop::autostartPath();
  const QString folder = QFileInfo(path).path();
  if (!QFileInfo::exists(folder)) co_return false;
  // An entry in a folder others can change is not ours to read.
  QString why;
  if (!folders::privateFolder(folder, &why, false)) {
    qCWarning(logDesktop).noquote() << "start at login: the autostart folder is not used (" + why + ")";
    co_return false;
  }
  QFile file(path);
  // isFile() follows links, so a link to a regular file has to be ruled out separately.
  if (QFileInfo(file).isSymLink() || !QFileInfo(file).isFile() ||
      !file.open(QIODevice::ReadOnly))
    co_return false;
  // Only the first 1 MiB is examined. A readable file without either switch counts as on, even an
  // empty one.
  co_return !switchedOff(file.read(1 << 20));
}

QCoro::Task<> Desktop::setStartsAtLogin(bool on) {
  const QString path = desktop::autostartPath();
  const QString folder = QFileInfo(path).path();
  QString why;
  // Made 0700 where missing; one that another user owns or can write is
  // refused, as an entry there could be rewritten to start anything.
  if ((on || QFileInfo::exists(folder)) && !folders::privateFolder(folder, &why, on))
    throw StartAtLoginError(("start at login: the autostart folder is not used (" + why + ")")
                                .toStdString());
  if (!on) {
    // exists() is false for a link whose target is gone, hence the second test; remove() deletes
    // the link itself. With nothing there, switching off succeeds.
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
      QFile file(path);
      if (!file.remove()) {
        throw StartAtLoginError("start at login: " + file.errorString().toStdString());
      }
    }
    co_return;
  }
  const QString program = QCoreApplication::applicationFilePath();
  // Tested before the file is opened, so a path that cannot be written leaves the present entry as
  // it was.
  if (desktop::execArgument(program).isEmpty()) {
    throw StartAtLoginError("start at login: the program's path cannot go into an autostart entry");
  }
  // QSaveFile writes to a temporary file and puts it in place at commit(). The chain below stops
  // at the first failure, which keeps the old entry, and the permissions are set before the new
  // one appears.
  QSaveFile file(path);
  // The desktop reads the entry; only the person may change it.
  if (!file.open(QIODevice::WriteOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ReadGroup | QFileDevice::ReadOther) ||
      file.write(desktop::autostartEntry(program).toUtf8()) < 0 || !file.commit()) {
    throw StartAtLoginError("start at login: " + file.errorString().toStdString());
  }
  co_return;
}

namespace desktop {

QString autostartPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/kolv.desktop");
}

QString execArgument(const QString& program) {
  for (const QChar c : program) {
    // A line break would end the Exec line early, so control characters refuse the whole path.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
  }
  // Quoting rule first, then the string rule, then the field codes' %.
  QString quoted;
  for (const QChar c : program) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  QString value = u'"' + quoted + u'"';
  // Must follow the quoting step, so that the backslashes added there are doubled too: /opt/a$b
  // becomes /opt/a\$b, then "/opt/a\\$b" with its quotes. A backslash in the path ends up as four.
  value.replace(u'\\', QStringLiteral("\\\\"));
  value.replace(u'%', QStringLiteral("%%"));
  return value;
}

QString autostartEntry(const QString& program) {
  // The path goes in through a single arg() call, which does not scan the inserted text, so
  // percent signs in it stay. The option stands outside the quotes and is an argument of its own.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=KOLV\n"
             "Exec=%1 --hidden\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(execArgument(program));
}

}  // namespace desktop

}  // namespace kolv
