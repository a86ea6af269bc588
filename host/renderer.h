// Which scene graph backend the window draws with, chosen before the first
// window is made.
#pragma once

#include <QString>

namespace kolv::host {

enum class Renderer { gl, software };

// True for the OpenGL renderer names of a software rasteriser (Mesa's
// llvmpipe, softpipe and swrast): such OpenGL costs about a hundred MiB
// and draws no faster than Qt Quick's own software renderer.
bool isSoftwareGl(const QString& glRenderer);

// Qt Quick's software renderer where the only OpenGL is a software one or
// there is none at all; OpenGL where there is graphics hardware. Without a
// render node there is no hardware to ask; with one, an offscreen context
// names its renderer. Needs the GUI application; must run before the first
// window. A backend asked for through Qt's own settings (QT_QUICK_BACKEND,
// QSG_RHI_BACKEND) is left alone, which is also how tests force either way.
Renderer chooseRenderer();

}  // namespace kolv::host
