// Runs qmllint over the Kolv module as its build target does and fails on
// any warning but the few kinds below that Qt 6.4's qmllint reports on
// sound code:
//  - Qt.callLater "is a QJSValue property": Qt 6.4 declares it so itself.
//  - a "variant property" that "may or may not be a method": the kit takes
//    a row's action as a var, since QML has no property of function type.
//  - "Cannot defer property assignment": our controls replace the style's
//    contentItem or indicator with items of their own that carry ids, which
//    makes them immediate, as meant.
//  - unqualified access to an id of the same file from inside a component
//    (a delegate, a Loader's component, an inline component): the engine
//    finds it through the context, and 6.4's qmllint, with no bound
//    components yet, sees ids of the one component only.
//  - the shared Pages.js seen as "undefined" in a function body of a file
//    in another folder: 6.4's qmllint resolves that relative import through
//    the resources to nothing there, while the same call in a handler, or
//    from shell/ itself, is checked.
//  - reads by name of a page that a Loader or a C++ helper hands back as a
//    plain object, each named below with its file: a cast to our own QML
//    type (`as`) finds nothing at run time in 6.4, and a Loader's type is
//    chosen at run time or loaded late on purpose.
//   qmllint_check QMLLINT ARG...  (an ARG with ';' is a CMake list of args)
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

// The pages read by property name: file and qmllint's message.
const QSet<QString> kByName = {
    R"re(root/KolvApp.qml Property "navigator" not found on type "QObject")re",
    R"re(kit/Panel.qml Property "panel" not found on type "QObject")re",
    R"re(kit/RefreshButton.qml Cannot assign binding of type QQuickItem to Refreshable)re",
    R"re(shell/DesktopShell.qml Property "refresh" not found on type "QQuickItem")re",
    R"re(shell/HomePage.qml Property "showing" not found on type "QObject")re",
    R"re(shop/AddonFrame.qml Property "hasDone" not found on type "QObject")re",
    R"re(shop/SubScreen.qml Property "accepted" not found on type "QObject")re",
};

QString relative(const QString& file) {
  const qsizetype at = file.lastIndexOf("/qml/");
  return at < 0 ? file : file.mid(at + 5);
}

// Why a warning is let through, or "" when it fails the check.
QString allowed(const QString& file, const QString& source, const QJsonObject& w) {
  const QString message = w["message"].toString();
  const QString what = source.mid(w["charOffset"].toInt(), w["length"].toInt());
  if (message.startsWith(R"re(Property "callLater" is a QJSValue property.)re")) return "callLater";
  if (message.contains("is a variant property. It may or may not be a method.")) return "callback";
  if (message.startsWith("Cannot defer property assignment to ")) return "deferred";
  if (message == "Unqualified access" && !what.isEmpty() &&
      source.contains(QRegularExpression(R"(\bid:\s*)" + QRegularExpression::escape(what) + R"(\b)")))
    return "outer id";
  static const QRegularExpression onUndefined(R"re(^Property "(\w+)" not found on type "undefined"$)re");
  const auto u = onUndefined.match(message);
  const qsizetype off = w["charOffset"].toInt();
  if (u.hasMatch() && off >= 6 && source.mid(off - 6, 6) == "Pages.") return "Pages.js";
  if (kByName.contains(relative(file) + " " + message)) return "by name";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTextStream out(stdout);
  QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    out << "usage: qmllint_check QMLLINT ARG...\n";
    return 2;
  }
  const QString qmllint = args.takeFirst();
  QStringList expanded;
  for (const QString& a : args) expanded += a.split(';', Qt::SkipEmptyParts);
  qsizetype files = 0;
  for (const QString& a : expanded) files += a.endsWith(".qml") ? 1 : 0;

  QTemporaryDir dir;
  const QString json = dir.filePath("lint.json");
  QProcess lint;
  lint.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  lint.start(qmllint, expanded + QStringList{"--json", json});
  if (!lint.waitForFinished(-1) || lint.exitStatus() != QProcess::NormalExit) {
    out << "qmllint did not run: " << lint.errorString() << "\n";
    return 1;
  }
  QFile f(json);
  if (!f.open(QIODevice::ReadOnly)) {
    out << "qmllint wrote no report\n";
    return 1;
  }
  const QJsonArray report = QJsonDocument::fromJson(f.readAll()).object()["files"].toArray();
  qsizetype seen = 0;
  int failed = 0;
  QMap<QString, int> let;
  for (const QJsonValue& entry : report) {
    const QString file = entry["filename"].toString();
    if (!file.endsWith(".qml")) continue;
    ++seen;
    QFile src(file);
    src.open(QIODevice::ReadOnly);
    const QString source = QString::fromUtf8(src.readAll());
    for (const QJsonValue& v : entry["warnings"].toArray()) {
      const QJsonObject w = v.toObject();
      if (w["type"].toString() != "warning" && w["type"].toString() != "critical") continue;
      const QString why = allowed(file, source, w);
      if (!why.isEmpty()) {
        ++let[why];
        continue;
      }
      ++failed;
      out << relative(file) << ":" << w["line"].toInt() << ":" << w["column"].toInt() << ": "
          << w["message"].toString() << "\n";
    }
  }
  if (seen != files) {
    out << "qmllint reported on " << seen << " of " << files << " QML files\n";
    return 1;
  }
  for (auto it = let.cbegin(); it != let.cend(); ++it) out << "let through (" << it.key() << "): " << it.value() << "\n";
  out << seen << " files, " << failed << " warnings that fail\n";
  return failed == 0 ? 0 : 1;
}
