#include "host/tray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>

namespace kolv::host {

namespace {

constexpr qsizetype kTipUnits = 127;

QString text(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QLatin1String(key));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

// A menu text shows an ampersand only when it is doubled.
QString label(const QString& text) {
  QString shown = text;
  return shown.replace(u'&', QStringLiteral("&&"));
}

// A cat's head from the front in a 100 by 100 box, the eyes cut out.
QPainterPath markPath() {
  QPainterPath head;
  head.moveTo(8, 66);
  head.cubicTo(8, 52, 10, 44, 14, 38);
  head.lineTo(20, 8);
  head.lineTo(40, 28);
  head.cubicTo(46, 26, 54, 26, 60, 28);
  head.lineTo(80, 8);
  head.lineTo(86, 38);
  head.cubicTo(90, 44, 92, 52, 92, 66);
  head.cubicTo(92, 84, 74, 94, 50, 94);
  head.cubicTo(26, 94, 8, 84, 8, 66);
  head.closeSubpath();
  for (const qreal cx : {33.0, 67.0}) {
    const qreal inner = cx < 50 ? 1 : -1;  // the eyes slant towards the nose
    head.moveTo(cx - 11 * inner, 58);
    head.cubicTo(cx - 4 * inner, 54, cx + 6 * inner, 58, cx + 10 * inner, 66);
    head.cubicTo(cx + 2 * inner, 70, cx - 8 * inner, 66, cx - 11 * inner, 58);
    head.closeSubpath();
  }
  head.setFillRule(Qt::OddEvenFill);
  return head;
}

}  // namespace

QString trayTooltip(const QString& line) {
  QString tip = QStringLiteral("KOLV · ") + line;
  if (tip.size() <= kTipUnits) return tip;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, tip);
  graphemes.setPosition(kTipUnits);
  if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
  return tip.left(std::max<qsizetype>(graphemes.position(), 0));
}

QIcon markIcon(bool on) {
  static const QPainterPath path = markPath();
  const QColor color = on ? QColor(0xF6, 0xCA, 0x2F) : QColor(0x8E, 0x8E, 0x8E);
  QIcon icon;
  for (const int side : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    QPixmap picture(side, side);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / 100.0, side / 100.0);
    painter.fillPath(path, color);
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}

Tray::Tray(QObject* parent) : QObject(parent) {}

Tray::~Tray() { remove(); }

bool Tray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QString Tray::tooltip() const { return icon_ ? icon_->toolTip() : QString(); }

void Tray::build() {
  menu_ = std::make_unique<QMenu>();
  line_ = menu_->addAction(QString());
  line_->setEnabled(false);
  menu_->addSeparator();
  action_ = menu_->addAction(QString());
  open_ = menu_->addAction(QString());
  menu_->addSeparator();
  quit_ = menu_->addAction(QString());
  connect(action_, &QAction::triggered, this, [this] { emit command(QStringLiteral("toggle")); });
  connect(open_, &QAction::triggered, this, [this] { emit command(QStringLiteral("open")); });
  connect(quit_, &QAction::triggered, this, [this] { emit command(QStringLiteral("quit")); });

  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) emit clicked();
  });
}

void Tray::apply(const QVariantMap& map) {
  const bool first = !icon_;
  if (first) build();
  on_ = text(map, "state") == QLatin1String("on");
  const QString line = text(map, "line");
  line_->setText(label(line));
  action_->setText(label(text(map, "action")));
  open_->setText(label(text(map, "open")));
  quit_->setText(label(text(map, "quit")));
  static const QIcon colour = markIcon(true), grey = markIcon(false);
  icon_->setIcon(on_ ? colour : grey);
  icon_->setToolTip(trayTooltip(line));
  if (first) icon_->show();
}

void Tray::remove() {
  if (icon_) icon_->hide();
  icon_.reset();
  menu_.reset();
  line_ = action_ = open_ = quit_ = nullptr;
}

}  // namespace kolv::host
