// Shop records read from the service's offer and the money and count texts.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <limits>

#include "app/records/shop_data.h"

namespace kolv {
namespace {

// Reports a literal that does not parse, because it would otherwise turn into an empty object,
// which Shop accepts as a valid offer. EXPECT is used since ASSERT cannot stand in a function that
// returns a value.
QJsonObject obj(const char* json) {
  QJsonParseError e;
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray(json), &e);
  EXPECT_EQ(e.error, QJsonParseError::NoError) << json;
  return d.object();
}

const QString nb = QString(QChar(0x00A0));
// Holds the no-break space as well as the sign. It is built from nb, which has to stay above it,
// as globals of one file are initialised in the order they are written.
const QString rouble = nb + QChar(0x20BD);

TEST(Money, RoublesInGroupsOfThreeWithNoBreakSpaces) {
  struct Case {
    qint64 n;
    QString text;
  };
  // Negative sums begin with the minus sign U+2212, not a hyphen. The lowest qint64 has no
  // positive counterpart in 64 bits, so its digits cannot be had by simply negating the number.
  const Case cases[] = {
      {0, "0" + rouble},
      {999, "999" + rouble},
      {1000, "1" + nb + "000" + rouble},
      {1234567, "1" + nb + "234" + nb + "567" + rouble},
      {-300, QChar(0x2212) + QStringLiteral("300") + rouble},
      {-1000, QChar(0x2212) + QStringLiteral("1") + nb + "000" + rouble},
      {std::numeric_limits<qint64>::min(),
       QChar(0x2212) + QStringLiteral("9 223 372 036 854 775 808").replace(' ', nb) + rouble},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shop_data::rub(c.n), c.text) << c.n;
    EXPECT_FALSE(shop_data::rub(c.n).contains(' ')) << c.n;
  }
}

TEST(Money, CountedWordsFollowTheRussianPluralRule) {
  struct Case {
    qint64 n;
    const char* days;
    const char* months;
    const char* devices;
  };
  // The last digit picks the form: 1 takes the singular, 2 to 4 the second form and the rest the
  // third, except that 11 to 14 take the third, also in 111 and 112. By the remainder rule -9
  // counts as 91 and so takes the singular. Exactly 12 months becomes a year, while 24, 112 and
  // -12 stay in months.
  const Case cases[] = {
      {0, "0 дней", "0 месяцев", "0 устройств"},
      {1, "1 день", "1 месяц", "1 устройство"},
      {2, "2 дня", "2 месяца", "2 устройства"},
      {3, "3 дня", "3 месяца", "3 устройства"},
      {5, "5 дней", "5 месяцев", "5 устройств"},
      {6, "6 дней", "6 месяцев", "6 устройств"},
      {11, "11 дней", "11 месяцев", "11 устройств"},
      {12, "12 дней", "1 год", "12 устройств"},
      {13, "13 дней", "13 месяцев", "13 устройств"},
      {14, "14 дней", "14 месяцев", "14 устройств"},
      {21, "21 день", "21 месяц", "21 устройство"},
      {22, "22 дня", "22 месяца", "22 устройства"},
      {24, "24 дня", "24 месяца", "24 устройства"},
      {101, "101 день", "101 месяц", "101 устройство"},
      {111, "111 дней", "111 месяцев", "111 устройств"},
      {112, "112 дней", "112 месяцев", "112 устройств"},
      // Remainders are taken non-negative: -1 counts as 99.
      {-1, "-1 дней", "-1 месяцев", "-1 устройств"},
      {-2, "-2 дней", "-2 месяцев", "-2 устройств"},
      {-9, "-9 день", "-9 месяц", "-9 устройство"},
      {-12, "-12 дней", "-12 месяцев", "-12 устройств"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shop_data::days(c.n), QString::fromUtf8(c.days)) << c.n;
    EXPECT_EQ(shop_data::months(c.n), QString::fromUtf8(c.months)) << c.n;
    EXPECT_EQ(shop_data::devices(c.n), QString::fromUtf8(c.devices)) << c.n;
  }
}

TEST(ShopRecords, AnEmptyOfferHasNothingAndCostsNothing) {
  const Shop shop(QJsonObject{});
  EXPECT_FALSE(shop.uuid);
  EXPECT_EQ(shop.name, "");
  EXPECT_EQ(shop.days, 0);
  EXPECT_FALSE(shop.trial);
  EXPECT_TRUE(shop.months.isEmpty());
  EXPECT_TRUE(shop.prices.empty());
  EXPECT_FALSE(shop.devicesChoice);
  EXPECT_TRUE(shop.methods.isEmpty());
  EXPECT_FALSE(shop.starter);
  EXPECT_FALSE(shop.promoCode);
  EXPECT_EQ(shop.promoPercent, 0);
  EXPECT_EQ(shop.traffic, "");
  EXPECT_EQ(shop.terms, "");
  EXPECT_EQ(shop.price(1, 1), 0);
  // Without months there is no first period to compare with, and the answer is 0 instead of a
  // failure.
  EXPECT_EQ(shop.saving(3, 1), 0);
}

TEST(ShopRecords, ReadsAFullOffer) {
  const Shop shop(obj(R"({
    "target": {"uuid": "u-1", "name": "Дом", "days": 4.9, "trial": 1},
    "months": [1, 3, null, 12],
    "prices": {"1": {"2": 300, "3": null}, "12": {"2": 2880}},
    "devices": {"base": 2, "now": 3, "max": 10},
    "balance": 150,
    "methods": [{"id": 7, "label": "Карта", "fee": 2.5}, {}],
    "starter": {"title": "Старт", "free": true, "price": 1, "days": 7, "traffic_gb": 50,
                "devices": 1, "channel": "https://t.me/kolv"},
    "promo": {"code": "SPRING", "percent": 15},
    "traffic": "Без ограничений", "terms": "https://kolv.example/terms",
    "play": {"product": "x"}, "full": true
  })"));
  EXPECT_EQ(shop.uuid, QStringLiteral("u-1"));
  EXPECT_EQ(shop.name, "Дом");
  EXPECT_EQ(shop.days, 4);
  EXPECT_FALSE(shop.trial);  // only JSON true
  // The null keeps its place as a 0, so the list is as long as the one sent.
  EXPECT_EQ(shop.months, (QList<qint64>{1, 3, 0, 12}));
  EXPECT_TRUE(shop.devicesChoice);
  EXPECT_EQ(shop.baseDevices, 2);
  EXPECT_EQ(shop.nowDevices, 3);
  EXPECT_EQ(shop.maxDevices, 10);
  EXPECT_EQ(shop.price(12, 2), 2880);
  EXPECT_EQ(shop.price(1, 3), 0);  // null counts as 0
  // A device count or a period that the table lacks costs 0, the same as a null price, so a caller
  // cannot tell a missing price from a free one by this number.
  EXPECT_EQ(shop.price(1, 0), 0);
  EXPECT_EQ(shop.price(6, 2), 0);
  EXPECT_EQ(shop.balance, 150);
  ASSERT_EQ(shop.methods.size(), 2);
  EXPECT_EQ(shop.methods[0].id, 7);
  EXPECT_EQ(shop.methods[0].label, "Карта");
  EXPECT_DOUBLE_EQ(shop.methods[0].fee, 2.5);
  // An empty object still makes a method, with its fields at zero or empty.
  EXPECT_EQ(shop.methods[1].id, 0);
  EXPECT_EQ(shop.methods[1].label, "");
  EXPECT_DOUBLE_EQ(shop.methods[1].fee, 0);
  ASSERT_TRUE(shop.starter);
  EXPECT_EQ(shop.starter->title, "Старт");
  EXPECT_TRUE(shop.starter->free);
  EXPECT_EQ(shop.starter->days, 7);
  EXPECT_EQ(shop.starter->trafficGb, 50);
  EXPECT_EQ(shop.starter->devices, 1);
  EXPECT_EQ(shop.starter->channel, QStringLiteral("https://t.me/kolv"));
  EXPECT_EQ(shop.promoCode, QStringLiteral("SPRING"));
  EXPECT_EQ(shop.promoPercent, 15);
  EXPECT_EQ(shop.traffic, "Без ограничений");
  EXPECT_EQ(shop.terms, "https://kolv.example/terms");
}

TEST(ShopRecords, WithoutADeviceChoicePricesUseKeyZero) {
  const Shop shop(obj(R"({"prices": {"3": {"0": 540, "5": 999}}, "devices": null})"));
  EXPECT_FALSE(shop.devicesChoice);
  // The table has 999 for 5 devices, but without a devices object the count passed in is ignored
  // and the price under "0" is used.
  EXPECT_EQ(shop.price(3, 5), 540);
}

TEST(ShopRecords, WrongTypesFailTheWholeOffer) {
  // Each offer has a single fault and is otherwise empty, so that fault alone must cause the
  // exception. Keys of prices have to be plain whole numbers: a fraction, a word or a leading
  // blank is refused. Nulls and missing fields are no faults, as the full and the empty offer
  // show.
  const char* bad[] = {
      R"({"balance": "2"})",
      R"({"target": {"days": "2"}})",
      R"({"target": "u-1"})",
      R"({"target": {"name": 5}})",
      R"({"months": [1, "3"]})",
      R"({"months": 3})",
      R"({"prices": {"x": {"0": 1}}})",
      R"({"prices": {"1.5": {"0": 1}}})",
      R"({"prices": {" 1": {"0": 1}}})",
      R"({"prices": {"1": {"two": 1}}})",
      R"({"prices": {"1": 100}})",
      R"({"prices": {"1": {"0": "100"}}})",
      R"({"devices": {"max": []}})",
      R"({"methods": ["card"]})",
      R"({"methods": {"id": 1}})",
      R"({"methods": [{"fee": "1"}]})",
      R"({"methods": [{"label": 3}]})",
      R"({"starter": {"price": "1"}})",
      R"({"starter": {"channel": 1}})",
      R"({"promo": {"percent": "5"}})",
      R"({"traffic": 1})",
  };
  // The exception leaves the constructor, so there is never a half-read Shop to use.
  for (const char* json : bad) EXPECT_THROW(Shop(obj(json)), FormatError) << json;
}

// Differs from target, where a text in place of the object fails the offer. Once starter is an
// object, a wrong type inside it does fail, as with the price given as text above.
TEST(ShopRecords, AStarterThatIsNoObjectIsNoStarter) {
  for (const char* json : {R"({"starter": 5})", R"({"starter": "yes"})", R"({"starter": null})",
                           R"({"starter": [1]})"})
    EXPECT_FALSE(Shop(obj(json)).starter) << json;
}

TEST(ShopRecords, NumbersReadAsTheirIntegerPartAndSaturate) {
  struct Case {
    QJsonValue value;
    qint64 n;
  };
  constexpr qint64 max = std::numeric_limits<qint64>::max();
  constexpr qint64 min = std::numeric_limits<qint64>::min();
  // The fraction is cut towards zero, so -2.9 gives -2. The top of qint64 is about 9.22e18, so
  // 9.3e18 is already past it; converting such a double directly is undefined in C++, which is why
  // the limits have to be applied first.
  const Case cases[] = {
      {QJsonValue(), 0},        {QJsonValue(QJsonValue::Undefined), 0},
      {QJsonValue(2.9), 2},     {QJsonValue(-2.9), -2},
      {QJsonValue(1e300), max}, {QJsonValue(-1e300), min},
      {QJsonValue(9.3e18), max},
  };
  for (const Case& c : cases) EXPECT_EQ(shop_data::readInt(c.value), c.n);
  EXPECT_THROW(shop_data::readInt(QJsonValue("2")), FormatError);
  EXPECT_THROW(shop_data::readInt(QJsonValue(true)), FormatError);
  EXPECT_THROW(shop_data::readInt(QJsonArray{}), FormatError);
  EXPECT_EQ(Shop(obj(R"({"balance": 1e300})")).balance, max);
}

TEST(ShopRecords, SavingPerMonthAgainstTheFirstPeriod) {
  const Shop shop(obj(R"({"months": [1, 3, 12],
      "prices": {"1": {"0": 200}, "3": {"0": 540}, "12": {"0": 1680}, "6": {"0": 1500}}})"));
  struct Case {
    qint64 period, saving;
  };
  // The first period costs 200 a month. Three months at 540 are 180 a month, 10 % less; twelve at
  // 1680 are 140, 30 % less; six at 1500 are 250, 25 % more, though 6 is not among the months. A
  // period of 24 has no price, counts as free and gives 100. Periods of 0 and below give 0.
  for (const Case& c : {Case{1, 0}, Case{3, 10}, Case{12, 30}, Case{6, -25}, Case{24, 100},
                        Case{0, 0}, Case{-3, 0}})
    EXPECT_EQ(shop.saving(c.period, 1), c.saving) << c.period;

  // Halves go away from zero: 1 − (199/1)/200 = 0.5 %.
  EXPECT_EQ(Shop(obj(R"({"months": [1, 2], "prices": {"1": {"0": 200}, "2": {"0": 398}}})"))
                .saving(2, 0), 1);
  // The same half on the other side: 402/2 is 201 a month, so -0.5 % becomes -1.
  EXPECT_EQ(Shop(obj(R"({"months": [1, 2], "prices": {"1": {"0": 200}, "2": {"0": 402}}})"))
                .saving(2, 0), -1);
}

TEST(ShopRecords, SavingNeverDividesByZeroNorOverflows) {
  // A first period of 0, a base without a price, and prices at the 64-bit edge.
  EXPECT_EQ(Shop(obj(R"({"months": [0, 3], "prices": {"0": {"0": 100}, "3": {"0": 1}}})"))
                .saving(3, 0), 0);
  EXPECT_EQ(Shop(obj(R"({"months": [1, 3], "prices": {"3": {"0": 100}}})")).saving(3, 0), 0);
  // The base is 1/1000000 a month and the other price saturates at about 9.2e18, which makes the
  // saving about -9.2e26 %, far beyond 64 bits.
  const Shop edge(obj(R"({"months": [1000000, 1],
      "prices": {"1000000": {"0": 1}, "1": {"0": 1e300}}})"));
  const qint64 s = edge.saving(1, 0);
  EXPECT_LT(s, 0);
  // The lowest value is excluded because on x86 a conversion that overflows gives exactly that
  // number.
  EXPECT_GT(s, std::numeric_limits<qint64>::min());
}

}  // namespace
}  // namespace kolv
