// What a location's name says: its leading mark (a flag, a symbol or an
// emoji), the name after it, and the kind of location it makes. Plain text
// rules, shared by the model's lines and the screens.
#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace kolv {

struct Location;

namespace marks {

// True when the text has a code point and every one is a regional indicator.
bool isFlag(const QString& text);
// The lower-case country code of a two-indicator flag, else none.
std::optional<QString> flagCode(const QString& text);

struct Split {
  QString mark;
  QString rest;
  bool operator==(const Split&) const = default;
};
// A leading symbol or emoji (one grapheme) and the trimmed rest; an empty mark
// and the text unchanged otherwise.
Split splitMark(const QString& text);
// As splitMark, but a bolt that leads the rest becomes the mark; rest = name.
Split locationName(const QString& text);

}  // namespace marks

namespace locations {

enum class Kind { mode, country, test };
Kind kindOf(const QString& name);
// (countries, modes); tests are not counted.
std::pair<int, int> locationCounts(const std::vector<Location>& list);

}  // namespace locations

}  // namespace kolv
