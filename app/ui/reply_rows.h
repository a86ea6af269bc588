// The rows of a long list from a service reply, read where they stand: a
// view asks for a row's fields only as it makes the row, so a list of 10,000
// costs what the rows in view cost, never a copy of every entry into script
// objects. The list is the parsed reply's (set from C++) or a script array a
// page already holds (source). Its rows are the list's objects, in order;
// anything else in it is left out.
#pragma once

#include <QAbstractListModel>
#include <QJSValue>
#include <QJsonArray>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace kolv {

class ReplyRows : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  // The roles beside "entry" (the whole object): one per field, named so.
  // Set before the first list.
  Q_PROPERTY(QStringList fields READ fields WRITE setFields NOTIFY fieldsChanged)
  // Whether arrays in the list count as rows too (with no fields), as a
  // script's typeof "object" would have them.
  Q_PROPERTY(bool arrays READ arrays WRITE setArrays NOTIFY fieldsChanged)
  // A script array as the list.
  Q_PROPERTY(QJSValue source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum { EntryRole = Qt::UserRole + 1 };

  explicit ReplyRows(QObject* parent = nullptr);
  ReplyRows(QStringList fields, bool arrays, QObject* parent = nullptr);

  QStringList fields() const { return fields_; }
  void setFields(const QStringList& fields);
  bool arrays() const { return arrays_; }
  void setArrays(bool on);
  QJSValue source() const { return source_; }
  void setSource(const QJSValue& list);
  int count() const { return int(scripted_ ? places_.size() : entries_.size()); }

  // The parsed list. Rows it shares with the list before stay as they are
  // (a run of them, moved down or up by at most kShift rows): rows new
  // before or after that run go in, rows gone from it go out; the first
  // rows of an empty list and any other change make the rows again.
  void setList(const QJsonArray& list);
  static constexpr qsizetype kShift = 64;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void fieldsChanged();
  void sourceChanged();
  void countChanged();

 private:
  bool takes(const QJsonValue& v) const { return v.isObject() || (arrays_ && v.isArray()); }
  bool takes(const QJSValue& v) const;
  void insert(qsizetype at, const std::vector<QJsonValue>& from, qsizetype first, qsizetype length);
  void remove(qsizetype at, qsizetype length);

  QStringList fields_;
  bool arrays_ = false;
  // The parsed list's entries, each one shared with the reply.
  std::vector<QJsonValue> entries_;
  // A script list and where each row's entry stands in it.
  QJSValue source_;
  bool scripted_ = false;
  std::vector<quint32> places_;
};

}  // namespace kolv
