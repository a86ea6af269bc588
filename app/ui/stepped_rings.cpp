/*
 * Steps a phase taken from elapsed time and asks the window for a frame, leaving the item itself
 * clean. On that frame the window's beforeSynchronizing signal runs sync(), which moves the
 * existing nodes. Drawing the ring images is a separate, slower path: rebuild() marks them stale,
 * and keeps() settles at the next updatePaintNode whether the old node survives.
 */
#include "app/ui/stepped_rings.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGNode>
#include <QSGRendererInterface>

#include <cmath>

namespace kolv {

SteppedRings::SteppedRings(QQuickItem* parent, int interval) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, &SteppedRings::step);
}

// Cut here because ~QObject would drop the connection only after ~QQuickItem has run.
SteppedRings::~SteppedRings() { disconnect(syncing_); }

void SteppedRings::setInterval(int ms) {
  if (ms == timer_.interval()) return;
  timer_.setInterval(ms);
  emit intervalChanged();
}

void SteppedRings::setRunning(bool on) {
  if (on == timer_.isActive()) return;
  if (on) {
    clock_.start();
    second_ = 0;
    timer_.start();
  } else {
    timer_.stop();
  }
  // Either way from the start of the cycle.
  phase_ = 0;
  if (window_) window_->update();
  emit runningChanged();
}

void SteppedRings::step() {
  const qint64 elapsed = clock_.elapsed();
  // 3500 ms into a cycle of 2800 leaves 700, a phase of 0.25. A late tick jumps ahead instead of
  // slowing the cycle.
  phase_ = cycle_ > 0 ? double(elapsed % cycle_) / cycle_ : 0;
  ++steps_;
  // Tested for inequality, so a step that lands several seconds late emits once.
  if (elapsed / 1000 != second_) {
    second_ = elapsed / 1000;
    emit secondPassed();
  }
  // A frame, with no item made dirty: the nodes move in sync().
  if (window_) window_->update();
}

void SteppedRings::rebuild() {
  stale_ = true;
  update();
}

bool SteppedRings::keeps(QSGNode* old) {
  if (old && !stale_) {
    sync();
    return true;
  }
  // Hidden with images to draw: stale_ stays set, which is what makes itemChange ask for an update
  // once the item shows.
  if (!isVisible()) return true;
  delete old;
  stale_ = false;
  ++builds_;
  return false;
}

// Half the side is rounded up and then doubled, which keeps it even: radius 20 and stroke 2 at a
// ratio of 1.5 give ceil(33.75) = 34, so 68 pixels.
QSGTexture* SteppedRings::ringTexture(QQuickWindow* win, double radius, double stroke, const QColor& ink, double dpr,
                                      int* side) {
  *side = 2 * int(std::ceil((radius + stroke / 2 + 1.5) * dpr));
  QImage image(*side, *side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, stroke * dpr));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(*side / 2.0, *side / 2.0), radius * dpr, radius * dpr);
  }
  QSGTexture* texture = win->createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel);
  if (texture) texture->setFiltering(filtering(win));
  return texture;
}

QSGTexture::Filtering SteppedRings::filtering(QQuickWindow* win) {
  return win->rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? QSGTexture::Nearest
                                                                                   : QSGTexture::Linear;
}

QMatrix4x4 SteppedRings::scaledAbout(QPointF centre, double s) {
  // A point meets these calls in reverse: centre moved to the origin, scaled, moved back.
  QMatrix4x4 m;
  m.translate(float(centre.x()), float(centre.y()));
  m.scale(float(s));
  m.translate(float(-centre.x()), float(-centre.y()));
  return m;
}

void SteppedRings::watch(QQuickWindow* window) {
  // The old connection goes first, so a change of window leaves only one window calling sync().
  disconnect(syncing_);
  window_ = window;
  if (window)
    syncing_ = connect(window, &QQuickWindow::beforeSynchronizing, this, [this] { sync(); }, Qt::DirectConnection);
}

void SteppedRings::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemSceneChange) watch(value.window);
  if (change == ItemDevicePixelRatioHasChanged) rebuild();
  if (change == ItemVisibleHasChanged && value.boolValue && stale_) update();
  QQuickItem::itemChange(change, value);
}

void SteppedRings::geometryChange(const QRectF& now, const QRectF& before) {
  if (now.size() != before.size()) rebuild();
  QQuickItem::geometryChange(now, before);
}

}  // namespace kolv
