/*
 * Presents the subscription's locations as a flat list model, grouped into three sections and
 * filtered by a search text. scan builds entries_ from the data, rebuild chooses and orders the
 * entries that match, and rows_ holds indexes into entries_, not copies. follow runs on each
 * change of the model and does the least that is needed: a full reset for new data, otherwise only
 * signals for the roles that may differ. A new query goes through applyRows, which moves the old
 * rows to the new ones step by step so that views keep their items.
 */
#include "app/ui/locations.h"

#include "app/model/model.h"
#include "app/records/subscription.h"
#include "app/service/plain_text.h"
#include "app/ui/ui.h"

namespace kolv {

namespace locations {

namespace {

QString plural(int n, const char* one, const char* few, const char* many) {
  // Russian plural forms go by the last digits, with 11 to 14 as the exception: 21 takes the first
  // form, 22 the second, and 11, 25 and 112 the third.
  const int m100 = n % 100, m10 = n % 10;
  const char* word = (m100 >= 11 && m100 <= 14) ? many : m10 == 1 ? one : (m10 >= 2 && m10 <= 4) ? few : many;
  return QString::number(n) + ' ' + QString::fromUtf8(word);
}

}  // namespace

QString locationCountLine(const std::vector<Location>& list) {
  // A count of zero is left out along with its separator, so an empty list gives an empty line.
  const auto [c, m] = locationCounts(list);
  QStringList parts;
  if (c > 0) parts << plural(c, "страна", "страны", "стран");
  if (m > 0) parts << plural(m, "режим", "режима", "режимов");
  return parts.join(QStringLiteral(" · "));
}

}  // namespace locations

LocationListModel::LocationListModel(QObject* parent) : QAbstractListModel(parent) {}
LocationListModel::~LocationListModel() = default;

void LocationListModel::setSource(AppModel* model) {
  if (source_ == model) return;
  // Without this the old model's changes would still run follow, now against the new source.
  if (source_) disconnect(source_, nullptr, this, nullptr);
  source_ = model;
  if (source_) connect(source_, &AppModel::changed, this, &LocationListModel::follow);
  emit sourceChanged();
  // Called at once, so the rows don't wait for the new source's next change.
  follow();
}

void LocationListModel::setQuery(const QString& query) {
  if (query_ == query) return;
  query_ = query;
  emit queryChanged();
  // A query changes which entries show but not the entries themselves, so the rows can be adjusted
  // without a reset.
  rebuild(false);
}

int LocationListModel::total() const { return int(entries_.size()); }


void LocationListModel::scan() {
  entries_.clear();
  // Emptied along with the entries, because indexTexts takes equal sizes to mean that the texts
  // are up to date.
  nameLower_.clear();
  descriptionLower_.clear();
  countLine_ = data_ ? locations::locationCountLine(data_->locations) : QString();
  if (!data_) return;
  entries_.reserve(data_->locations.size());
  for (size_t i = 0; i < data_->locations.size(); ++i)
    entries_.push_back({int(i), data_->locations[i].kindOfName()});
}

// Lowercase texts are made at the first search after a scan, not at each load, so a list that is
// never searched doesn't pay for them. Later keystrokes return at the size test.
void LocationListModel::indexTexts() {
  if (nameLower_.size() == entries_.size()) return;
  nameLower_.clear();
  descriptionLower_.clear();
  nameLower_.reserve(entries_.size());
  descriptionLower_.reserve(entries_.size());
  for (const Entry& e : entries_) {
    const Location& l = data_->locations[size_t(e.index)];
    nameLower_.push_back(ui::locationName(l.remarks).rest.toLower());
    descriptionLower_.push_back(plain::text(l.serverDescription.value_or(QString())).toLower());
  }
}

void LocationListModel::follow() {
  if (!source_) return;
  const QString chosen = source_->locationLabel();
  // What turns rows into add-on rows: the current subscription's add-on and
  // the account's offer.
  const std::shared_ptr<const Sub> current = source_->sub();
  // Packs both facts into one comparable text: no subscription with an offer gives "-11", a
  // subscription without the add-on and no offer gives "00".
  const QString stubKey = QString::number(current ? int(current->wlp) : -1) +
                          QString::number(int(source_->wlpOffer()));
  // New data goes first, since entries_ holds positions in the old list. chosen_ and stubKey_ are
  // stored in the same step, so the next change does not report them again.
  if (source_->subData != data_) {
    data_ = source_->subData;
    chosen_ = chosen;
    stubKey_ = stubKey;
    measuring_ = source_->pinging;
    scan();
    rebuild(true);
    return;
  }
  // These can alter any row, for instance the one that loses the mark and the one that gains it,
  // so the whole range is signalled, but only for the roles that depend on them. Pings are
  // included because this branch returns before the signal below.
  if (chosen != chosen_ || stubKey != stubKey_) {
    chosen_ = chosen;
    stubKey_ = stubKey;
    measuring_ = source_->pinging;
    if (shown() > 0)
      emit dataChanged(index(0), index(shown() - 1),
                       {ChosenRole, StubRole, OfferedRole, PingRole, MeasuringRole});
    return;
  }
  measuring_ = source_->pinging;
  // Latencies change often: only those roles, and the view redraws only the
  // rows it shows.
  if (shown() > 0) emit dataChanged(index(0), index(shown() - 1), {PingRole, MeasuringRole});
}

void LocationListModel::rebuild(bool reset) {
  const QString q = query_.trimmed().toLower();
  std::vector<int> groups[3];
  if (!q.isEmpty()) indexTexts();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!q.isEmpty() && !nameLower_[i].contains(q) && !descriptionLower_[i].contains(q)) continue;
    // The kind's number is the section's place: 0, 1 and 2 match the captions below. Within a
    // group the list's own order is kept, which applyRows relies on.
    groups[int(e.kind)].push_back(int(i));
  }
  // The count covers only the countries that passed the filter, so this caption can change while
  // its rows stay.
  const QString captions[3] = {QStringLiteral("Режимы"),
                               QStringLiteral("Страны · ") + QString::number(groups[1].size()),
                               QStringLiteral("Тестовые")};
  std::vector<int> rows;
  std::vector<QString> sections;
  for (int g = 0; g < 3; ++g)
    for (int i : groups[g]) {
      rows.push_back(i);
      sections.push_back(captions[g]);
    }
  if (reset) {
    beginResetModel();
    rows_ = std::move(rows);
    sections_ = std::move(sections);
    endResetModel();
  } else {
    applyRows(rows, sections);
  }
  emit shapeChanged();
}

// Old and new rows are both in the one order of (group, list position), so a
// walk over both gives the fewest removals and insertions: the view keeps the
// rows it has instead of making every one again on a keystroke. The walk goes
// forward once: the rows before it are the new ones, those after it still the
// old ones (tail_), so a keystroke that leaves every other row costs the
// list's length, not its length for each run of rows.
void LocationListModel::applyRows(const std::vector<int>& rows, const std::vector<QString>& sections) {
  // Each entry has its own key, so equal keys in both lists mean the same row. Old rows 0, 2, 5
  // and new rows 2, 3, 5 of one group lead to removing row 0, keeping 2, inserting 3 at row 1 and
  // keeping 5.
  const auto key = [this](int entry) {
    return std::pair(int(entries_[size_t(entry)].kind), entry);
  };
  tail_ = std::move(rows_);
  tailSections_ = std::move(sections_);
  tailFrom_ = 0;
  rows_.clear();
  sections_.clear();
  rows_.reserve(rows.size());
  sections_.reserve(rows.size());
  size_t from = 0;
  int firstRenamed = -1, lastRenamed = -1;
  while (tailFrom_ < tail_.size() || from < rows.size()) {
    const int at = int(rows_.size());
    // At most one of the two flags is set. When neither is, both fronts have the same key and the
    // row is kept.
    const bool oldFirst = tailFrom_ < tail_.size() &&
                          (from == rows.size() || key(tail_[tailFrom_]) < key(rows[from]));
    const bool newFirst = from < rows.size() &&
                          (tailFrom_ == tail_.size() || key(rows[from]) < key(tail_[tailFrom_]));
    if (oldFirst) {
      size_t end = tailFrom_;
      // Neighbouring rows that go are gathered into one removal, so the view gets one notice for
      // the run.
      while (end < tail_.size() && (from == rows.size() || key(tail_[end]) < key(rows[from])))
        ++end;
      beginRemoveRows({}, at, at + int(end - tailFrom_) - 1);
      // The row count has to change exactly between begin and end: views may ask for rows in
      // either signal and must find the old state before and the new one after.
      tailFrom_ = end;
      endRemoveRows();
    } else if (newFirst) {
      size_t end = from;
      while (end < rows.size() &&
             (tailFrom_ == tail_.size() || key(rows[end]) < key(tail_[tailFrom_])))
        ++end;
      beginInsertRows({}, at, at + int(end - from) - 1);
      rows_.insert(rows_.end(), rows.begin() + qsizetype(from), rows.begin() + qsizetype(end));
      sections_.insert(sections_.end(), sections.begin() + qsizetype(from),
                       sections.begin() + qsizetype(end));
      endInsertRows();
      from = end;
    } else {
      // The same row; only the countries' caption (it holds their count) changes.
      rows_.push_back(tail_[tailFrom_]);
      sections_.push_back(sections[from]);
      // One range from the first to the last renamed row is enough; it may take in rows whose
      // caption is the same, which costs only a reread.
      if (tailSections_[tailFrom_] != sections[from]) {
        if (firstRenamed < 0) firstRenamed = at;
        lastRenamed = at;
      }
      ++tailFrom_;
      ++from;
    }
  }
  // With the tail empty again, the accessors below read from rows_ alone.
  tail_.clear();
  tailSections_.clear();
  tailFrom_ = 0;
  if (firstRenamed >= 0) emit dataChanged(index(firstRenamed), index(lastRenamed), {SectionRole});
}

// Counts the finished rows plus the old ones not yet walked, so it is right in the middle of
// applyRows too. With one finished row and two of three old ones passed, it gives 2.
int LocationListModel::shown() const { return int(rows_.size() + (tail_.size() - tailFrom_)); }

int LocationListModel::entryAt(int row) const {
  // Rows past the finished ones continue in the tail: with one finished row and tailFrom_ at 2,
  // row 1 is tail_[2]. The addition comes before the subtraction, so the unsigned value does not
  // drop below zero.
  return row < int(rows_.size()) ? rows_[size_t(row)]
                                 : tail_[tailFrom_ + size_t(row) - rows_.size()];
}

const QString& LocationListModel::sectionAt(int row) const {
  return row < int(rows_.size()) ? sections_[size_t(row)]
                                 : tailSections_[tailFrom_ + size_t(row) - rows_.size()];
}

int LocationListModel::rowCount(const QModelIndex& parent) const {
  // Rows of a flat list have no children, so a valid parent must give 0.
  return parent.isValid() ? 0 : shown();
}

QString LocationListModel::remarksAt(int row) const {
  // A row number that is out of range, such as -1 for no selection, gives an empty string.
  if (row < 0 || row >= shown() || !data_) return QString();
  return data_->locations[size_t(entries_[size_t(entryAt(row))].index)].remarks;
}

QVariant LocationListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= shown() || !data_ || !source_) return {};
  const Entry& e = entries_[size_t(entryAt(index.row()))];
  const Location& l = data_->locations[size_t(e.index)];
  switch (role) {
    case RemarksRole: return l.remarks;
    // Worked out for the rows a view shows, not for the whole list.
    case MarkRole:
      return ui::locationName(l.remarks).mark;
    case NameRole:
      return ui::locationName(l.remarks).rest;
    case DescriptionRole:
      return plain::text(l.serverDescription.value_or(QString()));
    case SectionRole:
      return sectionAt(index.row());
    case StubRole: return source_->wlpStub(l);
    case OfferedRole: return source_->wlpOffer() && source_->sub() != nullptr;
    // A row that stands for the add-on is never marked as chosen, even if its name equals the
    // current label. This is why a change of stubKey_ also signals ChosenRole.
    case ChosenRole: return !source_->wlpStub(l) && l.remarks == chosen_;
    case PingRole: {
      const auto it = source_->pingMs.constFind(l.remarks);
      // A location without a measurement gives an empty value, which QML can tell from a ping of
      // 0.
      return it == source_->pingMs.constEnd() ? QVariant() : QVariant(it.value());
    }
    case MeasuringRole: return measuring_;
    default: return {};
  }
}

QHash<int, QByteArray> LocationListModel::roleNames() const {
  // QML delegates reach the roles by these names, so renaming one here breaks the delegates that
  // use it.
  return {{RemarksRole, "remarks"},   {MarkRole, "mark"},         {NameRole, "name"},
          {DescriptionRole, "description"}, {SectionRole, "section"}, {ChosenRole, "chosen"},
          {StubRole, "stub"},         {OfferedRole, "offered"},   {PingRole, "ping"},
          {MeasuringRole, "measuring"}};
}

}  // namespace kolv
