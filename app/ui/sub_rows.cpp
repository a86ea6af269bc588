/*
 * Mirrors the model's list of subscriptions, comparing entries by shared pointer and not by
 * content. Each change of the model runs setSubs() again, which picks the smallest notice that
 * covers the difference.
 */
#include "app/ui/sub_rows.h"

#include "app/model/model.h"
#include "app/records/subscription.h"

namespace kolv {

SubRows::SubRows(QObject* parent) : QAbstractListModel(parent), model_(AppModel::instance()) {
  if (!model_) return;
  setSubs(model_->subs);
  connect(model_, &AppModel::changed, this, [this] {
    if (model_) setSubs(model_->subs);
  });
}

void SubRows::setSubs(const QList<std::shared_ptr<const Sub>>& subs) {
  if (subs.size() != subs_.size()) {
    beginResetModel();
    subs_ = subs;
    endResetModel();
    emit countChanged();
    return;
  }
  // One span covers all changes: new pointers in rows 2 and 7 report rows 2 to 7.
  qsizetype first = -1, last = -1;
  for (qsizetype i = 0; i < subs.size(); ++i) {
    if (subs[i] == subs_[i]) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return;
  // Replaced before the signal, since views read data() while it is emitted.
  subs_ = subs;
  emit dataChanged(index(int(first)), index(int(last)), {EntryRole});
}

int SubRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant SubRows::data(const QModelIndex& index, int role) const {
  if (role != EntryRole || !index.isValid() || index.row() >= count() || !subs_[index.row()]) return {};
  return subs_[index.row()]->toVariant();
}

QHash<int, QByteArray> SubRows::roleNames() const { return {{EntryRole, "entry"}}; }

}  // namespace kolv
