// Pictures made by hand for the tests and the bench: real ones in every
// format, and ones that would cost their decoder far more than their size
// says, made from a small real picture as they are needed.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <algorithm>

namespace kolv::test {

// A picture with something in it, so no encoder makes it trivially small.
inline QImage painted(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x * y) % 256));
  return image;
}

inline QByteArray written(const QImage& image, const char* format, bool progressive = false) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setProgressiveScanWrite(progressive);
  EXPECT_TRUE(writer.write(image)) << format;
  return out;
}

inline void putBe(QByteArray& b, qsizetype at, quint32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = char(v >> (8 * (bytes - 1 - i)));
}
inline QByteArray le(quint32 v, int bytes) {
  QByteArray out;
  for (int i = 0; i < bytes; ++i) out += char(v >> (8 * i));
  return out;
}
inline QByteArray be(quint32 v, int bytes) {
  QByteArray out(bytes, '\0');
  putBe(out, 0, v, bytes);
  return out;
}

// A JPEG cut into its header with the first scan, each later scan with the
// tables before it, and its end.
struct Scans {
  QByteArray first;
  QList<QByteArray> later;
  QByteArray end;
};

inline Scans scansOf(const QByteArray& jpeg) {
  Scans out;
  qsizetype from = 0;
  qsizetype at = 2;
  while (at + 4 <= jpeg.size()) {
    const int marker = quint8(jpeg[at + 1]);
    if (marker == 0xD9) break;
    const qsizetype length = quint8(jpeg[at + 2]) << 8 | quint8(jpeg[at + 3]);
    at += 2 + length;
    if (marker != 0xDA) continue;
    while (!(quint8(jpeg[at]) == 0xFF && quint8(jpeg[at + 1]) != 0 &&
             (quint8(jpeg[at + 1]) < 0xD0 || quint8(jpeg[at + 1]) > 0xD7)))
      ++at;
    (from == 0 ? out.first : out.later.emplace_back()) = jpeg.mid(from, at - from);
    from = at;
  }
  out.end = jpeg.mid(from);
  return out;
}

// The JPEG with its smallest later scan repeated until it has scans in all,
// or until it is bytes long when bytes is given.
inline QByteArray withScans(const QByteArray& jpeg, int scans, qsizetype bytes = 0) {
  const Scans s = scansOf(jpeg);
  const QByteArray smallest = *std::min_element(
      s.later.begin(), s.later.end(),
      [](const QByteArray& a, const QByteArray& b) { return a.size() < b.size(); });
  QByteArray out = s.first;
  for (const QByteArray& scan : s.later) out += scan;
  for (qsizetype n = 1 + s.later.size();
       bytes ? out.size() + smallest.size() + s.end.size() <= bytes : n < scans; ++n)
    out += smallest;
  return out + s.end;
}

// The JPEG with a frame header that claims w by h.
inline QByteArray claimingJpeg(QByteArray jpeg, int w, int h) {
  const qsizetype sof = jpeg.indexOf("\xFF\xC2");
  putBe(jpeg, sof + 5, quint32(h), 2);
  putBe(jpeg, sof + 7, quint32(w), 2);
  return jpeg;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data) {
  const QByteArray typed = type + data;
  return be(quint32(data.size()), 4) + typed +
         be(quint32(
                crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))),
            4);
}

// A PNG written by hand, with idat as its image data, in one IDAT or in
// IDATs of piece bytes: Qt writes no interlaced PNG, and no PNG whose image
// data is longer than its size needs.
inline QByteArray pngOf(quint32 w, quint32 h, int depth, int colour, int interlace,
                        const QByteArray& idat, qsizetype piece = 0) {
  const QByteArray header =
      be(w, 4) + be(h, 4) + char(depth) + char(colour) + char(0) + char(0) + char(interlace);
  QByteArray out = "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header);
  const qsizetype step = piece ? piece : std::max<qsizetype>(1, idat.size());
  for (qsizetype at = 0; at < idat.size(); at += step) out += pngChunk("IDAT", idat.mid(at, step));
  return out + pngChunk("IEND", {});
}

inline QByteArray zlibOf(const QByteArray& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  QByteArray out(qsizetype(size), '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.constData()), uLong(raw.size()), 9),
            Z_OK);
  out.resize(qsizetype(size));
  return out;
}

// A zlib stream that inflates to about that many zeros: one flushed piece of
// a MiB of them, repeated (a flush leaves nothing for the next piece to
// refer back to).
inline QByteArray zeros(qint64 inflated) {
  z_stream stream{};
  deflateInit(&stream, 9);
  const QByteArray mib(1 << 20, '\0');
  const auto piece = [&] {
    QByteArray out(64 << 10, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.constData()));
    stream.avail_in = uInt(mib.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FULL_FLUSH);
    out.resize(out.size() - qsizetype(stream.avail_out));
    return out;
  };
  QByteArray out = piece();
  const QByteArray again = piece();
  deflateEnd(&stream);
  for (qint64 n = 2; n < (inflated >> 20); ++n) out += again;
  return out + again;
}

// A GIF of frames 1-by-1 frames at left, top on a screen of w by h.
inline QByteArray gifOf(int w, int h, int frames, int left = 0, int top = 0) {
  QByteArray out = "GIF89a" + le(w, 2) + le(h, 2) + char(0x80) + char(0) + char(0);
  out += QByteArray("\x00\x00\x00\xFF\xFF\xFF", 6);
  for (int i = 0; i < frames; ++i) {
    out += char(0x2C) + le(left, 2) + le(top, 2) + le(1, 2) + le(1, 2) + char(0);
    out += QByteArray("\x02\x02\x44\x01\x00", 5);  // one pixel of colour 0
  }
  return out + char(0x3B);
}

// An animated WebP of frames, each the still picture's own bitstream, after
// a chunk of padding bytes when padding is given.
inline QByteArray animatedWebp(int frames, int padding = 0) {
  const QByteArray still = written(painted(16, 16), "webp");
  const qsizetype at = still.indexOf("VP8");
  const QByteArray bitstream = still.mid(at);
  QByteArray body = "WEBP";
  body += "VP8X" + le(10, 4) + char(0x02) + le(0, 3) + le(15, 3) + le(15, 3);
  body += "ANIM" + le(6, 4) + le(0, 4) + le(0, 2);
  if (padding) body += "PADS" + le(padding, 4) + QByteArray(padding, '\0');
  const QByteArray frame =
      le(0, 3) + le(0, 3) + le(15, 3) + le(15, 3) + le(100, 3) + char(0) + bitstream;
  for (int i = 0; i < frames; ++i) body += "ANMF" + le(quint32(frame.size()), 4) + frame;
  return "RIFF" + le(quint32(body.size()), 4) + body;
}

// A GIF of one pixel whose codes, once its table is full, each stand for
// 3839 pixels, until it is bytes long: its decoder runs through them all.
inline QByteArray gifCodes(qsizetype bytes) {
  QByteArray codes;
  quint32 bits = 0;
  int held = 0;
  const auto put = [&](int code, int width) {
    bits |= quint32(code) << held;
    for (held += width; held >= 8; held -= 8, bits >>= 8) codes += char(bits & 0xFF);
  };
  // Each new code is the one about to be made: the last one's pixels and
  // its first again, one longer each time, up to the table's 4096.
  put(256, 9);
  put(0, 9);
  int width = 9;
  for (int code = 258; code < 4096; ++code) {
    put(code, width);
    if (code + 1 == (1 << width) && width < 12) ++width;
  }
  while (codes.size() < bytes) put(4095, 12);
  QByteArray out =
      "GIF89a" + le(1, 2) + le(1, 2) + char(0x87) + char(0) + char(0) + QByteArray(3 * 256, '\0');
  out += char(0x2C) + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) + char(0) + char(8);
  for (qsizetype at = 0; at < codes.size(); at += 255) {
    const QByteArray block = codes.mid(at, 255);
    out += char(block.size()) + block;
  }
  return out + char(0) + char(0x3B);
}

}  // namespace kolv::test
