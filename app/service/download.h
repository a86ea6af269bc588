// An installer's download: HTTP/1.1 over a TLS socket of its own on a thread
// of its own, written straight into its file and hashed while it lands, with
// its time limits on the app's thread. Nothing here knows of releases.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/service/clock.h"

namespace kolv {

namespace detail {
class DownloadReader;
}

namespace download {

// The status of an answer's status line ("HTTP/1.1 200 OK"): the version, a
// space, three digits, then a space or the line's end; none for any other
// line.
std::optional<int> statusOf(const QByteArray& line);

}  // namespace download

// One address's download into one file (made anew, the person's alone). The
// answer's length, or fallbackTotal without one, gives the progress in
// hundredths; bound, when set, is the most the file may take: past it the
// download fails and the file goes. Ends (ended(), once, on the app's
// thread) with ok or a failure: no head within 20 s, no byte for 30 s, less
// than 4 KiB/s on average after the first minute, a redirect off https or
// past five, a malformed or cut-off answer. Going, it stops its thread first.
class Download : public QObject {
  Q_OBJECT
 public:
  Download(Clock& clock, const QUrl& url, const QString& path, qint64 fallbackTotal,
           std::optional<qint64> bound, std::function<void(double)> progress);
  ~Download() override;

  bool done() const { return done_; }
  bool ok() const { return ok_; }
  const QString& failure() const { return failure_; }
  // After a good end: the SHA-256 of the file's bytes as read back while
  // they were written (64 lower-case hex digits) and how many bytes it
  // covers, or why the file could not be read back.
  QString digest() const;
  qint64 hashed() const;
  const QString& readFailure() const { return readFailure_; }

 signals:
  void ended();

 private:
  void head();
  void stop();
  void hashedAll(const QString& why);
  void fail(const QString& why);
  void end(bool ok);

  Clock& clock_;
  std::function<void(double)> progress_;
  QThread thread_;
  detail::DownloadReader* reader_ = nullptr;
  std::unique_ptr<Timer> timer_;
  qint64 lastChunk_ = 0;  // when the timer last saw bytes come
  qint64 seen_ = 0;       // the bytes it saw then
  bool fresh_ = false;    // progress came since it looked
  bool stopped_ = false;
  bool done_ = false;
  bool ok_ = false;
  QString failure_;
  QString readFailure_;
};

}  // namespace kolv
