#include "app/ui/reply_rows.h"

#include <QJsonObject>

#include <algorithm>
#include <utility>

namespace kolv {

ReplyRows::ReplyRows(QObject* parent) : QAbstractListModel(parent) {}

ReplyRows::ReplyRows(QStringList fields, bool arrays, QObject* parent)
    : QAbstractListModel(parent), fields_(std::move(fields)), arrays_(arrays) {}

void ReplyRows::setFields(const QStringList& fields) {
  if (fields == fields_) return;
  beginResetModel();
  fields_ = fields;
  endResetModel();
  emit fieldsChanged();
}

void ReplyRows::setArrays(bool on) {
  if (on == arrays_) return;
  arrays_ = on;
  emit fieldsChanged();
}

bool ReplyRows::takes(const QJSValue& v) const {
  if (v.isArray()) return arrays_;
  return v.isObject() && !v.isCallable();
}

void ReplyRows::setSource(const QJSValue& list) {
  if (scripted_ && list.strictlyEquals(source_)) return;
  std::vector<quint32> places;
  if (list.isArray()) {
    const quint32 length = list.property(QStringLiteral("length")).toUInt();
    places.reserve(length);
    for (quint32 i = 0; i < length; ++i)
      if (takes(list.property(i))) places.push_back(i);
  }
  const int before = count();
  beginResetModel();
  source_ = list;
  scripted_ = true;
  entries_.clear();
  places_ = std::move(places);
  endResetModel();
  emit sourceChanged();
  if (count() != before) emit countChanged();
}

void ReplyRows::insert(qsizetype at, const std::vector<QJsonValue>& from, qsizetype first, qsizetype length) {
  if (length <= 0) return;
  beginInsertRows({}, int(at), int(at + length - 1));
  entries_.insert(entries_.begin() + at, from.begin() + first, from.begin() + first + length);
  endInsertRows();
}

void ReplyRows::remove(qsizetype at, qsizetype length) {
  if (length <= 0) return;
  beginRemoveRows({}, int(at), int(at + length - 1));
  entries_.erase(entries_.begin() + at, entries_.begin() + at + length);
  endRemoveRows();
}

void ReplyRows::setList(const QJsonArray& list) {
  std::vector<QJsonValue> fresh;
  fresh.reserve(size_t(list.size()));
  for (const QJsonValue& v : list)
    if (takes(v)) fresh.push_back(v);
  const int before = count();
  // The first rows, like a script list's, are made again at once: a view
  // makes them in the turn that sets them, where inserted rows wait for its
  // next polish, a frame later.
  if (scripted_ || before == 0) {
    beginResetModel();
    scripted_ = false;
    source_ = QJSValue();
    places_.clear();
    entries_ = std::move(fresh);
    endResetModel();
    emit sourceChanged();
    if (count() != before) emit countChanged();
    return;
  }
  const std::vector<QJsonValue>& old = entries_;
  const qsizetype n = qsizetype(old.size()), m = qsizetype(fresh.size());
  // Whether length rows of the old list from mine on are the new list's from theirs on.
  const auto alike = [&](qsizetype mine, qsizetype theirs, qsizetype length) {
    for (qsizetype i = 0; i < length; ++i)
      if (old[size_t(mine + i)] != fresh[size_t(theirs + i)]) return false;
    return true;
  };
  // The old rows stand from down on in the new list, or the new ones from up
  // on in the old list; the first such shift found, a few rows deep.
  qsizetype down = -1, up = -1;
  if (n > 0 && m > 0) {
    for (qsizetype k = 0; k < std::min(m, kShift + 1) && down < 0; ++k)
      if (fresh[size_t(k)] == old[0] && alike(0, k, std::min(n, m - k))) down = k;
    for (qsizetype k = 1; k < std::min(n, kShift + 1) && down < 0 && up < 0; ++k)
      if (old[size_t(k)] == fresh[0] && alike(k, 0, std::min(n - k, m))) up = k;
  }
  if (n == 0 || m == 0) {
    remove(0, n);
    insert(0, fresh, 0, m);
  } else if (down >= 0) {
    // New rows above, then the run both share, then the ends of each.
    const qsizetype run = std::min(n, m - down);
    insert(0, fresh, 0, down);
    remove(down + run, n - run);
    insert(down + run, fresh, down + run, m - down - run);
  } else if (up >= 0) {
    const qsizetype run = std::min(n - up, m);
    remove(0, up);
    remove(run, n - up - run);
    insert(run, fresh, run, m - run);
  } else {
    beginResetModel();
    entries_ = std::move(fresh);
    endResetModel();
    if (count() != before) emit countChanged();
    return;
  }
  // The rows are the new list's now, equal entry for entry: its own entries
  // take their places, so the old reply goes.
  entries_ = std::move(fresh);
  if (count() != before) emit countChanged();
}

int ReplyRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ReplyRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const qsizetype field = role - EntryRole - 1;
  if (role != EntryRole && (field < 0 || field >= fields_.size())) return {};
  if (scripted_) {
    const QJSValue entry = source_.property(places_[size_t(index.row())]);
    if (role == EntryRole) return QVariant::fromValue(entry);
    return entry.property(fields_[field]).toVariant();
  }
  const QJsonValue& entry = entries_[size_t(index.row())];
  if (role == EntryRole)
    return entry.isArray() ? QVariant(entry.toArray().toVariantList()) : QVariant(entry.toObject().toVariantMap());
  return entry.toObject().value(fields_[field]).toVariant();
}

QHash<int, QByteArray> ReplyRows::roleNames() const {
  QHash<int, QByteArray> names{{EntryRole, "entry"}};
  for (qsizetype i = 0; i < fields_.size(); ++i) names.insert(EntryRole + 1 + int(i), fields_[i].toUtf8());
  return names;
}

}  // namespace kolv
