// The UI kit's pure helpers (marks, flags, text styles, layout breaks) and
// the singletons through which the screens reach them.
#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "app/records/location_marks.h"

namespace kolv {

namespace ui {

using marks::flagCode;
using marks::isFlag;
using marks::locationName;
using marks::Split;
using marks::splitMark;

// The standard icon of a known location symbol (variation selectors ignored),
// or empty; onAccent tells the bolt's accent tile.
struct Symbol {
  QString icon;
  bool onAccent = false;
};
Symbol symbolOf(const QString& mark);

struct TextStyle {
  QString family;  // empty: inherited
  double size = 14;
  int weight = 400;
  double lineHeight = 1.0;  // times the size
  double letterSpacing = 0;
  std::optional<QColor> color;  // none: inherited
};
double headSpacing(double size);
// Heading: "Inter Display", semi-bold, line height 1.2 unless given.
TextStyle head(double size, std::optional<QColor> color = std::nullopt,
               std::optional<double> height = std::nullopt, std::optional<int> weight = std::nullopt);
// Secondary text in the theme's onSurfaceVariant.
TextStyle muted(const QColor& onSurfaceVariant, double size = 14);

// The size a 14-unit font gets at this text scale, over 14; the root caps the
// scale at 1.5, and a scale that is not a positive number counts as 1.
double textFactor(double scale);
// A row's trailing button moves under its text below this width.
bool rowNarrow(double widthInside, double factor);
// The first user-perceived character (a flag, an emoji with its selector,
// a letter with its accents), upper-cased; empty for an empty text.
QString firstGrapheme(const QString& text);
// Whether the module's file at url is built in (a qrc: or file: address);
// a page that is not built yet then shows its placeholder quietly.
bool builtIn(const QUrl& url);

// One frame of the hourglass in an S × S area at cycle value t (0..1): the
// turn (0..1 of a half turn about the centre) and the sand shapes, empty
// when not drawn.
struct HourglassFrame {
  double turn = 0;
  QList<QPointF> upper;   // triangle
  QList<QPointF> lower;   // four corners
  QList<QPointF> stream;  // falling line, two points
};
HourglassFrame hourglass(double t, double S);

// Loads the app's own fonts once; true when every family is there. The
// first screens' faces can go in alone, before the window: each file added
// is read, and the other weights are not needed until after the first frame.
enum class Faces { firstScreen, all };
bool loadFonts(Faces which = Faces::all);

// Opens, on the calling thread, the faces that every first screen's text
// is drawn with (body and heading text, buttons, the wordmark, the icons):
// FreeType reading a font file is most of the first text's layout, and the
// host does this while the screens still load on the engine's thread.
void openFaces();

// The colour scheme of one brightness, with the three extra tones.
struct Scheme {
  QColor primary, onPrimary, secondary, onSecondary, tertiary, onTertiary, error, onError;
  QColor surface, onSurface, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
  QColor onSurfaceVariant, outline, outlineVariant;
  QColor warn, soft, third;  // Tones
};
Scheme appTheme(bool dark);

}  // namespace ui

// The base of the Theme singleton: the colour scheme of the brightness in
// force. In C++ because QML cannot declare properties whose names begin with
// "on", and the scheme's roles are named so.
class ThemeBase : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY schemeChanged)
  Q_PROPERTY(QColor primary READ primary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY schemeChanged)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSecondary READ onSecondary NOTIFY schemeChanged)
  Q_PROPERTY(QColor tertiary READ tertiary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onTertiary READ onTertiary NOTIFY schemeChanged)
  Q_PROPERTY(QColor error READ error NOTIFY schemeChanged)
  Q_PROPERTY(QColor onError READ onError NOTIFY schemeChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor outline READ outline NOTIFY schemeChanged)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor warn READ warn NOTIFY schemeChanged)
  Q_PROPERTY(QColor soft READ soft NOTIFY schemeChanged)
  Q_PROPERTY(QColor third READ third NOTIFY schemeChanged)

 public:
  explicit ThemeBase(QObject* parent = nullptr) : QObject(parent), scheme_(ui::appTheme(false)) {}
  bool dark() const { return dark_; }
  QColor primary() const { return scheme_.primary; }
  QColor onPrimary() const { return scheme_.onPrimary; }
  QColor secondary() const { return scheme_.secondary; }
  QColor onSecondary() const { return scheme_.onSecondary; }
  QColor tertiary() const { return scheme_.tertiary; }
  QColor onTertiary() const { return scheme_.onTertiary; }
  QColor error() const { return scheme_.error; }
  QColor onError() const { return scheme_.onError; }
  QColor surface() const { return scheme_.surface; }
  QColor onSurface() const { return scheme_.onSurface; }
  QColor surfaceContainer() const { return scheme_.surfaceContainer; }
  QColor surfaceContainerHigh() const { return scheme_.surfaceContainerHigh; }
  QColor surfaceContainerHighest() const { return scheme_.surfaceContainerHighest; }
  QColor onSurfaceVariant() const { return scheme_.onSurfaceVariant; }
  QColor outline() const { return scheme_.outline; }
  QColor outlineVariant() const { return scheme_.outlineVariant; }
  QColor warn() const { return scheme_.warn; }
  QColor soft() const { return scheme_.soft; }
  QColor third() const { return scheme_.third; }
  void setDark(bool on) {
    if (dark_ == on) return;
    dark_ = on;
    scheme_ = ui::appTheme(on);
    emit schemeChanged();
  }

 signals:
  void schemeChanged();

 private:
  bool dark_ = false;
  ui::Scheme scheme_;
};

class Appearance;

// Tones in QML: the three extra colours of the scheme in force. Made in C++
// so that it follows the desktop's scheme without a QML singleton cycle.
class ToneSet : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Tones)
  QML_SINGLETON
  Q_PROPERTY(QColor warn READ warn NOTIFY changed)
  Q_PROPERTY(QColor soft READ soft NOTIFY changed)
  Q_PROPERTY(QColor third READ third NOTIFY changed)

 public:
  explicit ToneSet(Appearance* look, QObject* parent = nullptr);
  static ToneSet* create(QQmlEngine* engine, QJSEngine*);
  QColor warn() const { return scheme_.warn; }
  QColor soft() const { return scheme_.soft; }
  QColor third() const { return scheme_.third; }

 signals:
  void changed();

 private:
  ui::Scheme scheme_;
};

// Ui in QML: the helpers above for bindings.
class UiHelpers : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Ui)
  QML_SINGLETON
  Q_PROPERTY(bool fontsLoaded READ fontsLoaded CONSTANT)
  // The brand outline as SVG path data in its 600.61 × 475 design box.
  Q_PROPERTY(QString catMarkSvg READ catMarkSvg CONSTANT)

 public:
  explicit UiHelpers(QObject* parent = nullptr);
  bool fontsLoaded() const { return fonts_; }
  QString catMarkSvg() const;

  Q_INVOKABLE bool isFlag(const QString& text) const { return ui::isFlag(text); }
  // Empty when the text is not a flag.
  Q_INVOKABLE QString flagCode(const QString& text) const;
  // {mark, rest}
  Q_INVOKABLE QVariantMap splitMark(const QString& text) const;
  // {mark, name}
  Q_INVOKABLE QVariantMap locationName(const QString& text) const;
  // {icon, onAccent}; icon empty for a mark outside the table.
  Q_INVOKABLE QVariantMap symbolOf(const QString& mark) const;
  // The flag picture of a code in the app's resources, empty when the code
  // is not two Latin letters.
  Q_INVOKABLE QString flagSource(const QString& code) const;
  Q_INVOKABLE double headSpacing(double size) const { return ui::headSpacing(size); }
  Q_INVOKABLE double textFactor(double scale) const { return ui::textFactor(scale); }
  Q_INVOKABLE bool rowNarrow(double width, double factor) const {
    return ui::rowNarrow(width, factor);
  }
  // {turn, upper, lower, stream}: point lists as flat [x, y, …] arrays.
  Q_INVOKABLE QVariantMap hourglassFrame(double t, double size) const;
  // Text in upper case, Cyrillic included.
  Q_INVOKABLE QString upper(const QString& text) const { return text.toUpper(); }
  Q_INVOKABLE QString firstGrapheme(const QString& text) const { return ui::firstGrapheme(text); }
  Q_INVOKABLE bool builtIn(const QUrl& url) const { return ui::builtIn(url); }
  // {outer, inner}: the focus ring's colours around a control of that fill
  // on that background, in the scheme of that brightness.
  Q_INVOKABLE QVariantMap focusRing(const QColor& fill, const QColor& behind, bool dark) const;

 private:
  bool fonts_ = false;
};

// The pages that can be reloaded, in the order they appeared, and a change
// counter that refresh buttons follow.
class RefreshRegistry : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(RefreshPages)
  QML_SINGLETON
  Q_PROPERTY(int changes READ changes NOTIFY changesChanged)

 public:
  explicit RefreshRegistry(QObject* parent = nullptr) : QObject(parent) {}
  int changes() const { return changes_; }

  Q_INVOKABLE void add(QQuickItem* page);
  Q_INVOKABLE void remove(QQuickItem* page);
  // Counts one change now (a page went busy or idle).
  Q_INVOKABLE void touch();
  // The page (item in a StackView) that holds the item, or null.
  Q_INVOKABLE QQuickItem* routeOf(QQuickItem* item) const;
  // The newest shown page whose route is the given one, or null.
  Q_INVOKABLE QQuickItem* forRoute(QQuickItem* route) const;
  // The newest shown page in that StackView's current page, or null.
  Q_INVOKABLE QQuickItem* inFront(QQuickItem* stack) const;

 signals:
  void changesChanged();

 private:
  std::vector<QPointer<QQuickItem>> pages_;
  int changes_ = 0;
};

}  // namespace kolv
