// The home page's, the shell's and the location list's pure helpers.
#include <gtest/gtest.h>

#include "app/ui/home.h"
#include "app/ui/locations.h"
#include "app/records/subscription.h"
#include "app/model/model.h"
#include "app/service/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

namespace kolv {
namespace {

// The year is printed only when it differs from today's. 5 March and 9 May lie before 15 June 2026
// and still go without one, while 1 January 2027, less than a year ahead, gets its year.
TEST(HomeDay, DayOfAndYear) {
  const QDate today(2026, 6, 15);
  EXPECT_EQ(home::dayOf(QDate(2026, 3, 5), today), "5 марта");
  EXPECT_EQ(home::dayOf(QDate(2027, 12, 31), today), "31 декабря 2027");
  EXPECT_EQ(home::dayOf(QDate(2027, 1, 1), today), "1 января 2027");
  EXPECT_EQ(home::dayOf(QDate(2026, 5, 9), today), "9 мая");
}

TEST(HomeSubLine, Cases) {
  const QDate today(2026, 6, 15);
  // The status text is set in every record, so the first two checks show when it is used: a
  // subscription that is not ok reads as ended with 0 days left, and shows its own status with 3
  // days left.
  auto sub = [](bool ok, qint64 days) {
    Sub s;
    s.ok = ok;
    s.days = days;
    s.statusText = "Приостановлена";
    return s;
  };
  EXPECT_EQ(home::subLine(sub(false, 0), today), "Закончилась");
  EXPECT_EQ(home::subLine(sub(false, 3), today), "Приостановлена");
  // No expiry date is set yet, so the date part is left out together with its separator.
  Sub active = sub(true, 12);
  EXPECT_EQ(home::subLine(active, today), "Осталось 12 дней");
  // Twelve days after 15 June is 27 June, so the date agrees with the day count set by hand above.
  // The year is today's, so the line leaves it out.
  active.expireAt = QDateTime(QDate(2026, 6, 27), QTime(10, 0));
  active.play = "active";
  active.wlp = true;
  EXPECT_EQ(home::subLine(active, today),
            "Осталось 12 дней · до 27 июня · продлевает Google Play · ⚡ Zizuz evirar+");
  // Changing the play state swaps the renewal part, and clearing the flag drops the last part. The
  // day count and the date stay as they were.
  active.play = "canceled";
  active.wlp = false;
  EXPECT_EQ(home::subLine(active, today), "Осталось 12 дней · до 27 июня · продление в Google Play отменено");
}

// Whole days stay in the hours: 97,259 s is 27 × 3600 + 59, so 27:00:59, and 450,600 s is 125 ×
// 3600 + 600, so 125:10:00. A negative time reads as zero.
TEST(HomeClock, HoursAreNotWrapped) {
  const struct {
    qint64 ms;
    const char* text;
  } cases[] = {{247'000, "00:04:07"},      {97'259'000, "27:00:59"}, {450'600'000, "125:10:00"},
               {30'000, "00:00:30"},       {86'400'000, "24:00:00"}, {-5'000, "00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(home::clock(c.ms), c.text) << c.ms;
}

TEST(HomeButton, BoxScale) {
  EXPECT_DOUBLE_EQ(home::buttonScale(588, 0), 1.0);
  // The scale is multiplied back to a size, 202 of 296 or about 0.682. That quotient has no exact
  // binary form, hence a tolerance here where the other checks compare doubles directly.
  EXPECT_NEAR(home::buttonScale(588, 124) * 296, 202, 1e-9);
  EXPECT_DOUBLE_EQ(home::buttonScale(588, 124 + 66), 0.56);
  EXPECT_DOUBLE_EQ(home::buttonScale(400, 0), 0.78);
}

// Shift is ignored with Escape and F5 but turns Ctrl+1 into nothing, so modifiers are judged per
// key. A plain F must give no command, or typing the letter would open the search. Where the
// character is not Latin, the scan code decides: 41 goes with F, 27 with R and 59 with the comma.
TEST(ShellKeys, ShortcutsByCharacterOrPosition) {
  const auto C = Qt::ControlModifier, S = Qt::ShiftModifier, A = Qt::AltModifier, M = Qt::MetaModifier;
  const struct {
    int key;
    quint32 scan;
    Qt::KeyboardModifiers mods;
    const char* word;
  } cases[] = {
      {Qt::Key_Escape, 9, {}, "back"},
      {Qt::Key_Escape, 9, S, "back"},
      {Qt::Key_Escape, 9, C, ""},
      {Qt::Key_F5, 71, {}, "refresh"},
      {Qt::Key_F5, 71, S, "refresh"},
      {Qt::Key_F5, 71, A, ""},
      {Qt::Key_1, 10, C, "vpn"},
      {Qt::Key_2, 11, C, "account"},
      {Qt::Key_3, 12, C, "help"},
      {Qt::Key_4, 13, C, "settings"},
      {Qt::Key_Comma, 59, C, "settings"},
      {Qt::Key_F, 41, C, "find"},
      {Qt::Key_R, 27, C, "refresh"},
      // A Cyrillic layout: the characters differ, the positions do not.
      {0x0410 /* А */, 41, C, "find"},
      {0x041A /* К */, 27, C, "refresh"},
      {0x0411 /* Б */, 59, C, "settings"},
      // A layout where the digits need Shift sends other characters there.
      {Qt::Key_Ampersand, 10, C, "vpn"},
      // The character alone, wherever the key sits.
      {Qt::Key_F, 0, C, "find"},
      {Qt::Key_1, 10, C | S, ""},
      {Qt::Key_F, 41, A, ""},
      {Qt::Key_R, 27, M, ""},
      {Qt::Key_R, 27, C | A, ""},
      {Qt::Key_F, 41, {}, ""},
      {Qt::Key_5, 14, C, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(home::shellCommand(c.key, c.scan, c.mods), QString(c.word)) << c.key << " " << c.scan;
}

TEST(Locations, KindsCountsAndLine) {
  const struct {
    const char* name;
    locations::Kind kind;
  } kinds[] = {{"🇩🇪 Германия", locations::Kind::country}, {"🇷🇺 Россия", locations::Kind::mode},
               {"🌐 Авто", locations::Kind::mode},          {"⚡ Zizuz evirar+", locations::Kind::mode},
               {"🧪 Тест", locations::Kind::test},          {"🔬 Лаборатория", locations::Kind::test},
               {"Сервер", locations::Kind::mode}};
  std::vector<Location> list;
  for (const auto& k : kinds) {
    EXPECT_EQ(locations::kindOf(QString::fromUtf8(k.name)), k.kind) << k.name;
    list.push_back(Location{QString::fromUtf8(k.name), std::nullopt, "{}"});
  }
  // The pair is countries, then modes. Germany is the one country; Russia, despite its flag,
  // counts as a mode along with the globe, the lightning and the unmarked name. The two test
  // entries are in neither number.
  EXPECT_EQ(locations::locationCounts(list), std::make_pair(1, 4));
  EXPECT_EQ(locations::locationCountLine(list), "1 страна · 4 режима");

  // Only the mark in front matters for the count, so one flag name and one globe name, repeated,
  // can make any pair of numbers.
  auto line = [](int countries, int modes) {
    std::vector<Location> l;
    for (int i = 0; i < countries; ++i) l.push_back({"🇩🇪 X", std::nullopt, {}});
    for (int i = 0; i < modes; ++i) l.push_back({"🌐 Y", std::nullopt, {}});
    return locations::locationCountLine(l);
  };
  // The noun follows Russian plural rules: 21 takes the singular and 22 the form for two to four,
  // but 11 and 12 take the form for many despite their last digit. A part that counts zero is
  // dropped with its separator.
  EXPECT_EQ(line(22, 0), "22 страны");
  EXPECT_EQ(line(11, 5), "11 стран · 5 режимов");
  EXPECT_EQ(line(0, 1), "1 режим");
  EXPECT_EQ(line(21, 12), "21 страна · 12 режимов");
  EXPECT_EQ(line(0, 0), "");
  EXPECT_EQ(locations::locationCountLine({Location{"🧪 Тест", std::nullopt, {}}}), "");
}


// A keystroke in the search changes the rows it must and keeps the rest: no
// reset (the view would make every row again), and after each step the rows
// are exactly those the query leaves, in their groups.
TEST(LocationRows, TypingRemovesAndInsertsWithoutAReset) {
  ManualClock clock;
  AppModel model(clock);
  auto data = std::make_shared<SubData>();
  const char* const names[] = {"🌐 Авто",         "🇩🇪 Берлин",  "🇫🇷 Париж",  "🇩🇪 Бонн",
                               "🇮🇹 Рим",         "🇩🇪 Бремен", "🧪 Бета-тест", "🇪🇸 Барселона"};
  for (const char* n : names) data->locations.push_back({QString::fromUtf8(n), std::nullopt, {}});
  model.subData = data;

  LocationListModel rows;
  rows.setSource(&model);
  const auto shown = [&] {
    QStringList out;
    for (int i = 0; i < rows.rowCount(); ++i)
      out << rows.data(rows.index(i), LocationListModel::NameRole).toString();
    return out.join(',');
  };
  const auto section = [&](int row) {
    return rows.data(rows.index(row), LocationListModel::SectionRole).toString();
  };
  // Modes come first, then countries, then tests, each group in the list's order. So the beta
  // entry moves behind Barcelona, although it stands before it in the source.
  ASSERT_EQ(shown(), "Авто,Берлин,Париж,Бонн,Рим,Бремен,Барселона,Бета-тест");

  QSignalSpy resets(&rows, &QAbstractItemModel::modelAboutToBeReset);
  QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy renamed(&rows, &QAbstractItemModel::dataChanged);
  // Neighbouring rows that go or come together make one signal. From the full list "б" drops the
  // first, third and fifth rows, which do not touch, so three removals; "бе" then drops three
  // adjacent rows in one. The query matches anywhere in the name and in either case: "р" finds
  // both Париж and Рим.
  const struct {
    const char* query;
    const char* rows;
    int removals, insertions;  // signals, each one run of rows
  } steps[] = {
      {"б", "Берлин,Бонн,Бремен,Барселона,Бета-тест", 3, 0},
      {"бе", "Берлин,Бета-тест", 1, 0},
      {"бер", "Берлин", 1, 0},
      {"бе", "Берлин,Бета-тест", 0, 1},
      {"", "Авто,Берлин,Париж,Бонн,Рим,Бремен,Барселона,Бета-тест", 0, 2},
      {"р", "Берлин,Париж,Рим,Бремен,Барселона", 3, 0},
      {"рим", "Рим", 2, 0},
      {"бонн", "Бонн", 1, 1},
      {"ничего", "", 1, 0},
      {"бета", "Бета-тест", 0, 1},
  };
  for (const auto& step : steps) {
    // These two spies start afresh for each step, since the expected numbers are per step. The
    // reset spy is left to add up, so one check after the loop covers all the steps.
    removed.clear();
    inserted.clear();
    rows.setQuery(QString::fromUtf8(step.query));
    EXPECT_EQ(shown(), QString::fromUtf8(step.rows)) << step.query;
    EXPECT_EQ(removed.size(), step.removals) << step.query;
    EXPECT_EQ(inserted.size(), step.insertions) << step.query;
    EXPECT_EQ(rows.property("count").toInt(), rows.rowCount()) << step.query;
  }
  EXPECT_EQ(resets.size(), 0);

  // The countries' caption holds their count: kept rows get the new one.
  rows.setQuery("");
  // The full list was just restored with six countries, so its caption held 6. Clearing here
  // leaves only the signals of the next query, which keeps the Berlin row and must change its
  // caption to 1.
  renamed.clear();
  rows.setQuery(QString::fromUtf8("бер"));
  EXPECT_EQ(section(0), QString::fromUtf8("Страны · 1"));
  ASSERT_FALSE(renamed.isEmpty());
  // The third argument of dataChanged is the list of changed roles. Qt lets an empty list stand
  // for all roles, but this check wants the section role named.
  EXPECT_TRUE(renamed.last().at(2).value<QList<int>>().contains(LocationListModel::SectionRole));
  rows.setQuery(QString::fromUtf8("б"));
  EXPECT_EQ(section(0), QString::fromUtf8("Страны · 4"));
  EXPECT_EQ(section(3), QString::fromUtf8("Страны · 4"));
  EXPECT_EQ(section(4), QString::fromUtf8("Тестовые"));

  // A new list is new rows: that one is a reset.
  auto next = std::make_shared<SubData>(*data);
  // The query is still "б". Dropping the last source entry, Barcelona, leaves four of the five
  // rows shown, so the reset must filter the new list by the query in force.
  next->locations.pop_back();
  model.subData = next;
  // Assigning the field emits nothing by itself; this signal is what tells the rows to read the
  // new list.
  emit model.changed();
  EXPECT_EQ(resets.size(), 1);
  EXPECT_EQ(shown(), "Берлин,Бонн,Бремен,Бета-тест");
}

// A long list read from its body: rows in their groups, each group in the
// list's order, the counts as the names make them, and a search finds each
// location by its name and by its description.
TEST(LocationRows, ALongListKeepsItsGroupsAndEveryLocationIsFound) {
  // Eight marks over 400 entries give 50 of each: 200 modes, 100 countries and 100 tests.
  // Neighbours in the source mostly belong to different groups, so the grouping has real work to
  // do.
  const char* const marks[] = {"🇩🇪", "🇷🇺", "🌐", "🧪", "🔬", "🇫🇷", "", "⚡"};
  QJsonArray body;
  QStringList names;
  for (int i = 0; i < 400; ++i) {
    // The number is padded to three digits, so entry 7 is Город007 and no name's number is part of
    // another's. The unmarked name gets no leading space. The descriptions below are not padded.
    const QString name = QString::fromUtf8(marks[i % 8]) + (i % 8 == 6 ? "" : " ") +
                         QStringLiteral("Город%1").arg(i, 3, 10, QChar('0'));
    names << name;
    body.append(QJsonObject{{"remarks", name},
                            {"meta", QJsonObject{{"serverDescription", QStringLiteral("Узел%1").arg(i)}}},
                            {"outbounds", QJsonArray{}}});
  }
  ManualClock clock;
  AppModel model(clock);
  // The list goes through the parser instead of being filled by hand, so the descriptions searched
  // later are those read from the body.
  model.subData = std::make_shared<const SubData>(SubData::parseUtf8(
      QJsonDocument(body).toJson(QJsonDocument::Compact), nullptr, nullptr, QDateTime::currentDateTime()));
  LocationListModel rows;
  rows.setSource(&model);

  std::vector<Location> plain;
  // The kind's number is used as an index, and the groups are joined in that order. This holds
  // only while the enum runs mode, country, test, the order in which the sections are shown.
  QStringList want[3];
  for (const QString& n : names) {
    plain.push_back({n, std::nullopt, {}});
    want[int(locations::kindOf(n))] << n;
  }
  QStringList order = want[0] + want[1] + want[2];
  ASSERT_EQ(rows.rowCount(), 400);
  for (int i = 0; i < rows.rowCount(); ++i) {
    ASSERT_EQ(rows.remarksAt(i), order[i]) << i;
    const QString section = rows.data(rows.index(i), LocationListModel::SectionRole).toString();
    const int group = i < want[0].size() ? 0 : i < want[0].size() + want[1].size() ? 1 : 2;
    EXPECT_EQ(section, group == 0 ? QString("Режимы")
                       : group == 1 ? QString("Страны · %1").arg(want[1].size())
                                    : QString("Тестовые"))
        << i;
  }
  EXPECT_EQ(rows.countLine(), locations::locationCountLine(plain));
  EXPECT_EQ(locations::locationCounts(model.subData->locations), locations::locationCounts(plain));

  // A view follows every removal and insertion as it comes, reading the rows
  // then: what it ends with is the list, on queries that leave many runs.
  QStringList mirror;
  for (int r = 0; r < rows.rowCount(); ++r) mirror << rows.remarksAt(r);
  // The inserted rows are read inside the signal, as a view would do. The row after the run must
  // already match the mirror: a model that had moved on to its final rows while announcing only
  // the first run would fail here.
  QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
    for (int r = first; r <= last; ++r) mirror.insert(r, rows.remarksAt(r));
    if (last + 1 < rows.rowCount()) {
      EXPECT_EQ(rows.remarksAt(last + 1), mirror[last + 1]);
    }
  });
  QObject::connect(&rows, &QAbstractItemModel::modelReset, [&] {
    mirror.clear();
    for (int r = 0; r < rows.rowCount(); ++r) mirror << rows.remarksAt(r);
  });
  QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
    mirror.remove(first, last - first + 1);
    if (first < rows.rowCount()) {
      EXPECT_EQ(rows.remarksAt(first), mirror[first]);
    }
  });
  // Digits are scattered through the names and descriptions, so these queries leave many separate
  // runs. The last one occurs only in descriptions and brings every row back.
  for (const char* query : {"1", "", "7", "0", "город1", "2", "", "узел"}) {
    rows.setQuery(QString::fromUtf8(query));
    QStringList now;
    for (int r = 0; r < rows.rowCount(); ++r) now << rows.remarksAt(r);
    EXPECT_EQ(mirror, now) << query;
  }

  // A step of 7 over marks that repeat every 8 reaches all the marks in 58 entries. The check is
  // for containing, not equality, because "УЗЕЛ7" also finds 70 to 79 and more. The upper case
  // shows that case is ignored.
  for (int i = 0; i < 400; i += 7) {
    for (const QString& query : {QStringLiteral("город%1").arg(i, 3, 10, QChar('0')),
                                 QStringLiteral("УЗЕЛ%1").arg(i)}) {
      rows.setQuery(query);
      QStringList found;
      for (int r = 0; r < rows.rowCount(); ++r) found << rows.remarksAt(r);
      EXPECT_TRUE(found.contains(names[i])) << query.toStdString();
    }
  }

  // A new list as long as the last one is searched by its own names.
  QJsonArray other;
  for (int i = 0; i < 400; ++i)
    other.append(QJsonObject{{"remarks", QStringLiteral("🇩🇪 Село%1").arg(i)}, {"outbounds", QJsonArray{}}});
  // The query is set while the old list is still in place, where it finds nothing. The new list
  // must then be filtered by it without another call to setQuery.
  rows.setQuery(QStringLiteral("село7"));
  model.subData = std::make_shared<const SubData>(SubData::parseUtf8(
      QJsonDocument(other).toJson(QJsonDocument::Compact), nullptr, nullptr, QDateTime::currentDateTime()));
  emit model.changed();
  EXPECT_EQ(rows.rowCount(), 11);  // 7, 70-79
  rows.setQuery(QStringLiteral("город"));
  // No new name holds this word, but every old one did. Any row here would mean that the search
  // still used the old list's text, which the equal length of 400 could hide.
  EXPECT_EQ(rows.rowCount(), 0);
}

}  // namespace
}  // namespace kolv
