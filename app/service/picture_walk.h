// A cheap walk over a picture's bytes before it is decoded: what would make
// its decoder work far past what its size needs is refused here, from the
// structure alone (the JPEG's scans, the PNG's image data, the frames).
#pragma once

#include <QByteArray>
#include <QString>

namespace kolv::picture {

// A real progressive JPEG has a few dozen scans at most; the decoder runs
// each one over the whole picture.
inline constexpr int kMaxScans = 64;
// Frames of a GIF or an animated WebP: only the first is shown, but the
// readers index every one.
inline constexpr int kMaxFrames = 4096;
// A PNG's image data, packed or unpacked, may be at most twice what its
// width, height and depth need, and this much more.
inline constexpr qint64 kDataSlack = qint64(64) << 10;

// Why the picture in format ("png", "jpeg", "gif", "webp") would cost far
// more to decode than its size says; empty when the walk finds nothing.
// Bytes the walk cannot follow are left to the decoder, which refuses them.
QString overcost(const QByteArray& bytes, const QByteArray& format);

}  // namespace kolv::picture
