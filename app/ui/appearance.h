// The desktop's look settings: colour scheme, text scale and animations,
// read from the desktop portal and followed while the app runs.
#pragma once

#include <QObject>
#include <QDBusContext>
#include <QDBusVariant>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kolv {

namespace appearance {
// The portal's org.freedesktop.appearance color-scheme value: 1 asks for
// dark; 0 (no preference), 2 (light) or anything unreadable is light.
bool darkFromScheme(const QVariant& value);
// text-scaling-factor: a positive finite number, else 1.0.
double scaleFrom(const QVariant& value);
// enable-animations: a boolean, else on.
bool animationsFrom(const QVariant& value);
}  // namespace appearance

class Appearance : public QObject, protected QDBusContext {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Writable so that a screen test can show either scheme; the desktop's
  // later changes still win.
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)
  Q_PROPERTY(bool animations READ animations WRITE setAnimations NOTIFY animationsChanged)

 public:
  explicit Appearance(QObject* parent = nullptr);

  bool dark() const { return dark_; }
  double textScale() const { return textScale_; }
  bool animations() const { return animations_; }
  void setDark(bool on);
  void setTextScale(double scale);
  void setAnimations(bool on);

  // Applies one portal setting (from a read or a change signal).
  void apply(const QString& group, const QString& key, const QVariant& value);

 signals:
  void darkChanged();
  void textScaleChanged();
  void animationsChanged();

 private slots:
  void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void read(const QString& group, const QString& key);
  void readAll();
  void askOwner();

  // The portal's unique bus name: only its change signals count.
  QString owner_;
  bool dark_ = false;
  double textScale_ = 1.0;
  bool animations_ = true;
};

}  // namespace kolv
