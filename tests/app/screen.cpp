#include "screen.h"

#include <QDir>
#include <QImage>
#include <QTest>
#include <stdexcept>

#include "app/model/root.h"
#include "harness.h"

namespace kolv::test {

namespace {

QString accessibleName(const QQuickItem* item) {
  for (QObject* child : item->children()) {
    if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
      return child->property("name").toString();
  }
  return {};
}

bool onScreen(const QQuickItem* item, const QQuickWindow* window) {
  if (!item->isVisible() || item->width() <= 0 || item->height() <= 0) return false;
  for (const QQuickItem* p = item; p; p = p->parentItem())
    if (p->opacity() <= 0) return false;
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return r.intersects(QRectF(QPointF(0, 0), window->size()));
}

QQuickItem* search(QQuickItem* item, const QString& text, const QQuickWindow* window) {
  if (!item->isVisible()) return nullptr;
  if (onScreen(item, window)) {
    const QVariant own = item->property("text");
    if (accessibleName(item) == text || (own.isValid() && own.toString() == text)) return item;
  }
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = search(child, text, window)) return found;
  return nullptr;
}

void dumpItem(const QQuickItem* item, int depth, QString* out) {
  if (!item->isVisible()) return;
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  *out += QString(depth * 2, ' ') + item->metaObject()->className() + " " + item->objectName() +
          QString(" [%1,%2 %3x%4]").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
  const QString name = accessibleName(item);
  if (!name.isEmpty()) *out += " name=\"" + name + "\"";
  const QVariant text = item->property("text");
  if (text.isValid() && !text.toString().isEmpty()) *out += " text=\"" + text.toString() + "\"";
  *out += "\n";
  for (const QQuickItem* child : item->childItems()) dumpItem(child, depth + 1, out);
}

}  // namespace

HostDouble::HostDouble() : channel(std::make_unique<Channel>()) {
  channel->setHandler(Channel::End::host,
                      [this](QString method, QVariant argument) -> QCoro::Task<QVariant> {
                        calls << method;
                        if (method == "window" && argument.toString() == "zoomed")
                          co_return QVariant(false);
                        co_return QVariant();
                      });
}

Screen::Screen(AppWorld& world, QSize size)
    : engine_(std::make_unique<QQmlEngine>()), window_(std::make_unique<QQuickWindow>()) {
  window_->resize(size);
  window_->setColor(Qt::black);
  root_ = putRoot(*engine_, *window_, world.model());
  if (!root_) throw std::runtime_error("the root screen was not made");
  window_->show();
  if (!QTest::qWaitForWindowExposed(window_.get())) throw std::runtime_error("no window");
}

Screen::~Screen() {
  window_->hide();
  delete root_;
  window_.reset();
  engine_.reset();
}

QQuickItem* Screen::named(const QString& objectName) const {
  return root_->findChild<QQuickItem*>(objectName);
}

QQuickItem* Screen::find(const QString& text) const {
  return search(window_->contentItem(), text, window_.get());
}

bool Screen::waitFor(const QString& text, std::chrono::milliseconds limit) {
  return waitUntil([&] { return shows(text); }, limit);
}

bool Screen::waitGone(const QString& text, std::chrono::milliseconds limit) {
  return waitUntil([&] { return !shows(text); }, limit);
}

bool Screen::click(const QString& text) {
  QQuickItem* item = find(text);
  if (!item) return false;
  const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
  return true;
}

QString Screen::dump() const {
  QString out;
  dumpItem(window_->contentItem(), 0, &out);
  return out;
}

void Screen::key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(window_.get(), key, modifiers);
}

void Screen::setDark(bool dark) {
  QObject* appearance =
      engine_->singletonInstance<QObject*>(qmlTypeId("Kolv", 1, 0, "Appearance"));
  if (appearance) appearance->setProperty("dark", dark);
}

bool Screen::shot(const QString& name) {
  // Grab until two frames agree: bindings, the theme's colour change and
  // the fonts have settled.
  QImage image = window_->grabWindow();
  waitUntil([&] {
    QCoreApplication::processEvents();
    QImage next = window_->grabWindow();
    const bool same = next == image;
    image = std::move(next);
    return same && !image.isNull();
  }, std::chrono::seconds(3));
  if (image.isNull()) return false;
  const QString dir = qEnvironmentVariable("KOLV_SHOTS");
  if (!dir.isEmpty()) {
    QDir().mkpath(dir);
    image.save(QDir(dir).filePath(name + ".png"));
  }
  // Something beyond one flat colour was drawn.
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7)
      if (image.pixel(x, y) != first) return true;
  return false;
}

}  // namespace kolv::test
