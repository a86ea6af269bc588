// Pictures that would cost far more to decode than their size says: the walk
// refuses them from their structure, a decode the walk lets through is cut
// once its thread has spent its CPU, and one that holds its decoder thread
// steps aside for the next picture. Real pictures of every format still show.
#include <gtest/gtest.h>

#include <zlib.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "app/service/picture.h"
#include "app/service/picture_decoders.h"
#include "app/service/picture_walk.h"
#include "harness.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;
using picture::Got;
using picture::Meter;

// A picture with something in it, so no encoder makes it trivially small.
QImage painted(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x * y) % 256));
  return image;
}

QByteArray written(const QImage& image, const char* format, bool progressive = false) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setProgressiveScanWrite(progressive);
  EXPECT_TRUE(writer.write(image)) << format;
  return out;
}

void putBe(QByteArray& b, qsizetype at, quint32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = char(v >> (8 * (bytes - 1 - i)));
}
QByteArray le(quint32 v, int bytes) {
  QByteArray out;
  for (int i = 0; i < bytes; ++i) out += char(v >> (8 * i));
  return out;
}
QByteArray be(quint32 v, int bytes) {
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

Scans scansOf(const QByteArray& jpeg) {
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
QByteArray withScans(const QByteArray& jpeg, int scans, qsizetype bytes = 0) {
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
QByteArray claimingJpeg(QByteArray jpeg, int w, int h) {
  const qsizetype sof = jpeg.indexOf("\xFF\xC2");
  putBe(jpeg, sof + 5, quint32(h), 2);
  putBe(jpeg, sof + 7, quint32(w), 2);
  return jpeg;
}

QByteArray pngChunk(const char* type, const QByteArray& data) {
  const QByteArray typed = type + data;
  return be(quint32(data.size()), 4) + typed +
         be(quint32(
                crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))),
            4);
}

// A PNG written by hand, with idat as its one IDAT: Qt writes no interlaced
// PNG, and no PNG whose image data is longer than its size needs.
QByteArray pngOf(quint32 w, quint32 h, int depth, int colour, int interlace,
                 const QByteArray& idat) {
  const QByteArray header =
      be(w, 4) + be(h, 4) + char(depth) + char(colour) + char(0) + char(0) + char(interlace);
  return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + pngChunk("IDAT", idat) +
         pngChunk("IEND", {});
}

QByteArray zlibOf(const QByteArray& raw) {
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
QByteArray zeros(qint64 inflated) {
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
QByteArray gifOf(int w, int h, int frames, int left = 0, int top = 0) {
  QByteArray out = "GIF89a" + le(w, 2) + le(h, 2) + char(0x80) + char(0) + char(0);
  out += QByteArray("\x00\x00\x00\xFF\xFF\xFF", 6);
  for (int i = 0; i < frames; ++i) {
    out += char(0x2C) + le(left, 2) + le(top, 2) + le(1, 2) + le(1, 2) + char(0);
    out += QByteArray("\x02\x02\x44\x01\x00", 5);  // one pixel of colour 0
  }
  return out + char(0x3B);
}

// An animated WebP of frames, each the still picture's own bitstream.
QByteArray animatedWebp(int frames) {
  const QByteArray still = written(painted(16, 16), "webp");
  const qsizetype at = still.indexOf("VP8");
  const QByteArray bitstream = still.mid(at);
  QByteArray body = "WEBP";
  body += "VP8X" + le(10, 4) + char(0x02) + le(0, 3) + le(15, 3) + le(15, 3);
  body += "ANIM" + le(6, 4) + le(0, 4) + le(0, 2);
  const QByteArray frame =
      le(0, 3) + le(0, 3) + le(15, 3) + le(15, 3) + le(100, 3) + char(0) + bitstream;
  for (int i = 0; i < frames; ++i) body += "ANMF" + le(quint32(frame.size()), 4) + frame;
  return "RIFF" + le(quint32(body.size()), 4) + body;
}

TEST(PictureWalk, RealPicturesShowAndWhatCostsFarBeyondItsSizeIsRefused) {
  const QImage image = painted(96, 72);
  const QByteArray progressive = written(image, "jpeg", true);
  ASSERT_GE(scansOf(progressive).later.size(), 5) << "the writer wrote no progressive JPEG";
  // 10 by 7, eight bits of red, green and blue: 224 bytes over its seven
  // passes when interlaced.
  const struct {
    const char* what;
    QByteArray bytes;
    QSize size;  // empty: refused
    QString failure;
  } cases[] = {
      {"PNG", written(image, "png"), {85, 64}, ""},
      {"PNG, interlaced", pngOf(10, 7, 8, 2, 1, zlibOf(QByteArray(224, '\0'))), {10, 7}, ""},
      {"JPEG", written(image, "jpeg"), {85, 64}, ""},
      {"JPEG, progressive", progressive, {85, 64}, ""},
      {"JPEG of 64 scans", withScans(progressive, 64), {85, 64}, ""},
      {"JPEG of 65 scans", withScans(progressive, 65), {}, "too many scans"},
      // Junk between two scans, which its decoder skips, does not hide the next.
      {"JPEG of 65 scans, junk before the last",
       withScans(progressive, 64).chopped(2) + "junk" + scansOf(progressive).later.last() +
           "\xFF\xD9",
       {},
       "too many scans"},
      {"a 4 MB JPEG of 4096 by 4096 its smallest scan over and over",
       withScans(claimingJpeg(progressive, 4096, 4096), 0, 4'000'000),
       {},
       "too many scans"},
      {"a 64 by 64 PNG that inflates to 4 GB of zeros",
       pngOf(64, 64, 8, 6, 0, zeros(qint64(3800) << 20)),
       {},
       "image data beyond its size"},
      {"GIF of 4096 frames", gifOf(64, 64, 4096), {64, 64}, ""},
      {"GIF of 4097 frames", gifOf(64, 64, 4097), {}, "too many frames"},
      // Its frames are small; the canvas its first one is painted on is not.
      {"GIF on a screen of 4096 by 4096", gifOf(4096, 4096, 1), {4096, 4096}, ""},
      {"GIF on a screen of 4096 by 4097", gifOf(4096, 4097, 1), {}, "picture too large"},
      {"WebP", written(image, "webp"), {85, 64}, ""},
      {"WebP of 4096 frames", animatedWebp(4096), {16, 16}, ""},
      {"WebP of 4097 frames", animatedWebp(4097), {}, "too many frames"},
  };
  for (const auto& c : cases) {
    const Got got = picture::decode(c.bytes, {64, 64});
    if (c.size.isEmpty()) {
      EXPECT_TRUE(got.image.isNull()) << c.what;
      EXPECT_EQ(got.failure, c.failure) << c.what;
    } else {
      EXPECT_EQ(got.image.size(), c.size) << c.what << ": " << got.failure.toStdString();
    }
  }
}

TEST(PictureWalk, APngsImageDataIsAtMostTwiceWhatItsSizeNeedsAnd64KiBMore) {
  // Packed data after the stream's end counts as packed, not as inflated.
  const auto packed = [](qint64 bytes) {
    const QByteArray stream = zlibOf(QByteArray(16, '\0'));
    return stream + QByteArray(bytes - stream.size(), '\0');
  };
  const auto inflated = [](qint64 bytes) { return zlibOf(QByteArray(bytes, '\0')); };
  const struct {
    const char* what;
    quint32 w, h;
    int depth, colour, interlace;
    qint64 most;  // 2 * what the size needs + 65536
  } cases[] = {
      // Rows of a filter byte and 10 pixels of 3 bytes: 7 * 31 = 217.
      {"10 by 7, red, green and blue", 10, 7, 8, 2, 0, 65970},
      // Its seven passes: 7 + 4 + 10 + 14 + 32 + 64 + 93 = 224.
      {"the same, interlaced", 10, 7, 8, 2, 1, 65984},
      // Ten one-bit pixels take two bytes: 7 * 3 = 21.
      {"10 by 7, one bit of grey", 10, 7, 1, 0, 0, 65578},
      // Sixteen bits of four channels: 7 * 81 = 567.
      {"10 by 7, sixteen bits with alpha", 10, 7, 16, 6, 0, 66670},
      // A palette of four bits: 10 pixels in 5 bytes, 3 * 6 = 18.
      {"10 by 3, a palette of four bits", 10, 3, 4, 3, 0, 65572},
      // Grey with alpha: 2 bytes a pixel, 1 * 3 = 3.
      {"1 by 1, grey with alpha", 1, 1, 8, 4, 0, 65542},
  };
  for (const auto& c : cases) {
    using Data = std::function<QByteArray(qint64)>;
    for (const auto& [how, data] :
         {std::pair<const char*, Data>{"packed", packed}, {"inflated", inflated}}) {
      const auto walked = [&](qint64 bytes) {
        return picture::overcost(pngOf(c.w, c.h, c.depth, c.colour, c.interlace, data(bytes)),
                                 "png");
      };
      EXPECT_EQ(walked(c.most), "") << c.what << ", " << how;
      EXPECT_EQ(walked(c.most + 1), "image data beyond its size") << c.what << ", " << how;
    }
  }
}

// Thread CPU time taken by what runs on this thread.
template <typename F>
std::chrono::nanoseconds cpuOf(F&& f) {
  const auto start = picture::threadCpu();
  f();
  return picture::threadCpu() - start;
}

TEST(PictureCut, ADecodeIsCutOnceItsThreadHasSpentItsCpu) {
  const QByteArray progressive = written(painted(96, 72), "jpeg", true);
  const struct {
    const char* what;
    QByteArray bytes;
    QString refused;
  } bombs[] = {
      // Uncut, its decoder runs about two minutes.
      {"a 4 MB JPEG of 4096 by 4096 its smallest scan over and over",
       withScans(claimingJpeg(progressive, 4096, 4096), 0, 4'000'000), "too many scans"},
      // Uncut, about ten seconds.
      {"a 64 by 64 PNG that inflates to 4 GB of zeros",
       pngOf(64, 64, 8, 6, 0, zeros(qint64(3800) << 20)), "image data beyond its size"},
  };
  for (const auto& b : bombs) {
    Got walked;
    const auto walking = cpuOf([&] { walked = picture::decode(b.bytes, {96, 96}); });
    EXPECT_EQ(walked.failure, b.refused) << b.what;
    EXPECT_LT(walking, 1s) << b.what;
    // What the walk would let through: the budget of a second, and at most
    // one read's worth past it, not minutes.
    Got cut;
    const auto cutting = cpuOf([&] {
      picture::CpuBudget budget;
      cut = picture::readWithin(b.bytes, {96, 96}, budget);
    });
    EXPECT_TRUE(cut.image.isNull()) << b.what;
    EXPECT_EQ(cut.failure, "decoding took too long") << b.what;
    EXPECT_GE(cutting, 1s) << b.what;
    EXPECT_LT(cutting, 10s) << b.what;
  }
}

TEST(PictureCut, TheBudgetIsASecondOfTheThreadsCpu) {
  std::atomic<std::chrono::nanoseconds> now{5s};
  picture::CpuBudget budget(picture::kDecodeCpu, [&] { return now.load(); });
  now = 5s + 1000ms;
  EXPECT_TRUE(budget.more());
  now = 5s + 1000ms + 1ns;
  EXPECT_FALSE(budget.more());
  // Its bytes' device: no byte once the meter says no, and none after.
  struct Counted : Meter {
    int left;
    explicit Counted(int n) : left(n) {}
    bool more() override { return left-- > 0; }
  } meter(1);
  picture::MeteredBytes device("abcdef", meter);
  char got[4];
  EXPECT_EQ(device.read(got, 3), 3);
  EXPECT_FALSE(device.cut());
  EXPECT_EQ(device.read(got, 3), -1);
  EXPECT_TRUE(device.cut());
  meter.left = 5;
  EXPECT_EQ(device.read(got, 3), -1);
}

// A decode that holds its thread until opened, asking its meter meanwhile.
struct Held {
  std::atomic<bool> started{false};
  std::atomic<bool> open{false};
  std::atomic<std::chrono::nanoseconds> seen{-1ns};  // the wall before its last ask
};

TEST(PictureDecoders, TwoAtATimeAndOneHeldPast50msStepsAsideForTheNextTwoAsideAtMost) {
  std::atomic<std::chrono::nanoseconds> wall{0ns};
  picture::Decoders decoders([&] { return wall.load(); });
  const auto holding = [&](Held& held) {
    return [&held, &wall](Meter& meter) {
      held.started = true;
      while (!held.open) {
        const auto now = wall.load();
        meter.more();
        held.seen = now;
        std::this_thread::sleep_for(1ms);
      }
      return Got{};
    };
  };
  const QByteArray png = written(painted(96, 72), "png");
  const auto normal = [&](Held& held) {
    return [&held, png](Meter& meter) {
      held.started = true;
      return picture::decode(png, {64, 64}, meter);
    };
  };
  const auto seenAfter = [](std::chrono::nanoseconds t, std::initializer_list<Held*> held) {
    return waitUntil([&] {
      return std::all_of(held.begin(), held.end(), [&](Held* h) { return h->seen.load() >= t; });
    });
  };

  Held a, b, n;
  QCoro::Task<Got> runA = decoders.run(holding(a));
  QCoro::Task<Got> runB = decoders.run(holding(b));
  QCoro::Task<Got> runN = decoders.run(normal(n));
  ASSERT_TRUE(waitUntil([&] { return a.started && b.started; }));
  // Held 50 ms: still in their places.
  wall = 50ms;
  ASSERT_TRUE(seenAfter(50ms, {&a, &b}));
  EXPECT_EQ(decoders.asideNow(), 0);
  EXPECT_FALSE(n.started);
  // Past it: both step aside, and the normal picture arrives while they hold.
  wall = 50ms + 1ns;
  EXPECT_EQ(await(std::move(runN)).image.size(), QSize(85, 64));
  EXPECT_EQ(decoders.asideNow(), 2);
  EXPECT_FALSE(a.open || b.open);

  // Two aside already: two more held ones keep their places however long.
  Held c, d, m;
  QCoro::Task<Got> runC = decoders.run(holding(c));
  QCoro::Task<Got> runD = decoders.run(holding(d));
  QCoro::Task<Got> runM = decoders.run(normal(m));
  ASSERT_TRUE(waitUntil([&] { return c.started && d.started; }));
  wall = 10s;
  ASSERT_TRUE(seenAfter(10s, {&c, &d}));
  EXPECT_EQ(decoders.asideNow(), 2);
  EXPECT_FALSE(m.started);
  // One aside ends: one of them steps aside, and the next arrives.
  a.open = true;
  await(std::move(runA));
  EXPECT_EQ(await(std::move(runM)).image.size(), QSize(85, 64));
  EXPECT_EQ(decoders.asideNow(), 2);
  for (Held* h : {&b, &c, &d}) h->open = true;
  await(std::move(runB));
  await(std::move(runC));
  await(std::move(runD));
  EXPECT_EQ(decoders.asideNow(), 0);
}

}  // namespace
}  // namespace kolv::test
