// The bounded reader fed piece by piece (its room never passes its bound, and
// the piece that would cross it is refused before it is kept), pictures
// decoded at the size shown, and service texts without the characters that
// make them read as others, wherever they become screen texts.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>

#include <cstring>
#include <vector>

#include "app/records/location_marks.h"
#include "app/records/releases.h"
#include "app/service/api.h"
#include "app/service/picture.h"
#include "app/service/plain_text.h"

namespace {

using kolv::api::BoundedBody;

// A reply whose body the test hands over in pieces.
class FedReply : public QNetworkReply {
 public:
  FedReply() { QNetworkReply::open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
  void tell(qint64 length) {
    setHeader(QNetworkRequest::ContentLengthHeader, length);
    emit metaDataChanged();
  }
  void feed(const QByteArray& piece) {
    pending_ += piece;
    emit readyRead();
  }
  void abort() override { aborted = true; }
  qint64 bytesAvailable() const override { return pending_.size() + QNetworkReply::bytesAvailable(); }
  bool aborted = false;

 protected:
  qint64 readData(char* data, qint64 max) override {
    const qint64 n = std::min<qint64>(max, pending_.size());
    std::memcpy(data, pending_.constData(), size_t(n));
    pending_.remove(0, n);
    return n;
  }

 private:
  QByteArray pending_;
};

TEST(BoundedBody, HoldsNoMoreRoomThanItsBoundAndRefusesThePieceThatCrossesIt) {
  constexpr qint64 kMax = 1000;
  struct Case {
    const char* what;
    qint64 told;  // the length the reply announces, or -1
    std::vector<qint64> pieces;
    bool over;
    bool abortedAtHead;
  } cases[] = {
      {"one piece of exactly the bound", -1, {1000}, false, false},
      {"pieces that fill the bound", -1, {600, 300, 99, 1}, false, false},
      {"many small pieces", -1, std::vector<qint64>(100, 10), false, false},
      {"the bound, then one byte", -1, {1000, 1}, true, false},
      {"one piece past the bound", -1, {1001}, true, false},
      {"half and more than half", -1, {500, 501}, true, false},
      {"a told length within", 800, {400, 400}, false, false},
      {"a told length past the bound", 1001, {}, true, true},
  };
  for (const Case& c : cases) {
    FedReply reply;
    const auto body = BoundedBody::attach(&reply, kMax);
    if (c.told >= 0) reply.tell(c.told);
    EXPECT_EQ(reply.aborted, c.abortedAtHead) << c.what;
    QByteArray sent;
    for (qint64 n : c.pieces) {
      const QByteArray piece(n, char('a' + sent.size() % 26));
      sent += piece;
      reply.feed(piece);
    }
    const QByteArray& got = body->finish(&reply);
    EXPECT_EQ(body->over(), c.over) << c.what;
    EXPECT_EQ(reply.aborted, c.over) << c.what;
    EXPECT_LE(body->peak(), kMax) << c.what;
    if (c.over) {
      EXPECT_TRUE(got.isEmpty()) << c.what;
    } else {
      EXPECT_EQ(got, sent) << c.what;
    }
    if (c.told >= 0 && !c.over) {
      // A told length is held at once, not grown into.
      EXPECT_EQ(body->peak(), c.told) << c.what;
    }
  }
}

QByteArray ppm(int w, int h) {
  QByteArray out = "P6\n" + QByteArray::number(w) + " " + QByteArray::number(h) + "\n255\n";
  out += QByteArray(qsizetype(w) * h * 3, '\x60');
  return out;
}

TEST(Picture, IsDecodedAtTheSizeShownAndABombIsRefusedByItsHeader) {
  const struct {
    const char* what;
    QByteArray bytes;
    QSize shown;
    QSize size;  // empty: refused
    QString failure;
  } cases[] = {
      {"wide, covering the square", ppm(640, 480), {64, 64}, {85, 64}, ""},
      {"tall, covering the square", ppm(300, 600), {128, 128}, {128, 256}, ""},
      {"smaller than shown: as it is", ppm(32, 20), {64, 64}, {32, 20}, ""},
      {"no size asked: as it is", ppm(200, 100), {}, {200, 100}, ""},
      {"a header of 30000 by 30000", "P6\n30000 30000\n255\n" + QByteArray(4096, '\x80'), {64, 64}, {},
       "picture too large"},
      {"not a picture", "<html>hello</html>", {64, 64}, {}, "not a picture"},
      {"nothing", "", {64, 64}, {}, "not a picture"},
  };
  for (const auto& c : cases) {
    const kolv::picture::Got got = kolv::picture::decode(c.bytes, c.shown);
    if (c.size.isEmpty()) {
      EXPECT_TRUE(got.image.isNull()) << c.what;
      EXPECT_EQ(got.failure, c.failure) << c.what;
    } else {
      EXPECT_EQ(got.image.size(), c.size) << c.what << " " << got.failure.toStdString();
    }
  }
}

TEST(Picture, IsCutToTheSquareShownWithItsCornersRounded) {
  QImage cover(85, 64, QImage::Format_RGB32);
  cover.fill(Qt::red);
  const QImage square = kolv::picture::shaped(cover, {64, 64}, 14);
  ASSERT_EQ(square.size(), QSize(64, 64));
  EXPECT_EQ(qAlpha(square.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(square.pixel(63, 63)), 0);
  EXPECT_EQ(square.pixel(32, 32), QColor(Qt::red).rgba());
  EXPECT_EQ(square.pixel(0, 32), QColor(Qt::red).rgba());
  // A picture smaller than shown stays as it is, within its own size.
  EXPECT_EQ(kolv::picture::shaped(cover, {128, 128}, 0).size(), QSize(85, 64));
}

TEST(PlainText, DropsWhatReordersOrHidesTextAndKeepsTheRest) {
  const struct {
    QString in;
    QString out;
  } cases[] = {
      {QStringLiteral(u"Файл \u202Egpj.exe\u202C"), QStringLiteral(u"Файл gpj.exe")},
      {QStringLiteral(u"a\u202Ab\u202Bc\u202Dd"), "abcd"},
      {QStringLiteral(u"\u2066x\u2067y\u2068z\u2069"), "xyz"},
      {QStringLiteral(u"\u200Eleft\u200F right\u061C"), "left right"},
      {QStringLiteral(u"bell\u0007 nul\u0000 esc\u001B del\u007F c1\u0085"), "bell nul esc del c1"},
      {"line\r\nnext", "line\nnext"},
      // What reads as it is stays: tabs, line feeds, emoji, other scripts,
      // zero-width joiners of emoji.
      {"a\tb\nc", "a\tb\nc"},
      {QStringLiteral(u"🇩🇪 Германия · שלום · مرحبا"), QStringLiteral(u"🇩🇪 Германия · שלום · مرحبا")},
      {QStringLiteral(u"👩\u200D💻"), QStringLiteral(u"👩\u200D💻")},
      {"<b>bold</b> &amp;", "<b>bold</b> &amp;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kolv::plain::text(c.in), c.out) << c.in.toStdString();
}

TEST(PlainText, ReachesEveryTextOfAReplyAndLeavesKeysAndOtherValues) {
  const QJsonObject in = QJsonDocument::fromJson(
                             R"({"ok":true,"title":"Файл \u202Egpj.exe\u202C","n":-1e300,"on":false,
                                  "tickets":[{"id":7,"title":"\u202Ex","messages":[["\u2066deep\u2069"]]}],
                                  "k\u202Eey":"v","nil":null})")
                             .object();
  const QJsonObject out = kolv::plain::json(in);
  EXPECT_EQ(out.value("title").toString(), QStringLiteral(u"Файл gpj.exe"));
  const QJsonObject ticket = out.value("tickets").toArray().at(0).toObject();
  EXPECT_EQ(ticket.value("title").toString(), "x");
  EXPECT_EQ(ticket.value("id"), QJsonValue(7));
  EXPECT_EQ(ticket.value("messages").toArray().at(0).toArray().at(0).toString(), "deep");
  EXPECT_EQ(out.value("n"), in.value("n"));
  EXPECT_EQ(out.value("on"), QJsonValue(false));
  EXPECT_TRUE(out.value("nil").isNull());
  EXPECT_EQ(out.value(QStringLiteral(u"k\u202Eey")).toString(), "v");
  EXPECT_EQ(out.keys(), in.keys());
  // A reply without such characters comes back as it was.
  const QJsonObject clean{{"ok", true}, {"text", "Привет"}, {"list", QJsonArray{1, "a"}}};
  EXPECT_EQ(kolv::plain::json(clean), clean);
}

TEST(PlainText, HoldsForWhatShowsOfTheServicesOtherTexts) {
  // A location's name shows plain while its remarks stay as the list has them.
  const QString remarks = QStringLiteral(u"🇩🇪 \u202EГермания\u202C");
  EXPECT_EQ(kolv::marks::splitMark(remarks), (kolv::marks::Split{QStringLiteral(u"🇩🇪"), QStringLiteral(u"Германия")}));
  EXPECT_EQ(kolv::marks::locationName(QStringLiteral(u"⚡\u2066Игры\u2069")).rest, QStringLiteral(u"Игры"));
  // A release's notes, as a list of lines or a text.
  for (const QJsonValue& notes : {QJsonValue(QJsonArray{QStringLiteral(u"\u202Eодин"), "два"}),
                                 QJsonValue(QStringLiteral(u"\u202Eодин\nдва"))}) {
    const auto release = kolv::releases::releaseOf(QJsonObject{{"build", 31}, {"notes", notes}});
    ASSERT_TRUE(release);
    EXPECT_EQ(release->value("notes").toString(), QStringLiteral(u"один\nдва"));
  }
}

}  // namespace
