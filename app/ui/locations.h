// The location list: the kinds of locations (connection modes, countries,
// test servers), their counts, and the list model behind the location
// panel, filtered and grouped in C++ so that a search costs the same for 50
// or 5,000 locations on the screen.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <utility>
#include <vector>

#include "app/model/model.h"
#include "app/records/location_marks.h"

namespace kolv {

struct Location;
struct SubData;

namespace locations {

// "1 страна · 3 режима"; "" for none.
QString locationCountLine(const std::vector<Location>& list);

}  // namespace locations

// Rows of the list: one per location that passes the query, modes first,
// then countries, then tests, each group in the list's order. The section
// role holds the group's caption.
class LocationListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kolv::AppModel* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  // All locations of the server data, before the query.
  Q_PROPERTY(int total READ total NOTIFY shapeChanged)
  Q_PROPERTY(int count READ rowCount NOTIFY shapeChanged)
  Q_PROPERTY(QString countLine READ countLine NOTIFY shapeChanged)

 public:
  enum Role {
    RemarksRole = Qt::UserRole + 1,
    MarkRole,
    NameRole,
    DescriptionRole,
    SectionRole,
    ChosenRole,
    StubRole,
    OfferedRole,
    PingRole,
    MeasuringRole,
  };

  explicit LocationListModel(QObject* parent = nullptr);
  ~LocationListModel() override;

  AppModel* source() const { return source_; }
  void setSource(AppModel* model);
  QString query() const { return query_; }
  void setQuery(const QString& query);
  int total() const;
  QString countLine() const { return countLine_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The location of a row, for the tap.
  Q_INVOKABLE QString remarksAt(int row) const;

 signals:
  void sourceChanged();
  void queryChanged();
  void shapeChanged();

 private:
  struct Entry {
    int index;  // in the server data
    locations::Kind kind;
  };
  // The lower-case name and description of every entry, made at the list's
  // first query: a list shows long before anyone searches it.
  void indexTexts();
  // Follows the model: rows again when the list, the choice or the add-on
  // state changed; only the changing roles otherwise.
  void follow();
  // All rows again: a reset for a new list, the fewest changes otherwise.
  void rebuild(bool reset);
  void applyRows(const std::vector<int>& rows, const std::vector<QString>& sections);
  void scan();
  // Rows as the view sees them, also while applyRows walks.
  int shown() const;
  int entryAt(int row) const;
  const QString& sectionAt(int row) const;

  QPointer<AppModel> source_;
  QString query_;
  std::shared_ptr<const SubData> data_;
  std::vector<Entry> entries_;  // every location, read once per list
  std::vector<QString> nameLower_, descriptionLower_;  // by entry, once indexed
  std::vector<int> rows_;       // entries_ positions, in row order
  std::vector<QString> sections_;
  // While applyRows walks: the old rows not yet passed, from tailFrom_.
  std::vector<int> tail_;
  std::vector<QString> tailSections_;
  size_t tailFrom_ = 0;
  QString chosen_;
  QString stubKey_;
  QString countLine_;
  bool measuring_ = false;
};

}  // namespace kolv
