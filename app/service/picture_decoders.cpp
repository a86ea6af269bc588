#include "app/service/picture_decoders.h"

#include <qcoro/qcorofuture.h>

#include <QPromise>

#include <cstring>
#include <memory>

namespace kolv::picture {

std::chrono::nanoseconds steadyNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

CpuBudget::CpuBudget(std::chrono::nanoseconds budget, Clock clock)
    : clock_(std::move(clock)), end_(clock_() + budget) {}

bool CpuBudget::more() { return clock_() <= end_; }

MeteredBytes::MeteredBytes(const QByteArray& bytes, Meter& meter) : bytes_(bytes), meter_(meter) {
  // Unbuffered: every read the decoder makes is one the meter sees.
  QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 MeteredBytes::readData(char* data, qint64 max) {
  if (cut_ || !meter_.more()) {
    cut_ = true;
    return -1;
  }
  const qint64 n = std::min(max, bytes_.size() - pos());
  if (n <= 0) return 0;
  std::memcpy(data, bytes_.constData() + pos(), size_t(n));
  return n;
}

// One decode's meter: its CPU budget, and its place among the decoders,
// which it gives up once it has held it long.
class Decoders::Turn : public Meter {
 public:
  explicit Turn(Decoders& decoders) : decoders_(decoders), start_(decoders.wall_()) {}
  ~Turn() override {
    if (aside_) decoders_.backInLine();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool more() override {
    if (!aside_ && decoders_.wall_() - start_ > kDecoderHold) aside_ = decoders_.stepAside();
    return budget_.more();
  }

 private:
  Decoders& decoders_;
  std::chrono::nanoseconds start_;
  CpuBudget budget_;
  bool aside_ = false;
};

Decoders::Decoders(Clock wall) : wall_(std::move(wall)) {
  pool_.setMaxThreadCount(kDecoderThreads);
}

Decoders::~Decoders() { pool_.waitForDone(); }

Decoders& Decoders::shared() {
  static Decoders* const decoders = new Decoders;  // lives as long as the run
  return *decoders;
}

bool Decoders::stepAside() {
  int now = aside_.load();
  do {
    if (now >= kDecoderThreads) return false;
  } while (!aside_.compare_exchange_weak(now, now + 1));
  // Its place is free for the next; the pool counts it again when it ends.
  pool_.releaseThread();
  return true;
}

void Decoders::backInLine() {
  pool_.reserveThread();
  aside_.fetch_sub(1);
}

QCoro::Task<Got> Decoders::run(std::function<Got(Meter&)> work) {
  auto promise = std::make_shared<QPromise<Got>>();
  QFuture<Got> future = promise->future();
  promise->start();
  pool_.start([this, promise, work = std::move(work)] {
    Got got;
    {
      Turn turn(*this);
      got = work(turn);
    }
    promise->addResult(std::move(got));
    promise->finish();
  });
  co_return co_await future;
}

}  // namespace kolv::picture
