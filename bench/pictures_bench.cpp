// Pictures' decoding in CPU time of the decoding thread, beside its budget
// of a second:
// - the largest real pictures the 4 MiB bound lets in, 4096 by 4096 (a
//   progressive JPEG, a WebP, a PNG), decoded to a 96-pixel thumbnail;
// - the walk over each 4 MB bomb, which refuses it (or, for the GIF, the
//   decode the walk lets through, cut);
// - each bomb read as if the walk had let it through, until its cut.
// Prints one line per measure: the median of five runs.
#include <QCoreApplication>
#include <QImageWriter>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/service/picture.h"
#include "app/service/picture_decoders.h"
#include "picture_fixtures.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

double medianMs(const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = picture::threadCpu();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(picture::threadCpu() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void line(const char* what, qsizetype bytes, double ms) {
  std::printf("%-58s %9lld bytes %8.1f ms CPU  %.2f of the budget\n", what,
              static_cast<long long>(bytes), ms,
              ms / std::chrono::duration<double, std::milli>(picture::kDecodeCpu).count());
}

// The picture in format at the best quality that still fits the bound.
QByteArray largest(const QImage& image, const char* format, bool progressive = false) {
  for (int quality = 95; quality > 0; quality -= 5) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    if (out.size() <= picture::kMaxBytes) return out;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QImage noisy = painted(4096, 4096);
  const struct {
    const char* what;
    QByteArray bytes;
  } real[] = {
      {"a progressive JPEG of 4096 by 4096", largest(noisy, "jpeg", true)},
      {"a WebP of 4096 by 4096", largest(noisy, "webp")},
      {"a PNG of 4096 by 4096", largest(noisy, "png")},
  };
  for (const auto& r : real)
    line(r.what, r.bytes.size(), medianMs([&] { picture::decode(r.bytes, {96, 96}); }));
  const QByteArray progressive = written(painted(96, 72), "jpeg", true);
  const struct {
    const char* what;
    QByteArray bytes;
  } bombs[] = {
      {"a JPEG of 4096 by 4096 and 100,000 scans",
       withScans(claimingJpeg(progressive, 4096, 4096), 0, 4'000'000)},
      {"a PNG of 64 by 64 that inflates to 4 GB",
       pngOf(64, 64, 8, 6, 0, zeros(qint64(3800) << 20))},
      {"a GIF of one pixel whose codes stand for 3839 each", gifCodes(4'000'000)},
  };
  for (const auto& b : bombs) {
    line((std::string("walked: ") + b.what).c_str(), b.bytes.size(), medianMs([&] {
           picture::decode(b.bytes, {96, 96});
         }));
    line((std::string("cut: ") + b.what).c_str(), b.bytes.size(), medianMs([&] {
           picture::CpuBudget budget;
           picture::readWithin(b.bytes, {96, 96}, budget);
         }));
  }
  return 0;
}
