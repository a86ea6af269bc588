/*
 * Splits a location's displayed name into a leading symbol and the rest, and tells flags, location
 * kinds and their counts. splitMark is the base: locationName adds the bolt rule to its result,
 * and kindOf classifies what it returns. No state is kept between calls.
 */
#include "app/records/location_marks.h"

#include <QList>
#include <QTextBoundaryFinder>

#include <algorithm>

#include "app/records/subscription.h"
#include "app/service/plain_text.h"

namespace kolv {

namespace marks {

namespace {
constexpr char32_t kIndicatorA = 0x1F1E6;
constexpr char32_t kIndicatorZ = 0x1F1FF;
constexpr char16_t kBolt = 0x26A1;
constexpr char16_t kVariation = 0xFE0F;

bool indicator(char32_t c) { return c >= kIndicatorA && c <= kIndicatorZ; }

// Start offsets of the user-perceived characters, with the text's end last.
std::vector<qsizetype> graphemes(const QString& text) {
  std::vector<qsizetype> at;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // The finder moves before the first push, so at[0] is the end of the first character; -1 after
  // the last boundary stops the loop.
  for (qsizetype p = finder.toNextBoundary(); p > 0; p = finder.toNextBoundary()) at.push_back(p);
  return at;
}
}  // namespace

bool isFlag(const QString& text) {
  const QList<uint> points = text.toUcs4();
  return !points.isEmpty() &&
         std::all_of(points.begin(), points.end(), [](uint c) { return indicator(c); });
}

std::optional<QString> flagCode(const QString& text) {
  const QList<uint> points = text.toUcs4();
  if (points.size() != 2 || !indicator(points[0]) || !indicator(points[1])) return std::nullopt;
  QString code;
  // Indicators run parallel to the alphabet: U+1F1E9 U+1F1EA have offsets 3 and 4, which gives
  // "de".
  for (uint c : points) code += QChar(char16_t(u'a' + (c - kIndicatorA)));
  return code;
}

Split splitMark(const QString& remarks) {
  // What shows of a location's name reads as it is meant; the name itself
  // (remarks) stays exact, as the configuration carries it.
  const QString text = plain::text(remarks);
  const std::vector<qsizetype> ends = graphemes(text);
  // A text of a single character is all name and gets no mark.
  if (ends.size() < 2) return {QString(), text};
  const QString first = text.left(ends[0]);
  const char32_t c = first.toUcs4().value(0);
  if (c >= 0x1F000 || (c >= 0x2190 && c <= 0x2BFF))
    return {first, text.mid(ends[0]).trimmed()};
  return {QString(), text};
}

Split locationName(const QString& text) {
  const Split split = splitMark(text);
  if (!split.rest.startsWith(QChar(kBolt))) return split;
  QString name = split.rest.mid(1);
  // The invisible variation selector may follow the bolt; left in, it would begin the name.
  if (name.startsWith(QChar(kVariation))) name.remove(0, 1);
  return {QString(QChar(kBolt)), name.trimmed()};
}

}  // namespace marks

namespace locations {

Kind kindOf(const QString& name) {
  const marks::Split split = marks::splitMark(name);
  if (split.mark == QStringLiteral("🔬") || split.mark == QStringLiteral("🧪")) return Kind::test;
  // Tested before the flag: a German flag followed by a bolt is a mode, not a country.
  if (split.rest.startsWith(QStringLiteral("⚡"))) return Kind::mode;
  if (marks::isFlag(split.mark) && split.mark != QStringLiteral("🇷🇺")) return Kind::country;
  // A name without a mark and one led by the Russian flag also end here.
  return Kind::mode;
}

std::pair<int, int> locationCounts(const std::vector<Location>& list) {
  int countries = 0, modes = 0;
  for (const Location& l : list) {
    const Kind k = l.kindOfName();
    if (k == Kind::country) ++countries;
    if (k == Kind::mode) ++modes;
  }
  return {countries, modes};
}

}  // namespace locations

}  // namespace kolv
