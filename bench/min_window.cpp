// The reference for the host's start: a Qt Quick window of the host's size
// with one plain item, shown once its content is made, as the host does.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlEngine engine;
  QQuickWindow window;
  window.setFlags(Qt::Window | Qt::FramelessWindowHint);
  window.setTitle(QStringLiteral("min"));
  window.resize(1056, 740);
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nRectangle { anchors.fill: parent; color: \"#F5F5F7\" }\n", QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) return 1;
  root->setParentItem(window.contentItem());
  window.show();
  return app.exec();
}
