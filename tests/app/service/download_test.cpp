// The installer's download against a TLS server of the test's own on
// loopback that answers each request with scripted bytes: what lands in the
// file, its digest, and the failure each malformed answer ends with.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "app/service/download.h"
#include "certs.h"
#include "harness.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

QByteArray pemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  QByteArray out(data, qsizetype(n));
  BIO_free(bio);
  return out;
}

// Answers every request on its own connection: the answer's bytes for the
// request's path, then the close (unless the path is held open).
class Server : public QTcpServer {
 public:
  explicit Server(const fake::Tls& tls) {
    key_ = QSslKey(pemOf([&](BIO* b) {
                     return PEM_write_bio_PrivateKey(b, tls.server.key, nullptr, nullptr, 0,
                                                     nullptr, nullptr);
                   }),
                   QSsl::Ec);  // the double's keys are P-256
    cert_ = QSslCertificate(pemOf([&](BIO* b) { return PEM_write_bio_X509(b, tls.server.cert); }));
    listen(QHostAddress::LocalHost);
  }
  QHash<QByteArray, QByteArray> answers;  // by path
  QSet<QByteArray> held;                  // paths whose connection stays open
  // More bytes on the open connections of a held path.
  void send(const QByteArray& path, const QByteArray& bytes) {
    for (const QPointer<QSslSocket>& s : open_.values(path))
      if (s) s->write(bytes);
  }
  QString url(const QString& path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path);
  }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* s = new QSslSocket(this);
    s->setSocketDescriptor(fd);
    s->setLocalCertificate(cert_);
    s->setPrivateKey(key_);
    auto asked = std::make_shared<QByteArray>();
    connect(s, &QIODevice::readyRead, s, [this, s, asked] {
      *asked += s->readAll();
      const qsizetype end = asked->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray path = asked->split(' ').value(1);
      s->write(answers.value(path));
      if (held.contains(path))
        open_.insert(path, s);
      else
        s->disconnectFromHost();
      asked->clear();
    });
    connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
    s->startServerEncryption();
  }

 private:
  QSslKey key_;
  QSslCertificate cert_;
  QMultiHash<QByteArray, QPointer<QSslSocket>> open_;
};

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new QTemporaryDir;
    QFile pem(ca_->filePath("ca.pem"));
    pem.open(QIODevice::WriteOnly);
    pem.write(QByteArray::fromStdString(fake::makeTls().caPem));
    pem.close();
    qputenv("KOLV_TEST_CA", pem.fileName().toUtf8());
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  struct Outcome {
    bool ok = false;
    QString failure;
    QString digest;
    qint64 hashed = 0;
    QList<double> progress;
  };
  Outcome fetch(const QString& path, qint64 fallbackTotal = 0, std::optional<qint64> bound = {}) {
    Outcome out;
    Download d(clock, QUrl(server.url(path)), file(), fallbackTotal, bound,
               [&](double p) { out.progress << p; });
    EXPECT_TRUE(waitUntil([&] { return d.done(); })) << path.toStdString();
    out.ok = d.ok();
    out.failure = d.failure();
    if (d.ok()) {
      out.digest = d.digest();
      out.hashed = d.hashed();
    }
    return out;
  }
  QString file() const { return dir.filePath("kolv-update.run"); }

  static inline QTemporaryDir* ca_ = nullptr;
  ManualClock clock;
  Server server{fake::makeTls()};
  QTemporaryDir dir;
};

QString sha(const QByteArray& b) {
  return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

TEST_F(DownloadTest, WhatLandsIsTheBodyWithItsDigestHowEverItIsFramed) {
  const QByteArray body = QByteArray(300'000, 'k') + "end";
  const QByteArray hex = QByteArray::number(body.size(), 16);
  struct Case {
    const char* path;
    QByteArray answer;
  } cases[] = {
      {"/length", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body},
      {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray("10;x=1\r\n") +
                       body.left(16) + "\r\n" + QByteArray::number(body.size() - 16, 16) + "\r\n" +
                       body.mid(16) + "\r\n0\r\nTrailer: t\r\n\r\n"},
      {"/close", "HTTP/1.1 200 OK\r\n\r\n" + body},
      {"/interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\n\r\n" + body},
      {"/moved", "HTTP/1.1 302 Found\r\nLocation: /length\r\nContent-Length: 0\r\n\r\n"},
      // A head of 200 lines, the most, also after a redirect.
      {"/lines", "HTTP/1.1 200 OK\r\n" + QByteArray("X: y\r\n").repeated(198) +
                     "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body},
      {"/hop", "HTTP/1.1 301 Moved\r\nLocation: /lines\r\nX: y\r\nX: y\r\n\r\n"},
  };
  for (const Case& c : cases) server.answers[c.path] = c.answer;
  for (const Case& c : cases) {
    const Outcome o = fetch(c.path, body.size());
    EXPECT_TRUE(o.ok) << c.path << ": " << o.failure.toStdString();
    EXPECT_EQ(o.digest, sha(body)) << c.path;
    EXPECT_EQ(o.hashed, body.size()) << c.path;
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body) << c.path;
    EXPECT_EQ(f.permissions() & 0x0077, 0) << c.path;  // the person's alone
    ASSERT_FALSE(o.progress.isEmpty()) << c.path;
    EXPECT_EQ(o.progress.last(), 1.0) << c.path;
    // Told once a hundredth, never twice the same.
    EXPECT_LE(o.progress.size(), 100) << c.path;
    EXPECT_EQ(std::adjacent_find(o.progress.begin(), o.progress.end(), std::greater_equal<double>()),
              o.progress.end())
        << c.path;
  }
}

// A large file is told in hundredths, not in every slice that comes.
TEST_F(DownloadTest, ProgressComesOnceAHundredth) {
  server.answers["/large"] =
      "HTTP/1.1 200 OK\r\nContent-Length: 8000000\r\n\r\n" + QByteArray(8'000'000, 'L');
  const Outcome o = fetch("/large");
  EXPECT_TRUE(o.ok) << o.failure.toStdString();
  EXPECT_EQ(o.hashed, 8'000'000);
  EXPECT_LE(o.progress.size(), 100);
  ASSERT_FALSE(o.progress.isEmpty());
  EXPECT_EQ(o.progress.last(), 1.0);
}

TEST_F(DownloadTest, AMalformedAnswerFailsWithWhatWasWrong) {
  const QByteArray longLine(8 * 1024 + 1, 'h');
  struct Case {
    const char* path;
    QByteArray answer;
    const char* failure;
  } cases[] = {
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP 404"},
      {"/plain", "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1/x\r\n\r\n",
       "a redirect to a non-https address"},
      {"/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\n\r\n", "too many redirects"},
      {"/garbage", "SSH-2.0-nothing\r\n\r\n", "not an HTTP answer"},
      {"/coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "an unknown transfer coding: gzip"},
      {"/lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "a malformed length"},
      {"/signed", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nabcde", "a malformed length"},
      {"/header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "a malformed header"},
      {"/chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "a malformed chunk"},
      {"/pluschunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nabcde\r\n",
       "a malformed chunk"},
      {"/longchunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000005\r\nabcde\r\n",
       "a malformed chunk"},
      {"/nowhere", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "HTTP 302"},
      // Past 64 KiB in few lines.
      {"/wide", "HTTP/1.1 200 OK\r\n" + ("X: " + QByteArray(8000, 'w') + "\r\n").repeated(9) + "\r\n",
       "the answer's head is too long"},
      {"/chunkend", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n",
       "a malformed chunk"},
      {"/line", "HTTP/1.1 200 OK\r\nX: " + longLine + "\r\n\r\n", "a line of the answer is too long"},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(50, 'c'),
       "cut off after 50 of 100 bytes"},
      {"/cutchunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + QByteArray(30, 'c'),
       "cut off after 30 bytes"},
      {"/silent", "", "the connection closed before an answer"},
  };
  // 201 lines with the empty one.
  server.answers["/many"] = "HTTP/1.1 200 OK\r\n" + QByteArray("X: y\r\n").repeated(200) + "\r\n";
  for (const Case& c : cases) server.answers[c.path] = c.answer;
  for (const Case& c : cases) {
    const Outcome o = fetch(c.path);
    EXPECT_FALSE(o.ok) << c.path;
    EXPECT_EQ(o.failure, c.failure) << c.path;
  }
  EXPECT_EQ(fetch("/many").failure, "the answer's head is too long");
}

// The signed size bounds the file: a byte past it fails the download and
// the file goes; exactly the bound is whole.
TEST_F(DownloadTest, TheBoundIsTheMostTheFileTakes) {
  server.answers["/said"] = "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + QByteArray(1001, 'b');
  server.answers["/unsaid"] = "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(1001, 'b');
  server.answers["/exact"] = "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(1000, 'b');
  for (const char* path : {"/said", "/unsaid"}) {
    const Outcome o = fetch(path, 0, 1000);
    EXPECT_EQ(o.failure, "larger than 1000 bytes") << path;
    EXPECT_FALSE(QFile::exists(file())) << path;
  }
  const Outcome o = fetch("/exact", 0, 1000);
  EXPECT_TRUE(o.ok) << o.failure.toStdString();
  EXPECT_EQ(o.hashed, 1000);
}

// The head within 20 s, then a byte at least every 30 s.
TEST_F(DownloadTest, AnAnswerThatStopsComingFailsInItsTime) {
  server.held << "/nohead" << "/stalled";
  server.answers["/stalled"] = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  struct Case {
    const char* path;
    std::chrono::milliseconds before;
    const char* failure;
  } cases[] = {
      {"/nohead", 19999ms, "no answer within 20 s"},
      // The first look, a second after the head, sees its bytes.
      {"/stalled", 30000ms, "no data for 30 s"},
  };
  for (const Case& c : cases) {
    bool came = false;  // the head and the first bytes are in
    Download d(clock, QUrl(server.url(c.path)), file(), 10, {}, [&](double) { came = true; });
    if (server.answers.contains(c.path)) {
      ASSERT_TRUE(waitUntil([&] { return came; })) << c.path;
    }
    clock.advance(c.before);
    QCoreApplication::processEvents();
    EXPECT_FALSE(d.done()) << c.path;
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return d.done(); })) << c.path;
    EXPECT_EQ(d.failure(), c.failure) << c.path;
  }
}

// After its first minute a download must have come at 4 KiB/s on average:
// a few bytes now and then keep it from the 30 s rule, not from this one.
TEST_F(DownloadTest, AfterItsFirstMinuteADownloadSlowerThanItsLeastRateFails) {
  server.held << "/slow";
  server.answers["/slow"] = "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\nabc";
  int came = 0;  // a hundredth more each time
  Download d(clock, QUrl(server.url("/slow")), file(), 0, {}, [&](double) { ++came; });
  ASSERT_TRUE(waitUntil([&] { return came == 1; }));
  for (int more = 2; more <= 3; ++more) {
    clock.advance(25s);
    server.send("/slow", "abc");
    ASSERT_TRUE(waitUntil([&] { return came == more; }));
  }
  clock.advance(10s);  // a minute after the head
  QCoreApplication::processEvents();
  EXPECT_FALSE(d.done()) << d.failure().toStdString();
  clock.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return d.done(); }));
  EXPECT_EQ(d.failure(), "slower than 4 KiB/s");
}

}  // namespace
}  // namespace kolv::test
