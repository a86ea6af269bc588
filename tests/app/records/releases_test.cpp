// The signed release list: envelopes checked on their exact bytes, the
// release of this system, the normalised record, and fetching from many
// places against the service double.
#include "app/records/releases.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "harness.h"
#include "release_signer.h"
#include "launcher.h"

using kolv::ReleaseList;
using kolv::test::await;

namespace {

// Parses without a check: text that is not JSON, or whose outermost value is an array, comes back
// as an empty object and not as a failure.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

using kolv::test::Signer;

// One signer serves the whole suite. Its public key is added to ReleaseList::standKeys() once, so
// lists it signs can open in each test, while a Signer made inside a test stays unknown to the
// reader.
class ReleaseListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sodium_init() returns 1 when it has already run, so only a negative result is a failure. It
    // comes before the Signer, whose constructor draws the key pair.
    ASSERT_GE(sodium_init(), 0);
    trusted = new Signer;
    ReleaseList::standKeys() << trusted->key();
  }
  static Signer* trusted;
};
Signer* ReleaseListTest::trusted = nullptr;

TEST_F(ReleaseListTest, OpenChecksTheExactBytesThenTheFormat) {
  const Signer stranger;
  const QByteArray spaced = R"({ "format" : 1,  "made": 7 })";
  // Made over the spaced bytes and reused below with a re-spaced text and with one byte cut off or
  // added, so each of those cases differs from the good envelope in a single respect.
  const QByteArray sig = trusted->sig(spaced);
  // The re-spaced case holds the same JSON values as the signed text, so it would open if the
  // signature were checked against a parsed and rewritten copy. The format and inner list cases
  // are signed properly, which leaves their content as the reason to refuse them.
  struct Case {
    const char* what;
    QByteArray envelope;
    bool opens;
  } cases[] = {
      {"signed with spacing as received", trusted->envelope(spaced), true},
      {"the same document re-spaced", trusted->envelope(R"({"format":1,"made":7})", sig), false},
      {"a key nobody trusts", stranger.envelope(spaced), false},
      {"63-byte signature", trusted->envelope(spaced, sig.left(63)), false},
      {"65-byte signature", trusted->envelope(spaced, sig + '\0'), false},
      {"format as text", trusted->envelope(R"({"format":"1","made":7})"), false},
      {"format 2", trusted->envelope(R"({"format":2})"), false},
      {"inner list", trusted->envelope(R"([1])"), false},
      {"signed not a text", R"({"signed":{"format":1},"sig":"AAAA"})", false},
      {"not JSON", "nope", false},
      {"bad base64", R"({"signed":"{\"format\":1}","sig":"*!*"})", false},
  };
  for (const Case& c : cases) {
    const std::optional<ReleaseList> list = ReleaseList::open(c.envelope);
    EXPECT_EQ(list.has_value(), c.opens) << c.what;
    // A list that opened when it should not have is already reported above; made() is compared
    // just for the case that carries 7.
    if (list && c.opens) {
      EXPECT_EQ(list->made(), 7) << c.what;
    }
  }
}

// The text travels as a JSON string inside the envelope, while the signature covers its UTF-8
// bytes. The reader has to turn the string back into those same bytes, as any other encoding of
// the Cyrillic title would break the signature.
TEST_F(ReleaseListTest, NonAsciiTextIsSignedAsUtf8) {
  const QByteArray text = R"({"format":1,"made":3,"notice":{"title":"Важно"}})";
  const std::optional<ReleaseList> list = ReleaseList::open(trusted->envelope(text));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->notice()->value("title").toString(), QStringLiteral("Важно"));
}

// Adds format 1 and signs, so a case states just the fields it is about. Writing the document out
// anew does no harm here, because the signature is made over that very output.
std::optional<ReleaseList> listOf(Signer& s, const QJsonObject& doc) {
  QJsonObject d = doc;
  d.insert("format", 1);
  return ReleaseList::open(s.envelope(QJsonDocument(d).toJson(QJsonDocument::Compact)));
}

TEST_F(ReleaseListTest, MadeNoticeAndLists) {
  // Milliseconds, whereas until in a notice counts seconds: 1600000000 is 1.6e12 ms and already
  // past, 1800000000 is 1.8e12 ms and still ahead. An until of 0 sets no end.
  const qint64 now = 1'700'000'000'000;
  // A fraction in made is cut off, 12.9 to 12, and a made given as text reads as 0 without failing
  // the list. Among mirrors the bare number and the http address are skipped, and the https ones
  // keep their order.
  struct Case {
    const char* doc;
    qint64 made;
    bool notice;
    QStringList lists;
  } cases[] = {
      {R"({})", 0, false, {}},
      {R"({"made":12.9})", 12, false, {}},
      {R"({"made":"12"})", 0, false, {}},
      {R"({"notice":{"title":"t","until":0}})", 0, true, {}},
      {R"({"notice":{"title":"t","until":1600000000}})", 0, false, {}},
      {R"({"notice":{"title":"t","until":1800000000}})", 0, true, {}},
      {R"({"notice":{"text":"no title"}})", 0, false, {}},
      {R"({"mirrors":[{"list":"https://a/l.json"},7,{"list":"http://b/l.json"},{"list":"https://c/l.json"}]})",
       0, false, {"https://a/l.json", "https://c/l.json"}},
  };
  for (const Case& c : cases) {
    const std::optional<ReleaseList> list = listOf(*trusted, obj(c.doc));
    ASSERT_TRUE(list) << c.doc;
    EXPECT_EQ(list->made(), c.made) << c.doc;
    EXPECT_EQ(list->notice(now).has_value(), c.notice) << c.doc;
    EXPECT_EQ(list->lists(), c.lists) << c.doc;
  }
}

TEST_F(ReleaseListTest, ReleaseForThisSystem) {
  // The middle mirror is plain http, so the cases that give a release expect two addresses, from
  // m1 and m3 in that order. Placeholders are filled in the path and in the query alike, and the
  // plus sign of a file name stays unescaped.
  const char* mirrors =
      R"([{"file":"https://m1/{version}/{build}/{file}"},{"file":"http://m2/{file}"},{"file":"https://m3/{file}?v={version}"}])";
  // A files map decides by architecture. With arm64 alone there is no release for x64, even though
  // the entry names a file of its own. With x64 present its fields replace the outer ones: build
  // 78 and kolv-2.run win over 77 and kolv-1.run, while version 1.5 is taken from the entry and
  // turned into text.
  struct Case {
    const char* entry;
    std::optional<QStringList> urls;  // none: no release
    const char* file = "";
  } cases[] = {
      {R"({"build":77,"version":"1.4.2","file":"kolv-1.4.2.run"})",
       QStringList{"https://m1/1.4.2/77/kolv-1.4.2.run", "https://m3/kolv-1.4.2.run?v=1.4.2"},
       "kolv-1.4.2.run"},
      {R"({"build":77,"version":"1.4.2","file":"kolv-1.4.2+77.exe"})",
       QStringList{"https://m1/1.4.2/77/kolv-1.4.2+77.exe", "https://m3/kolv-1.4.2+77.exe?v=1.4.2"},
       "kolv-1.4.2+77.exe"},
      {R"({"build":77,"version":"1.4","file":"kolv-x1.exe"})", std::nullopt},
      {R"({"build":77,"version":"1.4","file":"KOLV-1.exe"})", std::nullopt},
      {R"({"build":77,"version":"1.4","file":"kolv-1.msi"})", std::nullopt},
      {R"({"build":"77","file":"kolv-1.run"})", std::nullopt},
      {R"({"build":77,"version":1.5,"file":"kolv-1.run","files":{"arm64":{"file":"kolv-9.run"}}})",
       std::nullopt},
      {R"({"build":77,"version":1.5,"file":"kolv-1.run","legacy":1,"files":{"x64":{"file":"kolv-2.run","build":78}}})",
       QStringList{"https://m1/1.5/78/kolv-2.run", "https://m3/kolv-2.run?v=1.5"}, "kolv-2.run"},
  };
  for (const Case& c : cases) {
    // The windows entry has a build and a well-formed file name, so a lookup that strayed to it
    // would show up as a release in the cases that expect none.
    const QJsonObject doc{{"mirrors", QJsonDocument::fromJson(mirrors).array()},
                          {"linux", obj(c.entry)},
                          {"windows", obj(R"({"build":1,"file":"kolv-1.exe"})")}};
    const std::optional<ReleaseList> list = listOf(*trusted, doc);
    ASSERT_TRUE(list);
    // The system is passed as "Linux" while the document's key is "linux", so the lookup must not
    // depend on the capital letter.
    const std::optional<QJsonObject> r = list->releaseFor("Linux", "x64");
    // Stops the test when just one side has a value. Past the next line both are set, which is
    // what makes reading *c.urls valid.
    ASSERT_EQ(r.has_value(), c.urls.has_value()) << c.entry;
    if (!r) continue;
    QStringList urls;
    for (const QJsonValue& u : r->value("urls").toArray()) urls << u.toString();
    EXPECT_EQ(urls, *c.urls) << c.entry;
    EXPECT_EQ(r->value("file").toString(), c.file) << c.entry;
    // The fields of the chosen architecture are merged into the record, and neither the map they
    // came from nor legacy may be passed on.
    EXPECT_FALSE(r->contains("files")) << c.entry;
    EXPECT_FALSE(r->contains("legacy")) << c.entry;
  }
}

// After "kolv-" and a digit, up to 40 further characters.
TEST(InstallerName, FortyCharactersAfterTheDigitAndNoMore) {
  // The leading digit is not part of the 40, so a run of 41 digits passes and 42 fails. Dots, plus
  // signs, dashes and underscores count like letters: 39 dots and a plus make 40, 40 dashes and an
  // underscore make 41.
  const struct Case {
    QString name;
    bool taken;
  } cases[] = {
      {"kolv-1.run", true},
      {"kolv-1" + QString(40, 'a') + ".run", true},
      {"kolv-1" + QString(41, 'a') + ".run", false},
      {"kolv-1" + QString(39, '.') + "+.exe", true},
      {"kolv-1" + QString(40, '-') + "_.dmg", false},
      {"kolv-9" + QString(40, 'z') + ".apk", true},
      {"kolv-" + QString(41, '1') + ".apk", true},
      {"kolv-" + QString(42, '1') + ".apk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kolv::releases::installerName(c.name), c.taken) << c.name.toStdString();
}

// The entry's own urls must not show through, since addresses come from the mirrors alone. With
// its one mirror on http the release is still given, with an empty list.
TEST_F(ReleaseListTest, NoUsableMirrorGivesNoUrls) {
  const QJsonObject doc{{"mirrors", QJsonArray{obj(R"({"file":"http://m/{file}"})")}},
                        {"linux", obj(R"({"build":2,"file":"kolv-2.run","urls":["https://old"]})")}};
  const std::optional<QJsonObject> r = listOf(*trusted, doc)->releaseFor("Linux", "x64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value("urls").toArray(), QJsonArray{});
}

TEST(ReleaseOf, NormalisesEveryRecord) {
  // Fields of a wrong type are dropped or converted, and only a missing whole-number build refuses
  // the record. Notes in a list are joined by newlines without the number 3, and notes of another
  // kind become an empty text. Numbers in version and file turn into text, a null sha256 stays
  // null, and a size given as text or a min_build of 4.5 is left out.
  struct Case {
    const char* in;
    const char* out;  // nullptr: no release
  } cases[] = {
      {R"({"build":5,"notes":["a","b",3,"c"],"version":1.5,"size":"12"})",
       R"({"build":5,"notes":"a\nb\nc","version":"1.5","urls":[]})"},
      {R"({"build":5,"notes":"x","urls":["u",1],"file":7,"sha256":null,"min_build":4.5,"size":9})",
       R"({"build":5,"notes":"x","urls":["u"],"file":"7","sha256":null,"size":9})"},
      {R"({"build":5,"notes":{},"urls":"u","play_min_build":3,"ios_min_build":true})",
       R"({"build":5,"notes":"","urls":[],"play_min_build":3})"},
      {R"({"build":"5"})", nullptr},
      {R"([1])", nullptr},
  };
  for (const Case& c : cases) {
    // The brackets let any JSON value be parsed the same way, so releaseOf() can also be handed an
    // array, as in the last case.
    const QJsonValue in = QJsonDocument::fromJson(QByteArray("[") + c.in + "]").array().at(0);
    const std::optional<QJsonObject> r = kolv::releases::releaseOf(in);
    if (!c.out) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    // Whole objects are compared, so a dropped field has to be absent and not merely null or
    // empty.
    EXPECT_EQ(*r, obj(c.out)) << c.in;
  }
}

// Fetching from places served by the double.
class FetchTest : public ::testing::Test {
 protected:
  // The double runs once for the suite. Its public key is asked from it and added to standKeys(),
  // without which the lists it signs would be refused like those of a stranger.
  static void SetUpTestSuite() {
    double_ = new kolv::testing::ServiceDouble(3);
    qputenv("KOLV_TEST_CA", double_->caPath().toUtf8());
    ReleaseList::standKeys() << double_->control("GET", "/releases/key").value("key").toString();
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  // Runs before each test. EachPlaceOnceHttpNeverAndTheUserAgentSent expects exact request counts,
  // which hold only from a fresh start.
  void SetUp() override {
    double_->reset();
    double_->control("POST", "/releases/reset");
  }
  kolv::testing::ServiceDouble& fake() { return *double_; }
  QString place(int mirror, const QString& path) { return fake().address(mirror) + path; }

  // Serves doc (format 1 added) signed with the run's key at path on every mirror.
  void serve(const QString& path, QJsonObject doc, const QString& key = "run",
             std::optional<int> size = {}) {
    doc.insert("format", 1);
    QJsonObject body{{"document", doc}, {"key", key}, {"path", path}};
    if (size) body.insert("size", *size);
    const QJsonObject r = fake().control("POST", "/releases/list", body);
    // A failed ASSERT leaves serve() alone, and the calling test goes on. It also requires the
    // function to return void.
    ASSERT_TRUE(r.value("ok").toBool()) << QJsonDocument(r).toJson().constData();
  }
  // Gives the made of the list that won, or nothing when no place gave an acceptable one; the
  // result does not tell a forged list from a missing one.
  std::optional<qint64> made(QStringList places, qint64 lowest = 0) {
    const std::optional<ReleaseList> l = await(ReleaseList::fetch(places, lowest, "KOLV/1/Linux/1"));
    if (!l) return std::nullopt;
    return l->made();
  }
  QJsonObject asked() { return fake().control("GET", "/releases/asked").value("lists").toObject(); }

  static kolv::testing::ServiceDouble* double_;
};
kolv::testing::ServiceDouble* FetchTest::double_ = nullptr;

TEST_F(FetchTest, NewestGenuineListWinsEarlierPlaceOnTies) {
  serve("/lists/a.json", QJsonObject{{"made", 5}});
  serve("/lists/b.json", QJsonObject{{"made", 9}});
  // Has the same made as b, and its linux entry is the mark by which the tie below tells the two
  // apart.
  serve("/lists/c.json", QJsonObject{{"made", 9}, {"linux", obj(R"({"build":1})")}});
  // Carries the highest made but another key's signature, so choosing by made before checking
  // signatures would let it push out the genuine 9.
  serve("/lists/forged.json", QJsonObject{{"made", 50}}, "other");
  const QString a = place(0, "/lists/a.json"), b = place(1, "/lists/b.json"),
                c = place(2, "/lists/c.json"), forged = place(0, "/lists/forged.json");

  EXPECT_EQ(made({a, forged, b, c}), 9);
  // Equal made: the earlier place of the two wins.
  const auto tie = await(ReleaseList::fetch({c, b}, 0, "ua"));
  ASSERT_TRUE(tie);
  EXPECT_TRUE(tie->document().contains("linux"));
  // The lowest accepted made is accepted; a list below it is not, even alone.
  EXPECT_EQ(made({a}, 5), 5);
  EXPECT_EQ(made({a}, 6), std::nullopt);
  EXPECT_EQ(made({forged}), std::nullopt);
  EXPECT_EQ(made({place(0, "/lists/missing.json")}), std::nullopt);
}

TEST_F(FetchTest, EachPlaceOnceHttpNeverAndTheUserAgentSent) {
  serve("/app/releases.json", QJsonObject{{"made", 3}});
  const QString https = place(0, "/app/releases.json");
  QString http = https;
  http.replace("https://", "http://");
  EXPECT_EQ(made({https, http, https, https}), 3);
  // The answer is keyed by the mirror's index, a colon and the path. Three of the four places
  // passed in are this same address, yet it is asked once.
  EXPECT_EQ(asked().value("0:/app/releases.json").toInt(), 1);
  EXPECT_EQ(fake().seen(0).value("count").toInt(), 1);  // the http one never left
  const QJsonObject seen = fake().seen(0).value("requests").toArray().at(0).toObject();
  EXPECT_EQ(seen.value("headers").toObject().value("User-Agent").toString(), "KOLV/1/Linux/1");
}

TEST_F(FetchTest, SizeIsBoundedAt2000000Bytes) {
  // The same list padded to two sizes one byte apart shows that the bound is inclusive.
  serve("/lists/big.json", QJsonObject{{"made", 4}}, "run", 2'000'000);
  serve("/lists/bigger.json", QJsonObject{{"made", 4}}, "run", 2'000'001);
  EXPECT_EQ(made({place(0, "/lists/big.json")}), 4);
  EXPECT_EQ(made({place(0, "/lists/bigger.json")}), std::nullopt);
  // Without a length the bound holds while reading.
  fake().control("POST", "/releases/file",
                 QJsonObject{{"name", "huge.json"}, {"size", 3'000'000}, {"chunked", true}});
  EXPECT_EQ(made({place(1, "/files/huge.json")}), std::nullopt);
}

TEST_F(FetchTest, RedirectsUpToFiveStayingOnHttps) {
  // The list itself lies at /0 and the number in the path stands for the redirects still to
  // follow, so /5 reaches it in five steps and /6 needs one too many.
  serve("/lists/redirect/0", QJsonObject{{"made", 8}});
  EXPECT_EQ(made({place(0, "/lists/redirect/5")}), 8);
  EXPECT_EQ(made({place(0, "/lists/redirect/6")}), std::nullopt);
  EXPECT_EQ(made({place(0, "/lists/tohttp")}), std::nullopt);
}

TEST_F(FetchTest, StatusAndBodyRules) {
  fake().setFixed(0, 500, "{}");
  // The bytes FF and FE never occur in UTF-8, so this is a successful status with a body that
  // cannot be read as text.
  fake().setFixed(1, 200, QByteArray("\xff\xfe", 2));
  serve("/lists/ok.json", QJsonObject{{"made", 2}});
  EXPECT_EQ(made({place(0, "/lists/ok.json"), place(1, "/lists/ok.json")}), std::nullopt);
  // Mirror 0 still answers 500, but one failing place does not spoil the fetch: the list from
  // mirror 2 is taken.
  EXPECT_EQ(made({place(0, "/lists/ok.json"), place(2, "/lists/ok.json")}), 2);
}

}  // namespace
