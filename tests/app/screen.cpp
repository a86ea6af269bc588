#include "screen.h"

#include <QAccessible>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QMutex>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSGRendererInterface>
#include <QTest>
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "account_double.h"
#include "app/entry/root.h"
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

bool says(const QQuickItem* item, const QString& text) {
  const QVariant own = item->property("text");
  return accessibleName(item) == text || (own.isValid() && own.toString() == text);
}

void collectUnder(QQuickItem* item, const QString& text, QList<QQuickItem*>* out) {
  if (!item->isVisible()) return;
  if (says(item, text)) *out << item;
  for (QQuickItem* child : item->childItems()) collectUnder(child, text, out);
}

// The shell's page stacks, one a section.
constexpr const char* kStacks[] = {"vpnStack", "accountStack", "helpStack", "settingsStack"};

// Where the item stands and how it shows, to see it stand still.
struct Stance {
  QPointF middle;
  qreal opacity = 1;
  qreal scale = 1;
  bool operator==(const Stance&) const = default;
};

Stance stanceOf(const QQuickItem* item) {
  Stance s{item->mapToScene(QPointF(item->width() / 2, item->height() / 2))};
  for (const QQuickItem* p = item; p; p = p->parentItem()) {
    s.opacity *= p->opacity();
    s.scale *= p->scale();
  }
  return s;
}

bool ancestorOf(const QQuickItem* a, const QQuickItem* b) {
  for (const QQuickItem* p = b->parentItem(); p; p = p->parentItem())
    if (p == a) return true;
  return false;
}

// What the item stands in over the pages (a popup, a snack), or nullptr.
const QQuickItem* overOf(const QQuickItem* item) {
  for (const QQuickItem* p = item; p; p = p->parentItem())
    if (p->parentItem() && p->parentItem()->inherits("QQuickOverlay")) return p;
  return nullptr;
}

// What the overlay draws above the item, lowest first: all of it for an
// item of the pages, what comes after its popup for one in a popup.
QList<const QQuickItem*> overlaidOn(const QQuickItem* item, const QQuickWindow* window) {
  const QQuickItem* own = overOf(item);
  QList<const QQuickItem*> out;
  for (const QQuickItem* layer : window->contentItem()->childItems()) {
    if (!layer->inherits("QQuickOverlay") || !layer->isVisible()) continue;
    QList<QQuickItem*> children = layer->childItems();
    std::stable_sort(children.begin(), children.end(),
                     [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
    auto from = children.begin();
    if (own) {
      from = std::find(children.begin(), children.end(), own);
      if (from == children.end()) continue;
      ++from;
    }
    // Faded out to nothing but not yet hidden, a shade still takes clicks.
    for (auto i = from; i != children.end(); ++i)
      if ((*i)->isVisible()) out << *i;
  }
  return out;
}

// A modal popup's shade stands over the item (a dialog open or still fading
// out): it takes the click. The shade is the overlay's child that covers it
// all, drawn just under its popup; a snack or a tooltip is no shade.
bool shaded(const QQuickItem* item, const QQuickWindow* window) {
  for (const QQuickItem* over : overlaidOn(item, window)) {
    const QQuickItem* layer = over->parentItem();
    if (!over->inherits("QQuickPopupItem") && over->width() >= layer->width() &&
        over->height() >= layer->height())
      return true;
  }
  return false;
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

// QML's warnings while a screen stands: binding loops, type errors, missing
// files. Other warnings (the model's, Qt's own) go on as before.
QMutex g_lock;
QStringList g_warnings;
QtMessageHandler g_previous = nullptr;
int g_screens = 0;

bool fromQml(const QMessageLogContext& context, const QString& text) {
  const QString file = QString::fromUtf8(context.file ? context.file : "");
  return file.startsWith("qrc:") || file.startsWith("file:") || file.endsWith(".qml") ||
         text.startsWith("qrc:") || text.startsWith("file:") || text.contains(".qml:") ||
         text.startsWith("<Unknown File>") || text.contains(": QML ");
}

void collectWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtDebugMsg && type != QtInfoMsg && fromQml(context, text)) {
    QMutexLocker hold(&g_lock);
    g_warnings << text;
  }
  if (g_previous) g_previous(type, context, text);
}

bool isFlickable(const QQuickItem* item) { return item->inherits("QQuickFlickable"); }

QRectF sceneRect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

bool shown(const QQuickItem* item) {
  if (!item->isVisible() || item->width() <= 0 || item->height() <= 0) return false;
  for (const QQuickItem* p = item; p; p = p->parentItem())
    if (p->opacity() <= 0.01 || !p->isVisible()) return false;
  return true;
}

// Where a click on the item lands.
QPointF middleOf(const QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

// The item's middle shows: inside the window and inside every clipping or
// scrolling area around it (a list's delegates kept beyond its viewport are
// not seen).
bool inView(const QQuickItem* item, const QQuickWindow* window) {
  const QPointF middle = middleOf(item);
  if (!QRectF(QPointF(0, 0), window->size()).contains(middle)) return false;
  for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem())
    if ((p->clip() || isFlickable(p)) &&
        !p->mapRectToScene(QRectF(0, 0, p->width(), p->height())).contains(middle))
      return false;
  return true;
}

// Something the overlay draws lies on the item's middle: a snack, a popup
// other than the item's own. A tooltip only shows the hovered item's name.
bool covered(const QQuickItem* item, const QQuickWindow* window) {
  const QPointF middle = middleOf(item);
  for (const QQuickItem* over : overlaidOn(item, window))
    if (!(over->parent() && over->parent()->inherits("QQuickToolTip")) &&
        over->mapRectToScene(QRectF(0, 0, over->width(), over->height())).contains(middle)) return true;
  return false;
}

// What a person can see and click as it is: drawn, in view, nothing over it.
bool seen(const QQuickItem* item, const QQuickWindow* window) {
  return shown(item) && inView(item, window) && !shaded(item, window) && !covered(item, window);
}

// What a person would scroll to: drawn inside an area that scrolls, no
// shade over it.
bool scrollable(const QQuickItem* item, const QQuickWindow* window) {
  if (!shown(item) || shaded(item, window)) return false;
  for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem())
    if (isFlickable(p)) return true;
  return false;
}

QString describe(const QQuickItem* text) {
  const QRectF r = sceneRect(text);
  return QString("\"%1\" [%2,%3 %4x%5]")
      .arg(text->property("text").toString().left(60))
      .arg(r.x(), 0, 'f', 1).arg(r.y(), 0, 'f', 1)
      .arg(r.width(), 0, 'f', 1).arg(r.height(), 0, 'f', 1);
}

// The part of the text's box that holds its glyphs, by its alignment.
QRectF inkRect(const QQuickItem* text) {
  const double w = std::min(text->property("contentWidth").toDouble(), text->width());
  const double h = std::min(text->property("contentHeight").toDouble(), text->height());
  const int h_align = text->property("effectiveHorizontalAlignment").toInt();
  const int v_align = text->property("verticalAlignment").toInt();
  double x = 0, y = 0;
  if (h_align & Qt::AlignRight) x = text->width() - w;
  else if (h_align & Qt::AlignHCenter) x = (text->width() - w) / 2;
  if (v_align & Qt::AlignBottom) y = text->height() - h;
  else if (v_align & Qt::AlignVCenter) y = (text->height() - h) / 2;
  return text->mapRectToScene(QRectF(x, y, w, h));
}

void gatherTexts(QQuickItem* item, QList<QQuickItem*>* out) {
  if (!item->isVisible() || item->opacity() <= 0.01) return;
  if (item->inherits("QQuickText") && !item->property("text").toString().trimmed().isEmpty() &&
      item->property("color").value<QColor>().alpha() > 0)
    out->append(item);
  for (QQuickItem* child : item->childItems()) gatherTexts(child, out);
}

// The part of the glyphs that shows: cut by every clipping parent.
QRectF visibleInk(const QQuickItem* text) {
  QRectF r = inkRect(text);
  for (const QQuickItem* p = text->parentItem(); p; p = p->parentItem())
    if (p->clip()) r = r.intersected(sceneRect(p));
  return r;
}

// The popup a text stands in (its own layer over the page), or none.
const QQuickItem* layerOf(const QQuickItem* text) {
  for (const QQuickItem* p = text->parentItem(); p; p = p->parentItem())
    if (p->inherits("QQuickPopupItem")) return p;
  return nullptr;
}

// The kit's accent, the same in both schemes: progress is drawn in it.
const QColor kAccent(0xF6, 0xCA, 0x2F);

// A card of the kit, or a type made from one (a card of rows, a plan).
bool isCard(const QQuickItem* item) {
  for (const QMetaObject* m = item->metaObject(); m; m = m->superClass())
    if (QString::fromLatin1(m->className()).startsWith("AppCard")) return true;
  return false;
}

QObject* accessibleOf(const QQuickItem* item) {
  for (QObject* child : item->children())
    if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) return child;
  return nullptr;
}

int accessibleRole(const QQuickItem* item) {
  const QObject* a = accessibleOf(item);
  return a ? a->property("role").toInt() : 0;
}

void gatherAll(QQuickItem* item, QList<QQuickItem*>* out) {
  if (!shown(item)) return;
  out->append(item);
  for (QQuickItem* child : item->childItems()) gatherAll(child, out);
}

// The tooltips that show, with the item each one names.
QList<QPair<QQuickItem*, QQuickItem*>> shownTips(QQuickWindow* window) {
  // A popup's own item names no popup; its content was made by the popup,
  // which owns it.
  QList<QPair<QQuickItem*, QQuickItem*>> out;
  for (QQuickItem* layer : window->contentItem()->childItems()) {
    if (!layer->inherits("QQuickOverlay")) continue;
    for (QQuickItem* over : layer->childItems()) {
      if (!shown(over)) continue;
      const auto* content = over->property("contentItem").value<QQuickItem*>();
      QObject* popup = content ? content->parent() : nullptr;
      if (popup && popup->inherits("QQuickToolTip"))
        out << qMakePair(over, popup->property("parent").value<QQuickItem*>());
    }
  }
  return out;
}

// A control a person presses: a button of the controls, or an item that
// says it is a button, a check box, a switch or a list row.
bool isControl(const QQuickItem* item) {
  if (item->inherits("QQuickAbstractButton")) return true;
  switch (accessibleRole(item)) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ListItem:
    case QAccessible::Link:
      return true;
    default:
      return false;
  }
}

bool within(const QQuickItem* inner, const QQuickItem* outer) {
  for (const QQuickItem* p = inner; p; p = p->parentItem())
    if (p == outer) return true;
  return false;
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

void signIn(AppWorld& world, const QJsonObject& me, const QJsonArray& places, const QString& email) {
  testing::AccountDouble account(AppWorld::service());
  account.addAccount(email, me, {}, {}, "s-1");
  account.link("k1", places);
  world.storeSecret("session", "s-1");
}

Screen::Screen(AppWorld& world, QSize size)
    : world_(world), engine_(std::make_unique<QQmlEngine>()), window_(std::make_unique<QQuickWindow>()) {
  {
    QMutexLocker hold(&g_lock);
    if (g_screens++ == 0) g_previous = qInstallMessageHandler(collectWarnings);
    g_warnings.clear();
  }
  window_->resize(size);
  window_->setColor(Qt::black);
  root_ = putRoot(*engine_, *window_, world.model());
  if (!root_) throw std::runtime_error("the root screen was not made");
  window_->show();
  if (!QTest::qWaitForWindowExposed(window_.get())) throw std::runtime_error("no window");
}

Screen::~Screen() {
  // What the pages logged while they stood; the teardown's own noise is not theirs.
  const QStringList left = warnings();
  window_->hide();
  delete root_;
  window_.reset();
  engine_.reset();
  {
    QMutexLocker hold(&g_lock);
    g_warnings.clear();
    if (--g_screens == 0) qInstallMessageHandler(g_previous);
  }
  if (!left.isEmpty()) ADD_FAILURE() << "QML warnings:\n" << left.join("\n").toStdString();
}

QStringList Screen::warnings() const {
  QMutexLocker hold(&g_lock);
  QStringList out;
  for (const QString& w : g_warnings) {
    bool expected = false;
    for (const QString& part : expected_) expected = expected || w.contains(part);
    if (!expected) out << w;
  }
  return out;
}

void Screen::setTextScale(double scale) {
  QObject* appearance =
      engine_->singletonInstance<QObject*>(qmlTypeId("Kolv", 1, 0, "Appearance"));
  if (appearance) appearance->setProperty("textScale", scale);
  themeChangedAt_ = QDateTime::currentMSecsSinceEpoch();
}

void Screen::resize(QSize size) {
  window_->resize(size);
  waitUntil([&] { return window_->size() == size && root_->size() == QSizeF(size); },
            std::chrono::seconds(5));
}

QStringList Screen::faults() const {
  QList<QQuickItem*> texts;
  gatherTexts(window_->contentItem(), &texts);
  QStringList out;
  QList<QQuickItem*> seen;
  const QRectF windowRect(QPointF(0, 0), window_->size());
  for (QQuickItem* t : texts) {
    if (!shown(t)) continue;
    seen << t;
    const QString what = describe(t);
    const bool elided = t->property("truncated").toBool();
    const int wrap = t->property("wrapMode").toInt();
    const double cw = t->property("contentWidth").toDouble();
    const double ch = t->property("contentHeight").toDouble();
    // Overflow: glyphs wider or taller than the box (an ellipsis is fine).
    if (!elided && cw > t->width() + 1) out << "overflows its box sideways: " + what;
    if (!elided && ch > t->height() + 1 &&
        t->property("lineCount").toInt() > 1)
      out << "overflows its box downwards: " + what;
    // Lines set closer than the glyphs' own height are drawn over one another.
    const int lines = t->property("lineCount").toInt();
    const double pixels = t->property("font").value<QFont>().pixelSize();
    if (lines > 1 && pixels > 0 && ch / lines < 0.8 * pixels)
      out << "draws its lines over one another: " + what;
    // A word broken in the middle: a wrapped text narrower than one word.
    // (A word cut with an ellipsis is not broken.)
    if (wrap != 0 && !elided && t->property("textFormat").toInt() != Qt::RichText) {
      const QFontMetricsF metrics(t->property("font").value<QFont>());
      static const QRegularExpression blanks(QStringLiteral("\\s+"));
      for (const QString& word : t->property("text").toString().split(blanks, Qt::SkipEmptyParts))
        if (metrics.horizontalAdvance(word) > t->width() + 1) {
          out << "breaks inside \"" + word + "\": " + what;
          break;
        }
    }
    // Cut by a clipping parent (a scrolling one only across its axis) or
    // by the window's edge.
    const QRectF ink = inkRect(t);
    if (ink.isEmpty()) continue;
    // A button's label stays inside the button.
    for (const QQuickItem* p = t->parentItem(); p; p = p->parentItem())
      if (p->inherits("QQuickAbstractButton")) {
        if (!sceneRect(p).adjusted(-1, -1, 1, 1).contains(ink))
          out << "spills out of its button: " + what;
        break;
      }
    bool inFlickable = false;
    QRectF shows = ink;  // what a scrolling parent lets through
    for (const QQuickItem* p = t->parentItem(); p; p = p->parentItem()) {
      if (isFlickable(p)) {
        inFlickable = true;
        const QRectF r = sceneRect(p);
        if (shows.left() < r.left() - 1 || shows.right() > r.right() + 1)
          out << "cut at the side of a scrolling area: " + what;
        shows = shows.intersected(r);
        if (shows.isEmpty()) break;
        continue;
      }
      if (!p->clip() || (p->parentItem() && isFlickable(p->parentItem()))) continue;
      const QRectF r = sceneRect(p);
      if (!r.adjusted(-1, -1, 1, 1).contains(shows)) {
        out << QString("cut by a clipping %1: ").arg(p->metaObject()->className()) + what;
        break;
      }
    }
    if (!inFlickable && !windowRect.adjusted(-1, -1, 1, 1).contains(ink))
      out << "cut by the window's edge: " + what;
  }
  // A text of a card stays inside the card.
  for (QQuickItem* t : seen) {
    const QRectF ink = inkRect(t);
    if (ink.isEmpty()) continue;
    for (const QQuickItem* p = t->parentItem(); p; p = p->parentItem())
      if (isCard(p)) {
        if (!sceneRect(p).adjusted(-1, -1, 1, 1).contains(ink)) out << "sits outside its card: " + describe(t);
        break;
      }
  }
  QList<QQuickItem*> all;
  gatherAll(window_->contentItem(), &all);
  QMap<QString, QList<QQuickItem*>> notices;
  for (QQuickItem* i : all) {
    // A spinner turns in the accent, in a dialog as on a page.
    if (i->inherits("QQuickBusyIndicator") && i->property("running").toBool()) {
      const auto* drawn = i->property("contentItem").value<QQuickItem*>();
      const QColor c = drawn ? drawn->property("color").value<QColor>() : QColor();
      if (c.isValid() && c.rgb() != kAccent.rgb())
        out << QString("a spinner in %1, not the accent: ").arg(c.name()) + describe(i);
    }
    // The style's ripple is a node of its own that the software renderer
    // draws at the window's corner: the kit draws highlights with shapes.
    if (i->inherits("QQuickMaterialRipple"))
      out << "a stock ripple (drawn in the window's corner by the software renderer): " + describe(i->parentItem() ? i->parentItem() : i);
    // A loader with nothing loaded keeps no room in a column or a row.
    if (i->inherits("QQuickLoader") && !i->property("item").value<QObject*>() && i->height() > 1 &&
        i->parentItem() && (i->parentItem()->inherits("QQuickBasePositioner") || i->parentItem()->inherits("QQuickLayout")))
      out << QString("an empty loader keeps %1 px: ").arg(i->height()) + describe(i);
    // One notice, one place.
    if (accessibleRole(i) == QAccessible::AlertMessage && !i->property("text").toString().isEmpty())
      notices[i->property("text").toString()] << i;
  }
  for (auto n = notices.cbegin(); n != notices.cend(); ++n)
    if (n.value().size() > 1) out << QString("the notice shows %1 times: ").arg(n.value().size()) + describe(n.value()[0]);
  // A tooltip names a control that can be pressed, and hides none.
  for (const auto& [tip, owner] : shownTips(window_.get())) {
    const QString what = describe(tip) + " " + accessibleName(owner);
    if (owner && !owner->isEnabled()) out << "a tooltip stays over a disabled control: " + what;
    for (QQuickItem* i : all)
      if (i != owner && !within(i, tip) && !(owner && within(i, owner)) && i->isEnabled() && isControl(i) &&
          !overOf(i) && sceneRect(i).intersects(sceneRect(tip)))
        out << "a tooltip covers a control: " + what + " over " + accessibleName(i) + " " + describe(i);
  }
  // Texts over one another.
  for (int i = 0; i < seen.size(); ++i)
    for (int j = i + 1; j < seen.size(); ++j) {
      QQuickItem* a = seen[i];
      QQuickItem* b = seen[j];
      if (ancestorOf(a, b) || ancestorOf(b, a) || layerOf(a) != layerOf(b)) continue;
      const QRectF both = visibleInk(a).intersected(visibleInk(b));
      if (both.width() > 2 && both.height() > 2)
        out << "lies over another text: " + describe(a) + " and " + describe(b);
    }
  return out;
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

QList<QQuickItem*> Screen::collect(const QString& text, QQuickItem* from) const {
  QList<QQuickItem*> out;
  collectUnder(from ? from : window_->contentItem(), text, &out);
  return out;
}

QQuickItem* Screen::anywhere(const QString& text) const {
  const QList<QQuickItem*> all = collect(text);
  return all.isEmpty() ? nullptr : all.first();
}

QQuickItem* Screen::findAs(const QString& text, const char* type) const {
  for (QQuickItem* i : collect(text))
    if (i->inherits(type) || QString(i->metaObject()->className()).startsWith(type)) return i;
  return nullptr;
}

bool Screen::reveal(const QString& text) {
  // Anywhere in the page, not only inside the window; an empty stand-in is not it.
  for (QQuickItem* i : collect(text))
    if (i->width() > 0) return reveal(i);
  return false;
}

bool Screen::reveal(QQuickItem* item) {
  if (!item) return false;
  const QPointer<QQuickItem> held(item);
  // Innermost area first: a list inside a scrolling page scrolls, then the page.
  for (QQuickItem* p = item->parentItem(); p && held; p = p->parentItem()) {
    if (!isFlickable(p)) continue;
    // A list view lays out as it scrolls, so aim again until the item stands still.
    for (int round = 0; round < 8 && held; ++round) {
      QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
      if (!content) break;
      const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
      const qreal top = p->property("contentY").toReal();
      if (y >= top && y + item->height() <= top + p->height()) break;
      // A list view's header lies above its origin.
      const qreal origin = p->property("originY").toReal();
      const qreal most = origin + std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
      const qreal want = std::clamp<qreal>(y - p->height() / 2, origin, most);
      if (std::abs(top - want) < 1) break;
      p->setProperty("contentY", want);
      QCoreApplication::processEvents();
    }
  }
  return true;
}

bool Screen::click(const QString& text) {
  QQuickItem* item = find(text);
  if (!item) return false;
  const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
  return true;
}

bool Screen::clickAt(QQuickItem* item) { return press(item, false) == Pressed::done; }

Screen::Pressed Screen::press(QQuickItem* item, bool inSight) {
  if (!item) return Pressed::gone;
  const QPointer<QQuickItem> held(item);
  // Positioners lay out before a frame: where the item is shows after one.
  frame();
  if (!held) return Pressed::gone;
  reveal(item);
  waitUntil([&] { return settled(); });
  if (!held) return Pressed::gone;
  // A busy machine may take longer between the press and the release than
  // a tap handler allows a tap; a person's tap is short whatever the load.
  // The handler may sit on a row around the item.
  for (QQuickItem* p = item; p; p = p->parentItem())
    for (QObject* child : p->children())
      if (child->inherits("QQuickTapHandler")) child->setProperty("longPressThreshold", 600.0);
  // A question that has just been answered takes clicks until it is gone.
  waitUntil([&] { return !held || !shaded(item, window_.get()); });
  if (!held) return Pressed::gone;
  // Dialogs fade and grow in, lists settle: the click lands once the item
  // is the same after a frame. A late answer may still move it (a block
  // above fills in): where it stands is looked at again once the pointer is
  // there, the last moment events run before the press.
  for (int round = 0; round < 20; ++round) {
    if (round > 0) reveal(item);
    Stance stance = stanceOf(item);
    bool still = false;
    for (int i = 0; i < 20 && !still; ++i) {
      frame();
      if (!held) return Pressed::gone;
      const Stance now = stanceOf(item);
      still = now == stance;
      stance = now;
    }
    // Where the person looks, the item is still to be seen there.
    if (inSight && !seen(item, window_.get())) return Pressed::unseen;
    QTest::mouseMove(window_.get(), stance.middle.toPoint());
    if (!held) return Pressed::gone;
    // (One that never stops moving, a breathing ring, is clicked as it is.)
    if (still && stanceOf(item) != stance) continue;
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, stance.middle.toPoint());
    return Pressed::done;
  }
  return Pressed::unseen;
}

QQuickItem* Screen::sighted(const QString& text) {
  const QList<QQuickItem*> all = collect(text);
  for (QQuickItem* i : all)
    if (seen(i, window_.get())) return i;
  // None in view: scrolled to, as a person scrolls to what they look for.
  for (QQuickItem* i : all) {
    if (!scrollable(i, window_.get())) continue;
    const QPointer<QQuickItem> held(i);
    reveal(i);
    if (held && seen(i, window_.get())) return i;
  }
  return nullptr;
}

bool Screen::tap(const QString& text, std::chrono::milliseconds limit) {
  // A page that reloads makes its rows anew, a list scrolls on: the person
  // looks again and taps what they see then.
  QElapsedTimer spent;
  spent.start();
  while (true) {
    QQuickItem* item = nullptr;
    const auto left = [&] {
      return std::max<qint64>(0, limit.count() - spent.elapsed());
    };
    if (!waitUntil([&] { return (item = sighted(text)) != nullptr; }, std::chrono::milliseconds(left()))) {
      // Why none would do, for the failing test's log.
      QString why;
      for (const QQuickItem* i : collect(text)) {
        why += QString("\n  %1 at %2,%3:").arg(i->metaObject()->className())
                   .arg(middleOf(i).x()).arg(middleOf(i).y());
        if (!shown(i)) why += " not drawn";
        if (!inView(i, window_.get())) why += " out of view";
        if (shaded(i, window_.get())) why += " under a shade";
        if (covered(i, window_.get())) why += " covered";
      }
      fprintf(stderr, "tap: no \"%s\" to be seen%s\n", qPrintable(text),
              why.isEmpty() ? " (none at all)" : qPrintable(why));
      return false;
    }
    if (press(item, true) == Pressed::done) return true;
    if (left() == 0) return false;
  }
}

void Screen::frame() {
  bool swapped = false;
  const QMetaObject::Connection c =
      QObject::connect(window_.get(), &QQuickWindow::frameSwapped, [&] { swapped = true; });
  window_->update();
  waitUntil([&] { return swapped; }, std::chrono::seconds(2));
  QObject::disconnect(c);
}

bool Screen::openSection(const QString& label) {
  world_.start();
  return waitFor(label, std::chrono::seconds(30)) && click(label);
}

QQuickItem* Screen::stack() const {
  for (const char* name : kStacks) {
    QQuickItem* s = named(name);
    if (s && s->isVisible()) return s;
  }
  return nullptr;
}

bool Screen::settled() const {
  for (const char* name : kStacks) {
    QQuickItem* s = named(name);
    if (s && s->property("busy").toBool()) return false;
  }
  return true;
}

bool Screen::openOver(const QUrl& page, const QVariantMap& properties) {
  return openOver(new QQmlComponent(engine_.get(), page, window_.get()), properties);
}

bool Screen::openOver(const QByteArray& qml, const QVariantMap& properties) {
  auto* component = new QQmlComponent(engine_.get(), window_.get());
  component->setData(qml, QUrl("qrc:/test/Over.qml"));
  return openOver(component, properties);
}

bool Screen::openOver(QQmlComponent* page, const QVariantMap& properties) {
  QQuickItem* over = stack();
  if (!over || !page->isReady()) {
    ADD_FAILURE() << (over ? page->errorString().toStdString() : "no section in front");
    return false;
  }
  const int depth = over->property("depth").toInt();
  return QMetaObject::invokeMethod(over, "open", Q_ARG(QVariant, QVariant::fromValue(page)),
                                   Q_ARG(QVariant, properties)) &&
         waitUntil([&] { return over->property("depth").toInt() == depth + 1 && settled(); });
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
  themeChangedAt_ = QDateTime::currentMSecsSinceEpoch();
}

namespace {

// The window's pixels as the display has them: what the renderer really
// drew there (grabWindow renders the scene again, and the software
// renderer's grab leaves out what it misplaces on the screen).
QImage screenGrab(QQuickWindow* window) {
  QScreen* screen = window->screen();
  if (!screen) return {};
  return screen->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The window as it stands once two grabs agree.
QImage settledGrab(QQuickWindow* window, bool fromScreen = false) {
  auto grab = [&] { return fromScreen ? screenGrab(window) : window->grabWindow(); };
  QImage image = grab();
  waitUntil([&] {
    QCoreApplication::processEvents();
    QImage next = grab();
    const bool same = next == image;
    image = std::move(next);
    return same && !image.isNull();
  }, std::chrono::seconds(5));
  return image;
}

}  // namespace

QRect Screen::hoverSpill(QQuickItem* item) {
  if (!item) return {};
  // The pointer first stands where nothing reacts: the caption strip's middle.
  QTest::mouseMove(window_.get(), QPoint(window_->width() / 2, 4));
  waitUntil([&] { return !item->property("hovered").toBool(); }, std::chrono::seconds(5));
  const QImage before = settledGrab(window_.get(), true);
  // What moves by itself meanwhile (a turning or breathing mark) is no one's
  // highlight: the pixels that differ between grabs a few frames apart.
  QImage moving(before.size(), QImage::Format_Mono);
  moving.fill(0);
  for (int n = 0; n < 6; ++n) {
    frame();
    waitUntil([] { return false; }, std::chrono::milliseconds(60));
    const QImage again = screenGrab(window_.get());
    if (again.size() != before.size()) continue;
    for (int y = 0; y < before.height(); ++y)
      for (int x = 0; x < before.width(); ++x)
        if (again.pixel(x, y) != before.pixel(x, y)) moving.setPixel(x, y, 1);
  }
  QTest::mouseMove(window_.get(), middleOf(item).toPoint());
  waitUntil([&] { return item->property("hovered").toBool(); }, std::chrono::seconds(5));
  frame();
  const QImage after = settledGrab(window_.get(), true);
  QList<QRectF> tips;
  for (const auto& tip : shownTips(window_.get())) tips << sceneRect(tip.first).adjusted(-2, -2, 2, 2);
  // And away again: what changed for good meanwhile (a state the page
  // took) is no highlight either; a highlight comes and goes with the pointer.
  QTest::mouseMove(window_.get(), QPoint(window_->width() / 2, 4));
  waitUntil([&] { return !item->property("hovered").toBool(); }, std::chrono::seconds(5));
  const QImage left = settledGrab(window_.get(), true);
  if (before.size() != after.size() || left.size() != before.size()) return QRect(QPoint(0, 0), after.size());
  const qreal ratio = after.devicePixelRatio();
  QList<QRectF> allowed{sceneRect(item).adjusted(-1, -1, 1, 1)};
  allowed << tips;
  // The resting rings breathe for a whole cycle of seconds: the six frames
  // above may miss a step that the three grabs catch.
  QList<QQuickItem*> all;
  gatherAll(window_->contentItem(), &all);
  for (QQuickItem* i : all)
    if (i->isVisible() && i->inherits("kolv::BreathingRings")) allowed << sceneRect(i);
  QRect spill;
  for (int y = 0; y < after.height(); ++y)
    for (int x = 0; x < after.width(); ++x) {
      if (before.pixel(x, y) == after.pixel(x, y) || before.pixel(x, y) != left.pixel(x, y) ||
          moving.pixelIndex(x, y))
        continue;
      const QPointF at(x / ratio, y / ratio);
      if (std::any_of(allowed.begin(), allowed.end(), [&](const QRectF& r) { return r.contains(at); })) continue;
      spill |= QRect(at.toPoint(), QSize(1, 1));
    }
  const QString dir = qEnvironmentVariable("KOLV_SHOTS");
  if (!dir.isEmpty()) {
    before.save(QDir(dir).filePath("spill-before.png"));
    after.save(QDir(dir).filePath("spill-after.png"));
  }
  return spill;
}

QList<QQuickItem*> Screen::controls() const {
  QList<QQuickItem*> all;
  gatherAll(window_->contentItem(), &all);
  QList<QQuickItem*> out;
  for (QQuickItem* i : all)
    if (isControl(i) && i->isEnabled() && !shaded(i, window_.get())) {
      // A control inside another (a row's own button) counts on its own;
      // the parts of one control (a delegate's inner items) do not.
      bool part = false;
      for (const QQuickItem* p = i->parentItem(); p && !part; p = p->parentItem())
        part = !i->inherits("QQuickAbstractButton") && isControl(p);
      if (!part) out << i;
    }
  return out;
}

bool Screen::activate() {
  window_->requestActivate();
  return waitUntil([&] { return window_->isActive() && window_->activeFocusItem(); }, std::chrono::seconds(30));
}

QList<QQuickItem*> Screen::tabCycle(int limit) {
  QList<QQuickItem*> out;
  activate();
  for (int n = 0; n < limit; ++n) {
    QTest::keyClick(window_.get(), Qt::Key_Tab);
    QCoreApplication::processEvents();
    QQuickItem* now = window_->activeFocusItem();
    if (!out.isEmpty() && now == out.first()) break;
    out << now;
  }
  return out;
}

bool Screen::shot(const QString& name) {
  // The theme's colours change over 200 ms: the picture comes after that.
  waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() - themeChangedAt_ > 260; },
            std::chrono::seconds(2));
  // A popup, its shade or a snack fading in or out: two grabs within one
  // step of its fade would agree halfway through it.
  waitUntil([&] {
    for (const QQuickItem* layer : window_->contentItem()->childItems()) {
      if (!layer->inherits("QQuickOverlay")) continue;
      for (const QQuickItem* over : layer->childItems())
        if (over->isVisible() && over->opacity() > 0 && over->opacity() < 1) return false;
    }
    return true;
  }, std::chrono::seconds(3));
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
    // The same screen drawn by each renderer lies side by side.
    const bool software = window_->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    image.save(QDir(dir).filePath(name + (software ? "-software" : "") + ".png"));
  }
  // Something beyond one flat colour was drawn.
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7)
      if (image.pixel(x, y) != first) return true;
  return false;
}

}  // namespace kolv::test
