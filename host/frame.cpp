/*
 * Divides a window into resize edges, a caption strip and a client area, and turns mouse input on
 * the first two into resizing, moving and maximising. frameZone() holds the geometry; zoneAt()
 * feeds it the item's size and the window's state, and hit testing, cursor and mouse handlers go
 * through zoneAt(). A caption press only records where it began. Later moves start the drag, and
 * release or double click clears that state.
 */
#include "host/frame.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QStyleHints>

namespace kolv::host {

QRect centred(QSize wanted, const QRect& workArea) {
  // Cutting the size to the work area keeps the offsets below from going negative. A wanted
  // 1200x800 in a 1920x1040 area at 0,0 lands at 360,120.
  const int width = std::min(wanted.width(), workArea.width());
  const int height = std::min(wanted.height(), workArea.height());
  return QRect(workArea.left() + (workArea.width() - width) / 2,
               workArea.top() + (workArea.height() - height) / 2, width, height);
}

FrameZone frameZone(QPointF p, QSizeF size, bool maximised, qreal border) {
  const qreal x = p.x(), y = p.y(), w = size.width(), h = size.height();
  if (x < 0 || y < 0 || x >= w || y >= h) return FrameZone::client;
  // A maximised window has no resize edges, so its topmost rows count as caption.
  if (!maximised) {
    // Corners reach twice the border along each edge, which makes them easier to hit. With a
    // border of 6, the point 10,3 is topLeft although it lies outside the left border.
    const qreal corner = 2 * border;
    if (y < border) {
      if (x < corner) return FrameZone::topLeft;
      if (x >= w - corner) return FrameZone::topRight;
      return FrameZone::top;
    }
    if (y >= h - border) {
      if (x < corner) return FrameZone::bottomLeft;
      if (x >= w - corner) return FrameZone::bottomRight;
      return FrameZone::bottom;
    }
    if (x < border) {
      if (y < corner) return FrameZone::topLeft;
      if (y >= h - corner) return FrameZone::bottomLeft;
      return FrameZone::left;
    }
    if (x >= w - border) {
      if (y < corner) return FrameZone::topRight;
      if (y >= h - corner) return FrameZone::bottomRight;
      return FrameZone::right;
    }
  }
  // Edges were tested first and win over the caption. The rightmost kButtonsWidth of the strip
  // stays client, so this item does not take clicks there.
  if (y < kCaptionHeight && x < w - kButtonsWidth) return FrameZone::caption;
  return FrameZone::client;
}

namespace {

Qt::Edges edgesOf(FrameZone zone) {
  switch (zone) {
    case FrameZone::top: return Qt::TopEdge;
    case FrameZone::topLeft: return Qt::TopEdge | Qt::LeftEdge;
    case FrameZone::topRight: return Qt::TopEdge | Qt::RightEdge;
    case FrameZone::left: return Qt::LeftEdge;
    case FrameZone::right: return Qt::RightEdge;
    case FrameZone::bottom: return Qt::BottomEdge;
    case FrameZone::bottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case FrameZone::bottomRight: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
  }
}

Qt::CursorShape cursorOf(FrameZone zone) {
  switch (zone) {
    case FrameZone::top:
    case FrameZone::bottom: return Qt::SizeVerCursor;
    case FrameZone::left:
    case FrameZone::right: return Qt::SizeHorCursor;
    case FrameZone::topLeft:
    case FrameZone::bottomRight: return Qt::SizeFDiagCursor;
    case FrameZone::topRight:
    case FrameZone::bottomLeft: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
  }
}

// Full screen counts as maximised too: no resize edges, and a double click on the caption returns
// to normal.
bool maximisedNow(const QQuickWindow* window) {
  return window && (window->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen));
}

}  // namespace

// A QQuickItem receives neither mouse buttons nor hover events until it asks for them.
FrameItem::FrameItem(QQuickItem* parent) : QQuickItem(parent) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptHoverEvents(true);
}

FrameZone FrameItem::zoneAt(QPointF point) const {
  return frameZone(point, size(), maximisedNow(window()));
}

// Qt Quick uses this for hit testing, so points in the client area fall through to the items
// beneath.
bool FrameItem::contains(const QPointF& point) const { return zoneAt(point) != FrameZone::client; }

void FrameItem::pointTo(QPointF point) { setCursor(cursorOf(zoneAt(point))); }

void FrameItem::hoverEnterEvent(QHoverEvent* event) { pointTo(event->position()); }

void FrameItem::hoverMoveEvent(QHoverEvent* event) { pointTo(event->position()); }

void FrameItem::mousePressEvent(QMouseEvent* event) {
  const FrameZone zone = zoneAt(event->position());
  if (zone == FrameZone::client || !window()) {
    event->ignore();
    return;
  }
  event->accept();
  if (zone != FrameZone::caption) {
    // From here the window system drives the resize, so no drag state is kept.
    window()->startSystemResize(edgesOf(zone));
    return;
  }
  // The move does not start yet: a plain click or a double click must not drag the window.
  captionPressed_ = true;
  moving_ = false;
  pressAt_ = event->scenePosition();
  pressGlobal_ = event->globalPosition();
  grabbedFrom_ = window()->position();
}

void FrameItem::mouseMoveEvent(QMouseEvent* event) {
  if (!captionPressed_ || !window()) return;
  if (moving_) {
    // Works from global coordinates and the position at the press, because item coordinates shift
    // along with the window. A window grabbed at 100,100 with the pointer 30,5 further on goes to
    // 130,105.
    window()->setPosition(grabbedFrom_ + (event->globalPosition() - pressGlobal_).toPoint());
    return;
  }
  if ((event->scenePosition() - pressAt_).manhattanLength() < QGuiApplication::styleHints()->startDragDistance()) {
    return;
  }
  // Without the system's move, the window follows the pointer itself.
  const bool system = window()->startSystemMove();
  // If the system took over, both flags are cleared and later moves are ignored. Otherwise both
  // are set, since the branch above needs captionPressed_ as well as moving_.
  captionPressed_ = !system;
  moving_ = !system;
}

void FrameItem::mouseReleaseEvent(QMouseEvent*) {
  captionPressed_ = false;
  moving_ = false;
}

void FrameItem::mouseDoubleClickEvent(QMouseEvent* event) {
  // Drop any pending drag first, so that pointer movement after the toggle does not move the
  // window.
  captionPressed_ = false;
  moving_ = false;
  if (zoneAt(event->position()) != FrameZone::caption || !window()) return;
  if (maximisedNow(window())) {
    window()->showNormal();
  } else {
    window()->showMaximized();
  }
}

}  // namespace kolv::host
