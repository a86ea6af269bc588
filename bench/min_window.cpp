// The references for the host's start: a Qt Quick window of the host's size,
// shown once its content is made, as the host does. KOLV_MIN_KIND chooses
// what it draws: "bare" (one plain item, the default), "text" (one line of
// text) or "controls" (a Material Label, Button, TextField and Switch).
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

const char* content(const QByteArray& kind) {
  if (kind == "text")
    return "import QtQuick\n"
           "Rectangle { anchors.fill: parent; color: \"#F5F5F7\"\n"
           "  Text { x: 400; y: 300; text: \"Согласен, дальше\"; font.pixelSize: 15 } }\n";
  if (kind == "controls")
    return "import QtQuick\nimport QtQuick.Controls\n"
           "Rectangle { anchors.fill: parent; color: \"#F5F5F7\"\n"
           "  Column { x: 400; y: 240; spacing: 8\n"
           "    Label { text: \"Согласен, дальше\" }\n"
           "    Button { text: \"Дальше\" }\n"
           "    TextField { placeholderText: \"Почта\" }\n"
           "    Switch { text: \"Ночью\" } } }\n";
  return "import QtQuick\nRectangle { anchors.fill: parent; color: \"#F5F5F7\" }\n";
}

}  // namespace

int main(int argc, char** argv) {
  const QByteArray kind = qgetenv("KOLV_MIN_KIND");
  // The style by name, where the controls read it when they load: no
  // reference links Qt Quick Controls, so the two without them load none.
  if (kind == "controls") qputenv("QT_QUICK_CONTROLS_STYLE", QByteArrayLiteral("Material"));
  QGuiApplication app(argc, argv);
  QQmlEngine engine;
  QQuickWindow window;
  window.setFlags(Qt::Window | Qt::FramelessWindowHint);
  window.setTitle(QStringLiteral("min"));
  window.resize(1056, 740);
  QQmlComponent component(&engine);
  component.setData(content(kind), QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) return 1;
  root->setParentItem(window.contentItem());
  window.show();
  return app.exec();
}
