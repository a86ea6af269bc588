/*
 * Supplies what the QML side shares for drawing: symbols, font faces and styles, the hourglass
 * shape and the colour scheme. The functions in ui compute from plain values, UiHelpers wraps
 * results as maps for scripts, and ToneSet holds the scheme and swaps it when the look turns dark
 * or light. RefreshRegistry stands apart: it keeps weak pointers to pages and finds the one on a
 * given route by climbing the item tree. The first loadFonts() call must come after the
 * QGuiApplication is made, because its outcome is kept.
 */
#include "app/ui/ui.h"

#include "app/ui/appearance.h"
#include "app/ui/cat_mark.h"
#include "app/ui/contrast.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace kolv {

namespace ui {

namespace {
constexpr char16_t kBolt = 0x26A1;
constexpr char16_t kVariation = 0xFE0F;
}  // namespace

QString firstGrapheme(const QString& text) {
  if (text.isEmpty()) return QString();
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // One visible character may take several UTF-16 units, so cutting after the first could split an
  // emoji.
  const qsizetype end = finder.toNextBoundary();
  return text.left(end < 0 ? text.size() : end).toUpper();
}

bool builtIn(const QUrl& url) {
  // The path begins with a slash, so qrc:/a.svg is looked up as :/a.svg. A URL that is neither a
  // resource nor a local file counts as not built in.
  if (url.scheme() == QLatin1String("qrc")) return QFile::exists(QLatin1Char(':') + url.path());
  if (url.isLocalFile()) return QFile::exists(url.toLocalFile());
  return false;
}

Symbol symbolOf(const QString& mark) {
  QString key = mark;
  // The variation selector may or may not follow a mark, so it is dropped before the comparison;
  // the table's keys are written without it.
  key.remove(QChar(kVariation));
  static const std::pair<QString, Symbol> table[] = {
      {QStringLiteral("🌐"), {QStringLiteral("public"), false}},
      {QStringLiteral("🎮"), {QStringLiteral("sports_esports"), false}},
      {QString(QChar(kBolt)), {QStringLiteral("bolt"), true}},
      {QStringLiteral("🛡"), {QStringLiteral("shield"), false}},
      {QStringLiteral("🔬"), {QStringLiteral("science"), false}},
      {QStringLiteral("🧪"), {QStringLiteral("science"), false}},
  };
  for (const auto& [k, symbol] : table)
    if (k == key) return symbol;
  return {};
}

// Letters close up in proportion to the size, twice as strongly from 22 on: 20 gives -0.3, 24
// gives -0.72.
double headSpacing(double size) { return size >= 22 ? -0.03 * size : -0.015 * size; }

TextStyle head(double size, std::optional<QColor> color, std::optional<double> height,
               std::optional<int> weight) {
  return {QStringLiteral("Inter Display"), size, weight.value_or(600), height.value_or(1.2),
          headSpacing(size), color};
}

TextStyle muted(const QColor& onSurfaceVariant, double size) {
  return {QString(), size, 400, 1.35, 0, onSurfaceVariant};
}

double textFactor(double scale) {
  // A scale that is not finite or not positive counts as 1. Large ones stop at 1.5, while small
  // ones pass: 2 gives 1.5, 0.8 stays 0.8.
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  // The scaler is linear here, so a 14-unit font maps to 14 × scale.
  return (14.0 * std::min(scale, 1.5)) / 14.0;
}

// The limit grows with the text: at a factor of 1.5 a row is narrow below 420.
bool rowNarrow(double widthInside, double factor) { return widthInside < 280.0 * factor; }

namespace {

// Registers the files that exist, after the system's own fonts are read:
// so these come after theirs and are the ones drawn with where the system
// has the same face too (its icon font also comes as WOFF2, which is slow
// to open).
void addFonts(const QStringList& files) {
  QFontDatabase::families();
  for (const QString& f : files)
    if (QFile::exists(f)) QFontDatabase::addApplicationFont(f);
}

const QString kInter = QStringLiteral("/usr/share/fonts/opentype/inter/");
// A key's face: its O and 0 differ (the zero is dotted).
const QString kKeyFace = QStringLiteral("/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf");

}  // namespace

bool loadFonts(Faces which) {
  // The faces the first screens show (body and heading text, buttons, the
  // wordmark, the icons); each file is read when it is added.
  static const bool first = [] {
    // The static runs once, so a call made before the application exists leaves false for the rest
    // of the process.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    addFonts({kInter + "Inter-Regular.otf", kInter + "Inter-SemiBold.otf", kInter + "InterDisplay-SemiBold.otf",
              QStringLiteral(":/kolv/fonts/Unbounded-Black.ttf"),
              QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/"
                             "MaterialIcons-Regular.ttf")});
    // addFonts() passes over missing files silently, so the families are what shows whether the
    // faces are there. A family the system already has counts too.
    const QStringList have = QFontDatabase::families();
    return have.contains("Inter") && have.contains("Inter Display") &&
           have.contains("Unbounded") && have.contains("Material Icons");
  }();
  // The other faces wait for a call that wants them, and are not tried when the first set is
  // incomplete.
  if (which == Faces::firstScreen || !first) return first;
  static const bool rest = [] {
    addFonts({kInter + "Inter-Medium.otf", kInter + "Inter-Bold.otf", kInter + "InterDisplay-Regular.otf",
              kInter + "InterDisplay-Medium.otf", kInter + "InterDisplay-Bold.otf", kKeyFace});
    // True whatever was found: a missing file among these is not reported.
    return true;
  }();
  return first && rest;
}

void openFaces() {
  // Measuring a face makes Qt open it now instead of in the frame that first draws it. The list
  // pairs with the first set in loadFonts(), so a face added there belongs here too.
  const struct {
    const char* family;
    QFont::Weight weight;
  } faces[] = {{"Inter", QFont::Normal},         {"Inter", QFont::DemiBold},
               {"Inter Display", QFont::DemiBold}, {"Unbounded", QFont::Black},
               {"Material Icons", QFont::Normal}};
  for (const auto& face : faces) {
    QFont font(QString::fromLatin1(face.family));
    font.setWeight(face.weight);
    font.setPixelSize(14);
    // Faces are kept per thread once opened, whatever the size asked later.
    QFontMetricsF(font).height();
  }
}

HourglassFrame hourglass(double t, double S) {
  HourglassFrame f;
  // Comes first because clamp would let NaN through.
  if (!std::isfinite(t)) t = 0;
  t = std::clamp(t, 0.0, 1.0);
  const double c = S / 2;
  // The first 78 % of t runs the sand and k is its progress: t = 0.39 gives k = 0.5. After that k
  // stays 1 while turn goes from 0 to 1, passing 0.5 at t = 0.89.
  const double k = std::clamp(t / 0.78, 0.0, 1.0);
  if (t > 0.78) {
    const double x = (t - 0.78) / 0.22;  // cubic ease-in-out
    f.turn = x < 0.5 ? 4 * x * x * x : 1 - std::pow(-2 * x + 2, 3) / 2;
  }
  // The glass reaches from y0 to y1 with its neck at c; h is the height of one half and w half the
  // width. For S = 100: y0 = 14, y1 = 86, h = 36, w = 28, and the sand's half width ws = 22.4.
  const double y0 = 0.14 * S, y1 = 0.86 * S;
  const double h = c - y0;
  const double w = 0.56 * S / 2;
  const double ws = 0.8 * w;
  // A triangle's area goes with the square of its size, so the root makes the sand's area, not its
  // height, shrink evenly. At k = 0.5, up is 0.43 and e about 0.66.
  const double up = (1 - k) * 0.86;
  const double e = up > 0 ? std::sqrt(up) : 0;
  if (e > 0.01)
    f.upper = {{c - ws * e, c - 0.8 * e * h}, {c + ws * e, c - 0.8 * e * h}, {c, c - 0.01 * S}};
  // The same root for the lower half, where m sizes the empty triangle above the pile. At k = 1,
  // down is 0.14 and m about 0.37, so the pile p stands about half of h: 18 for S = 100.
  const double down = 1 - 0.86 * k;
  const double m = down > 0 ? std::sqrt(down) : 0;
  const double p = (1 - m) * h * 0.8;
  const double b = y1 - 0.02 * S;
  if (p > 0.5)
    f.lower = {{c - ws, b}, {c + ws, b}, {c + ws * (h - p) / h, b - p}, {c - ws * (h - p) / h, b - p}};
  // Drawn only while sand runs, from the neck to the top of the pile, so it shortens as the pile
  // grows.
  if (k > 0 && k < 1) f.stream = {{c, c}, {c, b - p}};
  return f;
}

Scheme appTheme(bool dark) {
  // Both lists below fill Scheme by position, so two colours swapped still compile. The leading
  // byte is the alpha: 0x33 is a fifth opaque, 0x1A about a tenth.
  const auto c = [](QRgb argb) { return QColor::fromRgba(argb); };
  const QColor accent = c(0xFFF6CA2F), ink = c(0xFF0B0B0F);
  if (!dark)
    return {accent,          ink,             accent,          ink,
            c(0xFF1F7A3D),   c(0xFFFFFFFF),   c(0xFFB42318),   c(0xFFFFFFFF),
            c(0xFFF5F5F7),   c(0xFF0B0B0F),   c(0xFFFFFFFF),   c(0xFFFFFFFF),
            c(0xFFE9E9ED),   c(0xFF66666C),   c(0xFFC7C7CC),   c(0xFFE5E5EA),
            c(0xFF9A6700),   c(0x33F6CA2F),   c(0xFFE9E9ED)};
  return {accent,          ink,             accent,          ink,
          c(0xFF4CD080),   c(0xFF0B0B0F),   c(0xFFFF7A70),   c(0xFF0B0B0F),
          c(0xFF000000),   c(0xFFF5F5F7),   c(0xFF1C1C1E),   c(0xFF2C2C2E),
          c(0xFF3A3A3C),   c(0xFFA1A1A8),   c(0xFF545458),   c(0xFF2C2C2E),
          c(0xFFF2C14E),   c(0x1AF6CA2F),   c(0xFF161618)};
}

}  // namespace ui

ToneSet::ToneSet(Appearance* look, QObject* parent)
    : QObject(parent), scheme_(ui::appTheme(look && look->dark())) {
  // Without a look the scheme is the light one and stays so.
  if (!look) return;
  connect(look, &Appearance::darkChanged, this, [this, look] {
    // Set before the signal, so whoever reads on changed gets the new colours.
    scheme_ = ui::appTheme(look->dark());
    emit changed();
  });
}

ToneSet* ToneSet::create(QQmlEngine* engine, QJSEngine*) {
  // Asks the engine for its own Appearance singleton, so these colours follow the same object the
  // QML sees.
  auto* look = engine->singletonInstance<Appearance*>(qmlTypeId("Kolv", 1, 0, "Appearance"));
  return new ToneSet(look);
}

UiHelpers::UiHelpers(QObject* parent) : QObject(parent), fonts_(ui::loadFonts(ui::Faces::firstScreen)) {}

QString UiHelpers::catMarkSvg() const { return cat_mark::catMarkSvg(); }

QVariantMap UiHelpers::hourglassFrame(double t, double size) const {
  const ui::HourglassFrame f = ui::hourglass(t, size);
  // Points become one run of x, y, x, y; a part with no points becomes an empty list.
  const auto flat = [](const QList<QPointF>& points) {
    QVariantList out;
    for (const QPointF& p : points) out << p.x() << p.y();
    return out;
  };
  return {{QStringLiteral("turn"), f.turn}, {QStringLiteral("upper"), flat(f.upper)},
          {QStringLiteral("lower"), flat(f.lower)}, {QStringLiteral("stream"), flat(f.stream)}};
}

QVariantMap UiHelpers::focusRing(const QColor& fill, const QColor& behind, bool dark) const {
  const ui::Ring r = ui::focusRing(ui::appTheme(dark), fill, behind);
  return {{QStringLiteral("outer"), r.outer}, {QStringLiteral("inner"), r.inner}};
}

QString UiHelpers::flagCode(const QString& text) const {
  return ui::flagCode(text).value_or(QString());
}

QVariantMap UiHelpers::splitMark(const QString& text) const {
  const ui::Split s = ui::splitMark(text);
  return {{QStringLiteral("mark"), s.mark}, {QStringLiteral("rest"), s.rest}};
}

QVariantMap UiHelpers::locationName(const QString& text) const {
  const ui::Split s = ui::locationName(text);
  return {{QStringLiteral("mark"), s.mark}, {QStringLiteral("name"), s.rest}};
}

QVariantMap UiHelpers::symbolOf(const QString& mark) const {
  const ui::Symbol s = ui::symbolOf(mark);
  return {{QStringLiteral("icon"), s.icon}, {QStringLiteral("onAccent"), s.onAccent}};
}

QString UiHelpers::flagSource(const QString& code) const {
  static const QRegularExpression two(QStringLiteral("^[a-z]{2}$"));
  // Lowered before the match, so "DE" leads to de.svg, while "deu" or an empty code gives an empty
  // text. Whether the flag's file exists is not checked here.
  const QString c = code.toLower();
  if (!two.match(c).hasMatch()) return QString();
  return QStringLiteral("qrc:/kolv/flags/") + c + QStringLiteral(".svg");
}

void RefreshRegistry::add(QQuickItem* page) {
  if (!page) return;
  pages_.emplace_back(page);
  // After the tree that holds the page is complete, so buttons find its route.
  QTimer::singleShot(0, this, &RefreshRegistry::touch);
}

void RefreshRegistry::remove(QQuickItem* page) {
  const auto before = pages_.size();
  // Pages already deleted are swept out along the way. The size then tells whether anything went,
  // so removing an unknown page signals nothing unless such a sweep took place.
  std::erase_if(pages_, [page](const QPointer<QQuickItem>& p) { return p.isNull() || p == page; });
  if (pages_.size() != before) QTimer::singleShot(0, this, &RefreshRegistry::touch);
}

void RefreshRegistry::touch() {
  // forRoute() and inFront() are plain lookups that notify nobody; this signal is how a change in
  // the pages gets out.
  ++changes_;
  emit changesChanged();
}

QQuickItem* RefreshRegistry::routeOf(QQuickItem* item) const {
  // The route is the ancestor, or the item itself, that sits directly in a stack view. With stacks
  // inside stacks the innermost one decides.
  for (QQuickItem* p = item; p; p = p->parentItem()) {
    QQuickItem* up = p->parentItem();
    if (up && up->inherits("QQuickStackView")) return p;
  }
  return nullptr;
}

QQuickItem* RefreshRegistry::forRoute(QQuickItem* route) const {
  if (!route) return nullptr;
  // Newest first, so of two pages on one route the one added later wins. A deleted page reads as
  // null, and one without a window is in no scene; both are passed over.
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    QQuickItem* page = *it;
    if (page && page->window() && routeOf(page) == route) return page;
  }
  return nullptr;
}

QQuickItem* RefreshRegistry::inFront(QQuickItem* stack) const {
  if (!stack) return nullptr;
  // An item without that property gives null here, and so no page.
  auto* current = stack->property("currentItem").value<QQuickItem*>();
  if (!current) return nullptr;
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    QQuickItem* page = *it;
    if (!page || !page->window()) continue;
    QQuickItem* route = routeOf(page);
    // The parent test keeps a page of a nested stack from answering for the outer one, since its
    // route hangs from the inner stack. Pages on routes beneath the current one fail the second
    // test.
    if (route && route->parentItem() == stack && route == current) return page;
  }
  return nullptr;
}

}  // namespace kolv
