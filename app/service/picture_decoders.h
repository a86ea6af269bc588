// What one picture's decoding may spend, and the threads pictures are
// decoded on: a decode reads its bytes through a meter that cuts it once its
// thread has spent its CPU budget, and one that holds its thread long steps
// aside, so one slow picture does not keep the next ones waiting.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QIODevice>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>

#include "app/service/picture.h"

namespace kolv::picture {

// The most CPU time of its thread one picture's decoding may take.
inline constexpr std::chrono::milliseconds kDecodeCpu{1000};
// Decoders at a time, and how long one may hold its place before it steps
// aside for the next (it goes on beside them, within its budget); at most as
// many again step aside at once, so a page of pictures never takes every core.
inline constexpr int kDecoderThreads = 2;
inline constexpr std::chrono::milliseconds kDecoderHold{50};

using Clock = std::function<std::chrono::nanoseconds()>;
// The CPU time the calling thread has taken so far.
std::chrono::nanoseconds threadCpu();
std::chrono::nanoseconds steadyNow();

// Asked before each read of a picture's bytes.
class Meter {
 public:
  virtual ~Meter() = default;
  // False once the decoding has spent what it may: it gets no more bytes.
  virtual bool more() = 0;
};

// A budget of CPU time, counted from its making on the thread that makes it.
class CpuBudget : public Meter {
 public:
  explicit CpuBudget(std::chrono::nanoseconds budget = kDecodeCpu, Clock clock = threadCpu);
  bool more() override;

 private:
  Clock clock_;
  std::chrono::nanoseconds end_;
};

// A picture's bytes as a device, each read first asking the meter; once it
// says no, every read fails, and the decoder ends without what it lacks.
class MeteredBytes : public QIODevice {
 public:
  MeteredBytes(const QByteArray& bytes, Meter& meter);
  bool cut() const { return cut_; }
  bool isSequential() const override { return false; }
  qint64 size() const override { return bytes_.size(); }

 protected:
  qint64 readData(char* data, qint64 max) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const QByteArray bytes_;
  Meter& meter_;
  bool cut_ = false;
};

// The threads pictures are decoded on.
class Decoders {
 public:
  explicit Decoders(Clock wall = steadyNow);
  // Waits for the decodes running.
  ~Decoders();
  Decoders(const Decoders&) = delete;
  Decoders& operator=(const Decoders&) = delete;

  // The app's own, never waited for: a quit does not stay for a picture.
  static Decoders& shared();

  // work on a decoder thread, given a meter of kDecodeCpu that also tells
  // when it has held its place past kDecoderHold. Never throws.
  QCoro::Task<Got> run(std::function<Got(Meter&)> work);
  // How many decodes have stepped aside and not ended yet.
  int asideNow() const { return aside_.load(); }

 private:
  class Turn;
  // True when one more may step aside; it is then counted.
  bool stepAside();
  void backInLine();

  Clock wall_;
  std::atomic<int> aside_{0};
  QThreadPool pool_;
};

}  // namespace kolv::picture
