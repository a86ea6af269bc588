// Service texts as they are meant to read: without the characters that
// reorder or hide what is shown (every format character: the bidirectional
// marks, embeddings, overrides and isolates, the invisible spaces, joiners,
// operators and tags, the soft hyphen; the letters that show nothing, such
// as the Hangul fillers; variation selectors; control characters other than
// tab and line feed). What emoji are made of stays: a zero-width joiner
// between two pictographs, a variation selector right after a character
// that has such forms, and the tags of a subdivision flag (England's). A
// text with none of them comes back as it was.
#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kolv::plain {

// Whether the character (a code point) is one of those, wherever it stands:
// the joiner, the selectors and the tags always are.
bool hides(char32_t c);

QString text(const QString& s);

// How many combining marks one character keeps: real text stacks a few, a
// run of thousands costs whoever lays it out.
inline constexpr int kMarksKept = 4;

// s with each run of combining marks cut to kMarksKept and, when it is still
// longer than max UTF-16 units, cut to fewer on a whole character (never
// inside a letter with its marks, a pair of surrogates or an emoji) and
// ended with "…".
QString bounded(const QString& s, qsizetype max);

// Every text value inside, at any depth; keys stay as they are.
QJsonValue json(const QJsonValue& v);
// Whether a JSON text (UTF-8) may hold one of those characters, written or
// escaped: never false when it does, so json() of a text it clears is that
// text as it was. A byte scan, far cheaper than json() on a large reply.
bool mayHide(QByteArrayView utf8);
QJsonObject json(const QJsonObject& o);

}  // namespace kolv::plain
