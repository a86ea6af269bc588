// The support pages' texts: the time form, a message split into its text and
// its diagnostics report, a ticket's preview and header lines, and the line
// of screenshots. SupportText in QML.
#pragma once

#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace kolv {

namespace support {

// The line where an attached report begins in a message of older tickets.
inline const QString kReportMarker = QStringLiteral("— Отчёт диагностики приложения —");

// "5 марта, 09:07": the day as home.dayOf writes it, then the local time.
QString when(const QDateTime& at, const QDate& today);

// A message's own text and its report (empty when none). A message that
// carries its report in "report" keeps its text whole, so a marker line the
// person typed stays theirs; only a message without that key is split at the
// first marker.
struct Parts {
  QString text;
  QString report;
  bool hasReport = false;
};
Parts split(const QVariantMap& message);

// The last message's preview of a ticket row.
QString preview(const QVariantMap& ticket);
// The thread's head line: topic, "подписка …", the status in lower case.
QString header(const QVariantMap& ticket);
// "+ 3 скриншота — в личном кабинете"; empty for none.
QString files(qint64 count);

// The bound of a message a support reply sets ("text_max"), in characters.
inline constexpr int kTextMax = 3000;
int textMax(const QVariantMap& info);

}  // namespace support

// The lines of a ticket read only what they show of the page's script
// objects (its own fields, its last message): a thread of thousands is never
// copied whole to make a line.
class SupportText : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SupportText)
  QML_SINGLETON
 public:
  explicit SupportText(QObject* parent = nullptr) : QObject(parent) {}
  // A support time stamp (Unix seconds; anything else counts as 0).
  Q_INVOKABLE QString when(const QVariant& seconds) const;
  // {"text", "report", "hasReport"} of a message.
  Q_INVOKABLE QVariantMap split(const QVariantMap& message) const;
  Q_INVOKABLE QString preview(const QJSValue& ticket) const;
  Q_INVOKABLE QString header(const QJSValue& ticket) const;
  Q_INVOKABLE QString files(const QVariant& count) const;
  // The message field's bound for a support reply (none: its default).
  Q_INVOKABLE int textMax(const QJSValue& info) const;
  // "№42 · 5 марта, 09:07": the ticket's number and the time of its last message.
  Q_INVOKABLE QString line(const QJSValue& ticket) const;

  // What of a ticket its lines read: its own fields, and of its messages
  // only the last one that is an object.
  static QVariantMap linesOf(const QJSValue& ticket);
};

}  // namespace kolv
