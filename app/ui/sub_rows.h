// The account's subscriptions as rows a view makes as it shows them: a row's
// fields are made into a script object only for the rows in view, so the
// account section with thousands of subscriptions opens as one with a few.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kolv {

class AppModel;
struct Sub;

class SubRows : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum { EntryRole = Qt::UserRole + 1 };

  // Follows the app's model (AppModel::instance()) when there is one.
  explicit SubRows(QObject* parent = nullptr);

  int count() const { return int(subs_.size()); }
  // The subscriptions to show. The same ones again tell the views nothing;
  // as many with some changed tell them which rows changed; any other list
  // makes the rows again.
  void setSubs(const QList<std::shared_ptr<const Sub>>& subs);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  QPointer<AppModel> model_;
  QList<std::shared_ptr<const Sub>> subs_;
};

}  // namespace kolv
