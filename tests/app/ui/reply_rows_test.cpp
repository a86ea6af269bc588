// The rows of long lists from service replies: which rows go in and out when
// a reply comes again, what a row's fields read, the script lists, and the
// small part of the balance reply and of a ticket that the pages' scripts see.
#include <QAbstractItemModelTester>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/records/subscription.h"
#include "app/ui/account_page.h"
#include "app/ui/balance_page.h"
#include "app/ui/help_lists.h"
#include "app/ui/reply_rows.h"
#include "app/ui/sub_page.h"
#include "app/ui/sub_rows.h"
#include "app/ui/support_data.h"
#include "app/ui/support_text.h"

namespace kolv {
namespace {

QJsonObject op(int i) { return {{"ts", 1800000000 - i}, {"note", QStringLiteral("Операция %1").arg(i)}}; }

// Operations from..to-1, newest first.
QJsonArray ops(int from, int to) {
  QJsonArray out;
  for (int i = from; i < to; ++i) out.append(op(i));
  return out;
}

QJsonArray operator+(QJsonArray a, const QJsonArray& b) {
  for (const QJsonValue& v : b) a.append(v);
  return a;
}

// What the model told its views, in order: "+first..last", "-first..last", "reset".
struct Told {
  explicit Told(ReplyRows& rows) {
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int a, int b) {
      said << QStringLiteral("+%1..%2").arg(a).arg(b);
    });
    QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int a, int b) {
      said << QStringLiteral("-%1..%2").arg(a).arg(b);
    });
    QObject::connect(&rows, &QAbstractItemModel::modelReset, [this] { said << "reset"; });
  }
  QStringList said;
};

QStringList notes(const ReplyRows& rows) {
  QStringList out;
  const int note = rows.roleNames().key("note");
  for (int i = 0; i < rows.rowCount(); ++i) out << rows.data(rows.index(i), note).toString();
  return out;
}

QStringList notesOf(const QJsonArray& list) {
  QStringList out;
  for (const QJsonValue& v : list)
    if (v.isObject()) out << v.toObject().value("note").toString();
  return out;
}

struct Change {
  const char* name;
  QJsonArray before, after;
  QStringList told;
};

TEST(ReplyRows, AReplyAgainKeepsTheRowsItSharesAndMovesOnlyTheRest) {
  const QJsonArray deep = ops(0, 30);
  const Change cases[] = {
      {"the same list", deep, deep, {}},
      {"more after it", deep, ops(0, 60), {"+30..59"}},
      {"a new one first, the page as long", deep, ops(-1, 29), {"+0..0", "-30..30"}},
      {"two new ones first, the list longer", ops(0, 3), ops(-2, 3), {"+0..1"}},
      {"the first ones gone, one more after", ops(0, 4), ops(2, 5), {"-0..1", "+2..2"}},
      {"the last ones gone", ops(0, 5), ops(0, 3), {"-3..4"}},
      {"a row changed in the middle", deep, ops(0, 10) + QJsonArray{QJsonObject{{"note", "Другая"}}} + ops(11, 30),
       {"reset"}},
      {"new rows first past the shift looked for",
       ops(0, 3), ops(-int(ReplyRows::kShift) - 1, 3), {"reset"}},
      {"from none", {}, ops(0, 3), {"reset"}},
      {"to none", ops(0, 3), {}, {"-0..2"}},
  };
  for (const Change& c : cases) {
    ReplyRows rows({"ts", "note"}, false);
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    rows.setList(c.before);
    Told told(rows);
    rows.setList(c.after);
    EXPECT_EQ(told.said, c.told) << c.name;
    EXPECT_EQ(notes(rows), notesOf(c.after)) << c.name;
    EXPECT_EQ(rows.count(), c.after.size()) << c.name;
  }
}

TEST(ReplyRows, RowsAreTheListsObjectsAndTheirFieldsReadAsTheyStand) {
  const QJsonArray list{QJsonObject{{"note", "Операция"}, {"amount", -199}, {"late", QJsonValue::Null},
                                    {"more", QJsonObject{{"a", 1}}}},
                        5, "текст", QJsonValue::Null, QJsonArray{1, 2}, QJsonObject{}};
  ReplyRows rows({"note", "amount", "late", "more", "title"}, false);
  rows.setList(list);
  ASSERT_EQ(rows.rowCount(), 2);
  const QHash<int, QByteArray> roles = rows.roleNames();
  const auto at = [&](int row, const char* role) { return rows.data(rows.index(row), roles.key(role)); };
  EXPECT_EQ(at(0, "note").toString(), "Операция");
  EXPECT_EQ(at(0, "amount").toDouble(), -199);
  // null stays null, a missing field reads as nothing (undefined to a script).
  EXPECT_EQ(at(0, "late").typeId(), QMetaType::Nullptr);
  EXPECT_FALSE(at(0, "title").isValid());
  EXPECT_EQ(at(0, "more").toMap().value("a").toInt(), 1);
  EXPECT_EQ(at(0, "entry").toMap().value("note").toString(), "Операция");
  EXPECT_TRUE(at(1, "entry").toMap().isEmpty());
  EXPECT_FALSE(rows.data(rows.index(0), roles.key("entry") + 99).isValid());

  // As a script's typeof "object" takes them, arrays count too.
  ReplyRows all({"note"}, true);
  all.setList(list);
  EXPECT_EQ(all.rowCount(), 3);
  EXPECT_FALSE(all.data(all.index(1), all.roleNames().key("note")).isValid());
}

TEST(ReplyRows, AScriptListIsReadWhereItStands) {
  QJSEngine engine;
  const QJSValue list = engine.evaluate(
      "[{who: 'staff', text: 'Здравствуйте'}, null, [1], 5, 'x', {who: 'user', text: 'Спасибо'}]");
  ReplyRows rows({"who"}, false);
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  Told told(rows);
  rows.setSource(list);
  ASSERT_EQ(rows.rowCount(), 2);
  EXPECT_EQ(told.said, QStringList{"reset"});
  EXPECT_EQ(rows.data(rows.index(1), rows.roleNames().key("who")).toString(), "user");
  // The entry is the script's own object, not a copy.
  const QJSValue entry = rows.data(rows.index(0), ReplyRows::EntryRole).value<QJSValue>();
  EXPECT_TRUE(entry.strictlyEquals(list.property(0)));
  // The same list again changes nothing; something else is no list.
  rows.setSource(list);
  EXPECT_EQ(told.said, QStringList{"reset"});
  rows.setSource(engine.evaluate("({length: 3})"));
  EXPECT_EQ(rows.rowCount(), 0);
  // A parsed list after a script one.
  rows.setList(ops(0, 2));
  ASSERT_EQ(rows.rowCount(), 2);
  EXPECT_EQ(rows.data(rows.index(1), ReplyRows::EntryRole).toMap().value("note").toString(), "Операция 1");
}

TEST(BalancePage, TheScriptSeesTheSmallPartAndTheListsAreRows) {
  QJsonArray presets, methods;
  for (int i = 0; i < 40; ++i) {
    presets.append(i % 2 ? QJsonValue(100 * i) : QJsonValue("сто"));
    methods.append(i % 3 ? QJsonValue(QJsonObject{{"id", i}}) : QJsonValue(QJsonValue::Null));
  }
  methods.prepend(QJsonArray{7});
  const QJsonObject reply{{"balance", 100},
                          {"min", 50},
                          {"more", true},
                          {"junk", ops(0, 100)},
                          {"presets", presets},
                          {"methods", methods},
                          {"upcoming", QJsonObject{{"rows", ops(0, 5)}, {"soon", ops(0, 2)}, {"need", 1500}}},
                          {"history", ops(0, 30)},
                          {"orders", QJsonArray{op(1), 3}}};
  const QVariantMap head = BalancePage::head(reply, 12);
  EXPECT_EQ(head.keys(), (QStringList{"balance", "methods", "min", "more", "presets", "upcoming"}));
  const QVariantList p = head.value("presets").toList(), m = head.value("methods").toList();
  ASSERT_EQ(p.size(), 12);
  EXPECT_EQ(p.first().toInt(), 100);
  EXPECT_EQ(p.last().toInt(), 2300);
  ASSERT_EQ(m.size(), 12);
  EXPECT_EQ(m.first().toList().value(0).toInt(), 7);
  EXPECT_EQ(head.value("upcoming").toMap().keys(), QStringList{"need"});
  EXPECT_EQ(head.value("upcoming").toMap().value("need").toInt(), 1500);
  EXPECT_FALSE(BalancePage::head({{"upcoming", QJsonArray{}}}, 12).contains("upcoming"));

  EXPECT_TRUE(BalancePage::fresh({{"balance", 0}}));
  EXPECT_TRUE(BalancePage::fresh({{"history", QJsonArray{}}}));
  EXPECT_TRUE(BalancePage::fresh({{"methods", QJsonArray{}}}));
  EXPECT_FALSE(BalancePage::fresh({{"ok", false}, {"balance", "100"}}));

  BalancePage page;
  page.take(reply);
  EXPECT_EQ(page.renewals()->count(), 5);
  EXPECT_EQ(page.soon()->count(), 2);
  EXPECT_EQ(page.operations()->count(), 30);
  EXPECT_EQ(page.payments()->count(), 1);
  // A reply without lists empties them.
  page.take({{"balance", 0}});
  EXPECT_EQ(page.operations()->count() + page.renewals()->count() + page.payments()->count(), 0);
}

// The support pages' data: the script sees the reply but its tickets; the
// tickets and the shown thread's messages are rows; a thread keeps what it
// shows when a reply has no tickets; a second page shares the first's.
TEST(SupportData, TheScriptSeesTheReplyButItsTicketsAndAThreadIsFoundByItsNumber) {
  const auto msg = [](const char* text) { return QJsonObject{{"who", "user"}, {"text", text}}; };
  const QJsonArray tickets{
      QJsonObject{{"id", 7}, {"topic_title", "Первая"}, {"msgs", QJsonArray{msg("а")}}},
      QJsonValue::Null,
      QJsonArray{42},
      // The number as a text finds it, and the first of two with one number.
      QJsonObject{{"id", " 42 "}, {"topic_title", "Вторая"},
                  {"msgs", QJsonArray{msg("раз"), 5, msg("два"), msg("три"), "хвост"}}},
      QJsonObject{{"id", 42}, {"topic_title", "Третья"}, {"msgs", QJsonArray{}}},
      QJsonObject{{"topic_title", "Без номера"}},
      QJsonObject{{"id", QJsonValue::Null}, {"topic_title", "Номер null"}}};
  const QJsonObject reply{{"status", "ok"}, {"text_max", 500}, {"topics", QJsonArray{QJsonArray{"vpn", "VPN"}}},
                          {"tickets", tickets}};
  SupportData list;
  EXPECT_TRUE(list.info().isNull());
  EXPECT_TRUE(list.ticket().isNull());
  EXPECT_TRUE(list.take(reply));
  EXPECT_EQ(list.info().toMap().keys(), (QStringList{"status", "text_max", "topics"}));
  EXPECT_EQ(list.tickets()->count(), 5);
  EXPECT_TRUE(list.ticket().isNull()) << "a list shows no thread";
  EXPECT_EQ(list.messages()->count(), 0);

  SupportData thread;
  thread.setProperty("listsOnly", true);
  thread.setNumber(42);
  EXPECT_TRUE(thread.ticket().isNull());
  thread.follow(&list);
  const QVariantMap shown = thread.ticket().toMap();
  EXPECT_EQ(shown.value("topic_title").toString(), "Вторая");
  ASSERT_EQ(shown.value("msgs").toList().size(), 1);
  EXPECT_EQ(shown.value("msgs").toList().first().toMap().value("text").toString(), "три");
  const int text = thread.messages()->roleNames().key("entry");
  QStringList texts;
  for (int i = 0; i < thread.messages()->rowCount(); ++i)
    texts << thread.messages()->data(thread.messages()->index(i), text).toMap().value("text").toString();
  EXPECT_EQ(texts, (QStringList{"раз", "два", "три"}));
  // A null number is 0, as a script reads it; none is no number.
  thread.setNumber(0);
  EXPECT_EQ(thread.ticket().toMap().value("topic_title").toString(), "Номер null");
  thread.setNumber(8);
  EXPECT_TRUE(thread.ticket().isNull());
  EXPECT_EQ(thread.messages()->count(), 0);
  thread.setNumber(7);

  // A refusal without the tickets: the thread keeps them, the list does not.
  const QJsonObject refused{{"status", "slow"}};
  EXPECT_FALSE(thread.take(refused));
  EXPECT_EQ(thread.ticket().toMap().value("topic_title").toString(), "Первая");
  EXPECT_EQ(thread.messages()->count(), 1);
  EXPECT_EQ(thread.info().toMap().value("text_max").toInt(), 500);
  EXPECT_TRUE(list.take(refused));
  EXPECT_EQ(list.tickets()->count(), 0);
  EXPECT_EQ(list.info().toMap().keys(), QStringList{"status"});
}

// The subscription page: the script sees all but the devices, the first
// choices of methods and places; any place of the page is found by its
// count; a refusal of an action keeps the devices and places, a load's
// reply never does.
TEST(SubPage, TheScriptSeesAllButTheDevicesAndTheFirstChoicesAndAPlaceIsFoundByItsCount) {
  QJsonArray devices, options, methods;
  for (int i = 0; i < 30; ++i) {
    devices.append(i == 3 ? QJsonValue("не устройство") : QJsonValue(QJsonObject{{"id", i}}));
    options.append(i == 0 ? QJsonValue(QJsonArray{1}) : i == 1 ? QJsonValue(QJsonArray{2, "99"}) : QJsonValue(QJsonArray{i + 1, 10.7 * i}));
    methods.append(i % 3 ? QJsonValue(QJsonObject{{"id", i}}) : QJsonValue(QJsonValue::Null));
  }
  devices.append(QJsonArray{});
  const QJsonObject reply{{"sub", QJsonObject{{"ok", true}}}, {"balance", 5}, {"limit", 40}, {"devices", devices},
                          {"slots", QJsonObject{{"options", options}, {"total", 1}}}, {"methods", methods}};
  SubPage page;
  const QVariantMap head = page.take(reply, false);
  EXPECT_EQ(head.keys(), (QStringList{"balance", "limit", "methods", "slots", "sub"}));
  EXPECT_EQ(head.value("methods").toList().size(), 12);
  EXPECT_EQ(head.value("methods").toList().first().toMap().value("id").toInt(), 1);
  const QVariantList shown = head.value("slots").toMap().value("options").toList();
  ASSERT_EQ(shown.size(), 12);
  EXPECT_EQ(shown.first().toList(), (QVariantList{3, 21}));
  EXPECT_EQ(shown.last().toList(), (QVariantList{14, 139}));
  EXPECT_EQ(head.value("slots").toMap().value("total").toInt(), 1);
  // Objects and lists are devices, as a script's typeof "object" has them.
  EXPECT_EQ(page.devices()->count(), 30);
  EXPECT_EQ(page.pairOf(30).toList(), (QVariantList{30, 310}));
  EXPECT_TRUE(page.pairOf(2).isNull());
  EXPECT_TRUE(page.pairOf(31).isNull());

  // A refused action: the page stays as it was.
  EXPECT_EQ(page.take({{"status", "gone"}}, false).keys(), QStringList{"status"});
  EXPECT_EQ(page.devices()->count(), 30);
  EXPECT_FALSE(page.pairOf(30).isNull());
  // A load's reply is the page, whatever it holds.
  page.take({{"status", "gone"}}, true);
  EXPECT_EQ(page.devices()->count(), 0);
  EXPECT_TRUE(page.pairOf(30).isNull());
}

TEST(HelpLists, TheGuidesAreRowsAndTheBlogItsFirstSixAndTheSameDataChangesNothing) {
  QJsonArray blog;
  for (int i = 0; i < 10; ++i) blog.append(i == 1 ? QJsonValue(QJsonArray{}) : QJsonValue(op(i)));
  const QJsonObject help{{"guides", ops(0, 40) + QJsonArray{5, QJsonValue::Null}}, {"blog", blog},
                         {"blog_url", "https://kolv.example/blog"}};
  HelpLists lists;
  int told = 0;
  QObject::connect(&lists, &HelpLists::changed, [&] { ++told; });
  lists.take(help);
  EXPECT_EQ(lists.guides()->count(), 40);
  ASSERT_EQ(lists.blog().size(), HelpLists::kBlog);
  EXPECT_EQ(lists.blog().last().toMap().value("note").toString(), "Операция 6");
  EXPECT_EQ(lists.blogUrl().toString(), "https://kolv.example/blog");
  lists.take(help);
  EXPECT_EQ(told, 1);
  lists.take(std::nullopt);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(lists.guides()->count(), 0);
  EXPECT_TRUE(lists.blog().isEmpty());
  EXPECT_FALSE(lists.blogUrl().isValid());
}

std::shared_ptr<const Sub> subNamed(const QString& name) {
  auto s = std::make_shared<Sub>();
  s->uuid = "u-" + name;
  s->name = name;
  s->ok = true;
  s->days = 30;
  return s;
}

// The subscriptions' rows: the same list again tells the views nothing, a
// list as long with some changed tells them those rows, any other list makes
// the rows again; a row reads its subscription's fields.
TEST(SubRows, TellTheViewsOnlyWhatChanged) {
  SubRows rows;
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&rows, &QAbstractItemModel::modelReset), changes(&rows, &QAbstractItemModel::dataChanged),
      counts(&rows, &SubRows::countChanged);
  QList<std::shared_ptr<const Sub>> list;
  for (int i = 0; i < 5000; ++i) list << subNamed(QString::number(i));
  rows.setSubs(list);
  EXPECT_EQ(rows.count(), 5000);
  EXPECT_EQ(resets.size(), 1);
  EXPECT_EQ(counts.size(), 1);
  const int entry = rows.roleNames().key("entry");
  EXPECT_EQ(rows.data(rows.index(4999), entry).toMap().value("name").toString(), "4999");
  EXPECT_EQ(rows.data(rows.index(0), entry).toMap().value("uuid").toString(), "u-0");

  rows.setSubs(QList<std::shared_ptr<const Sub>>(list));
  EXPECT_EQ(resets.size(), 1);
  EXPECT_EQ(changes.size(), 0);

  list[10] = subNamed("десять");
  list[20] = subNamed("двадцать");
  rows.setSubs(list);
  EXPECT_EQ(resets.size(), 1);
  ASSERT_EQ(changes.size(), 1);
  EXPECT_EQ(changes[0][0].toModelIndex().row(), 10);
  EXPECT_EQ(changes[0][1].toModelIndex().row(), 20);
  EXPECT_EQ(rows.data(rows.index(20), entry).toMap().value("name").toString(), "двадцать");

  list.removeLast();
  rows.setSubs(list);
  EXPECT_EQ(resets.size(), 2);
  EXPECT_EQ(counts.size(), 2);
  EXPECT_EQ(rows.count(), 4999);
  EXPECT_FALSE(rows.data(rows.index(0), Qt::DisplayRole).isValid());
}

// The passkeys' rows: the account's objects, a nameless key under the
// standard name, the subtitle from its days; the same list tells nothing.
TEST(KeyRows, RowsOfTheAccountsKeysAndNothingElse) {
  KeyRows rows;
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
  const QJsonArray keys{QJsonObject{{"id", 7}, {"name", "Ноутбук"}},
                        "не ключ",
                        QJsonObject{{"id", 8}, {"name", ""}},
                        QJsonArray{1},
                        QJsonObject{{"id", 9}}};
  rows.setList(keys);
  ASSERT_EQ(rows.count(), 3);
  const int entry = rows.roleNames().key("entry");
  const auto row = [&](int i) { return rows.data(rows.index(i), entry).toMap(); };
  EXPECT_EQ(row(0).value("id").toInt(), 7);
  EXPECT_EQ(row(0).value("name").toString(), "Ноутбук");
  EXPECT_EQ(row(1).value("name").toString(), "Ключ доступа");
  EXPECT_EQ(row(2).value("id").toInt(), 9);
  EXPECT_EQ(row(2).value("line").toString(), "");
  rows.setList(keys);
  EXPECT_EQ(resets.size(), 1);
  rows.setList({});
  EXPECT_EQ(rows.count(), 0);
  EXPECT_EQ(resets.size(), 2);
}

TEST(SupportText, ATicketsLinesReadItsFieldsAndItsLastMessageOnly) {
  QJSEngine engine;
  const QJSValue ticket = engine.evaluate(
      "({id: 42, ts: 1800000000, topic_title: 'Оплата', sub: null, status_text: 'Есть ответ', extra: [1, 2],"
      " msgs: [{who: 'user', text: 'Первое', ts: 1}, {who: 'staff', text: 'Ответ', ts: 2}, [3], null]})");
  const QVariantMap lines = SupportText::linesOf(ticket);
  EXPECT_EQ(lines.keys(), (QStringList{"id", "msgs", "status_text", "sub", "topic_title", "ts"}));
  ASSERT_EQ(lines.value("msgs").toList().size(), 1);
  EXPECT_EQ(lines.value("msgs").toList().first().toMap().value("text").toString(), "Ответ");
  SupportText text;
  EXPECT_EQ(text.preview(ticket), "Поддержка: Ответ");
  EXPECT_EQ(text.header(ticket), "Оплата · есть ответ");
  EXPECT_EQ(text.textMax(engine.evaluate("({text_max: 500, tickets: []})")), 500);
  EXPECT_EQ(text.textMax(engine.evaluate("null")), support::kTextMax);
  EXPECT_TRUE(SupportText::linesOf(engine.evaluate("'x'")).isEmpty());
}

}  // namespace
}  // namespace kolv
