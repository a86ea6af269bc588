// Service texts as they are meant to read: without the characters that
// reorder or hide what is shown (the bidirectional marks, embeddings,
// overrides and isolates, and control characters other than tab and line
// feed). A text with none of them comes back as it was.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kolv::plain {

// Whether the character is one of those.
bool hides(char16_t c);

QString text(const QString& s);

// Every text value inside, at any depth; keys stay as they are.
QJsonValue json(const QJsonValue& v);
QJsonObject json(const QJsonObject& o);

}  // namespace kolv::plain
