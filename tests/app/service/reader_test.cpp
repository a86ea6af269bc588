// The bounded reader fed piece by piece (its room never passes its bound, and
// the piece that would cross it is refused before it is kept), pictures
// decoded at the size shown, and service texts without the characters that
// make them read as others, wherever they become screen texts.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/records/location_marks.h"
#include "app/records/news.h"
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

// A w by h gradient in one of the formats Qt writes.
QByteArray written(int w, int h, const char* format) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 160));
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return out;
}

// A w by h GIF, written by hand (Qt reads GIF but does not write it): 8-bit
// codes with a clear code every 100 pixels, so no code ever grows.
QByteArray gif(int w, int h) {
  QByteArray out("GIF89a");
  const auto le = [&](int v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
  };
  le(w);
  le(h);
  out += char(0xF6);  // a table of 128 colours follows
  out += char(0);
  out += char(0);
  for (int i = 0; i < 128; ++i) {
    out += char(i * 2);
    out += char(255 - i * 2);
    out += char(96);
  }
  out += char(0x2C);
  le(0);
  le(0);
  le(w);
  le(h);
  out += char(0);
  out += char(7);
  QByteArray codes;
  for (int i = 0; i < w * h; ++i) {
    if (i % 100 == 0) codes += char(128);
    codes += char((i % w) * 127 / std::max(1, w - 1));
  }
  codes += char(129);
  for (qsizetype at = 0; at < codes.size(); at += 255) {
    const QByteArray block = codes.mid(at, 255);
    out += char(block.size());
    out += block;
  }
  out += char(0);
  out += char(0x3B);
  return out;
}

quint32 crc32(const QByteArray& bytes) {
  quint32 crc = 0xFFFFFFFFu;
  for (const char b : bytes) {
    crc ^= quint8(b);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The PNG png with a header that claims w by h (its check sum made anew).
QByteArray claiming(QByteArray png, quint32 w, quint32 h) {
  const auto put = [&](qsizetype at, quint32 v) {
    for (int i = 0; i < 4; ++i) png[at + i] = char(v >> (24 - 8 * i));
  };
  // Signature (8), IHDR's length and type (8), then width and height.
  put(16, w);
  put(20, h);
  put(29, crc32(png.mid(12, 17)));
  return png;
}

QByteArray ppm(int w, int h) {
  QByteArray out = "P6\n" + QByteArray::number(w) + " " + QByteArray::number(h) + "\n255\n";
  out += QByteArray(qsizetype(w) * h * 3, '\x60');
  return out;
}

// A drawing of 96 by 96 with that inside.
QByteArray svg(const QByteArray& inside) {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="96" height="96">)" +
         inside + "</svg>";
}

// Each level uses the one below ten times: hours for a drawing reader.
QByteArray svgBomb() {
  QByteArray defs = R"(<defs><rect id="l0" width="1" height="1"/>)";
  for (int level = 1; level <= 9; ++level) {
    defs += "<g id=\"l" + QByteArray::number(level) + "\">";
    for (int i = 0; i < 10; ++i) defs += "<use xlink:href=\"#l" + QByteArray::number(level - 1) + "\"/>";
    defs += "</g>";
  }
  return svg(defs + R"(</defs><use xlink:href="#l9"/>)");
}

TEST(Picture, OnlyPngJpegGifAndWebPAreDecodedByTheirBytesAtTheSizeShown) {
  ASSERT_TRUE(QImageReader::supportedImageFormats().contains("webp"))
      << "no WebP reader: qt6-image-formats-plugins is missing";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A picture the person can read, and a FIFO that blocks whoever opens it.
  const QString local = dir.filePath("local.png");
  {
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(written(96, 96, "PNG"));
  }
  const QString fifo = dir.filePath("fifo.png");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QByteArray image = "<image width=\"96\" height=\"96\" xlink:href=\"";
  const struct {
    const char* what;
    QByteArray bytes;
    QSize shown;
    QSize size;  // empty: refused
    QString failure;
  } cases[] = {
      {"PNG, wide, covering the square", written(640, 480, "PNG"), {64, 64}, {85, 64}, ""},
      {"JPEG, wide", written(640, 480, "JPEG"), {64, 64}, {85, 64}, ""},
      {"GIF, wide", gif(200, 100), {64, 64}, {128, 64}, ""},
      {"WebP, tall", written(300, 600, "WEBP"), {128, 128}, {128, 256}, ""},
      {"smaller than shown: as it is", written(32, 20, "PNG"), {64, 64}, {32, 20}, ""},
      {"no size asked: as it is", gif(200, 100), {}, {200, 100}, ""},
      {"a PNG header of 30000 by 30000", claiming(written(64, 64, "PNG"), 30000, 30000), {64, 64}, {},
       "picture too large"},
      // Pictures in other formats, readable as they are, are not pictures here.
      {"a PPM", ppm(64, 64), {64, 64}, {}, "not a picture"},
      {"a BMP", written(64, 64, "BMP"), {64, 64}, {}, "not a picture"},
      {"an SVG of nested uses", svgBomb(), {96, 96}, {}, "not a picture"},
      {"an SVG that draws a local picture", svg(image + QFile::encodeName(local) + "\"/>"), {96, 96}, {},
       "not a picture"},
      {"an SVG that names a FIFO", svg(image + QFile::encodeName(fifo) + "\"/>"), {96, 96}, {}, "not a picture"},
      // The first bytes choose the one reader; what follows them is its alone.
      {"a JPEG's first bytes before a drawing", "\xFF\xD8\xFF" + svgBomb(), {96, 96}, {}, "not a picture"},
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
      // Invisible characters that hide text or make two names look alike.
      {QStringLiteral(u"pay\u00ADpal \u200Bsupport\u200C\u200D"), "paypal support"},
      {QStringLiteral(u"\uFEFFstart\u2060end\u3164"), "startend"},
      {QStringLiteral(u"hi") + QString::fromUcs4(U"\U000E0069\U000E0067\U000E006E\U000E007F", 4), "hi"},
      {QStringLiteral(u"👩\u200Da \u200D💻 👩\u200D"), QStringLiteral(u"👩a 💻 👩")},
      {"line\r\nnext", "line\nnext"},
      // What reads as it is stays: tabs, line feeds, emoji, other scripts,
      // zero-width joiners of emoji.
      {"a\tb\nc", "a\tb\nc"},
      {QStringLiteral(u"🇩🇪 Германия · שלום · مرحبا"), QStringLiteral(u"🇩🇪 Германия · שלום · مرحبا")},
      {QStringLiteral(u"👩\u200D💻"), QStringLiteral(u"👩\u200D💻")},
      {QStringLiteral(u"🏴\u200D☠\uFE0F"), QStringLiteral(u"🏴\u200D☠\uFE0F")},
      {"<b>bold</b> &amp;", "<b>bold</b> &amp;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kolv::plain::text(c.in), c.out) << c.in.toStdString();
}

// The text of code points as they are (fromUcs4 drops a leading U+FEFF).
QString points(const std::u32string& cs) {
  QString out;
  for (const char32_t c : cs) {
    if (QChar::requiresSurrogates(c)) {
      out += QChar(QChar::highSurrogate(c));
      out += QChar(QChar::lowSurrogate(c));
    } else {
      out += QChar(char16_t(c));
    }
  }
  return out;
}

// By the character's category: every format character, and the letters and
// marks that show nothing, go wherever they stand; their neighbours stay.
TEST(PlainText, EveryFormatCharacterAndInvisibleLetterGoes) {
  int format = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (QChar::category(c) != QChar::Other_Format) continue;
    ++format;
    EXPECT_TRUE(kolv::plain::hides(c)) << std::hex << uint(c);
    EXPECT_EQ(kolv::plain::text(points(std::u32string{U'a', c, U'b'})), "ab") << std::hex << uint(c);
  }
  EXPECT_GT(format, 150);
  const struct {
    char32_t from, to;
    bool hidden;
  } ranges[] = {
      {0x034E, 0x034E, false}, {0x034F, 0x034F, true},  {0x0350, 0x0350, false},    // grapheme joiner
      {0x115E, 0x115E, false}, {0x115F, 0x1160, true},  {0x1161, 0x1161, false},    // Hangul fillers
      {0x3163, 0x3163, false}, {0x3164, 0x3164, true},  {0x3165, 0x3165, false},
      {0xFF9F, 0xFF9F, false}, {0xFFA0, 0xFFA0, true},  {0xFFA1, 0xFFA1, false},
      {0x17B3, 0x17B3, false}, {0x17B4, 0x17B5, true},  {0x17B6, 0x17B6, false},    // Khmer inherent vowels
      {0x180A, 0x180A, false}, {0x180B, 0x180F, true},  {0x1810, 0x1810, false},    // Mongolian selectors, separator
      {0x2060, 0x206F, true},  {0x2070, 0x2070, false},                             // invisible operators
      {0xFDFF, 0xFDFF, false}, {0xFE00, 0xFE0F, true},  {0xFE10, 0xFE10, false},    // variation selectors
      {0xFFEF, 0xFFEF, false}, {0xFFF0, 0xFFFB, true},  {0xFFFC, 0xFFFC, false},    // interlinear annotation
      {0x1D172, 0x1D172, false}, {0x1D173, 0x1D17A, true}, {0x1D17B, 0x1D17B, false},  // musical beams
      {0xE0000, 0xE0FFF, true},  {0xE1000, 0xE1000, false},                         // tags, selectors
      {0x0009, 0x000A, false}, {0x0000, 0x0008, true},  {0x000B, 0x001F, true},
      {0x007F, 0x009F, true},  {0x00A0, 0x00A0, false}, {0x00AD, 0x00AD, true},
  };
  for (const auto& r : ranges) {
    for (char32_t c = r.from; c <= r.to; ++c) {
      EXPECT_EQ(kolv::plain::hides(c), r.hidden) << std::hex << uint(c);
      // After a letter, which has no forms for a selector to choose.
      const QString in = points(std::u32string{U'a', c, U'b'});
      EXPECT_EQ(kolv::plain::text(in), r.hidden ? QString("ab") : in) << std::hex << uint(c);
    }
  }
}

// What emoji are made of stays where it makes one: the joiner between
// pictographs, one selector after a character with such forms, the tags of
// a subdivision flag; elsewhere they go.
TEST(PlainText, KeepsWhatEmojiAreMadeOf) {
  const char32_t flag = 0x1F3F4, cancel = 0xE007F;
  const auto tags = [&](const char* spec, bool end = true) {
    std::u32string out{flag};
    for (const char* p = spec; *p; ++p) out += char32_t(0xE0000 + *p);
    if (end) out += cancel;
    return out;
  };
  const struct {
    const char* what;
    std::u32string in;
    std::u32string out;
  } cases[] = {
      {"England", tags("gbeng"), tags("gbeng")},
      {"Scotland", tags("gbsct"), tags("gbsct")},
      {"a region and one more", tags("gbe"), tags("gbe")},
      {"a region and four more", tags("gbabcd"), tags("gbabcd")},
      {"three digits and four more", tags("123abcd"), tags("123abcd")},
      {"the first and last letters and digits", tags("az09"), tags("az09")},
      {"the last and first digits", tags("909z"), tags("909z")},
      {"a digit, then a letter", tags("1bcd"), {flag}},
      {"a letter, then digits", tags("a12b"), {flag}},
      {"a region alone", tags("gb"), {flag}},
      {"a region and five more", tags("gbabcde"), {flag}},
      {"three digits alone", tags("123"), {flag}},
      {"two digits and one more", tags("12a"), {flag}},
      {"eight tags", tags("123abcde"), {flag}},
      {"capitals", tags("GBENG"), {flag}},
      {"no cancel tag", tags("gbeng", false), {flag}},
      {"no cancel tag, more text", tags("gbeng", false) + U"x", {flag, U'x'}},
      {"tags after a white flag", U"\U0001F3F3" + tags("gbeng").substr(1), U"\U0001F3F3"},
      {"the flag's tags, then stray ones", tags("gbeng") + U"\U000E0061", tags("gbeng")},
      {"two flags", tags("gbeng") + tags("gbwls"), tags("gbeng") + tags("gbwls")},
      {"a flag at the end", {U'a', flag}, {U'a', flag}},
      {"the joiner of two pictographs", U"👩\u200D💻", U"👩\u200D💻"},
      {"a selector in a joined emoji", U"🏳\uFE0F\u200D🌈", U"🏳\uFE0F\u200D🌈"},
      {"a heart in colour", U"❤\uFE0F", U"❤\uFE0F"},
      {"a smile as text", U"☺\uFE0E", U"☺\uFE0E"},
      {"keycaps", U"1\uFE0F\u20E3 #\uFE0F\u20E3 *\uFE0F\u20E3", U"1\uFE0F\u20E3 #\uFE0F\u20E3 *\uFE0F\u20E3"},
      {"the trade mark", U"\u2122\uFE0F", U"\u2122\uFE0F"},
      {"a second selector", U"❤\uFE0F\uFE0F", U"❤\uFE0F"},
      {"a run of selectors after a smile", U"😀\uFE0F\uFE00\uFE01\U000E0100\U000E01EF", U"😀\uFE0F"},
      {"a selector after a letter", U"a\uFE0Fb\uFE0Ec", U"abc"},
      {"a selector after a hidden one", U"❤\u200B\uFE0F", U"❤"},
      {"a selector first", U"\uFE0Fa", U"a"},
      {"an ideograph's variant", U"葛\U000E0100", U"葛\U000E0100"},
      {"a second variant", U"葛\U000E0100\U000E0101", U"葛\U000E0100"},
      {"an ideograph's variant after a letter", U"a\U000E0100", U"a"},
      {"a compatibility form", U"漢\uFE00", U"漢\uFE00"},
      {"a mathematical form", U"≩\uFE00", U"≩\uFE00"},
      {"a slashed zero", U"0\uFE00", U"0\uFE00"},
      {"a Mongolian form", U"ᠠ\u180B", U"ᠠ\u180B"},
      {"a Mongolian form after a letter", U"a\u180B", U"a"},
  };
  for (const auto& c : cases) EXPECT_EQ(kolv::plain::text(points(c.in)), points(c.out)) << c.what;
}

TEST(PlainText, IsBoundedOnAWholeCharacterAndMarksRunsAreCut) {
  const QString a254(254, u'a');
  const QString acute = QString(QChar(0x0301));
  const struct {
    const char* what;
    QString in;
    qsizetype max;
    QString out;
  } cases[] = {
      {"within the bound", "short", 10, "short"},
      {"at the bound", QString(256, u'a'), 256, QString(256, u'a')},
      {"seven million letters", QString(7'000'000, u'a'), 256, QString(255, u'a') + u'…'},
      {"a letter with two million marks", u'e' + acute.repeated(2'000'000), 1024, u'e' + acute.repeated(4)},
      {"five marks, then more text", "x" + acute.repeated(5) + "y" + acute, 64, "x" + acute.repeated(4) + "y" + acute},
      {"two marks of Vietnamese stay", QStringLiteral(u"Vie\u0323\u0302t"), 64, QStringLiteral(u"Vie\u0323\u0302t")},
      {"a surrogate pair at the cut", a254 + QStringLiteral(u"😀b"), 256, a254 + u'…'},
      {"a letter and its mark at the cut", a254 + u'e' + acute + "xyz", 256, a254 + u'…'},
      {"a flag at the cut", a254 + QStringLiteral(u"🇩🇪x"), 256, a254 + u'…'},
  };
  for (const auto& c : cases) {
    const QString got = kolv::plain::bounded(c.in, c.max);
    EXPECT_EQ(got.size(), c.out.size()) << c.what;
    EXPECT_TRUE(got == c.out) << c.what;
  }
}

TEST(Message, ItsTitleAndTextAreBounded) {
  const QJsonObject huge{{"id", 7},
                         {"title", QString(7'000'000, u't')},
                         {"text", u'e' + QString(QChar(0x0301)).repeated(2'000'000) + QString(10'000, u'x')}};
  const auto m = kolv::Message::from(huge);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, QString(kolv::news::kTitleMax - 1, u't') + u'…');
  EXPECT_EQ(m->text.size(), kolv::news::kTextMax);
  EXPECT_TRUE(m->text.startsWith(u'e' + QString(QChar(0x0301)).repeated(4) + u'x'));
  const auto plain = kolv::Message::from(QJsonObject{{"id", 8}, {"title", "Новость"}, {"text", "Текст"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "Новость");
  EXPECT_EQ(plain->text, "Текст");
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

// The scan that lets a reply skip the walk: every character the walk drops,
// written or escaped in any form, is caught; texts without one pass.
TEST(PlainText, TheScanCatchesEveryDroppedCharacterWrittenOrEscaped) {
  const auto escaped = [](char16_t u) { return QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0')); };
  int dropped = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!kolv::plain::hides(c) || (c >= 0xD800 && c <= 0xDFFF)) continue;
    ++dropped;
    // Not fromUcs4, which takes U+FEFF at the start for a byte-order mark.
    const QString one = QChar::requiresSurrogates(c) ? QString(QChar(QChar::highSurrogate(c))) + QChar(QChar::lowSurrogate(c))
                                                     : QString(QChar(char16_t(c)));
    QStringList forms{one};
    for (const QChar u : one) forms << escaped(u.unicode()) << escaped(u.unicode()).toUpper().replace("\\U", "\\u");
    if (c == '\b') forms << "\\b";
    if (c == '\f') forms << "\\f";
    if (c == '\r') forms << "\\r";
    for (const QString& form : forms) {
      const QByteArray text = (R"({"a":"x)" + form + R"(y"})").toUtf8();
      EXPECT_TRUE(kolv::plain::mayHide(text)) << std::hex << uint(c) << " as " << form.toStdString();
    }
  }
  EXPECT_GT(dropped, 100);
  for (const char* clean : {R"({"ok":true,"t":"Гайд 1 · Новости — «ok» 🇩🇪 👍🏽 ₽ \n\t \"q\" \\ \/ \\u"})",
                            "{\n  \"list\": [1, -2.5e3, null, true],\t\"Ключ\": \"\u0430\u0301\"\n}", ""}) {
    const QByteArray text(clean);
    EXPECT_FALSE(kolv::plain::mayHide(text)) << clean;
    // What it clears, the walk leaves as it was.
    const QJsonObject parsed = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(kolv::plain::json(parsed), parsed) << clean;
  }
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
