#include "app/service/picture_walk.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "app/service/picture.h"

namespace kolv::picture {

namespace {

const QString kTooManyScans = QStringLiteral("too many scans");
const QString kTooManyFrames = QStringLiteral("too many frames");
const QString kBeyondItsSize = QStringLiteral("image data beyond its size");

quint32 byteAt(const QByteArray& b, qsizetype at) { return quint8(b[at]); }
quint32 be16(const QByteArray& b, qsizetype at) { return byteAt(b, at) << 8 | byteAt(b, at + 1); }
quint32 be32(const QByteArray& b, qsizetype at) { return be16(b, at) << 16 | be16(b, at + 2); }
quint32 le16(const QByteArray& b, qsizetype at) { return byteAt(b, at) | byteAt(b, at + 1) << 8; }
quint32 le32(const QByteArray& b, qsizetype at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Restart markers and the fill byte stand alone inside a scan's data.
bool endsScanData(quint32 marker) {
  return marker != 0 && marker != 0xFF && (marker < 0xD0 || marker > 0xD7);
}

QString jpeg(const QByteArray& b) {
  const qsizetype n = b.size();
  int scans = 0;
  qsizetype at = 2;
  while (at + 1 < n) {
    // The decoder skips what stands between segments to the next marker.
    if (byteAt(b, at) != 0xFF) {
      ++at;
      continue;
    }
    const quint32 marker = byteAt(b, at + 1);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0xD9) break;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (at + 2 > n) break;
    const quint32 length = be16(b, at);
    if (length < 2) return {};
    at += length;
    if (marker != 0xDA) continue;
    if (++scans > kMaxScans) return kTooManyScans;
    while (at + 1 < n && !(byteAt(b, at) == 0xFF && endsScanData(byteAt(b, at + 1)))) ++at;
  }
  return {};
}

// The bytes a PNG's image data inflates to at its size: a filter byte and
// the packed pixels of each row, for each of the seven passes when
// interlaced. Zero when the header is not one a decoder accepts.
qint64 pngNeeds(quint32 w, quint32 h, quint32 depth, quint32 colour, quint32 interlace) {
  int channels = 0;
  switch (colour) {
    case 0:
      channels = 1;
      break;
    case 2:
      channels = 3;
      break;
    case 3:
      channels = 1;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      return 0;
  }
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return 0;
  if (w == 0 || h == 0 || interlace > 1 || qint64(w) * h > kMaxPixels) return 0;
  const qint64 bits = qint64(channels) * depth;
  const auto rows = [&](qint64 width, qint64 height) {
    return width && height ? height * ((width * bits + 7) / 8 + 1) : 0;
  };
  if (interlace == 0) return rows(w, h);
  // Each pass: its first column and row, and its steps across and down.
  constexpr std::array<std::array<qint64, 4>, 7> kPasses{{{0, 0, 8, 8},
                                                          {4, 0, 8, 8},
                                                          {0, 4, 4, 8},
                                                          {2, 0, 4, 4},
                                                          {0, 2, 2, 4},
                                                          {1, 0, 2, 2},
                                                          {0, 1, 1, 2}}};
  qint64 total = 0;
  for (const auto& [x, y, dx, dy] : kPasses) {
    const qint64 across = w > x ? (w - x + dx - 1) / dx : 0;
    const qint64 down = h > y ? (h - y + dy - 1) / dy : 0;
    total += rows(across, down);
  }
  return total;
}

// Inflates a zlib stream piece by piece into nothing, counting what it
// gives, and stops once that passes the most allowed.
class Inflated {
 public:
  explicit Inflated(qint64 most) : most_(most) { ok_ = inflateInit(&stream_) == Z_OK; }
  ~Inflated() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  // False once the stream has given more than the most allowed.
  bool feed(const char* data, qsizetype size) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = uInt(size);
    while (ok_ && stream_.avail_in > 0) {
      stream_.next_out = sink_.data();
      stream_.avail_out = uInt(sink_.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      given_ += qint64(sink_.size() - stream_.avail_out);
      if (given_ > most_) return false;
      // The stream's end, or an error the decoder will meet itself.
      if (status != Z_OK) ok_ = false;
    }
    return true;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  qint64 most_;
  qint64 given_ = 0;
  std::array<Bytef, 64 * 1024> sink_{};
};

QString png(const QByteArray& b) {
  const qsizetype n = b.size();
  qint64 most = 0;
  qint64 packed = 0;
  std::unique_ptr<Inflated> inflated;
  for (qsizetype at = 8; at + 8 <= n;) {
    const qint64 length = be32(b, at);
    const QByteArray type = b.mid(at + 4, 4);
    const qsizetype data = at + 8;
    const qsizetype there = qsizetype(std::min<qint64>(length, n - data));
    if (type == "IHDR") {
      if (there < 13) return {};
      const qint64 needs = pngNeeds(be32(b, data), be32(b, data + 4), byteAt(b, data + 8),
                                    byteAt(b, data + 9), byteAt(b, data + 12));
      if (needs == 0) return {};
      most = 2 * needs + kDataSlack;
      inflated = std::make_unique<Inflated>(most);
    } else if (type == "IDAT") {
      if (!inflated) return {};
      packed += length;
      if (packed > most || !inflated->feed(b.constData() + data, there)) return kBeyondItsSize;
    } else if (type == "IEND") {
      break;
    }
    at = data + length + 4;
  }
  return {};
}

QString gif(const QByteArray& b) {
  const qsizetype n = b.size();
  if (n < 13) return {};
  const auto colours = [&](qsizetype flagsAt) {
    return byteAt(b, flagsAt) & 0x80 ? 3 * (2 << (byteAt(b, flagsAt) & 7)) : 0;
  };
  const auto blocks = [&](qsizetype at) {
    while (at < n) {
      const quint32 size = byteAt(b, at++);
      if (size == 0) break;
      at += size;
    }
    return at;
  };
  const quint32 screenWidth = le16(b, 6), screenHeight = le16(b, 8);
  int frames = 0;
  for (qsizetype at = 13 + colours(10); at < n;) {
    const quint32 introducer = byteAt(b, at++);
    if (introducer == 0x2C) {
      if (at + 9 > n) break;
      if (++frames > kMaxFrames) return kTooManyFrames;
      if (frames == 1) {
        // The canvas the decoder paints the first frame on: the screen, or
        // where the frame ends when the screen says nothing.
        const qint64 w = screenWidth ? screenWidth : le16(b, at) + le16(b, at + 4);
        const qint64 h = screenHeight ? screenHeight : le16(b, at + 2) + le16(b, at + 6);
        if (w * h > kMaxPixels) return QStringLiteral("picture too large");
      }
      at = blocks(at + 9 + colours(at + 8) + 1);
    } else if (introducer == 0x21) {
      at = blocks(at + 1);
    } else {
      break;
    }
  }
  return {};
}

QString webp(const QByteArray& b) {
  const qsizetype n = b.size();
  int frames = 0;
  for (qsizetype at = 12; at + 8 <= n;) {
    const qint64 size = le32(b, at + 4);
    if (b.mid(at, 4) == "ANMF" && ++frames > kMaxFrames) return kTooManyFrames;
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

QString overcost(const QByteArray& bytes, const QByteArray& format) {
  if (format == "jpeg") return jpeg(bytes);
  if (format == "png") return png(bytes);
  if (format == "gif") return gif(bytes);
  if (format == "webp") return webp(bytes);
  return {};
}

}  // namespace kolv::picture
