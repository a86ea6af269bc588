/*
 * Picks the scene graph backend, going from the cheapest question to the dearest: Qt's environment
 * settings, then a look for a device node, and only then a real OpenGL context. The name that
 * context reports is matched against known software rasterisers. Only the software outcome changes
 * Qt's state; the OpenGL one leaves Qt's default in place.
 */
#include "host/renderer.h"
#include "app/service/log.h"

#include <QDir>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace kolv::host {

namespace {

// Mesa's drivers for graphics hardware all sit behind a node here; the
// software rasterisers need none.
bool graphicsNode() {
  const QDir dri(QStringLiteral("/dev/dri"));
  // Device nodes are neither files nor folders to QDir, so without the System filter the list
  // would be empty even with hardware present.
  return !dri.entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System).isEmpty();
}

// The GL_RENDERER of an offscreen context; empty where none can be made.
QString probe() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  // The surface takes the format the context really got, so that the two can be made current
  // together.
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  // The string belongs to OpenGL and may be null; it is copied while the context is still current.
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const QString out = name ? QString::fromLatin1(name) : QString();
  context.doneCurrent();
  return out;
}

}  // namespace

bool isSoftwareGl(const QString& glRenderer) {
  const QString name = glRenderer.toLower();
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (name.contains(QLatin1String(word))) return true;
  }
  return false;
}

Renderer chooseRenderer() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) {
    qCDebug(logHost).noquote() << "host: the renderer is the one Qt's settings ask for";
    return qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software") ? Renderer::software
                                                                                 : Renderer::gl;
  }
  QString gl;
  if (graphicsNode()) gl = probe();
  // An empty name means no node or a failed probe, and both end in software.
  if (!gl.isEmpty() && !isSoftwareGl(gl)) {
    qCDebug(logHost).noquote() << "host: OpenGL on" << gl;
    return Renderer::gl;
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  qCDebug(logHost).noquote() << "host: drawing in software; OpenGL here:"
                     << (gl.isEmpty() ? QStringLiteral("none in hardware") : gl);
  return Renderer::software;
}

}  // namespace kolv::host
