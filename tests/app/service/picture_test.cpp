// Pictures that would cost far more to decode than their size says: the walk
// refuses them from their structure, a decode the walk lets through is cut
// once its thread has spent its CPU, and one that holds its decoder thread
// steps aside for the next picture. Real pictures of every format still show.
#include "app/service/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "app/service/picture_decoders.h"
#include "app/service/picture_walk.h"
#include "harness.h"
#include "picture_fixtures.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;
using picture::Got;
using picture::Meter;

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
      // Restart markers stand inside a scan's data; whatever follows them
      // there is still that data.
      {"JPEG of 65 scans, restart markers in the first",
       withScans(progressive, 65)
           .insert(scansOf(progressive).first.size(),
                   QByteArray("\xFF\xD0\xFF\x00\xFF\xFF\x00\xFF\xD7\xFF\x00\xFF\xFF\x00", 14)),
       {},
       "too many scans"},
      // Markers without a length between segments, which its decoder passes over.
      {"JPEG of 65 scans, markers without a length after its start",
       withScans(progressive, 65).insert(2, QByteArray("\xFF\xD0\xFF\x01", 4)),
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
      // A header no decoder takes is left to the decoder.
      {"PNG of colour type 5, its data long",
       pngOf(64, 64, 8, 5, 0, zlibOf(QByteArray(200'000, '\0'))),
       {},
       "not a picture"},
      {"GIF of 4096 frames", gifOf(64, 64, 4096), {64, 64}, ""},
      {"GIF of 4097 frames", gifOf(64, 64, 4097), {}, "too many frames"},
      // Its frames are small; the canvas its first one is painted on is not.
      {"GIF on a screen of 4096 by 4096", gifOf(4096, 4096, 1), {4096, 4096}, ""},
      {"GIF on a screen of 4096 by 4097", gifOf(4096, 4097, 1), {}, "picture too large"},
      {"WebP", written(image, "webp"), {85, 64}, ""},
      {"WebP of 4096 frames", animatedWebp(4096), {16, 16}, ""},
      {"WebP of 4097 frames", animatedWebp(4097), {}, "too many frames"},
      // Frames found past a chunk longer than 64 KiB.
      {"WebP of 4097 frames after 70000 bytes of another chunk",
       animatedWebp(4097, 70000),
       {},
       "too many frames"},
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
      // 7 + 4 + 10 + 14 + 16 + 48 + 62 = 161.
      {"10 by 5, interlaced", 10, 5, 8, 2, 1, 65858},
      // 3 by 3 of grey leaves the second and third passes empty:
      // 2 + 0 + 0 + 2 + 3 + 4 + 4 = 15.
      {"3 by 3 of grey, interlaced", 3, 3, 8, 0, 1, 65566},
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
    const struct {
      const char* how;
      Data data;
      qsizetype piece;  // the bytes of each IDAT; 0: one
    } kinds[] = {{"packed", packed, 0},
                 {"inflated", inflated, 0},
                 {"inflated, in IDATs of a byte each", inflated, 1}};
    for (const auto& [how, data, piece] : kinds) {
      const auto walked = [&](qint64 bytes) {
        return picture::overcost(
            pngOf(c.w, c.h, c.depth, c.colour, c.interlace, data(bytes), piece), "png");
      };
      EXPECT_EQ(walked(c.most), "") << c.what << ", " << how;
      EXPECT_EQ(walked(c.most + 1), "image data beyond its size") << c.what << ", " << how;
    }
  }
}

TEST(PictureWalk, AGifsCanvasIsItsScreenOrWhereItsFirstFrameEndsAtMost4096By4096) {
  const struct {
    int screenW, screenH, left, top;
    QString failure;
  } cases[] = {
      {4096, 4096, 0, 0, ""},
      {4097, 4096, 0, 0, "picture too large"},
      // A screen that says nothing: where the one-pixel frame ends.
      {0, 0, 4095, 4095, ""},
      {0, 0, 4095, 4096, "picture too large"},
      {0, 4096, 4096, 0, "picture too large"},
      {4096, 0, 0, 4095, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(picture::overcost(gifOf(c.screenW, c.screenH, 1, c.left, c.top), "gif"), c.failure)
        << c.screenW << "x" << c.screenH << " at " << c.left << "," << c.top;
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
  const QString cut = "decoding took too long";
  const struct {
    const char* what;
    QByteArray bytes;
    QString decoded;  // what decode, the walk first, says of it
  } bombs[] = {
      // Uncut, its decoder runs about two minutes.
      {"a 4 MB JPEG of 4096 by 4096 its smallest scan over and over",
       withScans(claimingJpeg(progressive, 4096, 4096), 0, 4'000'000), "too many scans"},
      // Uncut, about ten seconds.
      {"a 64 by 64 PNG that inflates to 4 GB of zeros",
       pngOf(64, 64, 8, 6, 0, zeros(qint64(3800) << 20)), "image data beyond its size"},
      // The walk lets it through: one frame of one pixel. Uncut, about forty
      // seconds.
      {"a 4 MB GIF of one pixel whose codes each stand for 3839", gifCodes(4'000'000), cut},
  };
  for (const auto& b : bombs) {
    Got decoded;
    const auto decoding = cpuOf([&] { decoded = picture::decode(b.bytes, {96, 96}); });
    EXPECT_TRUE(decoded.image.isNull()) << b.what;
    EXPECT_EQ(decoded.failure, b.decoded) << b.what;
    EXPECT_LT(decoding, b.decoded == cut ? 10s : 1s) << b.what;
    // Read as if the walk had let it through: the budget of a second, and
    // at most one read's worth past it, not minutes.
    Got read;
    const auto reading = cpuOf([&] {
      picture::CpuBudget budget;
      read = picture::readWithin(b.bytes, {96, 96}, budget);
    });
    EXPECT_TRUE(read.image.isNull()) << b.what;
    EXPECT_EQ(read.failure, cut) << b.what;
    EXPECT_GE(reading, 1s) << b.what;
    EXPECT_LT(reading, 10s) << b.what;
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
  ASSERT_TRUE(seenAfter(50ms + 1ns, {&a, &b}));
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
