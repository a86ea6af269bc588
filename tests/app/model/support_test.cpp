// The support protocol's messages and the support pages' texts, as tables.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <limits>

#include "app/model/model.h"
#include "app/ui/support_text.h"

namespace kolv {
namespace {

// The result follows the status word alone. A reply with ok false and status "ok" still counts as
// a success, while ok true with an unknown status gets the retry message.
TEST(SupportProblem, NoStatusWordOrOkIsASuccessAndEveryOtherWordItsMessage) {
  // The fallback for unknown words, for values that are no string and for an empty one. The
  // "later" row expects the same text, so it would also pass if that word had no entry of its own.
  const QString retry = "Не получилось. Попробуйте через минуту или напишите нам в Telegram.";
  // Words match by exact case, so "OK" is unknown. The "text" message takes its bounds from
  // text_min and text_max in the reply, and falls back to 10 and 3000 when they are absent.
  const std::pair<QJsonObject, std::optional<QString>> cases[] = {
      {{{"ok", true}, {"status", "ok"}}, std::nullopt},
      {{{"ok", true}}, std::nullopt},
      {{{"ok", true}, {"tickets", QJsonArray{}}}, std::nullopt},
      {{{"ok", false}, {"status", "ok"}}, std::nullopt},
      // A status that is there but no word the table knows.
      {{{"ok", true}, {"status", true}}, retry},
      {{{"ok", true}, {"status", QJsonValue::Null}}, retry},
      {{{"ok", true}, {"status", ""}}, retry},
      {{{"ok", true}, {"status", "OK"}}, retry},
      {{{"ok", false}, {"status", "topic"}}, "Выберите тему обращения."},
      {{{"ok", false}, {"status", "text"}}, "Опишите вопрос: от 10 до 3000 символов."},
      {{{"ok", false}, {"status", "text"}, {"text_min", 20}, {"text_max", 5000}},
       "Опишите вопрос: от 20 до 5000 символов."},
      {{{"ok", false}, {"status", "report"}},
       "Отчёт диагностики получился слишком длинным. Отправьте сообщение без него."},
      {{{"ok", false}, {"status", "open_max"}},
       "У вас уже есть обращения, которые ждут ответа. Допишите в одно из них — так мы ответим быстрее."},
      {{{"ok", false}, {"status", "day_max"}},
       "Сегодня вы уже отправили несколько обращений. Допишите в одно из них."},
      {{{"ok", false}, {"status", "slow"}},
       "Слишком много сообщений за сутки. Попробуйте завтра или напишите нам в Telegram."},
      {{{"ok", false}, {"status", "later"}}, retry},
  };
  // The rows have no names, so a failure prints the reply itself as JSON.
  for (const auto& [reply, message] : cases)
    EXPECT_EQ(AppModel::supportProblem(reply), message) << QJsonDocument(reply).toJson().toStdString();
}

TEST(SupportText, ScreenshotNounsFollowTheRussianPlural) {
  // The last digit picks the form, except that 11 to 14 in the last two digits take the plural of
  // five: 21 reads like 1 and 22 like 3, but 111 ends in 11 and reads like 5. Zero gives an empty
  // line, not a count.
  const std::pair<int, const char*> cases[] = {
      {0, ""},
      {1, "+ 1 скриншот — в личном кабинете"},
      {3, "+ 3 скриншота — в личном кабинете"},
      {5, "+ 5 скриншотов — в личном кабинете"},
      {11, "+ 11 скриншотов — в личном кабинете"},
      {14, "+ 14 скриншотов — в личном кабинете"},
      {21, "+ 21 скриншот — в личном кабинете"},
      {22, "+ 22 скриншота — в личном кабинете"},
      {111, "+ 111 скриншотов — в личном кабинете"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(support::files(n), QString::fromUtf8(text)) << n;
}

// What decides is whether the "report" key is present, not whether it holds anything: with an
// empty report the text still keeps its marker line whole. Without the key, the text is cut at the
// marker and the part before it loses its surrounding blanks.
TEST(SupportText, AReportIsTakenFromItsKeyAndOnlyOldMessagesAreSplit) {
  const QString m = support::kReportMarker;
  struct Case {
    QVariantMap message;
    QString text;
    QString report;
    bool has;
  };
  const Case cases[] = {
      {{{"text", "  Привет \n"}}, "Привет", "", false},
      // Older messages: split at the first marker; later markers stay in the report.
      {{{"text", "Привет\n\n" + m + "\nKOLV 1\n" + m + " x"}}, "Привет", "KOLV 1\n" + m + " x", true},
      {{{"text", m + "\nKOLV 1"}}, "", "KOLV 1", true},
      // The report in its own key: the person's marker line is their text.
      {{{"text", "Пишет:\n" + m + "\nвот"}, {"report", ""}}, "Пишет:\n" + m + "\nвот", "", false},
      {{{"text", m}, {"report", "KOLV 1"}}, m, "KOLV 1", true},
  };
  for (const Case& c : cases) {
    const support::Parts p = support::split(c.message);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.report, c.report);
    EXPECT_EQ(p.hasReport, c.has);
  }
}

TEST(SupportText, PreviewsAndHeaders) {
  const QString m = support::kReportMarker;
  const auto ticket = [](QVariantList msgs) { return QVariantMap{{"msgs", msgs}}; };
  // The last message makes the preview, with line breaks turned into spaces and a prefix when
  // staff wrote it. When no text is left, because the message is only a report or the list is
  // empty, the report label stands in. An entry that is no map, like the 7, does no harm ahead of
  // the last one.
  const std::pair<QVariantMap, const char*> previews[] = {
      {ticket({QVariantMap{{"who", "user"}, {"text", "раз\nдва"}}}), "раз два"},
      {ticket({QVariantMap{{"who", "user"}, {"text", "раз"}}, QVariantMap{{"who", "staff"}, {"text", "ответ"}}}),
       "Поддержка: ответ"},
      {ticket({QVariantMap{{"who", "user"}, {"text", m + "\nKOLV"}}}), "Отчёт диагностики"},
      {ticket({QVariantMap{{"who", "user"}, {"text", ""}, {"report", "KOLV"}}}), "Отчёт диагностики"},
      {ticket({}), "Отчёт диагностики"},
      {ticket({QVariant(7), QVariantMap{{"who", "user"}, {"text", "последнее"}}}), "последнее"},
  };
  for (const auto& [t, text] : previews) EXPECT_EQ(support::preview(t), QString::fromUtf8(text));

  // The status loses its capital because it lands mid-line, and the subscription part appears only
  // when "sub" is given.
  EXPECT_EQ(support::header({{"topic_title", "Оплата"}, {"status_text", "Есть ответ"}}), "Оплата · есть ответ");
  EXPECT_EQ(support::header({{"topic_title", "Оплата"}, {"sub", "Дом"}, {"status_text", "Закрыто"}}),
            "Оплата · подписка Дом · закрыто");
}

TEST(SupportText, TheMessageBoundIsTheServicesOrThreeThousand) {
  // Only a positive number counts. Plain QVariant conversion would turn "5000" into 5000 and true
  // into 1, yet both must give the default. Fractions are cut, 12.7 to 12, and 1e12, too big for
  // an int, stops at the int maximum.
  const std::pair<QVariantMap, int> cases[] = {
      {{}, 3000},
      {{{"text_max", 5000}}, 5000},
      {{{"text_max", 12.7}}, 12},
      {{{"text_max", 1}}, 1},
      {{{"text_max", "5000"}}, 3000},
      {{{"text_max", true}}, 3000},
      {{{"text_max", QVariant()}}, 3000},
      {{{"text_max", 0}}, 3000},
      {{{"text_max", -5}}, 3000},
      {{{"text_max", 1e12}}, std::numeric_limits<int>::max()},
  };
  for (const auto& [info, bound] : cases)
    EXPECT_EQ(support::textMax(info), bound) << info.value("text_max").toString().toStdString();
}

TEST(SupportText, TheTimeFormIsTheDayAndTheLocalTime) {
  // Today is passed in, so the result does not hang on the machine's date. The year shows only
  // when it differs from today's: March 2026 goes without, March 2025 with it. Hours and minutes
  // are padded to two digits, the day is not.
  const QDate today(2026, 12, 19);
  EXPECT_EQ(support::when(QDateTime(QDate(2026, 3, 5), QTime(9, 7)), today), "5 марта, 09:07");
  EXPECT_EQ(support::when(QDateTime(QDate(2025, 3, 5), QTime(23, 59)), today), "5 марта 2025, 23:59");
}

}  // namespace
}  // namespace kolv
