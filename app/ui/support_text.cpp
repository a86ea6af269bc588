/*
 * Builds the support pages' texts from loosely typed values, in two layers: the functions in
 * support work on plain maps and numbers, and the SupportText methods bring script values into
 * that form. The methods that take a ticket go through linesOf() first, which copies a few fields
 * and one message. Missing or odd input mostly ends in a default or an empty text.
 */
#include "app/ui/support_text.h"

#include <QVariantList>

#include <limits>

#include "app/ui/home.h"

namespace kolv {

namespace support {

namespace {

qint64 whole(const QVariant& v) {
  // A text is refused even when it reads as a number: "42" gives 0, while 42.9 gives 42.
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok && v.typeId() != QMetaType::QString ? static_cast<qint64>(d) : 0;
}

QVariantList objects(const QVariant& list) {
  QVariantList out;
  // Order is kept, so last() of the result is the last message that is a map, whatever follows it
  // in the source.
  for (const QVariant& v : list.toList())
    if (v.typeId() == QMetaType::QVariantMap) out << v;
  return out;
}

}  // namespace

QString when(const QDateTime& at, const QDate& today) {
  // Day and hour both come from the local form: 22:30 UTC shows as 01:30 of the next day at UTC+3.
  const QDateTime local = at.toLocalTime();
  return home::dayOf(local.date(), today) + QStringLiteral(", ") +
         local.time().toString(QStringLiteral("HH:mm"));
}

Parts split(const QVariantMap& message) {
  Parts parts;
  const QString text = message.value("text").toString();
  const QVariant report = message.value("report");
  // The type decides, not the key alone: a "report" that is null or a number counts as absent, and
  // the marker is looked for.
  if (report.typeId() == QMetaType::QString) {
    parts.text = text.trimmed();
    parts.report = report.toString().trimmed();
    parts.hasReport = !parts.report.isEmpty();
    return parts;
  }
  const int at = text.indexOf(kReportMarker);
  if (at < 0) {
    parts.text = text.trimmed();
    return parts;
  }
  parts.text = text.left(at).trimmed();
  // The marker line itself goes to neither part.
  parts.report = text.mid(at + kReportMarker.size()).trimmed();
  parts.hasReport = true;
  return parts;
}

QString preview(const QVariantMap& ticket) {
  const QVariantList msgs = objects(ticket.value("msgs"));
  if (msgs.isEmpty()) return QStringLiteral("Отчёт диагностики");
  const QVariantMap last = msgs.last().toMap();
  QString text = split(last).text;
  // The pair goes first; the single replacements below would make two spaces of it.
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  // A message that is only a report has no text of its own. Filled in before the prefix, so a
  // staff message gets both.
  if (text.isEmpty()) text = QStringLiteral("Отчёт диагностики");
  if (last.value("who").toString() == QLatin1String("staff")) text.prepend(QStringLiteral("Поддержка: "));
  return text;
}

QString header(const QVariantMap& ticket) {
  QStringList parts{ticket.value("topic_title").toString()};
  // Null is tested besides absence because linesOf() passes on a field that is there but null.
  if (ticket.contains("sub") && !ticket.value("sub").isNull())
    parts << QStringLiteral("подписка ") + ticket.value("sub").toString();
  parts << ticket.value("status_text").toString().toLower();
  return parts.join(QStringLiteral(" · "));
}

QString files(qint64 n) {
  if (n <= 0) return QString();
  // The last two digits come first, as 11 to 14 take the many form whatever their last digit: 21
  // gives "скриншот", 3 "скриншота", 12 and 111 "скриншотов".
  const qint64 hundreds = n % 100;
  const qint64 tens = n % 10;
  const char* noun = hundreds >= 11 && hundreds <= 14 ? "скриншотов"
                     : tens == 1                       ? "скриншот"
                     : tens >= 2 && tens <= 4          ? "скриншота"
                                                       : "скриншотов";
  return QStringLiteral("+ %1 %2 — в личном кабинете").arg(n).arg(QString::fromUtf8(noun));
}

int textMax(const QVariantMap& info) {
  const QVariant v = info.value(QStringLiteral("text_max"));
  switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      break;
    default:
      return kTextMax;
  }
  // The test below is written as a negation so that NaN takes the default too; d < 1 would let it
  // through.
  const double d = v.toDouble();
  // A bound that lets nothing be written is none the service means.
  if (!(d >= 1)) return kTextMax;
  // Capped before the cast, since converting a double beyond the range of int is undefined.
  return d >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(d);
}

}  // namespace support

QString SupportText::when(const QVariant& seconds) const {
  return support::when(QDateTime::fromSecsSinceEpoch(support::whole(seconds)), QDate::currentDate());
}

QVariantMap SupportText::linesOf(const QJSValue& ticket) {
  QVariantMap out;
  if (!ticket.isObject()) return out;
  for (const char* key : {"id", "ts", "topic_title", "sub", "status_text"})
    if (ticket.hasOwnProperty(QLatin1String(key))) out.insert(QLatin1String(key), ticket.property(QLatin1String(key)).toVariant());
  const QJSValue msgs = ticket.property(QStringLiteral("msgs"));
  if (!msgs.isArray()) return out;
  // Walks back from the end and stops at the first object, so the messages before it are not
  // converted. i is tested before it is lowered, so an empty list never enters the loop.
  for (quint32 i = msgs.property(QStringLiteral("length")).toUInt(); i-- > 0;) {
    const QVariant m = msgs.property(i).toVariant();
    if (m.typeId() == QMetaType::QVariantMap) {
      out.insert(QStringLiteral("msgs"), QVariantList{m});
      break;
    }
  }
  return out;
}

QString SupportText::preview(const QJSValue& ticket) const { return support::preview(linesOf(ticket)); }

QString SupportText::header(const QJSValue& ticket) const { return support::header(linesOf(ticket)); }

int SupportText::textMax(const QJSValue& info) const {
  // Only this one field is converted, however large the reply is.
  QVariantMap bound;
  if (info.isObject() && info.hasOwnProperty(QStringLiteral("text_max")))
    bound.insert(QStringLiteral("text_max"), info.property(QStringLiteral("text_max")).toVariant());
  return support::textMax(bound);
}

QVariantMap SupportText::split(const QVariantMap& message) const {
  const support::Parts p = support::split(message);
  return {{"text", p.text}, {"report", p.report}, {"hasReport", p.hasReport}};
}

QString SupportText::files(const QVariant& count) const { return support::files(support::whole(count)); }

QString SupportText::line(const QJSValue& script) const {
  const QVariantMap ticket = linesOf(script);
  // The ticket's own time stands unless its last message carries one.
  QVariant ts = ticket.value("ts");
  const QVariantList msgs = support::objects(ticket.value("msgs"));
  if (!msgs.isEmpty() && msgs.last().toMap().contains("ts")) ts = msgs.last().toMap().value("ts");
  return QStringLiteral("№") + QString::number(support::whole(ticket.value("id"))) +
         QStringLiteral(" · ") + when(ts);
}

}  // namespace kolv
